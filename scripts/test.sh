#!/usr/bin/env bash
# Builds Velmora and runs the whole test suite: the plain build, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, the
# Windows pedal code compiled with mingw-w64, and a bounded fuzzing run of the Song Book reader.
# Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

"$root/scripts/setup-debian.sh"

jobs=$(nproc)
build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== plain build"
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=address,undefined -DVELMORA_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$root/tests/tools/lsan.supp \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE no-sanitizer

echo "== Windows pedal backend (mingw-w64)"
scripts/check-windows-build.sh

echo "== fuzzing the Song Book reader"
FUZZ_SECONDS=${FUZZ_SECONDS:-30} scripts/fuzz.sh

echo "== ThreadSanitizer (threaded tests)"
build build-tsan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=thread -DVELMORA_BUILD_BENCH=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tools/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threaded
