#!/usr/bin/env bash
# Builds Velmora and runs the whole test suite. Each build is a preset in CMakePresets.json, so
# any step can be reproduced by hand with `cmake --preset NAME`, `cmake --build --preset NAME`
# and `ctest --preset NAME`:
#   release  the Release build the package ships: every test, then the Debian package is built,
#            checked, installed, run and removed (scripts/test-package.sh)
#   asan     every test under AddressSanitizer + UndefinedBehaviorSanitizer
#   fuzz     a bounded fuzzing run of the Song Book reader (scripts/fuzz.sh)
#   tsan     the threaded tests under ThreadSanitizer, built by clang with its thread-safety
#            analysis; clang-tidy reads the same build meanwhile (scripts/tidy.sh)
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

echo "== ThreadSanitizer (threaded tests) and clang's thread-safety analysis, with clang-tidy beside them"
preset tsan
# The threaded tests spend most of their time waiting on real sound, pedals and timers, and
# clang-tidy only reads the build's sources: run side by side, they use the processors the tests
# leave idle. The tests hold under a loaded machine, as they must on a busy CI runner.
tidy_log=$(mktemp)
scripts/tidy.sh build-tsan >"$tidy_log" 2>&1 &
tidy_pid=$!
tsan_status=0
ctest --preset tsan || tsan_status=$?
tidy_status=0
wait "$tidy_pid" || tidy_status=$?
echo "== clang-tidy"
cat "$tidy_log"
rm -f "$tidy_log"
[ "$tsan_status" -eq 0 ] || { echo "test: the ThreadSanitizer tests failed" >&2; exit "$tsan_status"; }
[ "$tidy_status" -eq 0 ] || exit "$tidy_status"
