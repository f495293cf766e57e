// The audio player: one dedicated audio thread owns the default output device and the current
// playback; the rest of the program talks to it only through an AudioPlayer, which sends one
// AudioCommand and waits for one AudioReply over two unbounded channels.
//
// The thread never acts on its own: it does not advance when a song ends and sends nothing
// unasked, except one "Cannot open audio output" reply when the output cannot be opened at
// start, after which the thread is gone.
//
// Threads and ownership:
// - the caller's thread (UI or a pedal worker, always under the show controller's player lock)
//   owns the AudioPlayer: the command sender and the reply receiver;
// - the audio thread owns the command receiver, the reply sender, the audio output, the loaded
//   path, the current playback and the paused flag, and nothing else touches them. Its states
//   are silent (no playback), playing, paused and ended (the playback has nothing left queued);
// - each playback runs a feeder thread that decodes ahead into a lock-free ring, and the sound
//   system's callback thread copies from that ring (see audio_output.h).
// The audio thread lives until Shutdown arrives or the command channel closes; it is never
// joined. Nothing thrown inside it leaves it: an unexpected failure ends the thread, which closes
// its channel ends, so a waiting caller hears "Audio thread not responding".
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "velmora/app_error.h"
#include "velmora/audio/audio_output.h"
#include "velmora/audio/channel.h"

namespace velmora::audio {

struct AudioCommand {
  enum class Kind { Load, Play, Pause, Toggle, Stop, QueryPlaying, Shutdown };
  Kind kind;
  std::string path;  // Load only

  static AudioCommand load(std::string path) { return {Kind::Load, std::move(path)}; }
  static AudioCommand play() { return {Kind::Play, {}}; }
  static AudioCommand pause() { return {Kind::Pause, {}}; }
  static AudioCommand toggle() { return {Kind::Toggle, {}}; }
  static AudioCommand stop() { return {Kind::Stop, {}}; }
  static AudioCommand query_playing() { return {Kind::QueryPlaying, {}}; }
  static AudioCommand shutdown() { return {Kind::Shutdown, {}}; }
};

struct AudioReply {
  enum class Kind { Done, Failed, Playing };
  Kind kind;
  std::string text;      // Failed: the printed AppError, kind prefix included
  bool playing = false;  // Playing: the answer

  static AudioReply done() { return {Kind::Done, {}, false}; }
  static AudioReply failed(std::string text) { return {Kind::Failed, std::move(text), false}; }
  static AudioReply playing_reply(bool yes) { return {Kind::Playing, {}, yes}; }
};

// Front end of the audio thread. Not thread-safe: the show controller uses it only under its
// player lock, so at most one command is in flight and each reply belongs to the last command.
class AudioPlayer {
 public:
  // Creates the channels and starts the audio thread, which opens the default output; returns
  // at once without waiting for the output to open.
  static std::unique_ptr<AudioPlayer> create();

  // The same with the output the thread opens at its start taken from `open_output` instead of
  // SDL's default device; tests use it to inject outputs that fail.
  static std::unique_ptr<AudioPlayer> create(OutputFactory open_output);

  // Sends Shutdown without waiting and lets the thread finish by itself.
  ~AudioPlayer();

  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  // Sends one command (any but QueryPlaying and Shutdown) and waits for its reply, without a
  // time-out. Failures, in this order of checks: "Audio thread exited: {}", "Audio thread not
  // responding: {}", the thread's Failed text, "Unexpected audio thread reply"; all kind Audio.
  Status request(AudioCommand command);

  // Whether sound is playing now. Any failure counts as no.
  bool query_playing();

 private:
  AudioPlayer(Sender<AudioCommand> commands, Receiver<AudioReply> replies, std::thread thread);

  // Owned by the caller's thread.
  Sender<AudioCommand> commands_;
  Receiver<AudioReply> replies_;
  std::thread thread_;  // only ever detached, when the player is discarded
};

}  // namespace velmora::audio
