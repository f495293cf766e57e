// HotkeyBackend: the operating system's system-wide hotkeys, behind one small interface. The
// hotkey thread (hotkey_service.cc) holds the debounce, the matching and the log lines; a backend
// only registers keystrokes and reports their presses and releases.
//
// One implementation per platform, chosen by CMake: x11_hotkey_backend.cc (a key grab on the X
// root window), win32_hotkey_backend.cc (RegisterHotKey on a hidden window).
//
// Threads: a backend is created, used and destroyed on the hotkey thread only, because the
// system delivers presses to the thread that registered them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/pedals/hotkey_service.h"

namespace velmora::pedals {

struct HotkeyEvent {
  std::uint32_t id;          // the HotkeyBinding's identifier
  bool pressed;              // false: a release
  std::int64_t received_ns;  // steady_clock, when the backend read it from the system
};

// Why the system refused a keystroke.
struct HotkeyRefusal {
  std::string text;    // the system's own words, for the log
  bool taken = false;  // another program holds the keystroke: it may be free later
};

class HotkeyBackend {
 public:
  // Destroying the backend releases everything it still holds (connection, window, keystrokes).
  virtual ~HotkeyBackend() = default;

  // Connects to the system (display connection, hidden window). On failure, the system's text.
  virtual std::optional<std::string> open() = 0;

  // Registers one keystroke without key repeat: holding the key down gives one press. On failure
  // (e.g. another program holds the keystroke, or an earlier binding has it) why not.
  virtual std::optional<HotkeyRefusal> register_hotkey(const HotkeyBinding& binding) = 0;

  // Releases a keystroke this backend registered for `binding`; anything else is ignored.
  virtual void unregister_hotkey(const HotkeyBinding& binding) = 0;

  // Dispatches the system's waiting messages and appends every waiting press and release to
  // `events`, in the order they happened. Never blocks.
  virtual void take_events(std::vector<HotkeyEvent>& events) = 0;

  // The idle pause of the loop: returns when input may be waiting, at the latest after `limit`.
  virtual void idle_wait(std::chrono::milliseconds limit) = 0;
};

std::unique_ptr<HotkeyBackend> make_hotkey_backend();

}  // namespace velmora::pedals
