// The window's start-up and end, the same on every platform: the data folder, the show
// controller, the show it had when it last ended, the pedals, and every command the page calls.
// The backend's main() builds its window around it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <variant>

#include "velmora/app/app_state.h"
#include "velmora/app/command_surface.h"
#include "velmora/app/startup.h"
#include "velmora/pedals/event_sink.h"

namespace velmora::shell {

struct WindowApp {
  std::shared_ptr<app::AppState> state;
  app::CommandSurface surface;  // every command but the folder dialogs, which the host adds
  // Where the show folder dialog opens: the Song Book folder, else the home folder.
  std::filesystem::path pick_folder_start;
};

// Runs the start-up steps in order ("app data dir", "init show controller", then the pedals,
// whose failure never stops start-up); `events` gets the audio, show and pedal events from here
// on. Lines about the pedals and config.audio.json go to `err`.
std::variant<std::unique_ptr<WindowApp>, app::StartupFailure> start_window_app(
    std::shared_ptr<pedals::EventSink> events, std::ostream& err);

// An orderly end: the pedal keys released, a Build or an action under way given `patience` to
// finish its write.
void stop_window_app(WindowApp& app, std::chrono::milliseconds patience = std::chrono::seconds(30));

}  // namespace velmora::shell
