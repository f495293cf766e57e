// The show controller holds the running show: the setlist, the position of the selected song
// and the audio player that plays it. Every operation answers with a short message and the
// fresh status text, or an AppError.
//
// Thread safety: callers (commands on the UI thread, pedal workers) hold the controller lock
// around every call, so operations never overlap. The inner locks below exist so that a
// failed holder is noticed, and are taken in a fixed order (see the members).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/app_error.h"
#include "velmora/audio/audio_player.h"
#include "velmora/guarded.h"
#include "velmora/types.h"

namespace velmora::show {

// What a successful operation answers. (Failures are AppError values.)
struct Outcome {
  std::string message;
  std::string status;  // the status text after the operation
};

class ShowController {
 public:
  // An empty setlist named "Demo Show", no song selected, and the given audio player (by default
  // a new one, whose audio thread starts now).
  explicit ShowController(LibraryLocations locations,
                          std::unique_ptr<audio::AudioPlayer> player = audio::AudioPlayer::create());

  ShowController(const ShowController&) = delete;
  ShowController& operator=(const ShowController&) = delete;

  const LibraryLocations& locations() const { return locations_; }

  // "No setlist loaded yet (build live show setlist first)", "{} songs · show not started",
  // "Now playing {}/{}: {}" or "{} songs · show finished".
  Result<std::string> status_text();

  // The answer of get_status: an empty message and the status text.
  Result<Outcome> status_outcome();

  // Replaces the setlist, returns to "not started" and silences the audio. The audio thread
  // keeps its loaded track. A step whose lock is unusable is skipped.
  void load_setlist(Setlist setlist);

  // Loads song `index` (0-based) into the audio thread without starting the sound.
  Result<Outcome> select_song(std::size_t index);

  Result<Outcome> start();     // select the first song
  Result<Outcome> next();      // the first song before the start
  Result<Outcome> previous();
  Result<Outcome> play();      // the selected song from its beginning
  Result<Outcome> pause();
  Result<Outcome> stop();
  Result<Outcome> toggle_play_pause();  // the Play/Pause pedal
  // Fades the playing song out over `length` and stops it: "Fade out".
  Result<Outcome> fade_out(std::chrono::milliseconds length);

  // Where the loaded song stands: state, elapsed and total time, title.
  Result<audio::PlaybackPosition> playback_position();
  // The outputs there are, and choosing one (empty: the system default); the answer names the
  // output now in use: "Audio output: {}".
  Result<std::vector<audio::OutputChoice>> audio_outputs();
  Result<Outcome> set_audio_output(const std::string& name);
  // Where the audio thread's unasked news goes (log lines, positions).
  void set_audio_listener(std::shared_ptr<audio::AudioListener> listener);

  // Makes a show of the MP3 and WAV files of one folder (not its sub-folders), in file name
  // byte order, named after the folder.
  Result<Outcome> load_folder(std::string_view folder);

  // For callers that show the setlist (and for tests): copies under the inner locks.
  Result<Setlist> setlist();
  Result<std::int32_t> position();

 private:
  Result<Outcome> outcome_with_status(std::string message);
  Result<Outcome> transport(Status (audio::AudioPlayer::*operation)(), const char* message);

  // Constant after construction.
  const LibraryLocations locations_;

  // Inner locks, in the order in which they may be held together: setlist before position,
  // player before position. The setlist lock is released before the player lock is taken, and
  // the position lock is never held while taking another.
  Guarded<Setlist> setlist_;
  Guarded<std::int32_t> position_;  // -1: show not started; else an index into the setlist
  Guarded<std::unique_ptr<audio::AudioPlayer>> player_;
};

}  // namespace velmora::show
