#!/usr/bin/env bash
# Runs a command against a private PulseAudio server whose default sink is a null sink named
# "velmora_test"; its monitor source "velmora_test.monitor" records what was played.
# The server is stopped afterwards whatever the command did.
set -euo pipefail

tools=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runtime=$(mktemp -d "${TMPDIR:-/tmp}/velmora-pulse-XXXXXX")
export PULSE_RUNTIME_PATH=$runtime
export PULSE_STATE_PATH=$runtime/state
export PULSE_CONFIG_PATH=$runtime/config
export HOME=${HOME:-$runtime}

# The daemon may have been stopped and started again by tests/tools/pulse-server.sh, or frozen;
# the pid file names the one running now.
cleanup() {
  "$tools/pulse-server.sh" stop 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT

# The daemon's arguments live in pulse-server.sh alone, so a test that starts it again gets the
# same server on the same socket.
export PULSE_SERVER=unix:$runtime/native
"$tools/pulse-server.sh" start
export VELMORA_TEST_SINK=velmora_test
# SDL must use the sound server, not probe for hardware.
export SDL_AUDIODRIVER=pulseaudio

"$@"
