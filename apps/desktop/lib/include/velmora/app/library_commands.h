// The library commands: Build Song Book (sync_catalog) and Build Live Show Setlist
// (build_show). Both run as library jobs beside the show (one at a time; a second is refused while
// one runs); the new setlist of Build Live Show Setlist is loaded as a show action, in its turn.
// Also the music folder commands (music_folder_commands.h), which change what Build Song Book
// scans.
#pragma once

#include <memory>

#include "velmora/app/command_surface.h"

namespace velmora::app {

void register_library_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state);

}  // namespace velmora::app
