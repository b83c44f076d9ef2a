# A VERSIONINFO resource for a binary of the release, from the project's one
# version: quarn_version_resource(target FILE name TYPE VFT_DLL|VFT_APP
# DESCRIPTION text).
function(quarn_version_resource target)
  cmake_parse_arguments(RC "" "FILE;TYPE;DESCRIPTION" "" ${ARGN})
  set(QUARN_RC_FILE ${RC_FILE})
  set(QUARN_RC_TYPE ${RC_TYPE})
  set(QUARN_RC_DESCRIPTION ${RC_DESCRIPTION})
  get_filename_component(QUARN_RC_NAME ${RC_FILE} NAME_WE)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
