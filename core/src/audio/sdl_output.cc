// The real audio output: SDL's default device, fed from a lock-free ring per playback.
//
// Three threads meet here:
// - the audio thread opens and closes the device and creates and discards playbacks;
// - each playback's feeder thread decodes and converts ahead into the playback's ring;
// - SDL's device thread calls on_device_period() once per device period. That callback only
//   copies from the ring of the published playback and honours its pause flag: it does no I/O,
//   takes no lock and allocates nothing, so a slow disk or a busy audio thread never makes the
//   device miss a period.
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "sample_ring.h"
#include "velmora/audio/audio_output.h"

namespace velmora::audio {

namespace {

// Small enough that Play is heard within a few milliseconds.
constexpr int kPeriodFrames = 256;
constexpr int kDeviceChannels = 2;
// The rate of most songs, so that they need no resampling here. (Asking SDL for the device's
// own rate is no better: the sound server converts anyway, and SDL 2.26 reads the default
// device's details unguarded while its PulseAudio hotplug thread may be replacing them.)
constexpr int kDeviceRate = 44100;
// Decoded on the audio thread before Play answers, so that the song starts at the very next
// device period even before the feeder thread has run (about 90 ms at 44.1 kHz).
constexpr std::size_t kFirstChunkFrames = 4096;
// How far the feeder thread decodes ahead, and how often it looks for room in the ring.
constexpr double kDecodeAheadSeconds = 0.5;
constexpr auto kFeederNap = std::chrono::milliseconds(10);
// Frames per read from the decoder.
constexpr std::size_t kDecodeFrames = 1024;

// SDL's audio start-up and the opening and closing of devices are not safe from two threads at
// once, and audio threads may overlap: a discarded player's thread can still be closing its
// device while the next player's thread opens one. Never taken by the device callback.
std::mutex& sdl_lock() {
  static std::mutex lock;
  return lock;
}
bool sdl_audio_started = false;  // guarded by sdl_lock(); SDL's audio is started once per process

// Benchmark probe (see SdlOutputTimings).
std::atomic<std::int64_t> latest_first_sound_ns{0};
std::atomic<int> latest_period_frames{0};
std::atomic<int> latest_rate{0};

// SDL keeps per-thread state (its error text) that it frees only for threads it started itself.
// Our threads call this once they are done with SDL.
void release_sdl_thread_state() { SDL_TLSCleanup(); }

std::string sdl_error_text() {
  const char* text = SDL_GetError();
  return text != nullptr && *text != '\0' ? text : "unknown SDL error";
}

// The part of a playback that the device callback reads. Owned by its SdlPlayback; the callback
// reaches it only while it is published in SdlOutput::active_.
struct PlaybackCore {
  explicit PlaybackCore(std::size_t ring_samples) : ring(ring_samples) {}

  SampleRing ring;
  std::atomic<bool> paused{false};             // written by the audio thread
  std::atomic<bool> decoding_finished{false};  // set by the producer after its last push
  bool sound_seen = false;                     // device callback only: for the probe
};

// Decodes a track and converts it to the device's format (rate and channels) through an
// SDL_AudioStream. Used by one thread at a time: the audio thread fills the first chunk, then
// the feeder thread takes over.
class TrackConverter {
 public:
  static Result<std::unique_ptr<TrackConverter>> create(std::unique_ptr<TrackDecoder> track, int rate, int channels) {
    std::unique_ptr<TrackConverter> converter(new TrackConverter);
    converter->stream_ = SDL_NewAudioStream(AUDIO_F32SYS, static_cast<Uint8>(track->channels()), track->sample_rate(),
                                            AUDIO_F32SYS, static_cast<Uint8>(channels), rate);
    if (converter->stream_ == nullptr) return AppError::audio(sdl_error_text());
    converter->in_channels_ = static_cast<std::size_t>(track->channels());
    converter->out_channels_ = static_cast<std::size_t>(channels);
    converter->decoded_.resize(kDecodeFrames * converter->in_channels_);
    converter->converted_.resize(kDecodeFrames * converter->out_channels_ * 2);
    converter->track_ = std::move(track);
    return Result<std::unique_ptr<TrackConverter>>(std::move(converter));
  }

  ~TrackConverter() {
    if (stream_ != nullptr) SDL_FreeAudioStream(stream_);
  }
  TrackConverter(const TrackConverter&) = delete;
  TrackConverter& operator=(const TrackConverter&) = delete;

  // Pushes converted sound into `ring` until it holds at least `target` samples, it is full or
  // the track is exhausted.
  void fill(SampleRing& ring, std::size_t target) {
    while (!exhausted_ && ring.size() < target) {
      const int available = SDL_AudioStreamAvailable(stream_);
      if (available > 0) {
        std::size_t samples =
            std::min({static_cast<std::size_t>(available) / sizeof(float), ring.free_space(), converted_.size()});
        samples -= samples % out_channels_;
        if (samples == 0) return;  // the ring is full
        const int got = SDL_AudioStreamGet(stream_, converted_.data(), static_cast<int>(samples * sizeof(float)));
        if (got <= 0) {
          exhausted_ = true;  // a conversion error ends the track like its end would
          return;
        }
        ring.push(converted_.data(), static_cast<std::size_t>(got) / sizeof(float));
      } else if (flushed_) {
        exhausted_ = true;
      } else if (const std::size_t frames = track_->read(decoded_.data(), kDecodeFrames); frames > 0) {
        const int bytes = static_cast<int>(frames * in_channels_ * sizeof(float));
        if (SDL_AudioStreamPut(stream_, decoded_.data(), bytes) != 0) exhausted_ = true;
      } else {
        // The decoder is done: let the resampler hand out what it still holds.
        SDL_AudioStreamFlush(stream_);
        flushed_ = true;
      }
    }
  }

  // Nothing more will come: everything decoded is in the ring.
  bool exhausted() const { return exhausted_; }

 private:
  TrackConverter() = default;

  std::unique_ptr<TrackDecoder> track_;
  SDL_AudioStream* stream_ = nullptr;
  std::size_t in_channels_ = 0;
  std::size_t out_channels_ = 0;
  std::vector<float> decoded_;    // one read from the decoder
  std::vector<float> converted_;  // one take from the stream
  bool flushed_ = false;
  bool exhausted_ = false;
};

class SdlOutput;

// One track on the device. Its feeder thread keeps the ring filled until the track is
// exhausted or the playback is discarded.
class SdlPlayback final : public Playback {
 public:
  // Starts the feeder thread unless the first chunk already held the whole track; throws
  // std::system_error when the thread cannot be started.
  SdlPlayback(SdlOutput& output, std::unique_ptr<PlaybackCore> core, std::unique_ptr<TrackConverter> converter)
      : output_(output), core_(std::move(core)), converter_(std::move(converter)) {
    if (!core_->decoding_finished.load(std::memory_order_relaxed)) feeder_ = std::thread(&SdlPlayback::feed, this);
  }

  // Withdraws the playback from the callback first, so the sound stops at once, then stops the
  // feeder thread.
  ~SdlPlayback() override;

  PlaybackCore& core() { return *core_; }

  void set_paused(bool paused) override { core_->paused.store(paused, std::memory_order_relaxed); }

  bool has_sound_queued() const override {
    return !(core_->decoding_finished.load(std::memory_order_acquire) && core_->ring.empty());
  }

 private:
  // Feeder thread.
  void feed() {
    std::unique_lock<std::mutex> hold(feeder_mutex_);
    while (!stopping_) {
      hold.unlock();
      converter_->fill(core_->ring, core_->ring.capacity());
      const bool exhausted = converter_->exhausted();
      if (exhausted) core_->decoding_finished.store(true, std::memory_order_release);
      hold.lock();
      if (exhausted) break;
      feeder_wake_.wait_for(hold, kFeederNap, [this] { return stopping_; });
    }
    release_sdl_thread_state();
  }

  SdlOutput& output_;
  const std::unique_ptr<PlaybackCore> core_;
  const std::unique_ptr<TrackConverter> converter_;  // the feeder thread's once it runs

  // Taken by the audio thread and the feeder thread only, never by the device callback.
  std::mutex feeder_mutex_;
  std::condition_variable feeder_wake_;
  bool stopping_ = false;  // guarded by feeder_mutex_

  std::thread feeder_;  // last, so that it starts after everything it uses exists
};

class SdlOutput final : public AudioOutput {
 public:
  // Audio thread.
  static Result<std::unique_ptr<AudioOutput>> open() {
    std::lock_guard<std::mutex> hold(sdl_lock());
    if (!sdl_audio_started) {
      SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Velmora");
      // SDL would turn SIGINT and SIGTERM into quit events nobody reads, so Ctrl+C and a
      // session's logout would no longer end the program.
      SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
      if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return AppError::audio(sdl_error_text());
      sdl_audio_started = true;
    }
    std::unique_ptr<SdlOutput> output(new SdlOutput);
    SDL_AudioSpec wanted{};
    wanted.freq = kDeviceRate;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = kDeviceChannels;
    wanted.samples = kPeriodFrames;
    wanted.callback = &SdlOutput::on_device_period;
    wanted.userdata = output.get();
    output->device_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, &output->spec_,
                                          SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (output->device_ == 0) return AppError::audio(sdl_error_text());
    latest_period_frames.store(output->spec_.samples, std::memory_order_relaxed);
    latest_rate.store(output->spec_.freq, std::memory_order_relaxed);
    // The device runs from now on, playing silence while there is no playback, so that a
    // playback is heard from the next period without waking the stream first.
    SDL_PauseAudioDevice(output->device_, 0);
    return Result<std::unique_ptr<AudioOutput>>(std::move(output));
  }

  // Audio thread. Every playback must be gone by now.
  ~SdlOutput() override {
    if (device_ == 0) return;
    {
      std::lock_guard<std::mutex> hold(sdl_lock());
      SDL_CloseAudioDevice(device_);
    }
    release_sdl_thread_state();  // the audio thread is done with SDL
  }

  // Audio thread.
  Result<std::unique_ptr<Playback>> start_playback(std::unique_ptr<TrackDecoder> track) override {
    auto converter = TrackConverter::create(std::move(track), spec_.freq, spec_.channels);
    if (!converter.ok()) return converter.error();
    const auto channels = static_cast<std::size_t>(spec_.channels);
    auto core = std::make_unique<PlaybackCore>(static_cast<std::size_t>(kDecodeAheadSeconds * spec_.freq) * channels);
    (*converter)->fill(core->ring, kFirstChunkFrames * channels);
    if ((*converter)->exhausted()) core->decoding_finished.store(true, std::memory_order_relaxed);

    std::unique_ptr<SdlPlayback> playback;
    try {
      playback = std::make_unique<SdlPlayback>(*this, std::move(core), std::move(*converter));
    } catch (const std::system_error& error) {
      return AppError::audio(error.what());
    }
    active_.store(&playback->core());  // the callback plays it from its next period on
    return Result<std::unique_ptr<Playback>>(std::move(playback));
  }

  // Audio thread: makes sure the callback no longer reads `core`, so that it can be freed.
  void withdraw(PlaybackCore* core) {
    PlaybackCore* expected = core;
    active_.compare_exchange_strong(expected, nullptr);
    // A callback that loaded `core` before the exchange set in_callback_ before it did; wait
    // for it to finish its period (a few microseconds). Both sides use sequentially consistent
    // operations, so one of them always sees the other.
    while (in_callback_.load()) std::this_thread::yield();
  }

 private:
  SdlOutput() = default;

  // SDL's device thread, once per period.
  static void SDLCALL on_device_period(void* self, Uint8* stream, int bytes) {
    static_cast<SdlOutput*>(self)->fill_period(reinterpret_cast<float*>(stream),
                                               static_cast<std::size_t>(bytes) / sizeof(float));
  }

  void fill_period(float* out, std::size_t samples) {
    in_callback_.store(true);
    std::size_t copied = 0;
    PlaybackCore* core = active_.load();
    if (core != nullptr && !core->paused.load(std::memory_order_relaxed)) {
      copied = core->ring.pop(out, samples);
      if (!core->sound_seen) note_first_sound(*core, out, copied);
    }
    std::fill(out + copied, out + samples, 0.0f);
    in_callback_.store(false, std::memory_order_release);
  }

  static void note_first_sound(PlaybackCore& core, const float* samples, std::size_t count) {
    if (std::any_of(samples, samples + count, [](float s) { return s != 0.0f; })) {
      core.sound_seen = true;
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      latest_first_sound_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                                  std::memory_order_relaxed);
    }
  }

  // Constant once open() has returned.
  SDL_AudioDeviceID device_ = 0;
  SDL_AudioSpec spec_{};

  // Shared with the device callback, without a lock: the playback it plays, and whether it is
  // inside a period right now (see withdraw()).
  std::atomic<PlaybackCore*> active_{nullptr};
  std::atomic<bool> in_callback_{false};
};

SdlPlayback::~SdlPlayback() {
  output_.withdraw(core_.get());
  {
    std::lock_guard<std::mutex> hold(feeder_mutex_);
    stopping_ = true;
  }
  feeder_wake_.notify_all();
  if (feeder_.joinable()) feeder_.join();
}

}  // namespace

OutputFactory sdl_output_factory() {
  return [] {
    auto output = SdlOutput::open();
    // The audio thread makes no more SDL calls; see release_sdl_thread_state().
    if (!output.ok()) release_sdl_thread_state();
    return output;
  };
}

SdlOutputTimings sdl_output_timings() {
  return {latest_first_sound_ns.load(std::memory_order_relaxed), latest_period_frames.load(std::memory_order_relaxed),
          latest_rate.load(std::memory_order_relaxed)};
}

}  // namespace velmora::audio
