// HotkeyStatus: what a start of the foot pedal hotkey service ended in. The application state
// keeps the latest one behind the hotkey lock (app_state.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora::pedals {

struct HotkeyStatus {
  std::string message;               // the status text (hotkey_status_text)
  std::optional<std::string> error;  // only when an enabled service failed to start
  bool running = false;              // the hotkey thread was started
  // What keeps the pedals from working fully (keys another program holds, …), one text each;
  // the message ends with them as "Problem: {}" lines.
  std::vector<std::string> problems = {};

  bool operator==(const HotkeyStatus&) const = default;
};

}  // namespace velmora::pedals
