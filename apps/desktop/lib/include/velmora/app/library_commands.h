// The library commands: Build Song Book (sync_catalog) and Build Live Show Setlist
// (build_show). Build Live Show Setlist runs under the controller lock for the whole operation;
// Build Song Book, which does not change the show, takes it only to read the locations and the
// status, so that pedals and show commands go on while it scans.
#pragma once

#include <memory>

#include "velmora/app/command_surface.h"

namespace velmora::app {

void register_library_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state);

}  // namespace velmora::app
