# Makes OUT/quarn-VERSION.zip, what a user of the library gets:
#   bin/      quarn.dll, quarnctl.exe, quarnpanel.exe, and the simulated device
#             (quarnsim.sys, quarnsim.exe) for testing host programs without
#             the hardware, all stripped
#   symbols/  their debugging information (NAME.debug; each binary names its
#             file in a .gnu_debuglink)
#   include/  quarn.h, quarn_version.h, quarn_ring.h
#   lib/      libquarn.a (MinGW), quarn.lib (MSVC-style linkers), quarn.def;
#             cmake/quarn/ (find_package) and pkgconfig/quarn.pc
#   docs/     the programmer's guide
#   examples/ host programs in C and C++, with their build lines
#   bindings/ quarn-node-VERSION.tgz (npm install FILE) and node/, its source
#             with its tests
#   README.txt, LICENSE, CHANGELOG.md, SHA256SUMS
# Run with cmake -DROOT=source -DBIN=programs -DLIB=import-libraries
# -DOUT=folder -DVERSION=x.y.z -DSTRIP=strip -DOBJCOPY=objcopy [-DNPM=npm]
# -P dist.cmake. Without NPM (or without bindings/node) no Node package is
# made.
foreach(var ROOT BIN LIB OUT VERSION STRIP OBJCOPY)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "dist.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "VERSION must be MAJOR.MINOR.PATCH, not ${VERSION}")
endif()
set(PROJECT_VERSION ${VERSION})
set(PROJECT_VERSION_MAJOR ${CMAKE_MATCH_1})
set(PROJECT_VERSION_MINOR ${CMAKE_MATCH_2})
set(PROJECT_VERSION_PATCH ${CMAKE_MATCH_3})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed: ${out}")
  endif()
endfunction()

set(name quarn-${VERSION})
set(stage ${OUT}/${name})
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/bin ${stage}/symbols ${stage}/include ${stage}/lib/cmake/quarn ${stage}/lib/pkgconfig)

# The binaries without their debugging information, which goes apart; the
# build keeps its own unstripped ones. binutils writes the time of the strip
# into a PE header unless SOURCE_DATE_EPOCH says which: 0, as the linker
# leaves it (--no-insert-timestamp), so that the same build gives the same
# bytes.
set(binaries quarn.dll quarnctl.exe quarnpanel.exe quarnsim.exe quarnsim.sys)
set(fixed_time ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0)
foreach(binary IN LISTS binaries)
  file(COPY ${BIN}/${binary} DESTINATION ${stage}/bin)
  run(${fixed_time} ${OBJCOPY} --only-keep-debug ${stage}/bin/${binary} ${stage}/symbols/${binary}.debug)
  run(${fixed_time} ${STRIP} --strip-all ${stage}/bin/${binary})
  run(${fixed_time} ${OBJCOPY} --add-gnu-debuglink=${stage}/symbols/${binary}.debug ${stage}/bin/${binary})
endforeach()

file(COPY ${ROOT}/include/quarn.h ${ROOT}/include/quarn_ring.h DESTINATION ${stage}/include)
configure_file(${ROOT}/include/quarn_version.h.in ${stage}/include/quarn_version.h @ONLY)
file(COPY ${LIB}/libquarn.a ${LIB}/quarn.lib ${ROOT}/quarn/quarn.def DESTINATION ${stage}/lib)
configure_file(${ROOT}/cmake/package/quarnConfig.cmake.in ${stage}/lib/cmake/quarn/quarnConfig.cmake @ONLY)
configure_file(${ROOT}/cmake/package/quarnConfigVersion.cmake.in ${stage}/lib/cmake/quarn/quarnConfigVersion.cmake
               @ONLY)
configure_file(${ROOT}/cmake/package/quarn.pc.in ${stage}/lib/pkgconfig/quarn.pc @ONLY)

file(COPY ${ROOT}/docs ${ROOT}/examples DESTINATION ${stage})
configure_file(${ROOT}/sim/README.md ${stage}/docs/simulated-device.md COPYONLY)
file(COPY ${ROOT}/LICENSE ${ROOT}/CHANGELOG.md DESTINATION ${stage})
configure_file(${ROOT}/tools/dist/README.txt ${stage}/README.txt @ONLY)

if(EXISTS ${ROOT}/bindings/node)
  # The binding's folder is the package as npm installs it, with its tests:
  # the release's version, the stripped quarn.dll beside its index.js, and
  # the licence; so that installing the folder (npm install --install-links
  # FOLDER) gives what the package file gives. Its dependencies are
  # installed by npm where it is used.
  set(binding ${stage}/bindings/node)
  file(COPY ${ROOT}/bindings/node DESTINATION ${stage}/bindings PATTERN node_modules EXCLUDE)
  file(READ ${binding}/package.json manifest)
  string(REGEX REPLACE "\n  \"version\": \"[^\"]*\"" "\n  \"version\": \"${VERSION}\"" manifest "${manifest}")
  file(WRITE ${binding}/package.json "${manifest}")
  # The lock file names the root package's version twice, at the top and as
  # the package "".
  file(READ ${binding}/package-lock.json lock)
  string(REGEX REPLACE "(\n  \"version\": |\"\": {\n      \"name\": \"quarn\",\n      \"version\": )\"[^\"]*\""
         "\\1\"${VERSION}\"" lock "${lock}")
  file(WRITE ${binding}/package-lock.json "${lock}")
  file(COPY ${stage}/bin/quarn.dll ${ROOT}/LICENSE DESTINATION ${binding})
  if(NPM)
    run(${NPM} pack --silent --pack-destination ${OUT} ${binding})
    file(RENAME ${OUT}/quarn-${VERSION}.tgz ${stage}/bindings/quarn-node-${VERSION}.tgz)
  endif()
endif()

# What each file's bytes are, as sha256sum writes and checks them.
file(GLOB_RECURSE files RELATIVE ${stage} ${stage}/*)
list(SORT files)
set(sums "")
foreach(file IN LISTS files)
  file(SHA256 ${stage}/${file} hash)
  string(APPEND sums "${hash}  ${file}\n")
endforeach()
file(WRITE ${stage}/SHA256SUMS "${sums}")

# The same bytes give the same zip: files in sorted order, one time stamp.
file(REMOVE ${OUT}/${name}.zip)
list(APPEND files SHA256SUMS)
list(SORT files)
list(TRANSFORM files PREPEND ${name}/)
string(REPLACE ";" "\n" list "${files}")
file(WRITE ${OUT}/${name}.files "${list}\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${name}.zip --format=zip "--mtime=2000-01-01 00:00:00 UTC"
                        --files-from=${name}.files
                WORKING_DIRECTORY ${OUT} RESULT_VARIABLE failed)
file(REMOVE_RECURSE ${stage})
file(REMOVE ${OUT}/${name}.files)
if(failed)
  message(FATAL_ERROR "cannot make ${OUT}/${name}.zip")
endif()
message(STATUS "${OUT}/${name}.zip")
