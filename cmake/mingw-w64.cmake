# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix-thread
# variant, for std::thread and std::mutex), everything linked statically so
# the programs import system DLLs only.
#
#   cmake -S . -B build-win/programs -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DORV_WIN_PREFIX=<folder with the cross-built libraries>
#
# scripts/build-windows.sh builds that folder (fmt, c-ares, libcurl, libzip,
# GoogleTest, httplib.h, the header-only libraries) and passes it here.
# Programs built this way run on Linux under Wine: CMake uses it to run them
# (test discovery, ctest).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORV_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${ORV_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORV_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# The library prefix: a cache entry, or the environment for the compiler
# checks CMake runs in scratch projects.
if(NOT ORV_WIN_PREFIX AND DEFINED ENV{ORV_WIN_PREFIX})
  set(ORV_WIN_PREFIX "$ENV{ORV_WIN_PREFIX}")
endif()
set(ORV_WIN_PREFIX "${ORV_WIN_PREFIX}" CACHE PATH "Folder of the cross-built Windows libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORV_WIN_PREFIX)
set(ENV{ORV_WIN_PREFIX} "${ORV_WIN_PREFIX}")

# Look for libraries and headers only there and in the toolchain's own
# folder, never among the build machine's Linux ones; programs (pkg-config,
# wine) come from the build machine.
set(CMAKE_FIND_ROOT_PATH ${ORV_WIN_PREFIX} /usr/${ORV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives before import libraries: the libraries' own builds name
# libz.a themselves (scripts/build-windows.sh), the project's in OrvDeps.cmake
# (CMake's Windows settings, read after this file, put .dll.a first).
# pkg-config reads the prefix's .pc files and none of the build machine's.
if(ORV_WIN_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${ORV_WIN_PREFIX}/lib/pkgconfig:${ORV_WIN_PREFIX}/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# No libgcc, libstdc++ or winpthread DLL beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows programs built here run under Wine (scripts/wine-run.sh says why
# through a wrapper).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
