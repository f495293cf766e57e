#!/usr/bin/env bash
# Runs a command against a private PulseAudio server whose default sink is a null sink named
# "velmora_test"; its monitor source "velmora_test.monitor" records what was played.
# The server is stopped afterwards whatever the command did.
set -euo pipefail

runtime=$(mktemp -d "${TMPDIR:-/tmp}/velmora-pulse-XXXXXX")
export PULSE_RUNTIME_PATH=$runtime
export PULSE_STATE_PATH=$runtime/state
export PULSE_CONFIG_PATH=$runtime/config
export HOME=${HOME:-$runtime}

cleanup() {
  local pid
  pid=$(cat "$runtime/pid" 2>/dev/null || true)
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$runtime"
}
trap cleanup EXIT

pulseaudio -n --daemonize=yes --exit-idle-time=-1 --use-pid-file=yes --disallow-exit \
  -L "module-native-protocol-unix socket=$runtime/native auth-anonymous=1" \
  -L "module-null-sink sink_name=velmora_test rate=44100 channels=2" \
  >"$runtime/daemon.log" 2>&1 || { cat "$runtime/daemon.log" >&2; exit 1; }
export PULSE_SERVER=unix:$runtime/native
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl set-default-sink velmora_test
export VELMORA_TEST_SINK=velmora_test
# SDL must use the sound server, not probe for hardware.
export SDL_AUDIODRIVER=pulseaudio

"$@"
