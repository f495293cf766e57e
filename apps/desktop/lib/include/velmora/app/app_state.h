// AppState: what every command handler and the pedal service share, for the life of the process.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "velmora/guarded.h"
#include "velmora/pedals/hotkey_status.h"
#include "velmora/show/show_controller.h"

namespace velmora::app {

// The controller lock: held around every show operation, by commands and by pedal workers.
// Lock order: the controller lock before the controller's inner locks.
using ControllerLock = Guarded<show::ShowController>;
using SharedController = std::shared_ptr<ControllerLock>;

inline constexpr const char* kControllerLockFailed = "controller lock failed";
inline constexpr const char* kHotkeyLockFailed = "hotkey lock failed";

// The hotkey lock: the HotkeyStatus of the last start of the pedal service.
// Lock order: the hotkey lock before the hotkey service lock (pedals/hotkey_service.cc). A
// command takes either the controller lock or the hotkey lock, never both.
using HotkeyLock = Guarded<pedals::HotkeyStatus>;

struct AppState {
  std::filesystem::path data_folder;  // constant after start-up
  SharedController controller;        // never null; shared with the pedal service
  HotkeyLock hotkeys;                 // set by start-up, replaced by each restart of the pedals
  // The Song Book build lock: one Build Song Book at a time, for the whole run (it holds the
  // controller lock only briefly). Lock order: before the controller lock.
  std::mutex song_book_build;
};

}  // namespace velmora::app
