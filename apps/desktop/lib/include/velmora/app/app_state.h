// AppState: what every command handler shares, for the life of the process.
#pragma once

#include <filesystem>
#include <memory>

#include "velmora/app/background_jobs.h"
#include "velmora/guarded.h"
#include "velmora/pedals/hotkey_status.h"
#include "velmora/show/show_runner.h"

namespace velmora::app {

// What a show action answers once the show became unusable (an earlier action failed part-way).
inline constexpr const char* kControllerLockFailed = "controller lock failed";
inline constexpr const char* kHotkeyLockFailed = "hotkey lock failed";

// The hotkey lock: the HotkeyStatus of the last start of the pedal service.
// Lock order: the hotkey lock before the hotkey service lock (pedals/hotkey_service.cc).
using HotkeyLock = Guarded<pedals::HotkeyStatus>;

class ShowStateFile;

struct AppState {
  std::filesystem::path data_folder;  // constant after start-up
  // The one owner of the running show: every show action is posted to it. Never null.
  std::shared_ptr<show::ShowRunner> show;
  HotkeyLock hotkeys;  // set by start-up, replaced by each restart of the pedals
  // The long jobs (Builds, a folder's probe, a MIDI learn), each on a thread of its own, never in
  // front of a show action.
  BackgroundJobs jobs;
  // Where the running show is remembered for the next start; null when it is not (velmora-cli
  // without --resume).
  std::shared_ptr<ShowStateFile> remembered;
};

}  // namespace velmora::app
