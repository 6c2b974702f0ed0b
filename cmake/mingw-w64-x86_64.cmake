# Cross-compiles the 64-bit Windows console program on Winsock 2.2, with IPv6,
# with Debian's mingw-w64 (package g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(RATEWIRE_WINSOCK 2 CACHE STRING "The Winsock version the program uses: 1 (1.1) or 2 (2.2)")
# Tests run the programs under Wine's 64-bit loader.
find_program(RATEWIRE_WINE wine64 HINTS /usr/lib/wine)
if(RATEWIRE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RATEWIRE_WINE})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
