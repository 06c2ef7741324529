# Cross-compiling for 64-bit Windows with mingw-w64's g++, posix thread model
# (the win32 model has no std::thread). Tests run under wine: see
# tests/CMakeLists.txt and `make test-windows`.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/windows-toolchain.cmake \
#         -DTROVANA_WINDOWS_PREFIX="$(scripts/windows-deps --print-prefix)"
#
# TROVANA_WINDOWS_PREFIX: the folder (or folders) holding the third-party
# libraries built for Windows, searched before the mingw-w64 root; their
# pkg-config files alone are read, for static linking.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TROVANA_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TROVANA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TROVANA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TROVANA_MINGW}-windres)

# Libraries and headers from the mingw-w64 root and the dependency prefix
# only; programs (pkg-config, the code generators) from the build machine.
if(NOT TROVANA_WINDOWS_PREFIX AND DEFINED ENV{TROVANA_WINDOWS_PREFIX})
  set(TROVANA_WINDOWS_PREFIX "$ENV{TROVANA_WINDOWS_PREFIX}")
endif()
set(TROVANA_WINDOWS_PREFIX "${TROVANA_WINDOWS_PREFIX}" CACHE STRING "Windows libraries' prefix")
# The checks CMake compiles in folders of their own see the same prefix.
set(ENV{TROVANA_WINDOWS_PREFIX} "${TROVANA_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH ${TROVANA_WINDOWS_PREFIX} /usr/${TROVANA_MINGW})
set(TROVANA_PKG_CONFIG_DIRS "")
foreach(prefix IN LISTS TROVANA_WINDOWS_PREFIX)
  list(APPEND TROVANA_PKG_CONFIG_DIRS "${prefix}/lib/pkgconfig" "${prefix}/share/pkgconfig")
endforeach()
string(REPLACE ";" ":" TROVANA_PKG_CONFIG_DIRS "${TROVANA_PKG_CONFIG_DIRS}")
set(ENV{PKG_CONFIG_LIBDIR} "${TROVANA_PKG_CONFIG_DIRS}")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static CACHE STRING "")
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
