// The audio player: one dedicated audio thread owns the output and the current song; the rest of
// the program talks to it only through an AudioPlayer, whose operations each send one request to
// that thread and wait for its answer (never longer than kAnswerDeadline).
//
// The thread survives its output: when the output is lost (the sound server restarted, the
// device unplugged) it keeps the loaded song and how far it had played, tells its listener, and
// reopens an output as soon as one is usable again, going on from where the sound stopped. While
// no output is usable, operations that would have to sound fail with the reason; loading songs
// goes on working.
//
// Threads and ownership:
// - the caller's thread (UI or a pedal worker, always under the show controller's player lock)
//   owns the AudioPlayer;
// - the audio thread owns the output, the loaded song and the current voice; nothing else
//   touches them. It wakes for requests, for news from the output, a few times a second while a
//   song plays (position events) and twice a second while it waits for a lost output;
// - each voice has a feeder thread that decodes ahead into a lock-free ring, and the sound
//   system's thread copies from that ring (see audio_output.h).
// The audio thread lives until the player is discarded; it is never joined.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velmora/app_error.h"
#include "velmora/audio/audio_output.h"

namespace velmora::audio {

// Where the loaded song stands. Stopped: nothing sounding (nothing loaded, just loaded, or
// stopped); Playing; Paused (by a command, or waiting for a lost output while paused); Ended:
// played to its end.
enum class PlaybackState { Stopped, Playing, Paused, Ended };

// "stopped", "playing", "paused", "ended".
const char* state_name(PlaybackState state);

struct PlaybackPosition {
  PlaybackState state = PlaybackState::Stopped;
  std::int64_t elapsed_ms = 0;   // how far the song has been heard
  std::int64_t duration_ms = 0;  // the loaded song's length; 0 when nothing is loaded
  std::string title;             // the loaded song's title, as given to load()

  bool operator==(const PlaybackPosition&) const = default;
};

// "1:23": minutes and seconds, rounded down.
std::string clock_text(std::int64_t ms);

// Where the sound goes, as the performer must know it: an audience that hears nothing while the
// in-ear monitors still play is only noticed on the page.
struct OutputCondition {
  enum Kind {
    Ok,     // sounding on the chosen output, or on the system default when none is chosen
    Moved,  // the chosen output is missing; the sound goes to another one
    Lost,   // an output was open and none is usable now; waiting for one
    None,   // no output could be opened since the start
  };
  Kind kind = Ok;
  std::string output;  // description of the output in use; "" when none
  std::string wanted;  // description of the chosen output; "" when the system default is chosen
  std::string reason;  // why no output is usable (Lost, None); "" otherwise

  bool operator==(const OutputCondition&) const = default;
};

// "ok", "moved", "lost", "none".
const char* condition_name(OutputCondition::Kind kind);

// What the performer reads: "" when all is well; "Playing on {output} — {wanted} is gone",
// "Audio output lost: {reason}; waiting for it to come back", "Cannot open audio output: {reason}".
std::string alert_text(const OutputCondition& condition);

// What the audio thread reports unasked. Called on the audio thread: implementations return
// quickly, never block on the show, and never call back into the player.
class AudioListener {
 public:
  virtual ~AudioListener() = default;
  // One line for the user's log: "Audio output lost: {}", "Audio output back: {} — {} resumed
  // at {}", and the like.
  virtual void audio_log(const std::string& line) = 0;
  // At least four times a second while a song plays, and once whenever the state or the song
  // changes; never while nothing plays.
  virtual void audio_position(const PlaybackPosition& position) = 0;
  // Whenever the output's condition changes, and once to each listener newly set.
  virtual void output_condition(const OutputCondition& /*condition*/) {}
  // The list of outputs changed (one came, went or was renamed); outputs() has the new one.
  virtual void outputs_changed() {}
};

struct AudioPlayerOptions {
  // The output to sound on, by name; empty for the system default. A chosen output that is
  // missing falls back to the default (with a log line) and is taken again when it returns.
  std::string preferred_output;
  // Opens the output; empty for the real one (output_factory()). Tests inject outputs that fail.
  OutputFactory open_output;
  // Unasked news; may be set later with set_listener().
  std::shared_ptr<AudioListener> listener;
};

// Front end of the audio thread. Not thread-safe: the show controller uses it only under its
// player lock. Every operation answers within kAnswerDeadline, whatever the sound server does.
//
// Failures are kind Audio. Errors the thread reports carry the thread's own printed error as
// their detail, so the user reads two prefixes ("Audio: Audio: No track loaded yet", "Audio: IO:
// Cannot open file: {}"). While no output is usable, sounding operations fail with
// "Audio: Audio output lost: {}; waiting for it to come back", or, when no output could be opened
// since the start, "Audio: Audio: Cannot open audio output: {}".
class AudioPlayer {
 public:
  static constexpr std::chrono::milliseconds kAnswerDeadline{2000};
  // How long destroying the player waits for the audio thread to close its output and end.
  static constexpr std::chrono::milliseconds kShutdownPatience{2000};

  // Starts the audio thread, which opens the output; returns at once.
  static std::unique_ptr<AudioPlayer> create(AudioPlayerOptions options = {});

  // Ends the audio thread, waiting up to kShutdownPatience for it to close its output.
  ~AudioPlayer();

  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  // Makes `path` the loaded song (it must open and decode) and silences the output (with a short
  // ramp, never a click). `title` names it in log lines and positions. A failure changes nothing.
  Status load(const std::string& path, const std::string& title);
  // Starts the loaded song from its beginning.
  Status play();
  // Pauses the song where it is heard; nothing when nothing plays.
  Status pause();
  // The Play/Pause pedal: resumes a paused song, pauses a playing one, starts a stopped or ended
  // one from its beginning.
  Status toggle();
  // Stops the song (keeps it loaded).
  Status stop();
  // Fades the playing song out over `length`, then stops it; stops at once when it is paused.
  Status fade_out(std::chrono::milliseconds length);

  // Whether a song is sounding now. Any failure counts as no.
  bool query_playing();

  Result<PlaybackPosition> position();

  // The outputs there are now; fails while no output is usable.
  Result<std::vector<OutputChoice>> outputs();
  // Chooses an output by name (empty: the system default) and moves a playing song there at the
  // same position. Fails with "Audio: Audio: No audio output named {}" for an unknown name.
  // Returns the description of the output now in use.
  Result<std::string> set_output(const std::string& name);

  // Replaces the listener; thread-safe, takes effect with the next report.
  void set_listener(std::shared_ptr<AudioListener> listener);

  struct Impl;

 private:
  explicit AudioPlayer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::audio
