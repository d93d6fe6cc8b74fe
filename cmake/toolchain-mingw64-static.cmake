# Read through CMAKE_USER_MAKE_RULES_OVERRIDE from toolchain-mingw64.cmake, i.e. after CMake's
# Windows-GNU platform file, which would otherwise prefer import libraries (.dll.a) in every
# find_library, pkg-config's included. Static archives only: an import library found by accident
# would make the .exe need a DLL that the host application does not ship (the mingw zlib ships
# both forms).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
