#!/usr/bin/env bash
# Runs a GoogleTest program under a pseudo-terminal (script(1)) and passes only when its tests
# ran and passed, none skipped: a Windows program under wine gets a console only from a terminal,
# and the console's own events (Ctrl+C) can only be tested there.
#   gtest-in-terminal.sh COMMAND ARGS...
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: gtest-in-terminal.sh COMMAND ARGS..." >&2; exit 2; }

output=$(mktemp "${TMPDIR:-/tmp}/velmora-terminal-XXXXXX")
trap 'rm -f "$output"' EXIT
command_line=$(printf '%q ' "$@")
script -qec "$command_line" /dev/null >"$output" </dev/null || true
# The console draws with escape sequences (cursor moves stand for blanks); the verdict's words
# survive their removal.
text=$(sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' "$output" | tr -d '\r')
printf '%s\n' "$text"
if grep -q 'SKIPPED' <<<"$text" || grep -q 'FAILED' <<<"$text" || ! grep -q 'PASSED' <<<"$text"; then
  echo "gtest-in-terminal: the tests did not all run and pass under a terminal" >&2
  exit 1
fi
