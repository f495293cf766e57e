// The music folders: the audio folders of config.catalog.json, listed, added and removed while
// the program runs. A change is written to config.catalog.json first and takes effect at once:
// the next Build Song Book scans the new list, a Build under way keeps the list it started with.
// The first folder holds the Song Book and never moves.
#pragma once

#include <memory>

#include "velmora/app/command_surface.h"

namespace velmora::app {

// Registers music_folders (the list), add_music_folder {"folder": path} and
// remove_music_folder {"folder": path}. Each answers at once; the list is in the answer's
// "folders" key as [{"folder", "song_book", "exists"}], in configuration order.
// Refusals, with nothing written: "Cannot add {folder}: {reason}" (missing, not a folder, "not
// an absolute path"), "{folder} is already a music folder", "{folder} holds the Song Book; it
// cannot be removed", "{folder} is not a music folder"; a failed save answers its error.
void register_music_folder_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state);

}  // namespace velmora::app
