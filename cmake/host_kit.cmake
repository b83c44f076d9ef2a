# What host programs link against, and how this build makes MSVC-ABI
# programs to prove it.
#
# Import libraries of quarn.dll, both made from the one export definition
# quarn/quarn.def:
#   lib/libquarn.a  for MinGW (GNU ld), by binutils' dlltool;
#   lib/quarn.lib   for MSVC-style linkers (link.exe, lld-link), by llvm-dlltool.
# Both define the stdcall-decorated symbols that code compiled against
# quarn.h refers to (_TestDriver@0, __imp__TestDriver@0) and import each
# function by the undecorated name that the DLL exports (-k).
find_program(QUARN_DLLTOOL ${QUARN_TRIPLE}-dlltool REQUIRED)
find_program(QUARN_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
find_program(QUARN_CLANG NAMES clang clang-14 REQUIRED)
find_program(QUARN_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(QUARN_DEF ${PROJECT_SOURCE_DIR}/quarn/quarn.def)
set(QUARN_LIB_DIR ${CMAKE_BINARY_DIR}/lib)
set(QUARN_MINGW_IMPLIB ${QUARN_LIB_DIR}/libquarn.a)
set(QUARN_MSVC_IMPLIB ${QUARN_LIB_DIR}/quarn.lib)

# dlltool names the archive's members after its temporary files, and its
# head and name symbols after the output's path: run in the library's folder
# with a plain file name and a temporary prefix, it keeps the builder's
# folders out of the library that users link.
add_custom_command(OUTPUT ${QUARN_MINGW_IMPLIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUARN_LIB_DIR}
  COMMAND ${QUARN_DLLTOOL} -k --temp-prefix quarn -d ${QUARN_DEF} -l libquarn.a
  WORKING_DIRECTORY ${QUARN_LIB_DIR}
  DEPENDS ${QUARN_DEF} VERBATIM)
add_custom_command(OUTPUT ${QUARN_MSVC_IMPLIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUARN_LIB_DIR}
  COMMAND ${QUARN_LLVM_DLLTOOL} -m i386 -k -d ${QUARN_DEF} -l ${QUARN_MSVC_IMPLIB}
  DEPENDS ${QUARN_DEF} VERBATIM)
# The kit's own console tool links a delay-import library instead (dlltool's
# -y): quarn.dll is then loaded by the tool's own call, not by the system's
# loader before main, so that the tool can run without it (--help,
# --version) and say in words when it is missing. Not shipped: a host links
# libquarn.a or quarn.lib.
set(QUARN_MINGW_DELAY_IMPLIB ${QUARN_LIB_DIR}/libquarn_delay.a)
add_custom_command(OUTPUT ${QUARN_MINGW_DELAY_IMPLIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUARN_LIB_DIR}
  COMMAND ${QUARN_DLLTOOL} -k --temp-prefix quarn_delay -d ${QUARN_DEF} -y libquarn_delay.a
  WORKING_DIRECTORY ${QUARN_LIB_DIR}
  DEPENDS ${QUARN_DEF} VERBATIM)
add_custom_target(quarn_import_libraries ALL
  DEPENDS ${QUARN_MINGW_IMPLIB} ${QUARN_MSVC_IMPLIB} ${QUARN_MINGW_DELAY_IMPLIB} quarn)

# A MinGW program of this build that links quarn.dll as any host does:
# through libquarn.a, with the public headers.
function(quarn_link_host_program target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${target} PRIVATE ${QUARN_MINGW_IMPLIB})
  add_dependencies(${target} quarn_import_libraries)
endfunction()

# A MinGW program of this build that loads quarn.dll itself, at its first
# call or by __HrLoadAllImportsForDll, through the delay-import library
# (libmingwex, linked by default, has the delay-load helper).
function(quarn_delay_load_host_program target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${target} PRIVATE ${QUARN_MINGW_DELAY_IMPLIB})
  add_dependencies(${target} quarn_import_libraries)
endfunction()

# An MSVC-ABI console program (clang for i686-pc-windows-msvc, lld-link),
# linked against quarn.lib with no C run time: none is installed here, so
# tests/hosts/nocrt_entry.c stands in for its start-up code. The compiler
# sees mingw-w64's Windows headers; -D_X86_ and a GNU C version make them
# usable outside GCC.
set(QUARN_MSVC_CFLAGS --target=i686-pc-windows-msvc -O1 -Wall -Wextra -Werror
    -DWIN32_LEAN_AND_MEAN -D_X86_ -fgnuc-version=4.2.1
    -isystem /usr/${QUARN_TRIPLE}/include -I${PROJECT_SOURCE_DIR}/include -I${QUARN_GENERATED_INCLUDE})

function(quarn_msvc_program name)
  cmake_parse_arguments(PROGRAM "" "STANDARD" "SOURCES;DEFINES" ${ARGN})
  set(objects)
  set(entry ${PROJECT_SOURCE_DIR}/tests/hosts/nocrt_entry.c)
  foreach(source IN LISTS PROGRAM_SOURCES entry)
    get_filename_component(stem ${source} NAME_WE)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir/${stem}.obj)
    set(defines)
    foreach(define IN LISTS PROGRAM_DEFINES)
      list(APPEND defines -D${define})
    endforeach()
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir
      COMMAND ${QUARN_CLANG} ${QUARN_MSVC_CFLAGS} -std=${PROGRAM_STANDARD} ${defines} -c ${source} -o ${object}
      DEPENDS ${source} ${PROJECT_SOURCE_DIR}/include/quarn.h ${PROJECT_SOURCE_DIR}/include/quarn_ring.h
              ${QUARN_GENERATED_INCLUDE}/quarn_version.h
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(program ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}.exe)
  # /safeseh:no: mingw-w64's import libraries of the system DLLs carry no
  # SEH tables.
  add_custom_command(OUTPUT ${program}
    COMMAND ${QUARN_LLD_LINK} /nologo /out:${program} /entry:mainCRTStartup /subsystem:console
            /nodefaultlib /safeseh:no ${objects} ${QUARN_MSVC_IMPLIB}
            /usr/${QUARN_TRIPLE}/lib/libkernel32.a /usr/${QUARN_TRIPLE}/lib/libuser32.a
    DEPENDS ${objects} ${QUARN_MSVC_IMPLIB} VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${program})
  add_dependencies(${name} quarn_import_libraries)
endfunction()

# quarnctl and quarnsim: the header they share (tools/cli/cli.h) and the
# version they tell with --version, the project's own.
function(quarn_console_tool target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE QUARN_TOOLS_VERSION="${PROJECT_VERSION}")
endfunction()
