// Start-up shared by the window and velmora-cli: the data folder, the library locations, the
// show controller and its audio thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "velmora/app/app_state.h"

namespace velmora::app {

inline constexpr const char* kProductName = "Velmora";
inline constexpr const char* kVersion = "0.1.0";
// The application identifier; the per-user data folder is named after it.
inline constexpr const char* kApplicationId = "app.velmora.desktop";

// $XDG_DATA_HOME/<application id>, else ~/.local/share/<application id>. Fails only when no
// home folder can be found at all.
Result<std::filesystem::path> default_data_folder();

// A start-up step that failed: the step's name and the error's text.
struct StartupFailure {
  std::string step;  // "app data dir", "init show controller"
  std::string text;
  std::string line() const { return step + ": " + text; }
};

// Resolves the library for `data_folder` and creates the show controller (which starts the
// audio thread). The returned state lives until the process ends.
std::variant<std::shared_ptr<AppState>, StartupFailure> start_app(const std::filesystem::path& data_folder);

}  // namespace velmora::app
