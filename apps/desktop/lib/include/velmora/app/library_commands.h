// The library commands: Build Song Book (sync_catalog) and Build Live Show Setlist
// (build_show). Both run under the controller lock for the whole operation.
#pragma once

#include <memory>

#include "velmora/app/command_surface.h"

namespace velmora::app {

void register_library_commands(CommandSurface& surface, std::shared_ptr<AppState> state);

}  // namespace velmora::app
