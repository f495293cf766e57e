#!/usr/bin/env bash
# Runs a command against a private X server (Xvfb) on a display number of its own, so that tests
# which grab keys never meet another test's grabs. DISPLAY names it for the command; the server
# is stopped afterwards whatever the command did. VELMORA_XVFB_SCREEN sets the screen
# (WIDTHxHEIGHTxDEPTH; 1280x1024x24 by default). Composes with with-pulse.sh:
#   tests/tools/with-xvfb.sh tests/tools/with-pulse.sh COMMAND...
set -euo pipefail

runtime=$(mktemp -d "${TMPDIR:-/tmp}/velmora-xvfb-XXXXXX")
xvfb_pid=""

cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$xvfb_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$runtime"
}
trap cleanup EXIT

# -displayfd: Xvfb picks a free display number and writes it to the descriptor once it accepts
# connections, so there is neither a race for a number nor a guess about when it is ready.
exec {display_fd}>"$runtime/display"
Xvfb -displayfd "$display_fd" -screen 0 "${VELMORA_XVFB_SCREEN:-1280x1024x24}" -nolisten tcp -noreset \
  >"$runtime/xvfb.log" 2>&1 &
xvfb_pid=$!
exec {display_fd}>&-

for _ in $(seq 200); do
  [ -s "$runtime/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$runtime/xvfb.log" >&2; echo "with-xvfb: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
number=$(tr -d '[:space:]' <"$runtime/display")
[ -n "$number" ] || { cat "$runtime/xvfb.log" >&2; echo "with-xvfb: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$number"
# A private X server is no Wayland session, whatever desktop runs the tests.
unset WAYLAND_DISPLAY XDG_SESSION_TYPE
# A private display has no session bus. Say so, or libdbus (through SDL) tries to start one for
# this display with dbus-launch, and that failed attempt leaks memory LeakSanitizer reports.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/no-session-bus"

# Not exec: the trap must stop the server when the command ends.
status=0
"$@" || status=$?
exit "$status"
