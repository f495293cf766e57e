#include "velmora/audio/audio_player.h"

#include <optional>
#include <system_error>

#include "velmora/text.h"

namespace velmora::audio {

namespace {

// The channel's error texts, as the user reads them in "Audio thread exited: {}" and "Audio
// thread not responding: {}".
constexpr const char* kSendFailed = "sending on a closed channel";
constexpr const char* kReceiveFailed = "receiving on a closed channel";

// The audio thread: owns the output, the loaded path and the current playback, and carries out
// one command at a time. Everything here runs on the audio thread.
class AudioThread {
 public:
  AudioThread(Receiver<AudioCommand> commands, Sender<AudioReply> replies)
      : replies_(std::move(replies)), commands_(std::move(commands)) {}

  // From start to end: open the output, then answer commands until Shutdown arrives or the
  // command channel closes. The members close everything when the thread object goes.
  void run(const OutputFactory& open_output) {
    auto output = open_output();
    if (!output.ok()) {
      // The one reply nobody asked for; it waits in the channel after the thread is gone.
      replies_.send(
          AudioReply::failed(AppError::audio(fill("Cannot open audio output: {}", output.error().detail())).printed()));
      return;
    }
    output_ = std::move(*output);
    while (std::optional<AudioCommand> command = commands_.receive()) {
      if (command->kind == AudioCommand::Kind::Shutdown) return;
      replies_.send(carry_out(*command));
    }
  }

 private:
  // The thread's state between two commands, derived from the playback and the paused flag:
  //   Silent  - no playback (at start, after Load, after Stop, after a failed start);
  //   Playing - a playback with sound queued, not paused;
  //   Paused  - a playback paused by Pause or Toggle;
  //   Ended   - a playback that has played to its end, not paused.
  enum class State { Silent, Playing, Paused, Ended };

  State state() const {
    if (!playback_) return State::Silent;
    if (paused_) return State::Paused;
    return playback_->has_sound_queued() ? State::Playing : State::Ended;
  }

  AudioReply carry_out(const AudioCommand& command) {
    switch (command.kind) {
      case AudioCommand::Kind::Load:
        return reply_for(load(command.path));
      case AudioCommand::Kind::Play:
        return reply_for(start_playback());
      case AudioCommand::Kind::Pause:
        if (playback_) set_paused(true);
        return AudioReply::done();
      case AudioCommand::Kind::Toggle:
        switch (state()) {
          case State::Silent:
          case State::Ended:
            return reply_for(start_playback());
          case State::Paused:
            set_paused(false);
            return AudioReply::done();
          case State::Playing:
            set_paused(true);
            return AudioReply::done();
        }
        break;
      case AudioCommand::Kind::Stop:
        discard_playback();
        return AudioReply::done();
      case AudioCommand::Kind::QueryPlaying:
        return AudioReply::playing_reply(state() == State::Playing);
      case AudioCommand::Kind::Shutdown:
        break;  // handled by run(); never answered
    }
    return AudioReply::done();
  }

  static AudioReply reply_for(const Status& status) {
    return status.ok() ? AudioReply::done() : AudioReply::failed(status.error().printed());
  }

  // Proves that the file can be opened and decoded, then makes it the loaded track and silences
  // the output. A failure changes nothing.
  Status load(const std::string& path) {
    auto track = TrackDecoder::open(path);
    if (!track.ok()) return track.error();
    discard_playback();
    loaded_path_ = path;
    return {};
  }

  // Starts the loaded track from its beginning, replacing any playback. The file is opened and
  // its decoder created before the current playback is touched, so a file that has gone since
  // Load leaves the current song playing.
  Status start_playback() {
    if (!loaded_path_) return AppError::audio("No track loaded yet");
    auto track = TrackDecoder::open(*loaded_path_);
    if (!track.ok()) return track.error();
    discard_playback();
    auto playback = output_->start_playback(std::move(*track));
    if (!playback.ok()) return AppError::audio(fill("Cannot create audio player: {}", playback.error().detail()));
    playback_ = std::move(*playback);
    return {};
  }

  void set_paused(bool paused) {
    playback_->set_paused(paused);
    paused_ = paused;
  }

  void discard_playback() {
    playback_.reset();
    paused_ = false;
  }

  // Destroyed in reverse order: the playback stops before the output closes, and the command
  // channel closes before the reply channel, so a caller woken by the closed reply channel finds
  // the command channel closed too.
  Sender<AudioReply> replies_;
  Receiver<AudioCommand> commands_;
  std::unique_ptr<AudioOutput> output_;  // open for the thread's whole life once run() opened it
  std::optional<std::string> loaded_path_;
  std::unique_ptr<Playback> playback_;
  bool paused_ = false;  // whether playback_ was paused by a command
};

// The audio thread's body. Nothing thrown in it may leave it: an unexpected failure (out of
// memory, an output that breaks) ends the thread instead, and unwinding closes its channel
// ends, so the caller's wait ends with "Audio thread not responding".
void run_audio_thread(OutputFactory open_output, Receiver<AudioCommand> commands, Sender<AudioReply> replies) {
  try {
    AudioThread thread(std::move(commands), std::move(replies));
    thread.run(open_output);
  } catch (...) {
  }
}

}  // namespace

std::unique_ptr<AudioPlayer> AudioPlayer::create() { return create(sdl_output_factory()); }

std::unique_ptr<AudioPlayer> AudioPlayer::create(OutputFactory open_output) {
  auto [command_sender, command_receiver] = make_channel<AudioCommand>();
  auto [reply_sender, reply_receiver] = make_channel<AudioReply>();
  std::thread thread;
  try {
    thread =
        std::thread(run_audio_thread, std::move(open_output), std::move(command_receiver), std::move(reply_sender));
  } catch (const std::system_error&) {
    // No thread: the channel ends it would have owned are gone with it, so every request
    // answers "Audio thread exited", as when the thread has ended.
  }
  return std::unique_ptr<AudioPlayer>(
      new AudioPlayer(std::move(command_sender), std::move(reply_receiver), std::move(thread)));
}

AudioPlayer::AudioPlayer(Sender<AudioCommand> commands, Receiver<AudioReply> replies, std::thread thread)
    : commands_(std::move(commands)), replies_(std::move(replies)), thread_(std::move(thread)) {}

AudioPlayer::~AudioPlayer() {
  commands_.send(AudioCommand::shutdown());  // a thread that is gone already needs no Shutdown
  commands_.close();
  replies_.close();
  if (thread_.joinable()) thread_.detach();
}

Status AudioPlayer::request(AudioCommand command) {
  if (!commands_.send(std::move(command))) return AppError::audio(fill("Audio thread exited: {}", kSendFailed));
  std::optional<AudioReply> reply = replies_.receive();
  if (!reply) return AppError::audio(fill("Audio thread not responding: {}", kReceiveFailed));
  switch (reply->kind) {
    case AudioReply::Kind::Done:
      return {};
    case AudioReply::Kind::Failed:
      return AppError::audio(reply->text);
    case AudioReply::Kind::Playing:
      break;
  }
  return AppError::audio("Unexpected audio thread reply");
}

bool AudioPlayer::query_playing() {
  if (!commands_.send(AudioCommand::query_playing())) return false;
  std::optional<AudioReply> reply = replies_.receive();
  return reply && reply->kind == AudioReply::Kind::Playing && reply->playing;
}

}  // namespace velmora::audio
