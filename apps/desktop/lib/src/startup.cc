#include "velmora/app/startup.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "velmora/library/catalog_config.h"

namespace fs = std::filesystem;

namespace velmora::app {

namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

// Derived as GLib derives the user data folder, so the window and the CLI share one folder.
Result<fs::path> default_data_folder() {
  if (const char* data_home = non_empty_env("XDG_DATA_HOME")) return fs::path(data_home) / kApplicationId;
  fs::path home;
  if (const char* env_home = non_empty_env("HOME")) {
    home = env_home;
  } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    home = entry->pw_dir;
  } else {
    return AppError::io("no home folder: neither XDG_DATA_HOME nor HOME is set");
  }
  return home / ".local" / "share" / kApplicationId;
}

std::variant<std::shared_ptr<AppState>, StartupFailure> start_app(const fs::path& data_folder) {
  auto locations = library::resolve_library(data_folder);
  if (!locations) return StartupFailure{"init show controller", locations.error().printed()};
  auto state = std::make_shared<AppState>();
  state->data_folder = data_folder;
  state->controller = std::make_shared<ControllerLock>(std::move(*locations));
  return state;
}

}  // namespace velmora::app
