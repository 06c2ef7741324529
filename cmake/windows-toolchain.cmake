# Cross-compiling for 64-bit Windows with mingw-w64's g++, posix thread model
# (the win32 model has no std::thread). Tests run under wine: see
# tests/CMakeLists.txt and `make test-windows`.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/windows-toolchain.cmake \
#         -DCMAKE_PREFIX_PATH="$(scripts/windows-deps --print-prefix)"
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TROVANA_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TROVANA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TROVANA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TROVANA_MINGW}-windres)

# Libraries and headers from the mingw-w64 root and the dependency prefix
# only; programs (pkg-config, the code generators) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TROVANA_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs and tests are self-contained: the compiler's runtime (libstdc++,
# libgcc, winpthread) linked in, so that wine needs no DLL search path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The tests run through wine. Its binary is not on PATH on Debian.
find_program(TROVANA_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/bin NO_CMAKE_FIND_ROOT_PATH)
if(TROVANA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TROVANA_WINE})
endif()
