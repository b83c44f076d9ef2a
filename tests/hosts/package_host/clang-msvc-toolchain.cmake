# Cross-compiling for 32-bit Windows with clang's MSVC ABI and lld-link on
# Linux, as tests/dist_test.sh builds a host project. There is no MSVC C run
# time or Windows SDK here: mingw-w64's headers and system import libraries
# stand in for the SDK, and the program gets its entry point from
# NOCRT_ENTRY (an object file) with no C run time at all.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_LINKER lld-link)
set(CMAKE_RC_COMPILER llvm-rc)
set(CMAKE_MT llvm-mt)
set(CMAKE_C_FLAGS_INIT "-D_X86_ -fgnuc-version=4.2.1 -isystem /usr/i686-w64-mingw32/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib -Wl,/safeseh:no -Wl,/entry:mainCRTStartup -Wl,/nodefaultlib")
set(CMAKE_C_STANDARD_LIBRARIES "/usr/i686-w64-mingw32/lib/libkernel32.a /usr/i686-w64-mingw32/lib/libuser32.a" CACHE STRING "" FORCE)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
