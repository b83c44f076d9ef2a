# Makes OUT/quarn-VERSION.zip, what a user of the library gets:
#   bin/      quarn.dll, quarnctl.exe, quarnpanel.exe, and the simulated device
#             (quarnsim.sys, quarnsim.exe) for testing host programs without the
#             hardware
#   include/  quarn.h, quarn_ring.h
#   lib/      libquarn.a (MinGW), quarn.lib (MSVC-style linkers), quarn.def
#   bindings/node/  the Node.js binding, where the source tree has one
#   README.txt
# Run with cmake -DROOT=source -DBIN=programs -DLIB=import-libraries
# -DOUT=folder -DVERSION=x.y.z [-DSTRIP=strip-program] -P dist.cmake
foreach(var ROOT BIN LIB OUT VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "dist.cmake needs -D${var}=...")
  endif()
endforeach()

set(name quarn-${VERSION})
set(stage ${OUT}/${name})
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/bin ${stage}/include ${stage}/lib)
file(COPY ${BIN}/quarn.dll ${BIN}/quarnctl.exe ${BIN}/quarnpanel.exe ${BIN}/quarnsim.exe ${BIN}/quarnsim.sys DESTINATION ${stage}/bin)
if(STRIP)
  # Users get no debugging information (the build keeps it).
  execute_process(COMMAND ${STRIP} --strip-debug ${stage}/bin/quarn.dll ${stage}/bin/quarnctl.exe ${stage}/bin/quarnpanel.exe
                          ${stage}/bin/quarnsim.exe RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot strip the programs")
  endif()
endif()
file(COPY ${ROOT}/include/quarn.h ${ROOT}/include/quarn_ring.h DESTINATION ${stage}/include)
file(COPY ${LIB}/libquarn.a ${LIB}/quarn.lib ${ROOT}/quarn/quarn.def DESTINATION ${stage}/lib)
configure_file(${ROOT}/tools/dist/README.txt ${stage}/README.txt @ONLY)
if(EXISTS ${ROOT}/bindings/node)
  # Its dependencies are installed by npm where it is used.
  file(COPY ${ROOT}/bindings/node DESTINATION ${stage}/bindings PATTERN node_modules EXCLUDE)
endif()

file(REMOVE ${OUT}/${name}.zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${name}.zip --format=zip ${name}
                WORKING_DIRECTORY ${OUT} RESULT_VARIABLE failed)
file(REMOVE_RECURSE ${stage})
if(failed)
  message(FATAL_ERROR "cannot make ${OUT}/${name}.zip")
endif()
message(STATUS "${OUT}/${name}.zip")
