#!/usr/bin/env bash
# Builds Velmora and starts it. Installs missing Debian packages first.
#
# Until the window lands this starts velmora-cli, the headless front end: with no arguments it
# reads commands from standard input ("COMMAND [ARGS_JSON]" per line), otherwise it runs the
# one command given, e.g.  scripts/run.sh load_show_folder '{"folder": "/music/Friday"}'
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target velmora-cli >&2

if [ $# -eq 0 ]; then
  echo "Velmora: type commands (get_status, load_show_folder {\"folder\": \"...\"}, show_start," >&2
  echo "show_next, show_prev, transport_play, transport_pause, transport_stop, catalog_paths); Ctrl-D ends." >&2
  exec build/apps/cli/velmora-cli --stdin
fi
exec build/apps/cli/velmora-cli "$@"
