#!/usr/bin/env bash
# Builds Velmora and runs the whole test suite. Each build is a preset in CMakePresets.json, so
# any step can be reproduced by hand with `cmake --preset NAME`, `cmake --build --preset NAME`
# and `ctest --preset NAME`:
#   release  the Release build the package ships: every test, then the Debian package is built,
#            checked, installed, run and removed (scripts/test-package.sh)
#   asan     every test under AddressSanitizer + UndefinedBehaviorSanitizer
#   fuzz     a bounded fuzzing run of the Song Book reader (scripts/fuzz.sh)
#   tsan     the threaded tests under ThreadSanitizer, built by clang with its thread-safety
#            analysis; clang-tidy then reads the same build (scripts/tidy.sh)
# and the Windows build (scripts/build-windows.sh: velmora-cli.exe and the tests that run under
# wine, the libraries it needs cross-built once into a cache), and the formatting checked.
# Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

"$root/scripts/setup-debian.sh"

preset() {  # preset NAME: configure and build it
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
}

echo "== formatting"
scripts/check-format.sh

echo "== Release build"
preset release
ctest --preset release

echo "== Debian package"
scripts/test-package.sh build-release

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
preset asan
ctest --preset asan

echo "== Windows: velmora-cli.exe cross-built with mingw-w64, its tests under wine"
scripts/build-windows.sh --tests

echo "== fuzzing the Song Book reader"
FUZZ_SECONDS=${FUZZ_SECONDS:-30} scripts/fuzz.sh

echo "== ThreadSanitizer (threaded tests) and clang's thread-safety analysis"
preset tsan
ctest --preset tsan

echo "== clang-tidy"
scripts/tidy.sh build-tsan
