// The audio commands: fading the song out, where the song stands, which output it sounds on, and
// whether that is the one chosen (audio_output_state, from the show's snapshot).
// The chosen output is kept in config.audio.json in the data folder and taken again at the next
// start.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "velmora/app/command_surface.h"

namespace velmora::app {

inline constexpr const char* kAudioConfigFileName = "config.audio.json";

// How long transport_fade_out fades without `seconds`, and the lengths it takes.
inline constexpr double kFadeOutDefaultSeconds = 3;
inline constexpr double kFadeOutShortestSeconds = 0.1;
inline constexpr double kFadeOutLongestSeconds = 60;

// What config.audio.json holds.
struct AudioConfig {
  std::string output;  // the output's name; empty for the system default

  bool operator==(const AudioConfig&) const = default;
};

// Reads the file's text with the strict reader: an object whose optional key `output` is text;
// other keys are left alone. Fails with Internal whose detail says what is wrong.
Result<AudioConfig> parse_audio_config(std::string_view text);

// The file's text: {"output": …}, pretty-printed with two blanks.
std::string serialize_audio_config(const AudioConfig& config);

// config.audio.json of `data_folder`. A missing file is the default configuration; a file that
// cannot be read or is not valid is too, and costs one line on `err`
// ("velmora: config.audio.json ignored: {reason}; …"). Never fails: a bad file must not stop
// start-up.
AudioConfig read_audio_config(const std::filesystem::path& data_folder, std::ostream& err);

// Writes config.audio.json of `data_folder` whole. Fails with Io "Cannot write config {}: {}".
Status save_audio_config(const AudioConfig& config, const std::filesystem::path& data_folder);

// Registers transport_fade_out ({"seconds": s}, optional), transport_position, audio_outputs and
// set_audio_output ({"name": …}). transport_position reads the show's snapshot; the others are
// show actions, posted to the show runner.
void register_audio_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state);

}  // namespace velmora::app
