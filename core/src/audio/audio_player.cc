#include "velmora/audio/audio_player.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "bounded_work.h"
#include "channel.h"
#include "velmora/audio/track_decoder.h"
#include "velmora/text.h"
#include "velmora/thread_annotations.h"
#include "voice.h"

namespace velmora::audio {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the thread reports the position while a song plays, tries to reopen a lost output,
// and looks at a fading voice; and how long after the sound stopped the output goes idle (by
// then what was queued has been heard).
constexpr auto kPositionInterval = 200ms;
constexpr auto kReopenInterval = 500ms;
constexpr auto kVoiceCheckInterval = 20ms;
constexpr auto kIdleDelay = 250ms;
// By then the output's queue holds nothing audible after the sound stopped (its buffer is 100 ms;
// where real-time scheduling is refused, 200 ms).
constexpr auto kQueueDrain = 250ms;
// A newly opened output runs (silent) for this long before it may go idle: some sinks, such as
// PulseAudio's null sink, take up a new stream's short latency only at their next wake-up, up to
// two seconds later, and until then a Play would wait for it.
constexpr auto kWarmUp = 2500ms;
// Stop, Load and a Play over a playing song fade the old sound out over this long.
constexpr std::int64_t kCutFadeFrames = kOutputRate * 5 / 1000;

// The channel's error texts, as the user reads them in "Audio thread exited: {}" and "Audio
// thread not responding: {}".
constexpr const char* kSendFailed = "sending on a closed channel";
constexpr const char* kReceiveFailed = "receiving on a closed channel";
constexpr const char* kNoAnswerInTime = "no answer within 2 seconds";

std::int64_t frames_to_ms(std::int64_t frames) { return frames * 1000 / kOutputRate; }

// ---------------------------------------------------------------------------------------------
// The protocol between the front end and the audio thread. Private to this file.

struct Load {
  std::string path;
  std::string title;
};
struct Play {};
struct Pause {};
struct Toggle {};
struct Stop {};
struct FadeOut {
  std::chrono::milliseconds length;
};
struct QueryPlaying {};
struct GetPosition {};
struct ListOutputs {};
struct SetOutput {
  std::string name;
};
using Operation =
    std::variant<Load, Play, Pause, Toggle, Stop, FadeOut, QueryPlaying, GetPosition, ListOutputs, SetOutput>;

struct Request {
  std::uint64_t id;
  Operation operation;
};
struct Wake {};  // the output has news for the thread
struct Shutdown {};
using Message = std::variant<Request, Wake, Shutdown>;

// Why the thread did not do what was asked.
struct Failure {
  enum class Cause {
    Operation,    // the operation failed; `error` is the thread's own error
    NoOutputYet,  // no output could be opened since the start; `error` holds the reason
    OutputLost,   // the output was lost and has not come back; `error` holds the reason
  };
  Cause cause;
  AppError error;
};

struct Done {};
using Outcome = std::variant<Done, Failure, bool, PlaybackPosition, std::vector<OutputChoice>, std::string>;

struct Answer {
  std::uint64_t id;
  Outcome outcome;
};

// The one place where the player's failures get the texts users read. Errors from the thread
// keep their own printed kind inside the player's "Audio: ", so a missing track reads "Audio:
// Audio: No track loaded yet" and a missing file "Audio: IO: Cannot open file: {}".
AppError user_error(const Failure& failure) {
  switch (failure.cause) {
    case Failure::Cause::Operation:
      return AppError::audio(failure.error.printed());
    case Failure::Cause::NoOutputYet:
      return AppError::audio(AppError::audio(fill("Cannot open audio output: {}", failure.error.detail())).printed());
    case Failure::Cause::OutputLost:
      return AppError::audio(fill("Audio output lost: {}; waiting for it to come back", failure.error.detail()));
  }
  return AppError::audio(failure.error.printed());
}
AppError thread_exited() { return AppError::audio(fill("Audio thread exited: {}", kSendFailed)); }
AppError thread_not_responding(const char* why) {
  return AppError::audio(fill("Audio thread not responding: {}", why));
}
AppError unexpected_reply() { return AppError::audio("Unexpected audio thread reply"); }

// A song whose file did not answer within kFilePatience.
AppError does_not_answer(const std::string& title) {
  return AppError::audio(fill("Cannot load {}: {}", title, kFileDoesNotAnswer));
}

Failure operation_failed(AppError error) { return Failure{Failure::Cause::Operation, std::move(error)}; }

// The listener, shared by the front end (which replaces it) and the thread (which calls it).
struct ListenerSlot {
  explicit ListenerSlot(std::shared_ptr<AudioListener> first) : listener(std::move(first)) {}

  Mutex mutex;
  std::shared_ptr<AudioListener> listener GUARDED_BY(mutex);
  std::uint64_t generation GUARDED_BY(mutex) = 0;  // counts the replacements

  std::shared_ptr<AudioListener> get() {
    MutexLock hold(mutex);
    return listener;
  }
  // Which listener is in place: changes whenever it is replaced.
  std::uint64_t current_generation() {
    MutexLock hold(mutex);
    return generation;
  }
  void replace(std::shared_ptr<AudioListener> next) {
    MutexLock hold(mutex);
    listener = std::move(next);
    ++generation;
  }
};

// ---------------------------------------------------------------------------------------------
// The audio thread. Everything here runs on it.
//
// Its song is in one of four states (Stopped, Playing, Paused, Ended), whatever the output does.
// Beside it the output is open, or missing: never opened yet, or lost. While it is missing the
// song keeps its state and the position where the sound stopped; a Playing song goes on from
// there when the output is back, a Paused one waits there.
class AudioThread {
 public:
  AudioThread(AudioPlayerOptions options, Receiver<Message> inbox, Sender<Message> wake, Sender<Answer> answers,
              std::shared_ptr<ListenerSlot> listener)
      : answers_(std::move(answers)),
        inbox_(std::move(inbox)),
        wake_(std::move(wake)),
        listener_(std::move(listener)),
        open_output_(options.open_output ? std::move(options.open_output) : output_factory()),
        preferred_(std::move(options.preferred_output)) {}

  void run() {
    // The first request is answered only after the first attempt, so its answer is certain.
    try_open();
    report_condition();
    for (;;) {
      std::optional<Message> message;
      const auto waited = inbox_.receive_until(next_deadline(), message);
      if (waited == Receiver<Message>::Wait::Closed) return;
      if (message) {
        if (std::holds_alternative<Shutdown>(*message)) return;
        if (std::holds_alternative<Wake>(*message)) news_ = true;
        if (auto* request = std::get_if<Request>(&*message)) {
          Outcome outcome = carry_out(request->operation);
          answers_.send(Answer{request->id, std::move(outcome)});
        }
      }
      look_after();
      report_condition();
    }
  }

 private:
  struct Song {
    std::string path;
    std::string title;
    std::int64_t duration_frames = 0;
  };

  Outcome carry_out(const Operation& operation) {
    return std::visit([this](const auto& op) { return this->handle(op); }, operation);
  }

  Outcome handle(const Load& load) {
    // Opened, measured and closed on a thread of its own: this thread never touches the file,
    // and waits for it at most kFilePatience, whatever the file does.
    auto measured = within<Result<std::int64_t>>(kFilePatience, [path = load.path]() -> Result<std::int64_t> {
      auto track = TrackDecoder::open(path);
      if (!track.ok()) return track.error();
      return Result<std::int64_t>((*track)->frames() * kOutputRate / (*track)->sample_rate());
    });
    if (!measured) return operation_failed(does_not_answer(load.title));
    if (!measured->ok()) return operation_failed(measured->error());
    const std::int64_t duration = **measured;
    retire_voice();
    song_ = Song{load.path, load.title, duration};
    state_ = PlaybackState::Stopped;
    held_position_ = 0;
    fading_ = false;
    schedule_idle();
    report_position();
    return Done{};
  }

  Outcome handle(const Play&) {
    if (!song_) return operation_failed(AppError::audio("No track loaded yet"));
    if (auto missing = output_missing()) return *missing;
    if (Status started = start_voice(0); !started) return operation_failed(started.error());
    state_ = PlaybackState::Playing;
    report_position();
    return Done{};
  }

  Outcome handle(const Pause&) {
    if (state_ != PlaybackState::Playing) return Done{};
    if (voice_) {
      held_position_ = voice_->rendered_position();
      voice_->pause();
    }
    state_ = PlaybackState::Paused;
    fading_ = false;
    sound_stops();
    report_position();
    return Done{};
  }

  Outcome handle(const Toggle&) {
    switch (state_) {
      case PlaybackState::Stopped:
      case PlaybackState::Ended:
        return handle(Play{});
      case PlaybackState::Paused:
        if (!song_) return operation_failed(AppError::audio("No track loaded yet"));
        if (auto missing = output_missing()) return *missing;
        if (voice_) {
          drop_queued_silence();
          voice_->play();
          run_output();
        } else if (Status started = start_voice(held_position_); !started) {
          return operation_failed(started.error());
        }
        state_ = PlaybackState::Playing;
        report_position();
        return Done{};
      case PlaybackState::Playing:
        if (auto missing = output_missing()) return *missing;
        return handle(Pause{});
    }
    return Done{};
  }

  Outcome handle(const Stop&) {
    retire_voice();
    if (state_ != PlaybackState::Stopped || held_position_ != 0) {
      state_ = PlaybackState::Stopped;
      held_position_ = 0;
      report_position();
    }
    fading_ = false;
    schedule_idle();
    return Done{};
  }

  Outcome handle(const FadeOut& fade) {
    if (state_ == PlaybackState::Paused) return handle(Stop{});
    if (state_ != PlaybackState::Playing) return Done{};
    if (auto missing = output_missing()) return *missing;
    if (voice_) voice_->fade_out(std::max<std::int64_t>(1, fade.length.count() * kOutputRate / 1000), true);
    fading_ = true;
    return Done{};
  }

  Outcome handle(const QueryPlaying&) { return sounding(); }

  Outcome handle(const GetPosition&) { return position(); }

  Outcome handle(const ListOutputs&) {
    if (auto missing = output_missing()) return *missing;
    return output_->outputs();
  }

  Outcome handle(const SetOutput& choice) {
    if (auto missing = output_missing()) return *missing;
    const auto outputs = output_->outputs();
    const OutputChoice* wanted = nullptr;
    for (const auto& output : outputs) {
      if (choice.name.empty() ? output.is_default : output.name == choice.name) wanted = &output;
    }
    if (wanted == nullptr && !choice.name.empty())
      return operation_failed(AppError::audio(fill("No audio output named {}", choice.name)));
    if (Status moved = output_->move_to(choice.name); !moved) return operation_failed(moved.error());
    preferred_ = choice.name;
    preferred_description_ = choice.name.empty() || wanted == nullptr ? "" : wanted->description;
    OutputChoice now = output_->current();
    if (now.description.empty() && wanted != nullptr) now.description = wanted->description;
    last_output_name_ = now.name;
    in_use_ = now;
    note_outputs();
    return now.description;
  }

  // --- the output -----------------------------------------------------------------------------

  // How the user reads an output's name: its description, with its name when another output in
  // `outputs` has the same description (two interfaces of one model, two null sinks).
  static std::string label_among(const std::vector<OutputChoice>& outputs, const std::string& name,
                                 const std::string& description) {
    for (const auto& other : outputs) {
      if (other.name != name && other.description == description && !name.empty())
        return fill("{} ({})", description, name);
    }
    return description;
  }

  // `outputs`, and the chosen output when it is missing from them: a Stage PA that is gone still
  // tells apart the one left with the same description.
  std::vector<OutputChoice> with_wanted(std::vector<OutputChoice> outputs) const {
    if (preferred_.empty() || preferred_description_.empty()) return outputs;
    const bool listed = std::any_of(outputs.begin(), outputs.end(),
                                    [&](const OutputChoice& output) { return output.name == preferred_; });
    if (!listed) outputs.push_back(OutputChoice{preferred_, preferred_description_});
    return outputs;
  }

  std::string label(const OutputChoice& output) const {
    if (!output_) return output.description;
    return label_among(with_wanted(output_->outputs()), output.name, output.description);
  }

  // The chosen output as the user reads it; "" for the system default. Its name only while its
  // description was never seen (a choice remembered from an earlier run, its device absent).
  std::string wanted_label() const {
    if (preferred_.empty()) return "";
    if (preferred_description_.empty()) return preferred_;
    return label_among(with_wanted(outputs_seen_), preferred_, preferred_description_);
  }

  // Reads the list of outputs again: learns the chosen output's description, and tells the
  // listener when an output came, went or was renamed.
  void note_outputs() {
    std::vector<OutputChoice> now = output_->outputs();
    for (auto& output : now) {
      output.is_default = false;
      output.in_use = false;
      if (!preferred_.empty() && output.name == preferred_) preferred_description_ = output.description;
    }
    const bool changed = outputs_known_ && now != outputs_seen_;
    outputs_seen_ = std::move(now);
    outputs_known_ = true;
    if (changed) {
      if (auto listener = listener_->get()) listener->outputs_changed();
    }
  }

  OutputCondition condition() const {
    OutputCondition condition;
    condition.wanted = wanted_label();
    if (output_) {
      condition.output = label_among(with_wanted(outputs_seen_), in_use_.name, in_use_.description);
      condition.kind = preferred_.empty() || in_use_.name == preferred_ ? OutputCondition::Ok : OutputCondition::Moved;
    } else if (lost_reason_) {
      condition.kind = OutputCondition::Lost;
      condition.reason = *lost_reason_;
    } else {
      condition.kind = OutputCondition::None;
      condition.reason = open_failure_.value_or("no output");
    }
    return condition;
  }

  // Tells the listener the condition when it changed, or when the listener is new.
  void report_condition() {
    const OutputCondition now = condition();
    const std::uint64_t listener_now = listener_->current_generation();
    if (reported_condition_ && *reported_condition_ == now && condition_listener_ == listener_now) return;
    reported_condition_ = now;
    condition_listener_ = listener_now;
    if (auto listener = listener_->get()) listener->output_condition(now);
  }

  // Why sounding is impossible now, or nothing when an output is open.
  std::optional<Failure> output_missing() const {
    if (output_) return std::nullopt;
    if (lost_reason_) return Failure{Failure::Cause::OutputLost, AppError::audio(*lost_reason_)};
    return Failure{Failure::Cause::NoOutputYet, AppError::audio(open_failure_.value_or("no output"))};
  }

  void try_open() {
    OutputRequest request;
    request.name = preferred_;
    request.source = &renderer_;
    // Runs on the output's threads: only queues a wake-up for this thread.
    auto* wake = &wake_;
    request.wake = [wake] { wake->send(Wake{}); };
    auto opened = open_output_(request);
    next_open_attempt_ = Clock::now() + kReopenInterval;
    if (!opened.ok()) {
      // Said once, and again only when the reason changes, or to a listener that has not heard
      // it yet (one set after the first attempt, as the front ends do); never on every retry.
      const std::string reason = opened.error().detail();
      const std::uint64_t listener_now = listener_->current_generation();
      if (!ever_opened_ && (open_failure_ != reason || told_listener_ != listener_now)) {
        log(fill("Cannot open audio output: {}", reason));
        told_listener_ = listener_now;
      }
      if (!ever_opened_) open_failure_ = reason;
      return;
    }
    output_ = std::move(*opened);
    running_ = false;
    const bool back = ever_opened_ || open_failure_.has_value();
    ever_opened_ = true;
    open_failure_.reset();
    lost_reason_.reset();
    const OutputChoice now = output_->current();
    last_output_name_ = now.name;
    in_use_ = now;
    note_outputs();
    if (!preferred_.empty() && now.name != preferred_)
      log(fill("Audio output {} not found; playing on the system default ({})", wanted_label(), label(now)));

    if (song_ && state_ == PlaybackState::Playing && !fading_) {
      if (Status started = start_voice(held_position_); !started) {
        state_ = PlaybackState::Stopped;
        log(fill("Audio output back: {} — {} could not go on: {}", label(now), song_->title,
                 started.error().printed()));
      } else {
        log(fill("Audio output back: {} — {} resumed at {}", label(now), song_->title,
                 clock_text(frames_to_ms(held_position_))));
      }
      report_position();
    } else if (back && song_) {
      if (fading_) state_ = PlaybackState::Stopped;
      fading_ = false;
      log(fill("Audio output back: {} — {} ready", label(now), song_->title));
      report_position();
    } else if (back) {
      log(fill("Audio output back: {}", label(now)));
    }
    // The song (if it goes on) was started first, so no silence is queued ahead of it.
    run_output();
    if (state_ != PlaybackState::Playing) idle_at_ = Clock::now() + kWarmUp;
  }

  void on_output_lost(const std::string& reason) {
    if (voice_) held_position_ = heard_position();
    // The output goes first: once it is closed nothing renders, so the voices can go at once.
    output_.reset();
    running_ = false;
    idle_at_.reset();
    renderer_.publish(nullptr, nullptr);
    voice_.reset();
    outgoing_.reset();
    lost_reason_ = reason;
    next_open_attempt_ = Clock::now() + kReopenInterval;
    log(fill("Audio output lost: {}", reason));
    report_position();
  }

  // Follows what the sound server did with the stream (moved it when its output went away) and
  // takes the user's chosen output again when it returns while no song is under way: a paused song
  // goes on where it was heard, as a playing one does.
  void follow_output_choice() {
    const OutputChoice now = output_->current();
    if (now.name.empty()) return;
    if (now.name != last_output_name_) {
      if (!preferred_.empty() && last_output_name_ == preferred_) {
        log(fill("Audio output {} is gone; playing on {}", wanted_label(), label(now)));
      } else {
        log(fill("Audio output: {}", label(now)));
      }
      last_output_name_ = now.name;
    }
    in_use_ = now;
    if (preferred_.empty() || now.name == preferred_ || state_ == PlaybackState::Playing ||
        state_ == PlaybackState::Paused)
      return;
    // A refused move is tried again only after kReopenInterval: a system whose list of outputs
    // keeps a device that is gone (wine's never shrinks) would otherwise be asked at every wake-up.
    if (Clock::now() < next_move_attempt_) return;
    for (const auto& output : output_->outputs()) {
      if (output.name != preferred_) continue;
      if (output_->move_to(preferred_).ok()) {
        last_output_name_ = preferred_;
        in_use_ = output;
        log(fill("Audio output back: {}", label(output)));
      } else {
        next_move_attempt_ = Clock::now() + kReopenInterval;
      }
      return;
    }
  }

  void run_output() {
    idle_at_.reset();
    if (output_ && !running_) {
      output_->set_running(true);
      running_ = true;
    }
  }

  // A running output may have a buffer of silence queued (just opened, or not yet idle after the
  // sound stopped): drop it, so that what starts now is heard at once. Never while something
  // audible may still be queued.
  void drop_queued_silence() {
    if (running_ && state_ != PlaybackState::Playing && Clock::now() >= quiet_after_) {
      output_->set_running(false);
      running_ = false;
    }
  }

  // The sound stops now: what is still queued is heard within kQueueDrain.
  void sound_stops() { quiet_after_ = Clock::now() + kQueueDrain; }

  void schedule_idle() {
    if (running_ && !idle_at_) idle_at_ = Clock::now() + kIdleDelay;
  }

  // --- voices ---------------------------------------------------------------------------------

  // Starts the loaded song at `from` on the output, fading out whatever sounded before. A file
  // that cannot be opened now leaves the sound as it was.
  Status start_voice(std::int64_t from) {
    auto started = Voice::start_within(song_->path, from);
    if (!started) return does_not_answer(song_->title);
    auto& voice = *started;
    if (!voice.ok()) return voice.error();
    drop_queued_silence();
    retire_voice();
    voice_ = std::move(*voice);
    fading_ = false;
    renderer_.publish(voice_.get(), outgoing_.get());
    run_output();
    return {};
  }

  // The current voice fades out over a few milliseconds and then goes.
  void retire_voice() {
    if (!voice_) return;
    sound_stops();
    if (outgoing_) discard_outgoing();
    voice_->fade_out(kCutFadeFrames);
    outgoing_ = std::move(voice_);
    renderer_.publish(nullptr, outgoing_.get());
  }

  void discard_outgoing() {
    renderer_.publish(voice_.get(), nullptr);
    renderer_.wait_for_render();
    outgoing_.reset();
  }

  void discard_voice() {
    renderer_.publish(nullptr, outgoing_.get());
    renderer_.wait_for_render();
    voice_.reset();
  }

  // Where the song stands as heard: what was rendered less what still waits in the output.
  std::int64_t heard_position() const {
    if (!voice_) return held_position_;
    std::int64_t at = voice_->rendered_position();
    if (running_ && state_ == PlaybackState::Playing) at -= latency_frames_;
    return std::max<std::int64_t>(at, 0);
  }

  bool sounding() const { return state_ == PlaybackState::Playing && output_ && voice_ && !fading_; }

  PlaybackPosition position() const {
    PlaybackPosition p;
    p.state = state_ == PlaybackState::Playing && !output_ ? PlaybackState::Paused : state_;
    if (!song_) return p;
    p.title = song_->title;
    p.duration_ms = frames_to_ms(song_->duration_frames);
    std::int64_t at = 0;
    switch (state_) {
      case PlaybackState::Stopped:
        at = 0;
        break;
      case PlaybackState::Ended:
        at = song_->duration_frames;
        break;
      case PlaybackState::Playing:
      case PlaybackState::Paused:
        at = voice_ ? heard_position() : held_position_;
        break;
    }
    if (song_->duration_frames > 0) at = std::min(at, song_->duration_frames);
    p.elapsed_ms = frames_to_ms(at);
    return p;
  }

  // --- between requests -----------------------------------------------------------------------

  Clock::time_point next_deadline() const {
    Clock::time_point deadline = Clock::now() + 1h;
    if (!output_) deadline = std::min(deadline, next_open_attempt_);
    if (output_ && next_move_attempt_ > Clock::now()) deadline = std::min(deadline, next_move_attempt_);
    if (state_ == PlaybackState::Playing && output_ && voice_) deadline = std::min(deadline, next_position_report_);
    if (idle_at_) deadline = std::min(deadline, *idle_at_);
    if (outgoing_ || (voice_ && state_ == PlaybackState::Paused && running_))
      deadline = std::min(deadline, Clock::now() + kVoiceCheckInterval);
    return deadline;
  }

  void look_after() {
    if (output_) {
      if (auto lost = output_->lost_reason()) on_output_lost(*lost);
    }
    if (!output_) {
      if (Clock::now() >= next_open_attempt_) try_open();
      if (!output_) return;
    }
    // Only when the output has news: the list is not read at every position report.
    if (news_) note_outputs();
    news_ = false;
    follow_output_choice();

    if (outgoing_ && (outgoing_->faded_out() || !running_)) discard_outgoing();
    if (voice_ && state_ == PlaybackState::Playing) {
      // A fade the performer asked for ends stopped, even when the song's end came first: only
      // a song heard to its end is Ended.
      if (voice_->ended() && !fading_) {
        state_ = PlaybackState::Ended;
        fading_ = false;
        sound_stops();
        discard_voice();
        schedule_idle();
        report_position();
      } else if (fading_ && (voice_->faded_out() || voice_->ended())) {
        sound_stops();
        state_ = PlaybackState::Stopped;
        held_position_ = 0;
        fading_ = false;
        discard_voice();
        schedule_idle();
        report_position();
      }
    }
    if (voice_ && state_ == PlaybackState::Paused && voice_->held()) schedule_idle();

    const auto now = Clock::now();
    if (idle_at_ && now >= *idle_at_) {
      // A fade the output has not rendered yet (a sink that has not asked for sound) keeps it
      // running a little longer.
      const bool needed = (state_ == PlaybackState::Playing && voice_) || outgoing_;
      idle_at_.reset();
      if (needed && state_ != PlaybackState::Playing) {
        idle_at_ = now + kIdleDelay;
      } else if (!needed && running_) {
        output_->set_running(false);
        running_ = false;
      }
    }
    if (state_ == PlaybackState::Playing && voice_ && now >= next_position_report_) {
      latency_frames_ = output_->latency_frames();
      report_position();
    }
  }

  void report_position() {
    next_position_report_ = Clock::now() + kPositionInterval;
    if (auto listener = listener_->get()) listener->audio_position(position());
  }

  void log(const std::string& line) {
    if (auto listener = listener_->get()) listener->audio_log(line);
  }

  // Declared in this order so that they are destroyed in reverse: the output stops rendering
  // before the voices go, and the inbox closes before the answers, so a caller woken by the
  // closed answer channel finds the inbox closed too.
  Sender<Answer> answers_;
  Receiver<Message> inbox_;
  Sender<Message> wake_;  // handed to the output as its wake-up
  const std::shared_ptr<ListenerSlot> listener_;
  const OutputFactory open_output_;

  std::string preferred_;              // the user's chosen output; empty: the system default
  std::string preferred_description_;  // its description, once known

  // The outputs as last read (flags cleared), and the one the stream sounds on.
  std::vector<OutputChoice> outputs_seen_;
  bool outputs_known_ = false;
  OutputChoice in_use_;
  bool news_ = false;  // the output woke the thread: its list may have changed
  std::optional<OutputCondition> reported_condition_;
  std::uint64_t condition_listener_ = 0;  // the listener (its generation) last told the condition

  std::optional<Song> song_;
  PlaybackState state_ = PlaybackState::Stopped;
  bool fading_ = false;              // a fade_out() is under way
  std::int64_t held_position_ = 0;   // where the song stands while it has no voice
  std::int64_t latency_frames_ = 0;  // the output's latency, as last measured

  Renderer renderer_;
  std::unique_ptr<Voice> outgoing_;  // fading out after a stop or a new song
  std::unique_ptr<Voice> voice_;     // the loaded song sounding, paused or fading

  std::unique_ptr<AudioOutput> output_;
  bool running_ = false;  // whether the output pulls sound
  bool ever_opened_ = false;
  std::optional<std::string> open_failure_;  // why no output could be opened since the start
  std::uint64_t told_listener_ = 0;          // the listener (its generation) last told open_failure_
  std::optional<std::string> lost_reason_;   // why the output went, while it is gone
  std::string last_output_name_;
  Clock::time_point next_open_attempt_{};
  Clock::time_point next_move_attempt_{};  // when a refused move back to preferred_ may be tried again
  Clock::time_point next_position_report_{};
  Clock::time_point quiet_after_{};           // from then on the output's queue holds only silence
  std::optional<Clock::time_point> idle_at_;  // when the output may stop pulling
};

// The audio thread's body. Nothing thrown in it may leave it: an unexpected failure ends the
// thread instead, and unwinding closes its channel ends, so the caller hears "Audio thread not
// responding".
void run_audio_thread(AudioPlayerOptions options, Receiver<Message> inbox, Sender<Message> wake, Sender<Answer> answers,
                      std::shared_ptr<ListenerSlot> listener) {
  try {
    AudioThread thread(std::move(options), std::move(inbox), std::move(wake), std::move(answers), std::move(listener));
    thread.run();
  } catch (...) {
  }
}

}  // namespace

const char* state_name(PlaybackState state) {
  switch (state) {
    case PlaybackState::Stopped:
      return "stopped";
    case PlaybackState::Playing:
      return "playing";
    case PlaybackState::Paused:
      return "paused";
    case PlaybackState::Ended:
      return "ended";
  }
  return "stopped";
}

const char* condition_name(OutputCondition::Kind kind) {
  switch (kind) {
    case OutputCondition::Ok:
      return "ok";
    case OutputCondition::Moved:
      return "moved";
    case OutputCondition::Lost:
      return "lost";
    case OutputCondition::None:
      return "none";
  }
  return "ok";
}

std::string alert_text(const OutputCondition& condition) {
  switch (condition.kind) {
    case OutputCondition::Ok:
      return "";
    case OutputCondition::Moved:
      return fill("Playing on {} — {} is gone", condition.output, condition.wanted);
    case OutputCondition::Lost:
      return fill("Audio output lost: {}; waiting for it to come back", condition.reason);
    case OutputCondition::None:
      return fill("Cannot open audio output: {}", condition.reason);
  }
  return "";
}

std::string clock_text(std::int64_t ms) {
  if (ms < 0) ms = 0;
  const std::int64_t seconds = ms / 1000;
  const std::int64_t rest = seconds % 60;
  return fill("{}:{}{}", seconds / 60, rest < 10 ? "0" : "", rest);
}

struct AudioPlayer::Impl {
  Sender<Message> requests;
  Receiver<Answer> answers;
  std::shared_ptr<ListenerSlot> listener;
  std::uint64_t next_id = 1;

  // Sends one request and waits for its answer, at the most kAnswerDeadline. An answer that
  // comes after its request gave up is recognised by its id and dropped.
  std::variant<Outcome, AppError> ask(Operation operation) {
    const std::uint64_t id = next_id++;
    if (!requests.send(Request{id, std::move(operation)})) return thread_exited();
    const auto deadline = Clock::now() + kAnswerDeadline;
    for (;;) {
      std::optional<Answer> answer;
      switch (answers.receive_until(deadline, answer)) {
        case Receiver<Answer>::Wait::TimedOut:
          return thread_not_responding(kNoAnswerInTime);
        case Receiver<Answer>::Wait::Closed:
          return thread_not_responding(kReceiveFailed);
        case Receiver<Answer>::Wait::Message:
          if (answer->id == id) return std::move(answer->outcome);
          break;
      }
    }
  }

  Status ask_done(Operation operation) {
    auto answer = ask(std::move(operation));
    if (auto* error = std::get_if<AppError>(&answer)) return *error;
    const Outcome& outcome = std::get<Outcome>(answer);
    if (std::holds_alternative<Done>(outcome)) return {};
    if (auto* failure = std::get_if<Failure>(&outcome)) return user_error(*failure);
    return unexpected_reply();
  }

  template <typename T>
  Result<T> ask_for(Operation operation) {
    auto answer = ask(std::move(operation));
    if (auto* error = std::get_if<AppError>(&answer)) return *error;
    Outcome& outcome = std::get<Outcome>(answer);
    if (auto* value = std::get_if<T>(&outcome)) return std::move(*value);
    if (auto* failure = std::get_if<Failure>(&outcome)) return user_error(*failure);
    return unexpected_reply();
  }
};

std::unique_ptr<AudioPlayer> AudioPlayer::create(AudioPlayerOptions options) {
  auto [request_sender, inbox] = make_channel<Message>();
  Sender<Message> wake = request_sender.another();
  auto [answer_sender, answer_receiver] = make_channel<Answer>();
  auto listener = std::make_shared<ListenerSlot>(std::move(options.listener));
  try {
    std::thread(run_audio_thread, std::move(options), std::move(inbox), std::move(wake), std::move(answer_sender),
                listener)
        .detach();
  } catch (const std::system_error&) {
    // No thread: the channel ends it would have owned are gone with it, so every request
    // answers "Audio thread exited", as when the thread has ended.
  }
  auto impl = std::make_unique<Impl>();
  impl->requests = std::move(request_sender);
  impl->answers = std::move(answer_receiver);
  impl->listener = std::move(listener);
  return std::unique_ptr<AudioPlayer>(new AudioPlayer(std::move(impl)));
}

AudioPlayer::AudioPlayer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AudioPlayer::~AudioPlayer() {
  impl_->requests.send(Shutdown{});  // a thread that is gone already needs no Shutdown
  impl_->requests.close();
  // The audio thread's answer channel closes once its output is closed. Waiting for that (for a
  // while: a stuck sound system must not keep the program from ending) lets the sound system let
  // go of the stream before the program ends, rather than the thread being cut off in the middle
  // of closing it (Windows ends every other thread at exit).
  const auto deadline = Clock::now() + kShutdownPatience;
  std::optional<Answer> late;
  while (impl_->answers.receive_until(deadline, late) == Receiver<Answer>::Wait::Message) {
  }
  impl_->answers.close();
  // The voices are gone and have told their feeders to stop; the same holds for them.
  (void)wait_for_feeders(deadline);
}

Status AudioPlayer::load(const std::string& path, const std::string& title) {
  return impl_->ask_done(Load{path, title});
}
Status AudioPlayer::play() { return impl_->ask_done(Play{}); }
Status AudioPlayer::pause() { return impl_->ask_done(Pause{}); }
Status AudioPlayer::toggle() { return impl_->ask_done(Toggle{}); }
Status AudioPlayer::stop() { return impl_->ask_done(Stop{}); }
Status AudioPlayer::fade_out(std::chrono::milliseconds length) { return impl_->ask_done(FadeOut{length}); }

bool AudioPlayer::query_playing() {
  auto playing = impl_->ask_for<bool>(QueryPlaying{});
  return playing.ok() && *playing;
}

Result<PlaybackPosition> AudioPlayer::position() { return impl_->ask_for<PlaybackPosition>(GetPosition{}); }

Result<std::vector<OutputChoice>> AudioPlayer::outputs() {
  return impl_->ask_for<std::vector<OutputChoice>>(ListOutputs{});
}

Result<std::string> AudioPlayer::set_output(const std::string& name) {
  return impl_->ask_for<std::string>(SetOutput{name});
}

void AudioPlayer::set_listener(std::shared_ptr<AudioListener> listener) {
  impl_->listener->replace(std::move(listener));
  // The thread tells a new listener the output's condition at its next turn: make it now.
  impl_->requests.send(Wake{});
}

}  // namespace velmora::audio
