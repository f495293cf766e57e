// What happens when a song plays to its end: nothing ("stop"), the next song selected and
// waiting ("next"), or the next song played after a gap ("play_next"). The choice outlives the
// program, in config.after_song.json in the data folder ({"after_song": "play_next",
// "gap_seconds": 2}); the show runner carries it out.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "velmora/app/app_state.h"
#include "velmora/app/command_surface.h"
#include "velmora/show/show_runner.h"

namespace velmora::app {

inline constexpr const char* kAfterSongFileName = "config.after_song.json";

// "stop", "next", "play_next" and back; nothing for another text.
const char* after_song_name(show::AfterSong choice);
std::optional<show::AfterSong> after_song_from_name(const std::string& name);
// What the performer reads: "Stop", "Go to next and wait", "Play next".
const char* after_song_label(show::AfterSong choice);

// The saved setting; "stop" when nothing was saved yet. A file that cannot be read or holds
// anything else fails with its reason. A missing gap is the default gap.
Result<show::AfterSongSetting> read_after_song(const std::filesystem::path& data_folder);

// Saves `setting` whole.
Status save_after_song(const std::filesystem::path& data_folder, const show::AfterSongSetting& setting);

// Puts the saved setting in effect on the show (the default when the file cannot be used), and
// registers:
// - get_after_song: {"ok", "message", "status", "after_song", "gap_seconds", "label"}, the
//   setting in effect; the message says why the file cannot be used, if it cannot;
// - set_after_song {"after_song", "gap_seconds"?}: in effect at once, then saved; a missing gap
//   keeps the one before. An unknown choice or a gap that is not a whole 0 to 10 answers ok
//   false and changes nothing; a failed save answers ok false, the setting in effect all the same.
// With a null state (listing the commands) nothing is read.
void register_after_song_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state);

}  // namespace velmora::app
