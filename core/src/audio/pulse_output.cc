// A stream on a PulseAudio server (PipeWire serves the same protocol), through the native client
// library and its threaded main loop.
//
// Why not a plain device callback: a PulseAudio stream can be corked while nothing plays, which
// costs neither this program nor the server anything; the server tells at once when it goes away
// or a device is removed; its list of outputs and default output can be followed through events;
// and the sound can go to another output without a gap.
//
// Threads:
// - the audio thread opens, uses and discards the output; every call takes the main loop's lock
//   for a few microseconds and never waits on the server (the open waits, a second at the most);
// - the main loop's own thread runs every callback below with that lock held, and renders sound
//   (Renderer::render) when the server asks for it.
// Lock order: the main loop's lock before signal_mutex_.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <type_traits>
#include <variant>
#include <vector>

#include "outputs.h"
#include "realtime.h"
#include "velmora/text.h"
#include "velmora/thread_annotations.h"
#include "voice.h"

namespace velmora::audio {

namespace {

using Clock = std::chrono::steady_clock;

// A server that has not answered by then is taken as not there; the audio thread tries again.
constexpr auto kOpenDeadline = std::chrono::milliseconds(1000);

// The stream's buffer, from the moment a frame is rendered to the moment it is heard. Its length
// does not slow a Play down: a start uncorks an empty stream, which the server plays at once. It
// is what rides out a busy machine, where the sound server's own threads may wait too; and it is
// how long a Stop or Pause takes to be heard. Measured at a null sink with both cores loaded, 30
// ms still had gaps and its Play took up to 21 ms (p90); 100 ms had none, Play within 5 ms (p90)
// and Stop heard after about 70 ms. Without real-time scheduling this program's threads may wait
// longer, so the buffer is longer too.
constexpr int kBufferMsRealtime = 100;
constexpr int kBufferMsNormal = 200;

constexpr std::size_t kFrameBytes = sizeof(float) * kOutputChannels;

std::size_t bytes_for_ms(int ms) { return static_cast<std::size_t>(kOutputRate) * ms / 1000 * kFrameBytes; }

class PulseOutput final : public AudioOutput {
 public:
  explicit PulseOutput(const OutputRequest& request) : source_(request.source), wake_(request.wake) {}

  // Audio thread. Everything the open started is undone here, in reverse.
  ~PulseOutput() override {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    for (pa_stream* old : playing_out_) close_stream(old);
    playing_out_.clear();
    if (stream_ != nullptr) close_stream(stream_);
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Audio thread.
  std::variant<bool, OpenFailure> open(const std::string& wanted) {
    const auto deadline = Clock::now() + kOpenDeadline;
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return OpenFailure{AppError::audio("cannot create a PulseAudio main loop"), false};
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Velmora");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "app.velmora.desktop");
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "music");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Velmora", properties);
    pa_proplist_free(properties);
    if (context_ == nullptr) return OpenFailure{AppError::audio("cannot create a PulseAudio context"), false};
    pa_context_set_state_callback(context_, &PulseOutput::on_context_state, this);
    pa_context_set_subscribe_callback(context_, &PulseOutput::on_event, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return OpenFailure{AppError::audio(pa_strerror(pa_context_errno(context_))), true};
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      return OpenFailure{AppError::audio("cannot start the PulseAudio main loop"), false};
    }
    // The main loop's thread is the one that renders: raise it from inside. Like every call on
    // a running loop, this one needs the loop's lock, or the loop may run (and free) the
    // one-shot event before it is fully set up.
    locked([&] {
      pa_threaded_mainloop_once_unlocked(
          loop_,
          [](pa_threaded_mainloop*, void* user) {
            auto* self = static_cast<PulseOutput*>(user);
            self->loop_realtime_.store(raise_this_thread_priority(RealtimeRole::Output) ? 1 : 2);
            self->signal();
          },
          this);
      return 0;
    });

    // The server's answer, a refusal, or nothing (a frozen server) within the deadline.
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    const bool answered = wait_until(deadline, [&] {
      state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!answered) return OpenFailure{AppError::audio("the sound server does not answer"), false};
    if (state != PA_CONTEXT_READY) {
      const int error = locked([&] { return pa_context_errno(context_); });
      return OpenFailure{AppError::audio(pa_strerror(error)), error == PA_ERR_CONNECTIONREFUSED ||
                                                                  error == PA_ERR_NOENTITY ||
                                                                  error == PA_ERR_INVALIDSERVER};
    }

    locked([&] {
      pa_operation_unref(pa_context_subscribe(
          context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
          nullptr, nullptr));
      request_outputs();
      return 0;
    });
    if (!wait_until(deadline, [&] { return have_sinks_ && have_server_ && loop_realtime_.load() != 0; }))
      return OpenFailure{AppError::audio("the sound server does not answer"), false};

    const std::string connect_error = locked([&] {
      const bool known =
          std::any_of(sinks_.begin(), sinks_.end(), [&](const OutputChoice& s) { return s.name == wanted; });
      std::string error;
      stream_ = new_stream(!wanted.empty() && known ? wanted.c_str() : nullptr, error);
      return error;
    });
    if (!connect_error.empty()) return OpenFailure{AppError::audio(connect_error), false};
    pa_stream_state_t stream_state = PA_STREAM_UNCONNECTED;
    const bool connected = wait_until(deadline, [&] {
      stream_state = pa_stream_get_state(stream_);
      return stream_state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(stream_state);
    });
    if (!connected) return OpenFailure{AppError::audio("the sound server does not answer"), false};
    if (stream_state != PA_STREAM_READY) {
      return OpenFailure{AppError::audio(locked([&] { return std::string(pa_strerror(pa_context_errno(context_))); })),
                         false};
    }
    return true;
  }

  int rate() const override { return kOutputRate; }
  int channels() const override { return kOutputChannels; }

  void set_running(bool running) override {
    locked([&] {
      if (running == running_ || !stream_ready()) return 0;
      running_ = running;
      if (running) {
        // Fill what the server asked for while the stream was corked, right away rather than at
        // its next request, then let it play.
        const std::size_t writable = pa_stream_writable_size(stream_);
        if (writable != static_cast<std::size_t>(-1) && writable > 0) write_rendered(writable);
        pa_operation_unref(pa_stream_cork(stream_, 0, nullptr, nullptr));
        pa_operation_unref(pa_stream_trigger(stream_, nullptr, nullptr));
      } else {
        // Whatever is still queued has been heard by now (the audio thread waits for that):
        // drop it so the next start is heard at once.
        pa_operation_unref(pa_stream_cork(stream_, 1, nullptr, nullptr));
        pa_operation_unref(pa_stream_flush(stream_, nullptr, nullptr));
      }
      return 0;
    });
  }

  std::int64_t latency_frames() override {
    return locked([&]() -> std::int64_t {
      if (!stream_ready()) return 0;
      pa_usec_t latency = 0;
      int negative = 0;
      std::int64_t frames = 0;
      if (pa_stream_get_latency(stream_, &latency, &negative) == 0 && negative == 0)
        frames = static_cast<std::int64_t>(latency * kOutputRate / 1000000);
      // Ask for fresh timing for the next call; the main loop interpolates in between, so the
      // server is asked only while somebody wants to know.
      pa_operation* update = pa_stream_update_timing_info(stream_, nullptr, nullptr);
      if (update != nullptr) pa_operation_unref(update);
      return frames;
    });
  }

  std::optional<std::string> lost_reason() override {
    return locked([&] { return lost_; });
  }

  OutputChoice current() override {
    return locked([&] {
      OutputChoice choice;
      if (!stream_ready()) return choice;
      if (const char* name = pa_stream_get_device_name(stream_)) choice.name = name;
      choice.description = choice.name;
      for (const auto& sink : sinks_) {
        if (sink.name == choice.name) choice.description = sink.description;
      }
      choice.is_default = choice.name == default_sink_;
      choice.in_use = true;
      return choice;
    });
  }

  std::vector<OutputChoice> outputs() override {
    return locked([&] {
      std::string in_use;
      if (stream_ready()) {
        if (const char* name = pa_stream_get_device_name(stream_)) in_use = name;
      }
      std::vector<OutputChoice> choices = sinks_;
      for (auto& choice : choices) {
        choice.is_default = choice.name == default_sink_;
        choice.in_use = choice.name == in_use;
      }
      return choices;
    });
  }

  // A new stream on that output takes over from the current one, which plays out what it holds
  // and goes. Not a move of the stream (pa_context_move_sink_input_by_name): the server keeps the
  // output a client moved its stream to as that stream's own, and whenever that output comes
  // back after it went, moves the stream back there by itself, also in the middle of a song. A
  // stream opened on an output carries no such claim; the audio thread alone takes the chosen
  // output again, once nothing plays.
  Status move_to(const std::string& name) override {
    std::string target;
    pa_stream* next = nullptr;
    const std::string problem = locked([&]() -> std::string {
      forget_played_out();
      target = name.empty() ? default_sink_ : name;
      const bool known =
          std::any_of(sinks_.begin(), sinks_.end(), [&](const OutputChoice& sink) { return sink.name == target; });
      if (!known || target.empty()) return fill("No audio output named {}", name);
      if (!stream_ready()) return "the audio output is not ready";
      const char* device = pa_stream_get_device_name(stream_);
      if (device != nullptr && target == device) return "";  // there already
      std::string error;
      next = new_stream(target.c_str(), error);
      return error;
    });
    if (!problem.empty()) return AppError::audio(problem);
    if (next == nullptr) return {};
    wait_until(Clock::now() + kOpenDeadline, [&] {
      const pa_stream_state_t state = pa_stream_get_state(next);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    const bool taken = locked([&] {
      if (pa_stream_get_state(next) != PA_STREAM_READY || !stream_ready()) {
        close_stream(next);
        return false;
      }
      take_over(next);
      return true;
    });
    if (!taken) return AppError::audio(fill("Cannot move the sound to {}", target));
    return {};
  }

 private:
  // Runs `work` with the main loop's lock held.
  template <typename Work>
  std::invoke_result_t<Work&> locked(Work work) {
    pa_threaded_mainloop_lock(loop_);
    struct Unlock {
      pa_threaded_mainloop* loop;
      ~Unlock() { pa_threaded_mainloop_unlock(loop); }
    } unlock{loop_};
    return work();
  }

  // Audio thread: waits until `done` (checked with the main loop's lock held) or the deadline.
  bool wait_until(Clock::time_point deadline, const std::function<bool()>& done) {
    for (;;) {
      std::uint64_t seen = 0;
      {
        MutexLock hold(signal_mutex_);
        seen = signals_;
      }
      if (locked(done)) return true;
      MutexLock hold(signal_mutex_);
      while (signals_ == seen) {
        if (!signal_.wait_until(signal_mutex_, deadline) && signals_ == seen) return false;
      }
    }
  }

  // Main loop thread (any callback): something the audio thread may wait for has changed.
  void signal() {
    {
      MutexLock hold(signal_mutex_);
      ++signals_;
    }
    signal_.notify_all();
  }

  bool stream_ready() const { return stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY; }

  // Main loop's lock held: a corked stream connecting to `device` (nullptr: the server's choice),
  // or nullptr and the reason in `error`.
  pa_stream* new_stream(const char* device, std::string& error) {
    pa_sample_spec format{};
    format.format = PA_SAMPLE_FLOAT32NE;
    format.rate = kOutputRate;
    format.channels = kOutputChannels;
    pa_stream* stream = pa_stream_new(context_, "Live show", &format, nullptr);
    if (stream == nullptr) {
      error = pa_strerror(pa_context_errno(context_));
      return nullptr;
    }
    pa_stream_set_state_callback(stream, &PulseOutput::on_stream_state, this);
    pa_stream_set_write_callback(stream, &PulseOutput::on_write, this);
    pa_stream_set_moved_callback(stream, &PulseOutput::on_moved, this);

    const std::size_t buffer = bytes_for_ms(loop_realtime_.load() == 1 ? kBufferMsRealtime : kBufferMsNormal);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(buffer);
    attributes.prebuf = static_cast<std::uint32_t>(kFrameBytes);  // start as soon as anything is there
    attributes.minreq = static_cast<std::uint32_t>(buffer / 4 / kFrameBytes * kFrameBytes);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_NOT_MONOTONIC);
    if (pa_stream_connect_playback(stream, device, &attributes, flags, nullptr, nullptr) < 0) {
      error = pa_strerror(pa_context_errno(context_));
      close_stream(stream);
      return nullptr;
    }
    return stream;
  }

  // Main loop's lock held: `next` (ready) sounds from now on, in place of stream_, which plays out
  // what it holds (what was rendered just before) and then goes.
  void take_over(pa_stream* next) {
    pa_stream* old = stream_;
    pa_stream_set_write_callback(old, nullptr, nullptr);
    pa_stream_set_moved_callback(old, nullptr, nullptr);
    stream_ = next;
    if (running_) {
      const std::size_t writable = pa_stream_writable_size(stream_);
      if (writable != static_cast<std::size_t>(-1) && writable > 0) write_rendered(writable);
      pa_operation_unref(pa_stream_cork(stream_, 0, nullptr, nullptr));
      pa_operation_unref(pa_stream_trigger(stream_, nullptr, nullptr));
      pa_operation* drain = pa_stream_drain(old, &PulseOutput::on_played_out, this);
      if (drain != nullptr) {
        pa_operation_unref(drain);
        playing_out_.push_back(old);
        return;
      }
    }
    close_stream(old);
  }

  // Main loop's lock held: closes the streams that can no longer play out (their output went).
  void forget_played_out() {
    std::erase_if(playing_out_, [](pa_stream* old) {
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(old))) return false;
      close_stream(old);
      return true;
    });
  }

  // Main loop's lock held.
  static void close_stream(pa_stream* stream) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }

  // Main loop's lock held: asks for the list of outputs and the default one again.
  void request_outputs() {
    pa_operation* sinks = pa_context_get_sink_info_list(context_, &PulseOutput::on_sink_info, this);
    if (sinks != nullptr) pa_operation_unref(sinks);
    pa_operation* server = pa_context_get_server_info(context_, &PulseOutput::on_server_info, this);
    if (server != nullptr) pa_operation_unref(server);
  }

  // Main loop's lock held: renders `bytes` of sound into the stream's own memory.
  void write_rendered(std::size_t bytes) {
    while (bytes >= kFrameBytes) {
      void* data = nullptr;
      std::size_t size = bytes;
      if (pa_stream_begin_write(stream_, &data, &size) < 0 || data == nullptr) return;
      const std::size_t frames = std::min(size, bytes) / kFrameBytes;
      if (frames == 0) {
        pa_stream_cancel_write(stream_);
        return;
      }
      source_->render(static_cast<float*>(data), frames);
      if (pa_stream_write(stream_, data, frames * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      bytes -= frames * kFrameBytes;
    }
  }

  // Main loop thread: the output is gone for good.
  void mark_lost(std::string reason) {
    if (lost_) return;
    lost_ = std::move(reason);
    running_ = false;
    signal();
    if (wake_) wake_();
  }

  static void on_context_state(pa_context* context, void* user) {
    auto* self = static_cast<PulseOutput*>(user);
    const pa_context_state_t state = pa_context_get_state(context);
    if (self->ready_seen_ && !PA_CONTEXT_IS_GOOD(state))
      self->mark_lost(fill("the sound server went away ({})", pa_strerror(pa_context_errno(context))));
    if (state == PA_CONTEXT_READY) self->ready_seen_ = true;
    self->signal();
  }

  static void on_stream_state(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseOutput*>(user);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) self->stream_seen_ready_ = true;
    if (stream == self->stream_ && self->stream_seen_ready_ && !PA_STREAM_IS_GOOD(state)) {
      const int error = pa_context_errno(self->context_);
      self->mark_lost(error == PA_ERR_KILLED || error == PA_OK
                          ? std::string("the audio output was removed")
                          : fill("the audio output failed ({})", pa_strerror(error)));
    }
    self->signal();
  }

  static void on_write(pa_stream* stream, std::size_t bytes, void* user) {
    auto* self = static_cast<PulseOutput*>(user);
    // A stream still connecting for a move gets its sound when it takes over.
    if (self->running_ && stream == self->stream_) self->write_rendered(bytes);
  }

  static void on_moved(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseOutput*>(user);
    if (stream != self->stream_) return;
    self->signal();
    if (self->wake_) self->wake_();
  }

  static void on_played_out(pa_stream* stream, int /*success*/, void* user) {
    auto* self = static_cast<PulseOutput*>(user);
    const auto it = std::find(self->playing_out_.begin(), self->playing_out_.end(), stream);
    if (it == self->playing_out_.end()) return;
    self->playing_out_.erase(it);
    close_stream(stream);
  }

  static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* user) {
    // An output came or went, or the default changed: read the list again.
    static_cast<PulseOutput*>(user)->request_outputs();
  }

  static void on_sink_info(pa_context*, const pa_sink_info* info, int end, void* user) {
    auto* self = static_cast<PulseOutput*>(user);
    if (end == 0 && info != nullptr) {
      OutputChoice choice;
      choice.name = info->name != nullptr ? info->name : "";
      choice.description = info->description != nullptr && *info->description != '\0' ? info->description : choice.name;
      self->sinks_loading_.push_back(std::move(choice));
      return;
    }
    if (end < 0) {  // the request failed; keep the list we had
      self->sinks_loading_.clear();
      return;
    }
    self->sinks_.swap(self->sinks_loading_);
    self->sinks_loading_.clear();
    self->have_sinks_ = true;
    self->signal();
    if (self->wake_) self->wake_();
  }

  static void on_server_info(pa_context*, const pa_server_info* info, void* user) {
    auto* self = static_cast<PulseOutput*>(user);
    if (info != nullptr) self->default_sink_ = info->default_sink_name != nullptr ? info->default_sink_name : "";
    self->have_server_ = true;
    self->signal();
    if (self->wake_) self->wake_();
  }

  // Constant after construction.
  SoundSource* const source_;
  const std::function<void()> wake_;

  // Created by open(), freed by the destructor.
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;

  // Guarded by the main loop's lock.
  std::vector<pa_stream*> playing_out_;  // streams a move left, playing out what they hold
  bool running_ = false;
  bool ready_seen_ = false;
  bool stream_seen_ready_ = false;
  std::optional<std::string> lost_;
  std::vector<OutputChoice> sinks_;
  std::vector<OutputChoice> sinks_loading_;
  std::string default_sink_;
  bool have_sinks_ = false;
  bool have_server_ = false;

  // Whether the main loop's thread runs with real-time priority: 0 not known yet, 1 yes, 2 no.
  std::atomic<int> loop_realtime_{0};

  // Wakes the audio thread while it waits in open().
  Mutex signal_mutex_;
  CondVar signal_;
  std::uint64_t signals_ GUARDED_BY(signal_mutex_) = 0;
};

}  // namespace

std::variant<std::unique_ptr<AudioOutput>, OpenFailure> open_pulse_output(const OutputRequest& request) {
  auto output = std::make_unique<PulseOutput>(request);
  auto opened = output->open(request.name);
  if (auto* failure = std::get_if<OpenFailure>(&opened)) return std::move(*failure);
  return std::unique_ptr<AudioOutput>(std::move(output));
}

}  // namespace velmora::audio
