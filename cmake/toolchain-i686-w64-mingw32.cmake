# Cross-compiling for 32-bit Windows with mingw-w64, posix thread model.
# The posix model is needed for std::thread / std::mutex (GoogleTest uses them);
# the win32 model of GCC 12 has neither.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QUARN_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER   ${QUARN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUARN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${QUARN_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUARN_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
