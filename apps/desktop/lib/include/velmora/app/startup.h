// Start-up shared by the window and velmora-cli: the data folder, the library locations, the
// show runner with its controller and audio thread, and the pedals.
#pragma once

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "velmora/app/app_state.h"
#include "velmora/pedals/event_sink.h"
#include "velmora/pedals/hotkey_status.h"

namespace velmora::app {

inline constexpr const char* kProductName = "Velmora";
// The application identifier; the per-user data folder is named after it.
inline constexpr const char* kApplicationId = "app.velmora.desktop";

// The per-user data folder named after the application id (platform::user_data_folder):
// $XDG_DATA_HOME/<application id>, else ~/.local/share/<application id> on Linux; the roaming
// application data folder on Windows. Fails only when the system has no such folder at all.
Result<std::filesystem::path> default_data_folder();

// A start-up step that failed: the step's name and the error's text.
struct StartupFailure {
  std::string step;  // "app data dir", "init show controller"
  std::string text;
  std::string line() const { return step + ": " + text; }
};

// Points the pedals at `data_folder` (set_pedal_data_folder, while no other thread runs yet),
// resolves the library for it, reads config.audio.json (a bad file costs one line on `err`) and
// creates the show controller, whose audio thread starts now on the output the file names, and
// the show runner that owns it. The returned state lives until the process ends.
std::variant<std::shared_ptr<AppState>, StartupFailure> start_app(const std::filesystem::path& data_folder,
                                                                  std::ostream& err = std::cerr);

// The start-up steps that follow the show controller: starts the foot pedal hotkeys with the
// state's data folder, their presses posted to the state's show runner (events go to `events`),
// then the MIDI pedals, keeps the
// HotkeyStatus in the state, and writes the one line about the pedals to `err` (pedal_startup_line). A failure of
// the pedals never stops start-up; it shows in the returned status. Runs on the start-up thread
// before any command is served.
pedals::HotkeyStatus start_pedals(AppState& state, std::shared_ptr<pedals::EventSink> events, std::ostream& err);

struct RestartOutcome {
  bool running = false;
  std::string message;  // the new status text
};

// Stops the key pedals, then, under the hotkey lock, starts them again as start_pedals does; the
// new HotkeyStatus replaces the stored one. An unusable hotkey lock answers running false and
// "Internal: hotkey lock failed" without starting anything.
RestartOutcome restart_pedal_keys(std::shared_ptr<pedals::EventSink> events, AppState& state);

// Ends what start-up started, in order: the pedals (their keys released, no press taken any
// more), then the long jobs and the show actions still under way, each given up to `patience`
// to finish its work (a Build writing its workbook, a press's events).
void stop_app(AppState& state, std::chrono::milliseconds patience);

// "Foot pedal hotkeys started (X11 key grab)" when running, followed by " with problems: {}" and
// the problems joined by "; " when there are any; "Foot pedal hotkeys not started: {}" with the
// error; nothing when the pedals are disabled.
std::optional<std::string> pedal_startup_line(const pedals::HotkeyStatus& status);

}  // namespace velmora::app
