#!/usr/bin/env bash
# Builds the Debian package from a built Release folder and tries it as a user would: checks what
# the package holds, validates its desktop entry and metainfo, runs lintian, installs it with
# apt-get, runs a short show with the installed velmora-cli through a private PulseAudio server,
# opens the installed window on a private X server, finds the manual pages, then removes the
# package and checks that nothing of it is left in /usr. A velmora package installed before is
# replaced; the package is removed again whatever step fails.
#
#   scripts/test-package.sh BUILD_DIR
#
# Needs root or sudo (apt-get) and the packages scripts/setup-debian.sh installs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tools=$root/tests/tools
[ $# -eq 1 ] || { echo "usage: scripts/test-package.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_get() { DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@"; }

fail() { echo "test-package: FAILED: $*" >&2; exit 1; }
step() { echo "== test-package: $* (at ${SECONDS} s)"; }
export -f fail
# "absent" when dpkg has neither the package nor its configuration files.
package_state() {
  local state
  state=$(dpkg-query -W -f='${db:Status-Abbrev}' velmora 2>/dev/null || true)
  case $state in "" | un*) echo absent ;; *) echo "$state" ;; esac
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt: configure $build first"
arch=$(dpkg --print-architecture)
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-package-XXXXXX")
chmod 755 "$work"  # apt's download user reads the package from here

installed_by_us=0
cleanup() {
  local status=$?
  if [ "$installed_by_us" -eq 1 ] && [ "$(package_state)" != absent ]; then
    echo "test-package: removing the package after a failed step" >&2
    apt_get remove --purge velmora >/dev/null || echo "test-package: could not remove velmora" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# ---- the package -------------------------------------------------------------------------------

step "cpack"
cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack could not build the package"; }
deb=$work/cpack/velmora_${version}_${arch}.deb
[ -f "$deb" ] || fail "cpack wrote no $(basename "$deb"): $(ls "$work/cpack")"
cp "$deb" "$build/"  # kept beside the build for whoever wants to install it
echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"

step "contents"
# Exactly these files, nothing of the build besides (no tests, libraries or headers).
expected="./usr/bin/velmora
./usr/bin/velmora-cli
./usr/share/applications/app.velmora.desktop.desktop
./usr/share/doc/velmora/changelog.gz
./usr/share/doc/velmora/copyright
./usr/share/icons/hicolor/scalable/apps/app.velmora.desktop.svg
./usr/share/man/man1/velmora-cli.1.gz
./usr/share/man/man1/velmora.1.gz
./usr/share/metainfo/app.velmora.desktop.metainfo.xml"
contents=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
[ "$contents" = "$expected" ] || fail "the package holds other files than expected:
$(diff <(echo "$expected") <(echo "$contents"))"
[ "$(dpkg-deb -f "$deb" Package Version Section Recommends)" = "Package: velmora
Version: $version
Section: sound
Recommends: fonts-noto-cjk" ] || fail "wrong control fields: $(dpkg-deb -f "$deb" Package Version Section Recommends)"

step "desktop entry and metainfo"
dpkg-deb -x "$deb" "$work/unpacked"
desktop-file-validate "$work/unpacked/usr/share/applications/app.velmora.desktop.desktop" ||
  fail "desktop-file-validate refuses the desktop entry"
appstreamcli validate --no-net "$work/unpacked/usr/share/metainfo/app.velmora.desktop.metainfo.xml" ||
  fail "appstreamcli refuses the metainfo"
grep -q "<release version=\"$version\"" "$work/unpacked/usr/share/metainfo/app.velmora.desktop.metainfo.xml" ||
  fail "the metainfo's release is not $version"

step "lintian"
lintian_status=0
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
cat "$work/lintian.log"
if [ "$lintian_status" -ne 0 ] || grep -q '^E:' "$work/lintian.log"; then
  fail "lintian finds errors in the package"
fi

# ---- installed ---------------------------------------------------------------------------------

step "apt-get install"
if [ "$(package_state)" != absent ]; then
  echo "replacing the velmora package there before ($(dpkg-query -W -f='${Version} ${Status}' velmora))"
  apt_get remove --purge velmora >/dev/null || fail "could not remove the velmora package installed before"
fi
# What of the package's paths is there already (/usr, /usr/bin, ...): only the rest must go again.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\.||' -e 's|/$||' | grep -v '^$' | while read -r path; do
  [ -e "$path" ] && echo "$path"
done >"$work/there-before" || true
installed_by_us=1
apt_get install "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get cannot install $deb"; }

step "--version"
for program in velmora velmora-cli; do
  # No display, sound server or home: --version needs none of them.
  said=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME=/nonexistent "/usr/bin/$program" --version) ||
    fail "/usr/bin/$program --version failed"
  [ "$said" = "$program $version" ] || fail "/usr/bin/$program --version says \"$said\", not \"$program $version\""
done

step "a folder show with the installed velmora-cli"
# Runs under with-pulse.sh: plays two short songs and hears each on the null sink's monitor.
installed_show() {
  local dir=$1 answer
  mkdir -p "$dir/show" "$dir/home"
  sox -q -n -r 44100 -c 2 "$dir/show/01 One.wav" synth 5 sine 440
  sox -q -n -r 44100 -c 2 "$dir/show/02 Two.wav" synth 5 sine 330
  parec -d "$VELMORA_TEST_SINK.monitor" --latency-msec=20 --format=s16le --rate=44100 --channels=2 >"$dir/sink.raw" &
  parec_pid=$!
  cd "$dir"
  coproc CLI { HOME="$dir/home" exec /usr/bin/velmora-cli --data-dir "$dir/data" --stdin 2>"$dir/cli.err"; }
  # Kept apart: bash forgets CLI once the process ends.
  cli_pid=$CLI_PID cli_in=${CLI[1]} cli_out=${CLI[0]}
  trap 'kill "$parec_pid" "${cli_pid:-}" 2>/dev/null || true' EXIT

  # The null sink delivers a moment after the first recording stream connects.
  wait_until "parec records the sink" 15 '[ -s "$dir/sink.raw" ]'

  ask() {  # ask LINE EXPECTED: one line in, its answer (events between are skipped) must match
    printf '%s\n' "$1" >&"$cli_in" || fail "velmora-cli takes no more input: $(cat "$dir/cli.err")"
    while :; do
      IFS= read -r -t 30 -u "$cli_out" answer || fail "velmora-cli gave no answer to $1: $(cat "$dir/cli.err")"
      [[ "$answer" == '{"event":'* ]] || break
    done
    [ "$answer" = "$2" ] || fail "velmora-cli answered $1 with
  $answer
not
  $2"
  }
  # The sink's level over the last fifth of a second recorded since the byte offset $1.
  level_since() {
    python3 - "$dir/sink.raw" "$1" <<'PY'
import array, math, os, sys
path, mark = sys.argv[1], int(sys.argv[2])
window = 44100 // 5 * 4
size = os.path.getsize(path) // 4 * 4
if size - mark < window:
    print("none")
    sys.exit()
with open(path, "rb") as f:
    f.seek(size - window)
    samples = array.array("h", f.read(window))
print("%.4f" % (math.sqrt(sum(s * s for s in samples) / len(samples)) / 32768))
PY
  }
  sink_is() {  # sink_is loud|quiet: over the last fifth of a second, all recorded since the mark
    local level
    level=$(level_since "$mark")
    [ "$level" != none ] && awk -v l="$level" -v want="$1" 'BEGIN { exit !(want == "loud" ? l > 0.1 : l < 0.01) }'
  }
  heard() { wait_until "$2" 10 "sink_is $1"; }  # heard loud|quiet WHAT
  mark_now() { mark=$(($(stat -c %s "$dir/sink.raw") / 4 * 4)); }

  local loaded=' · Loaded (press Play or foot pedal B)'
  ask "load_show_folder {\"folder\": \"$dir/show\"}" \
    '{"ok":true,"message":"Loaded 2 songs","status":"2 songs · show not started"}'
  ask show_start '{"ok":true,"message":"Selected: 01 One'"$loaded"'","status":"Now playing 1/2: 01 One"}'
  mark_now
  ask transport_play '{"ok":true,"message":"Play","status":"Now playing 1/2: 01 One"}'
  heard loud "the first song is heard"
  mark_now
  ask transport_stop '{"ok":true,"message":"Stop","status":"Now playing 1/2: 01 One"}'
  heard quiet "Stop silences the first song"
  ask show_next '{"ok":true,"message":"Selected: 02 Two'"$loaded"'","status":"Now playing 2/2: 02 Two"}'
  mark_now
  ask transport_play '{"ok":true,"message":"Play","status":"Now playing 2/2: 02 Two"}'
  heard loud "the second song is heard"
  mark_now
  ask transport_stop '{"ok":true,"message":"Stop","status":"Now playing 2/2: 02 Two"}'
  heard quiet "Stop silences the second song"

  exec {cli_in}>&-  # end of input ends the session
  wait "$cli_pid" || fail "velmora-cli ended the session with status $?: $(cat "$dir/cli.err")"
}

# wait_until WHAT SECONDS CONDITION: polls the condition until it holds or the time is up.
wait_until() {
  local deadline=$((SECONDS + $2))
  until eval "$3"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "waited $2 s in vain: $1"
    sleep 0.05
  done
}
export -f wait_until installed_show
"$tools/with-pulse.sh" bash -c 'set -euo pipefail; installed_show "$1"' _ "$work/show" ||
  fail "the show with the installed velmora-cli (status $?)"

step "the installed window under Xvfb"
# Runs under with-xvfb.sh and with-pulse.sh: the window "Velmora" appears, and SIGTERM closes it.
installed_window() {
  local dir=$1 status=0
  mkdir -p "$dir/home"
  cd "$dir"
  HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" \
    GSETTINGS_BACKEND=memory /usr/bin/velmora >"$dir/window.log" 2>&1 &
  pid=$!
  trap 'kill "$pid" 2>/dev/null || true' EXIT
  wait_until "the window \"Velmora\" appears" 60 \
    'kill -0 "$pid" 2>/dev/null || fail "velmora ended before its window appeared: $(cat "$dir/window.log")"
     xdotool search --onlyvisible --name "^Velmora\$" >/dev/null 2>&1'
  kill -TERM "$pid"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "velmora ended with status $status after SIGTERM: $(cat "$dir/window.log")"
}
export -f installed_window
"$tools/with-xvfb.sh" "$tools/with-pulse.sh" bash -c 'set -euo pipefail; installed_window "$1"' _ "$work/window" ||
  fail "the installed window (status $?)"

step "manual pages"
for program in velmora velmora-cli; do
  page=$(man -w "$program" 2>/dev/null) || fail "man finds no page for $program"
  [ "$page" = "/usr/share/man/man1/$program.1.gz" ] || fail "the page for $program is $page"
  # Rendered in the C locale, so that the options' dashes stay ASCII.
  LC_ALL=C MANWIDTH=80 man "$program" 2>/dev/null >"$work/$program.txt" || fail "man cannot show $program(1)"
  grep -q -- "^ *--version" "$work/$program.txt" || fail "$program(1) does not describe --version"
  grep -q "$program $version" "$work/$program.txt" || fail "$program(1) is not the page of version $version"
done
grep -q -- "^ *--data-dir DIR" "$work/velmora-cli.txt" || fail "velmora-cli(1) does not describe --data-dir"

step "apt-get remove --purge"
dpkg -L velmora | grep '^/usr' >"$work/listed"
apt_get remove --purge velmora >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get cannot remove velmora"; }
installed_by_us=0
left=$(while read -r path; do
  if [ -e "$path" ] && ! grep -qxF "$path" "$work/there-before"; then echo "$path"; fi
done <"$work/listed")
[ -z "$left" ] || fail "left behind after removal: $left"
[ "$(package_state)" = absent ] || fail "dpkg still has velmora: $(dpkg-query -W -f='${Status}' velmora)"

echo "test-package: the package builds, installs, runs and leaves nothing behind ($SECONDS s)"
