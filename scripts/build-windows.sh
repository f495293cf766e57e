#!/usr/bin/env bash
# Builds Velmora's Windows programs with Debian's mingw-w64 into OUT_DIR (default build-windows/):
# velmora.exe, the window (a WebView2 shows the control page; WebView2Loader.dll is put beside
# it), and velmora-cli.exe, both linked statically, so they need no other DLL beside them; and
# from them the installer Velmora-Setup-VERSION.exe (NSIS) and the portable
# Velmora-VERSION-windows-x64.zip.
#
#   scripts/build-windows.sh [--tests] [OUT_DIR]
#
# --tests also builds the tests that run on Windows and runs them under wine (each in a wine
# prefix of the run's own): the unit tests, and velmora-cli.exe end to end with its sound
# recorded at a private PulseAudio server and its pedals pressed in a private X server.
#
# The libraries Debian ships no mingw package of are cross-built once into a cache by
# scripts/windows-deps.sh, and the WebView2 SDK is restored from NuGet by scripts/webview2-sdk.sh;
# a later run finds both there. The same build by hand:
#   cmake --preset windows && cmake --build --preset windows
#   cmake --preset windows-tests && cmake --build --preset windows-tests && ctest --preset windows-tests
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

tests=OFF
out=build-windows
for arg in "$@"; do
  case $arg in
    --tests) tests=ON ;;
    -*) echo "usage: build-windows.sh [--tests] [OUT_DIR]" >&2; exit 2 ;;
    *) out=$arg ;;
  esac
done

deps=$("$root/scripts/windows-deps.sh" | tail -n 1)
[ -d "$deps/lib/pkgconfig" ] || { echo "build-windows: scripts/windows-deps.sh gave no prefix" >&2; exit 1; }
webview2=$("$root/scripts/webview2-sdk.sh" | tail -n 1)
[ -f "$webview2/build/native/include/WebView2.h" ] || { echo "build-windows: scripts/webview2-sdk.sh gave no SDK" >&2; exit 1; }

cmake -S "$root" -B "$out" -G Ninja --toolchain "$root/cmake/mingw-w64-toolchain.cmake" \
  -DVELMORA_WINDOWS_DEPS="$deps" -DVELMORA_WEBVIEW2_SDK="$webview2" -DCMAKE_BUILD_TYPE=Release -DVELMORA_WERROR=ON -DVELMORA_BUILD_BENCH=OFF \
  -DVELMORA_BUILD_TESTS="$tests" >/dev/null
cmake --build "$out"
out_path=$(cd "$out" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/CMakeCache.txt")
echo "build-windows: $out_path/velmora.exe $out_path/velmora-cli.exe"
echo "build-windows: $out_path/Velmora-Setup-$version.exe $out_path/Velmora-$version-windows-x64.zip"
if [ "$tests" = ON ]; then
  ctest --test-dir "$out" --output-on-failure
fi
