# Cross toolchain: Windows x86-64 with Debian's mingw-w64 (POSIX-threads variant, so std::thread,
# std::mutex and std::condition_variable work), producing a fully static .exe that needs only
# Windows' own DLLs.
#
# Libraries come from one cache prefix filled by scripts/bootstrap-windows (static builds of
# Debian's own sources, plus copies of the header-only nlohmann-json). The host's /usr/include and
# /usr/lib are never searched: their headers describe glibc/Linux and break a Windows build.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUARVEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUARVEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUARVEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUARVEL_MINGW_TRIPLE}-windres)

# The prefix is read from the environment once and kept in the cache, so a re-configure started
# by the build (globbed sources) finds the same libraries whatever its environment is.
if(NOT DEFINED QUARVEL_WIN_DEPS)
  if(DEFINED ENV{QUARVEL_WIN_DEPS} AND NOT "$ENV{QUARVEL_WIN_DEPS}" STREQUAL "")
    set(_quarvel_deps "$ENV{QUARVEL_WIN_DEPS}")
  else()
    set(_quarvel_deps "$ENV{HOME}/.cache/quarvel-win-deps")
  endif()
  set(QUARVEL_WIN_DEPS "${_quarvel_deps}" CACHE PATH "Prefix of the cross-built Windows libraries")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUARVEL_WIN_DEPS)
if(NOT EXISTS "${QUARVEL_WIN_DEPS}/include")
  message(FATAL_ERROR "No Windows libraries at ${QUARVEL_WIN_DEPS}; run scripts/bootstrap-windows")
endif()

set(CMAKE_FIND_ROOT_PATH "${QUARVEL_WIN_DEPS}" /usr/${QUARVEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only (see the file named here; it must run after CMake's platform file).
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw64-static.cmake)
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config sees only the Windows .pc files, and answers with the static link lines
# (Libs.private, Requires.private) since every library here is an archive.
set(ENV{PKG_CONFIG_LIBDIR} "${QUARVEL_WIN_DEPS}/lib/pkgconfig:/usr/${QUARVEL_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static CACHE STRING "Arguments given to every pkg-config call")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Lets `ctest` and test discovery run the .exe files.
find_program(QUARVEL_WINE wine)
if(QUARVEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUARVEL_WINE})
endif()
