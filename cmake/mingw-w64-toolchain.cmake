# Cross-builds Velmora for 64-bit Windows with Debian's mingw-w64 and runs its tests under wine.
#
#   scripts/windows-deps.sh          # builds (once) the libraries Debian has no mingw package of
#   cmake --preset windows           # or: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-toolchain.cmake ...
#
# The libraries come from the prefix scripts/windows-deps.sh prints: pass it as
# -DVELMORA_WINDOWS_DEPS=PREFIX or in the environment variable of that name. Without either, the
# prefix that script built last is used (its cache folder's "current" link).
#
# Needs g++-mingw-w64-x86-64-posix, libz-mingw-w64-dev and, to run tests, wine and wine64
# (scripts/setup-debian.sh installs them).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_velmora_triplet x86_64-w64-mingw32)
# The posix flavour: its libstdc++ has std::thread, std::mutex and std::condition_variable,
# which the win32 flavour of GCC 12 lacks.
set(CMAKE_C_COMPILER ${_velmora_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_velmora_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_velmora_triplet}-windres)
set(CMAKE_AR ${_velmora_triplet}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_velmora_triplet}-ranlib CACHE FILEPATH "")

# Where the cross-built libraries are.
if(NOT VELMORA_WINDOWS_DEPS AND DEFINED ENV{VELMORA_WINDOWS_DEPS})
  set(VELMORA_WINDOWS_DEPS "$ENV{VELMORA_WINDOWS_DEPS}")
endif()
if(NOT VELMORA_WINDOWS_DEPS)
  if(DEFINED ENV{VELMORA_WINDOWS_DEPS_CACHE})
    set(_velmora_deps_cache "$ENV{VELMORA_WINDOWS_DEPS_CACHE}")
  else()
    set(_velmora_deps_cache "$ENV{HOME}/.cache/velmora/windows-deps")
  endif()
  if(EXISTS "${_velmora_deps_cache}/current/lib/pkgconfig")
    get_filename_component(VELMORA_WINDOWS_DEPS "${_velmora_deps_cache}/current" REALPATH)
  endif()
endif()
if(NOT VELMORA_WINDOWS_DEPS OR NOT EXISTS "${VELMORA_WINDOWS_DEPS}/lib/pkgconfig")
  message(FATAL_ERROR
    "mingw-w64-toolchain: no Windows libraries at '${VELMORA_WINDOWS_DEPS}'. Run "
    "scripts/windows-deps.sh and pass the prefix it prints as -DVELMORA_WINDOWS_DEPS=PREFIX.")
endif()
set(VELMORA_WINDOWS_DEPS "${VELMORA_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the cross-built Windows libraries (scripts/windows-deps.sh prints it)")
# try_compile projects read this toolchain file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMORA_WINDOWS_DEPS)

# Programs (pkg-config, code generators) are the build machine's; libraries, headers and CMake
# packages only ever the Windows ones.
set(CMAKE_FIND_ROOT_PATH /usr/${_velmora_triplet} "${VELMORA_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the prefix's .pc files and nothing of the build machine's: PKG_CONFIG_LIBDIR
# replaces the default search path, PKG_CONFIG_PATH would come before it, and no sysroot is put
# in front of the prefix's absolute paths. Every library there is static and its .pc file lists
# what it needs itself, so a plain pkg_check_modules(... IMPORTED_TARGET sndfile) links.
set(ENV{PKG_CONFIG_LIBDIR} "${VELMORA_WINDOWS_DEPS}/lib/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# libgcc, libstdc++ and winpthread go into each program, so no mingw runtime DLL has to ship
# beside it: -static also makes the linker take libwinpthread.a over its import library.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
# And find_library() only ever finds static libraries.
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static.cmake")

# CTest runs the test programs under wine.
find_program(VELMORA_WINE NAMES wine wine64)
if(VELMORA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VELMORA_WINE}")
endif()
