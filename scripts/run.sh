#!/usr/bin/env bash
# Builds Velmora and opens its window. Installs missing Debian packages first.
# Needs a graphical session (DISPLAY or WAYLAND_DISPLAY); without one, use velmora-cli
# (build/apps/cli/velmora-cli --help).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh
cmake --preset plain >/dev/null
cmake --build build -j "$(nproc)" --target velmora velmora-cli >&2
exec build/apps/desktop/shell/velmora "$@"
