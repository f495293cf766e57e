#!/usr/bin/env bash
# Acts on the private PulseAudio server of tests/tools/with-pulse.sh, named by
# PULSE_RUNTIME_PATH, so tests can take the sound server away and bring it back:
#
#   pulse-server.sh start             start the daemon (the only place its arguments live), wait
#                                     until it answers, make velmora_test the default sink
#   pulse-server.sh stop              end the daemon and wait until it is gone
#   pulse-server.sh freeze | thaw     stop / continue the daemon's process (SIGSTOP / SIGCONT)
#   pulse-server.sh add-sink NAME     load a 44.1 kHz stereo null sink; prints its module index
#   pulse-server.sh remove-sink NAME  unload the module of that null sink
#   pulse-server.sh set-default NAME  make that sink the default
#   pulse-server.sh reset             whatever a test did: thawed, running, only velmora_test,
#                                     which is the default
set -euo pipefail

runtime=${PULSE_RUNTIME_PATH:?"PULSE_RUNTIME_PATH is not set: run under tests/tools/with-pulse.sh"}
pid_file=$runtime/pid
export PULSE_SERVER=unix:$runtime/native

die() { echo "pulse-server.sh: $*" >&2; exit 1; }

# pactl never waits on a frozen server for ever.
pa() { timeout 10 pactl "$@"; }

# The daemon's pid, or nothing when there is no live daemon.
daemon_pid() {
  local pid
  pid=$(cat "$pid_file" 2>/dev/null || true)
  [ -n "$pid" ] && alive "$pid" && echo "$pid"
  return 0
}

# A daemon whose parent (init here) has not reaped it yet is a zombie: gone all the same.
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true)
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

process_state() { awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true; }

# Waits up to $2 tenths of a second for the command $1 to succeed.
wait_for() {
  local i
  for ((i = 0; i < $2; i++)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

start() {
  [ -z "$(daemon_pid)" ] || die "start: a daemon is already running (pid $(daemon_pid))"
  # A pid file left by a daemon that was killed hard would name a pid that may be reused.
  rm -f "$pid_file"
  pulseaudio -n --daemonize=yes --exit-idle-time=-1 --use-pid-file=yes --disallow-exit \
    -L "module-native-protocol-unix socket=$runtime/native auth-anonymous=1" \
    -L "module-null-sink sink_name=velmora_test rate=44100 channels=2" \
    >>"$runtime/daemon.log" 2>&1 || { cat "$runtime/daemon.log" >&2; die "start: pulseaudio failed"; }
  wait_for "pa info >/dev/null 2>&1" 200 || die "start: the daemon does not answer"
  pa set-default-sink velmora_test
}

stop() {
  local pid
  pid=$(daemon_pid)
  [ -n "$pid" ] || return 0
  # A frozen daemon acts on SIGTERM only once it runs again.
  kill -CONT "$pid" 2>/dev/null || true
  kill -TERM "$pid" 2>/dev/null || true
  if ! wait_for "! alive $pid" 100; then
    kill -KILL "$pid" 2>/dev/null || true
    wait_for "! alive $pid" 50 || die "stop: pid $pid does not end"
  fi
  rm -f "$pid_file"
}

freeze() {
  local pid
  pid=$(daemon_pid)
  [ -n "$pid" ] || die "freeze: no daemon running"
  kill -STOP "$pid"
  # The signal is delivered asynchronously; the test acts only once the daemon is really stopped.
  wait_for '[ "$(process_state '"$pid"')" = T ]' 100 || die "freeze: pid $pid did not stop"
}

thaw() {
  local pid
  pid=$(daemon_pid)
  [ -n "$pid" ] || die "thaw: no daemon running"
  kill -CONT "$pid"
  wait_for '[ "$(process_state '"$pid"')" != T ]' 100 || die "thaw: pid $pid did not continue"
}

# The index of the module that made the null sink $1, or nothing.
sink_module() {
  pa list short modules | awk -v want="sink_name=$1" '
    $2 == "module-null-sink" { for (i = 3; i <= NF; i++) if ($i == want) { print $1; exit } }'
}

add_sink() {
  [ -n "${1:-}" ] || die "add-sink: name missing"
  pa load-module module-null-sink "sink_name=$1" rate=44100 channels=2
}

remove_sink() {
  local module
  [ -n "${1:-}" ] || die "remove-sink: name missing"
  module=$(sink_module "$1")
  [ -n "$module" ] || die "remove-sink: no null sink named $1"
  pa unload-module "$module"
}

reset() {
  local pid module
  pid=$(daemon_pid)
  if [ -n "$pid" ] && [ "$(process_state "$pid")" = T ]; then thaw; fi
  if [ -z "$(daemon_pid)" ]; then start; fi
  pa list short modules | awk '$2 == "module-null-sink" && $0 !~ /sink_name=velmora_test( |$)/ {print $1}' |
    while read -r module; do pa unload-module "$module"; done
  [ -n "$(sink_module velmora_test)" ] || add_sink velmora_test >/dev/null
  pa set-default-sink velmora_test
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  freeze) freeze ;;
  thaw) thaw ;;
  add-sink) add_sink "${2:-}" ;;
  remove-sink) remove_sink "${2:-}" ;;
  set-default) [ -n "${2:-}" ] || die "set-default: name missing"; pa set-default-sink "$2" ;;
  reset) reset ;;
  *) die "usage: pulse-server.sh start|stop|freeze|thaw|add-sink NAME|remove-sink NAME|set-default NAME|reset" ;;
esac
