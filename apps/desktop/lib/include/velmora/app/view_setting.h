// Which view the page shows: the console with every control, or the stage view in large type.
// The choice outlives the window, in config.view.json in the data folder ({"view": "stage"}).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "velmora/app/app_state.h"
#include "velmora/app/command_surface.h"

namespace velmora::app {

inline constexpr const char* kViewFileName = "config.view.json";
inline constexpr const char* kConsoleView = "console";
inline constexpr const char* kStageView = "stage";

// The remembered view; the console when nothing was saved yet. A file that cannot be read or
// holds anything else fails with its reason.
Result<std::string> read_page_view(const std::filesystem::path& data_folder);

// Saves `view` ("console" or "stage") whole.
Status save_page_view(const std::filesystem::path& data_folder, const std::string& view);

// get_view answers {"ok", "message", "status", "view"}; a file it cannot use gives the console
// with the reason as message. set_view {"view": "stage"} remembers the choice; another value is
// refused with "Unknown view: {}". Neither takes a lock the show uses.
void register_view_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state);

}  // namespace velmora::app
