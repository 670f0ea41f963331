# Cross-building for 64-bit Windows with Debian's mingw-w64 (package
# mingw-w64):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCMAKE_PREFIX_PATH=/path/to/sdl2-for-windows
# The folders in CMAKE_PREFIX_PATH join the target's root, so libraries
# built for Windows are found there and nothing is taken from the host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RT_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${RT_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${RT_MINGW_TRIPLE}-windres)
# GCC's own runtime linked in, so that a program needs no DLL of the
# compiler's beside it, only its libraries' (SDL2.dll).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc")

set(CMAKE_FIND_ROOT_PATH /usr/${RT_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
