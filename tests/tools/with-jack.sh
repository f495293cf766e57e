#!/usr/bin/env bash
# Runs a command against a private JACK server (the dummy driver: no sound card needed) whose
# name JACK_DEFAULT_SERVER gives to every JACK client the command starts. The server is stopped
# afterwards whatever the command did. Composes with with-xvfb.sh and with-pulse.sh:
#   tests/tools/with-jack.sh tests/tools/with-pulse.sh COMMAND...
# A command may restart the server: VELMORA_JACKD_COMMAND is how it was started and
# VELMORA_JACKD_PID_FILE holds the pid of the one running, which the command keeps up to date.
set -euo pipefail

runtime=$(mktemp -d "${TMPDIR:-/tmp}/velmora-jack-XXXXXX")
name="velmora-test-$$"
jack_pid=""

cleanup() {
  if [ -s "$runtime/jackd.pid" ]; then jack_pid=$(cat "$runtime/jackd.pid"); fi
  if [ -n "$jack_pid" ]; then
    kill "$jack_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$jack_pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$jack_pid" 2>/dev/null || true
  fi
  rm -rf "$runtime"
}
trap cleanup EXIT

export JACK_DEFAULT_SERVER=$name
# No realtime scheduling (test machines allow none); 128 frames at 48 kHz: a 2.7 ms cycle.
export VELMORA_JACKD_COMMAND="jackd --no-realtime -n $name -d dummy -r 48000 -p 128"
export VELMORA_JACKD_PID_FILE="$runtime/jackd.pid"
$VELMORA_JACKD_COMMAND >"$runtime/jackd.log" 2>&1 &
jack_pid=$!
echo "$jack_pid" >"$VELMORA_JACKD_PID_FILE"

# jack_wait -w returns once the server answers, or fails when it is gone; it does not start one.
ready=""
for _ in $(seq 100); do
  if timeout 5 jack_wait -s "$name" -w >/dev/null 2>&1; then ready=1; break; fi
  kill -0 "$jack_pid" 2>/dev/null || break
done
if [ -z "$ready" ]; then
  cat "$runtime/jackd.log" >&2
  echo "with-jack: jackd did not start" >&2
  exit 1
fi

# Not exec: the trap must stop the server when the command ends.
status=0
"$@" || status=$?
exit "$status"
