#!/usr/bin/env bash
# Installs the Debian packages that building and testing Velmora need, when they are missing.
# Safe to run again: it installs nothing when everything is there.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  nlohmann-json3-dev libsdl2-dev libsndfile1-dev libpulse-dev libxlsxwriter-dev
  # tests and benchmarks
  libgtest-dev libbenchmark-dev python3 python3-openpyxl
  pulseaudio pulseaudio-utils sox lame
  # Song Book reader
  libzip-dev libexpat1-dev clang libclang-rt-14-dev
  # static analysis and formatting (scripts/tidy.sh, scripts/check-format.sh)
  clang-tidy clang-format
  # foot pedals; MIDI pedals (RtMidi over the ALSA sequencer and JACK) and their tests' JACK server
  libx11-dev libx11-xcb-dev xvfb xdotool
  librtmidi-dev libjack-jackd2-dev jackd2
  g++-mingw-w64-x86-64
  # the Windows build: its zlib, the tools scripts/windows-deps.sh builds the other libraries
  # with from Debian's source packages (lame's needs autoreconf), and wine to run its tests
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev autoconf automake libtool wine wine64
  # velmora.exe's icon drawn from the SVG at build time, and its tests' look at the program file
  # (icon, version resource, subsystem)
  librsvg2-bin icoutils python3-pefile
  # the window, and driving it in tests (WebKitWebDriver, xwd screenshots, pgrep)
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver x11-apps procps
  # one window per session: a private session bus for its test (dbus-daemon, dbus-send)
  dbus-daemon
  # the page through the WebView2 bridge, in Chromium (WebView2's engine), driven by
  # chromedriver and the DevTools protocol
  chromium chromium-driver python3-websocket
  # the Windows installer (makensis)
  nsis
  # the Debian package: manual pages, Depends (dpkg-shlibdeps needs file), and its checks
  help2man dpkg-dev file lintian desktop-file-utils appstream man-db
  # the CJK font the package recommends, which its test's install brings in otherwise
  fonts-noto-cjk
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # Wait for another apt run rather than fail on its lock.
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  # jackd2 asks whether JACK may run with realtime priority; the tests run it without.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | $sudo debconf-set-selections
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi
