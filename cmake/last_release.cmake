# Builds the library of the last release (the commit LAST_RELEASE_COMMIT of
# this repository) into BIN as quarn_last_release.dll, for the tests of this
# release beside that one. Without the commit (a shallow clone, no git) it
# says so and builds nothing: the tests that need it then say why they skip.
#   cmake -DSOURCE=... -DWORK=... -DBIN=... -DTOOLCHAIN_NAME=... -DLAST_RELEASE_COMMIT=... -P last_release.cmake
find_program(GIT git)
if(NOT GIT)
  message(WARNING "no git: the last release's library is not built")
  return()
endif()
execute_process(COMMAND ${GIT} -C ${SOURCE} cat-file -e ${LAST_RELEASE_COMMIT}^{commit} RESULT_VARIABLE missing)
if(missing)
  message(WARNING "commit ${LAST_RELEASE_COMMIT} is not in this clone: the last release's library is not built")
  return()
endif()
file(REMOVE_RECURSE ${WORK}/src)
file(MAKE_DIRECTORY ${WORK}/src)
execute_process(COMMAND sh -c "'${GIT}' -C '${SOURCE}' archive ${LAST_RELEASE_COMMIT} | tar -x -C '${WORK}/src'"
                RESULT_VARIABLE failed)
if(NOT failed AND NOT EXISTS ${WORK}/build/CMakeCache.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/src -B ${WORK}/build
                          -DCMAKE_TOOLCHAIN_FILE=${WORK}/src/cmake/${TOOLCHAIN_NAME} OUTPUT_QUIET RESULT_VARIABLE failed)
endif()
if(NOT failed)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build --target quarn OUTPUT_QUIET RESULT_VARIABLE failed)
endif()
if(failed)
  message(WARNING "the last release's library (${LAST_RELEASE_COMMIT}) did not build")
  return()
endif()
file(COPY_FILE ${WORK}/build/bin/quarn.dll ${BIN}/quarn_last_release.dll)
