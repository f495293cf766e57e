#!/usr/bin/env bash
# Plays the Windows output's 1 kHz tone under wine and listens to it: builds
# wasapi_output_check.exe (unless given one), starts a private PulseAudio server with two null
# sinks (wine's winepulse plays to the server PULSE_SERVER names), records both sinks' monitors
# while the program runs, and judges the recordings at the program's marker lines: the tone is
# heard where the output runs, and nothing is heard where it does not or once it has stopped.
# Then removes an output the program plays on, and one it has stopped on, and expects the
# output to be reported lost.
#
#   tests/wine/wasapi_output_check.sh [--exe PATH]
#
# Needs wine, wine64, pulseaudio, pulseaudio-utils, python3 and, to build, mingw-w64's
# x86_64-w64-mingw32-g++-posix. Exits 0 when every check passed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
tools=$root/tests/tools
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-wasapi-XXXXXX")
exe=

while [ $# -gt 0 ]; do
  case "$1" in
    --exe) exe=$2; shift 2 ;;
    *) echo "usage: $0 [--exe PATH]" >&2; exit 2 ;;
  esac
done

recorders=()
cleanup() {
  local pid
  for pid in "${recorders[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k 2>/dev/null || true; fi
  if [ -n "${PULSE_RUNTIME_PATH:-}" ]; then "$tools/pulse-server.sh" stop 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }

# Waits up to $2 tenths of a second for the command $1 to succeed.
wait_for() {
  local i
  for ((i = 0; i < $2; i++)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

size() { stat -c %s "$1"; }

if [ -z "$exe" ]; then
  echo "building wasapi_output_check.exe"
  mkdir -p "$work/include"
  ln -s /usr/include/nlohmann "$work/include/nlohmann"
  exe=$work/wasapi_output_check.exe
  x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror \
    -static -static-libgcc -static-libstdc++ \
    -I"$root/core/include" -I"$root/core/src/audio" -isystem "$work/include" \
    "$here/wasapi_output_check.cc" "$root/core/src/audio/wasapi_output.cc" \
    "$root/core/src/platform/platform_windows.cc" "$root/core/src/app_error.cc" "$root/core/src/text.cc" \
    -lole32 -lavrt -lshell32 -luuid -o "$exe"
fi

# The sound server: velmora_test is the default sink, Second a second one (its description is
# what wine names the endpoint).
export PULSE_RUNTIME_PATH=$work/pulse PULSE_STATE_PATH=$work/pulse/state PULSE_CONFIG_PATH=$work/pulse/config
mkdir -p "$PULSE_RUNTIME_PATH"
export PULSE_SERVER=unix:$PULSE_RUNTIME_PATH/native
"$tools/pulse-server.sh" start
add_second() {
  timeout 10 pactl load-module module-null-sink sink_name=second rate=44100 channels=2 \
    sink_properties=device.description=Second >/dev/null
}
remove_second() {
  local module
  module=$(timeout 10 pactl list short modules | awk '$2 == "module-null-sink" && /sink_name=second/ {print $1}')
  [ -n "$module" ] || fail "no second sink to remove"
  timeout 10 pactl unload-module "$module"
}
add_second

echo "starting wine"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1

record() {
  parec -d "$1" --latency-msec=20 --format=s16le --rate=44100 --channels=2 >"$2" &
  recorders+=($!)
}
record velmora_test.monitor "$work/main.raw"
record second.monitor "$work/second.raw"
wait_for '[ "$(size "$work/main.raw")" -gt 0 ] && [ "$(size "$work/second.raw")" -gt 0 ]' 100 ||
  fail "the recorders do not record"

# Runs the program; at each of its marker lines notes how far each recording had got, does what
# on_mark says for that step, and lets the program go on (it waits for the acknowledgement), so
# the step acts only after its place in the recordings was noted.
mkdir -p "$work/acks"
acks=$(winepath -w "$work/acks")
run_with_marks() {
  local log=$1 marks=$2 pid line step seen=0 deadline=$((SECONDS + 180))
  shift 2
  : >"$marks"
  rm -f "$work/acks/"*
  wine "$exe" --acks "$acks" "$@" >"$log" 2>&1 &
  pid=$!
  while :; do
    while IFS= read -r line; do
      line=${line%$'\r'}
      seen=$((seen + 1))
      echo "  | $line"
      case "$line" in
        START | STOP | MOVE_SECOND | START_SECOND | MOVE_DEFAULT | STOP_AGAIN | CLOSE | PLAYING | IDLE)
          step=$line
          echo "$step $(size "$work/main.raw") $(size "$work/second.raw")" >>"$marks"
          if [ -n "${on_mark:-}" ]; then "$on_mark" "$step"; fi
          touch "$work/acks/$step"
          ;;
      esac
    done < <(tail -n "+$((seen + 1))" "$log")
    kill -0 "$pid" 2>/dev/null || break
    [ "$SECONDS" -lt "$deadline" ] || { kill "$pid"; fail "the program did not end within 3 minutes"; }
    sleep 0.02
  done
  wait "$pid"
}

# judge.py EXPECT FILE MARKS FROM[+MS] TO[-MS] LABEL: EXPECT is tone or silence; the window runs
# from one marker to another, moved by the margins in milliseconds.
judge() {
  /usr/bin/python3 - "$@" <<'EOF'
import array, math, sys

expect, path, marks_path, start, end, label = sys.argv[1:7]
marks = {}
for line in open(marks_path):
    name, main, second = line.split()
    marks[name] = {"main": int(main), "second": int(second)}
which = "second" if path.endswith("second.raw") else "main"
rate, frame_bytes = 44100, 4

def at(point):
    name, sign, ms = point, 1, 0
    for s in "+-":
        if s in point:
            name, ms = point.split(s)
            sign = 1 if s == "+" else -1
            ms = int(ms)
    return marks[name][which] // frame_bytes + sign * ms * rate // 1000

first, last = at(start), at(end)
samples = array.array("h")
with open(path, "rb") as f:
    f.seek(first * frame_bytes)
    samples.frombytes(f.read(max(0, last - first) * frame_bytes))
left = samples[0::2]
seconds = len(left) / rate
if seconds < 0.2:
    print(f"FAILED: {label}: the window is only {seconds:.2f} s long")
    sys.exit(1)
block = rate // 100  # 10 ms
levels, blocks = [], []
for i in range(0, len(left) - block + 1, block):
    part = left[i:i + block]
    rms = math.sqrt(sum(x * x for x in part) / block) / 32768
    levels.append(rms)
    blocks.append(part)
loud = [r for r in levels if r > 0.1]
# Gaps cut some blocks short; the tone's own level is that of the blocks without a gap.
level = sorted(loud)[int(len(loud) * 0.9)] if loud else 0
whole = math.sqrt(sum(x * x for x in samples) / max(1, len(samples))) / 32768
peak = max((abs(x) for x in samples), default=0) / 32768
loud_seconds = len(loud) * 0.01
full = [part for part, rms in zip(blocks, levels) if loud and rms >= 0.9 * level]
crossings = sum(sum(1 for a, b in zip(part, part[1:]) if (a < 0) != (b < 0)) for part in full)
hertz = crossings / 2 / (len(full) * 0.01) if full else 0
summary = (f"{label}: {seconds:.2f} s window, RMS {whole:.4f}, peak {peak:.4f}, tone in {loud_seconds:.2f} s "
           f"({100 * loud_seconds / seconds:.0f}%), its RMS {level:.3f} at {hertz:.0f} Hz")
if expect == "tone":
    # The tone is 0.5 at its peak: RMS 0.354. A loaded machine leaves gaps between wine and the
    # sound server, so only a share of the window is asked for.
    ok = loud_seconds >= 0.2 and loud_seconds >= 0.25 * seconds and 0.30 <= level <= 0.42 and 950 <= hertz <= 1050
else:
    ok = peak <= 2 / 32768
print(("ok: " if ok else "FAILED: ") + summary)
sys.exit(0 if ok else 1)
EOF
}

failures=0
check() { judge "$@" || failures=$((failures + 1)); }

echo "playing"
run_with_marks "$work/play.log" "$work/play.marks" Second || failures=$((failures + 1))
check tone "$work/main.raw" "$work/play.marks" START+150 STOP "the default output while running"
check silence "$work/second.raw" "$work/play.marks" START STOP "the second output meanwhile"
check silence "$work/main.raw" "$work/play.marks" STOP+300 MOVE_DEFAULT "the default output once stopped"
check silence "$work/second.raw" "$work/play.marks" STOP START_SECOND "the second output, chosen while stopped"
check tone "$work/second.raw" "$work/play.marks" START_SECOND+150 MOVE_DEFAULT "the second output once started"
check tone "$work/main.raw" "$work/play.marks" MOVE_DEFAULT+150 STOP_AGAIN "the default output, moved back while running"
check silence "$work/second.raw" "$work/play.marks" MOVE_DEFAULT+300 STOP_AGAIN "the second output meanwhile"
check silence "$work/main.raw" "$work/play.marks" STOP_AGAIN+300 CLOSE "the default output once stopped again"
check silence "$work/second.raw" "$work/play.marks" STOP_AGAIN+300 CLOSE "the second output then"

# The output in use goes away: once the program says it plays (or has stopped) on Second.
on_mark=remove_on_mark
remove_on_mark() { case "$1" in PLAYING | IDLE) remove_second ;; esac; }
for mode in --lose --lose-idle; do
  echo "removing the output under $mode"
  [ "$mode" = --lose ] || add_second
  if run_with_marks "$work/lose.log" "$work/lose.marks" "$mode" Second; then
    tr -d '\r' <"$work/lose.log" | grep -q "^LOST after .*: the audio output was removed" ||
      { echo "FAILED: $mode: not reported as removed"; failures=$((failures + 1)); }
  else
    echo "FAILED: $mode: the output was not reported lost"
    failures=$((failures + 1))
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures checks FAILED"
  exit 1
fi
echo "all checks passed"
