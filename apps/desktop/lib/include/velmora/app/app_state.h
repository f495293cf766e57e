// AppState: what every command handler and the pedal service share, for the life of the process.
#pragma once

#include <filesystem>
#include <memory>

#include "velmora/guarded.h"
#include "velmora/show/show_controller.h"

namespace velmora::app {

// The controller lock: held around every show operation, by commands and by pedal workers.
// Lock order: the controller lock before the controller's inner locks.
using ControllerLock = Guarded<show::ShowController>;
using SharedController = std::shared_ptr<ControllerLock>;

inline constexpr const char* kControllerLockFailed = "controller lock failed";

struct AppState {
  std::filesystem::path data_folder;  // constant after start-up
  SharedController controller;        // never null
};

}  // namespace velmora::app
