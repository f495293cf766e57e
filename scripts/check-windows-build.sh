#!/usr/bin/env bash
# Compiles the Windows side of the foot pedal hotkeys with mingw-w64, so that code which cannot
# run here still builds: the RegisterHotKey backend, the Windows platform services and the pedal
# code they are built with (configuration, service, MIDI pedals without a MIDI library, commands,
# product information). A small driver is linked against
# the two Windows files to prove that every system function they call exists.
# Needs g++-mingw-w64-x86-64 (scripts/setup-debian.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cxx=x86_64-w64-mingw32-g++-posix  # the posix flavour has std::thread
if ! command -v "$cxx" >/dev/null; then
  echo "check-windows-build: $cxx not found (Debian package g++-mingw-w64-x86-64)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-mingw-XXXXXX")
trap 'rm -rf "$work"' EXIT

# nlohmann-json is header-only; give the cross compiler that one folder of the system's headers.
mkdir -p "$work/include"
ln -s /usr/include/nlohmann "$work/include/nlohmann"

flags=(-std=c++20 -Wall -Wextra -Wpedantic -Werror -O1
       -I"$root/apps/desktop/lib/include" -I"$root/apps/desktop/lib/src" -I"$root/core/include"
       -isystem "$work/include")
lib=apps/desktop/lib/src
sources=(
  "$lib/pedals/win32_hotkey_backend.cc"
  "$lib/pedals/platform_windows.cc"
  "$lib/pedals/hotkey_config.cc"
  "$lib/pedals/hotkey_service.cc"
  # MIDI pedals: no MIDI library is built for Windows here, so the service runs on the no-MIDI source.
  "$lib/pedals/midi_config.cc"
  "$lib/pedals/midi_service.cc"
  "$lib/pedals/no_midi_source.cc"
  "$lib/hotkey_commands.cc"
  "$lib/product_info.cc"
  "core/src/strict_json.cc"
)
for source in "${sources[@]}"; do
  echo "  $cxx -c $source"
  "$cxx" "${flags[@]}" -c "$root/$source" -o "$work/$(basename "$source" .cc).o"
done

cat >"$work/driver.cc" <<'CPP'
// Registers one pedal keystroke on a hidden window and releases it again.
#include "pedals/hotkey_backend.h"
#include "pedals/platform.h"

int main() {
  using namespace velmora::pedals;
  platform::name_this_thread("velmora-hotkey");
  auto backend = make_hotkey_backend();
  if (backend->open()) return 1;
  HotkeyBinding binding{"Next", ModifierSet(Modifier::Alt), PedalKey::Digit5, 0x105};
  const bool registered = !backend->register_hotkey(binding);
  std::vector<HotkeyEvent> events;
  backend->take_events(events);
  backend->idle_wait(std::chrono::milliseconds(8));
  backend->unregister_hotkey(binding);
  (void)platform::program_path();
  (void)platform::append_to_file("velmora-check.log", "");
  return registered && hotkey_mechanism_name()[0] != '\0' ? 0 : 2;
}
CPP
echo "  $cxx driver.cc win32_hotkey_backend.o platform_windows.o -o driver.exe"
"$cxx" "${flags[@]}" "$work/driver.cc" "$work/win32_hotkey_backend.o" "$work/platform_windows.o" \
  -o "$work/driver.exe" -static -luser32 -lshell32 -lole32
echo "check-windows-build: the Windows pedal code builds"
