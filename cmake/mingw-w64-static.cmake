# Read after CMake's platform files (cmake/mingw-w64-toolchain.cmake names it as
# CMAKE_USER_MAKE_RULES_OVERRIDE). Those make find_library() prefer a DLL's import library
# (libz.dll.a, libpthread.dll.a) to the static library beside it, and FindPkgConfig turns each -l of
# a .pc file into such a path, which would tie the program to zlib1.dll or libwinpthread-1.dll.
# Velmora links everything statically; Windows' own libraries are plain .a import libraries.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
