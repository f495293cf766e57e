// Which view the page shows: the console with every control, or the stage view in large type;
// and whether the console's log is folded away. The choices outlive the window, in
// config.view.json in the data folder ({"view": "stage", "log": "folded"}).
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
inline constexpr const char* kLogOpen = "open";
inline constexpr const char* kLogFolded = "folded";

struct PageView {
  std::string view = kConsoleView;
  std::string log = kLogOpen;
};

// The remembered view; the console with its log open when nothing was saved yet (a file from
// before the log could fold has no "log"). A file that cannot be read or holds anything else
// fails with its reason.
Result<PageView> read_page_view(const std::filesystem::path& data_folder);

// Saves the view whole.
Status save_page_view(const std::filesystem::path& data_folder, const PageView& view);

// get_view answers {"ok", "message", "status", "view", "log"}; a file it cannot use gives the
// console with its log open and the reason as message. set_view {"view": "stage", "log": "folded"}
// remembers the choice ("log" may be left out: it stays as saved); another value is refused with
// "Unknown view: {}" or "Unknown log state: {}". Neither takes a lock the show uses.
void register_view_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state);

}  // namespace velmora::app
