#!/usr/bin/env bash
# Builds Velmora's Windows programs with Debian's mingw-w64 into OUT_DIR (default build-windows/):
# velmora-cli.exe, linked statically, so it needs no DLL beside it. The test suite is Linux's for
# now: its tests lean on Linux tools (a PulseAudio server, JACK, python3).
#
#   scripts/build-windows.sh [OUT_DIR]
#
# The libraries Debian ships no mingw package of are cross-built once into a cache by
# scripts/windows-deps.sh; a later run finds them there. The same build by hand:
#   cmake --preset windows && cmake --build --preset windows
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-build-windows}

deps=$("$root/scripts/windows-deps.sh" | tail -n 1)
[ -d "$deps/lib/pkgconfig" ] || { echo "build-windows: scripts/windows-deps.sh gave no prefix" >&2; exit 1; }

cmake -S "$root" -B "$out" -G Ninja --toolchain "$root/cmake/mingw-w64-toolchain.cmake" \
  -DVELMORA_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DVELMORA_WERROR=ON -DVELMORA_BUILD_BENCH=OFF \
  -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$out"
echo "build-windows: $(cd "$out" && pwd)/velmora-cli.exe"
