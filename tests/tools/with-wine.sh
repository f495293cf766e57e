#!/usr/bin/env bash
# Runs a Windows test program under wine in a wine prefix of the test run's own, and answers the
# program's exit status. CTest uses it as the cross-compiling emulator:
#   with-wine.sh PREFIX PROGRAM.exe ARGS...   run a program
#   with-wine.sh --boot PREFIX                make PREFIX afresh (once per ctest run: ~15 s)
#   with-wine.sh --end PREFIX                 stop the prefix's wine server
# No Mono or Gecko installer is offered (console programs need neither) and wine's debug chatter
# is off. The wine server is started here with its output on /dev/null: one that wine starts
# itself keeps CTest's output pipe open, and CTest would wait for it after every test.
set -euo pipefail

mode=run
case "${1:-}" in
  --boot) mode=boot; shift ;;
  --end) mode=end; shift ;;
esac
[ $# -ge 1 ] || { echo "usage: with-wine.sh [--boot|--end] PREFIX [PROGRAM ARGS...]" >&2; exit 2; }

export WINEPREFIX=$1
shift
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

# A server left behind (a run that was killed) goes away by itself a minute after its last program.
start_server() {
  wineserver -p60 </dev/null >/dev/null 2>&1 || true
}

case $mode in
  boot)
    if [ -e "$WINEPREFIX" ]; then
      wineserver -k </dev/null >/dev/null 2>&1 || true
      rm -rf "$WINEPREFIX"
    fi
    mkdir -p "$WINEPREFIX"
    start_server
    wineboot -i </dev/null >/dev/null 2>&1
    [ -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ] || { echo "with-wine: wineboot made no prefix in $WINEPREFIX" >&2; exit 1; }
    ;;
  end)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  run)
    [ -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ] || { echo "with-wine: no wine prefix in $WINEPREFIX (the wine_prefix test makes it)" >&2; exit 1; }
    start_server
    exec wine "$@"
    ;;
esac
