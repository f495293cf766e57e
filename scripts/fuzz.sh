#!/usr/bin/env bash
# Fuzzes the Song Book reader: builds its libFuzzer targets with clang (with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time, starting from the committed seed
# corpus in tests/fuzz/corpus. Fails when a target crashes, leaks, hangs or runs out of memory;
# the input that did it is kept under $FUZZ_BUILD_DIR/fuzz-findings and should become a
# regression case in tests/core/songbook.
#
#   FUZZ_SECONDS    time per target (default 60)
#   FUZZ_BUILD_DIR  build folder (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=(xlsx xlsx_parts csv)

# The "fuzz" preset (CMakePresets.json) holds the configuration; -B only moves its folder.
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target $(printf 'songbook_%s_fuzz ' "${targets[@]}")

findings=$build/fuzz-findings
mkdir -p "$findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for target in "${targets[@]}"; do
  echo "== fuzzing songbook_${target}_fuzz for ${seconds} s"
  # The corpus grows in a scratch copy; the committed seeds stay small.
  mkdir -p "$work/$target"
  cp "$root/tests/fuzz/corpus/$target/"* "$work/$target/"
  dict=()
  [ -f "$root/tests/fuzz/$target.dict" ] && dict=(-dict="$root/tests/fuzz/$target.dict")
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/tests/fuzz/songbook_${target}_fuzz" "${dict[@]}" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/$target-" "$work/$target" \
    2>"$work/$target.log" || {
    tail -n 60 "$work/$target.log" >&2
    echo "songbook_${target}_fuzz found a problem; the input is in $findings" >&2
    exit 1
  }
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|^Done' "$work/$target.log" || true
done
echo "fuzzing: no findings"
