// Where the window opens: a size that fits the screen it is on, and the size, position and
// maximised state it had when it was last closed, kept in config.window.json in the data folder
// ({"width": 1100, "height": 820, "x": 40, "y": 30, "maximized": false}; x and y together or
// neither). Knows no window toolkit: the shell asks the screens for their work areas.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "velmora/app_error.h"

namespace velmora::app {

inline constexpr const char* kWindowFileName = "config.window.json";

// The size a window opens at when nothing fits better, before it is fitted to the screen.
inline constexpr int kDefaultWindowWidth = 1100;
inline constexpr int kDefaultWindowHeight = 820;

// A rectangle of the screen in logical pixels: a monitor's work area (without panels and docks).
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenArea&) const = default;
};

struct WindowPlacement {
  int width = kDefaultWindowWidth;
  int height = kDefaultWindowHeight;
  // The window's top-left corner; none lets the window system place it.
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
  bool operator==(const WindowPlacement&) const = default;
};

// The remembered placement; none when config.window.json does not exist. A file that is not
// exactly such an object (a key missing, misspelt or of the wrong type, a size below 1) fails
// with Internal "config.window.json: {why}", or Io when it cannot be read.
Result<std::optional<WindowPlacement>> read_window_placement(const std::filesystem::path& data_folder);

// Saves `placement` whole. Fails with Io "Cannot save the window's place {file}: {why}".
Status save_window_placement(const std::filesystem::path& data_folder, const WindowPlacement& placement);

// Where the window opens, given the work areas of the monitors (the primary one first; none when
// unknown). Without a remembered placement: the default size, at most 95% of the primary work
// area, placed by the window system. A remembered position stays when its corner lies in a
// work area (the window then moves in so that it fits whole there); otherwise it is dropped.
// A remembered size larger than its work area shrinks to fit.
WindowPlacement place_window(const std::optional<WindowPlacement>& remembered, const std::vector<ScreenArea>& areas);

}  // namespace velmora::app
