#include "voice.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "bounded_work.h"
#include "realtime.h"
#include "velmora/audio/track_decoder.h"

namespace velmora::audio {

namespace {

// Decoded on the audio thread before Play answers, so that the song can start at the very next
// period even before the feeder thread has run (about 90 ms).
constexpr std::size_t kFirstChunkFrames = 4096;
// How far the feeder thread decodes ahead, and how often it looks for room in the ring. A second
// ahead rides out a busy disk or a machine loaded by other programs.
constexpr double kDecodeAheadSeconds = 1.0;
constexpr auto kFeederNap = std::chrono::milliseconds(20);
// Frames per read from the decoder, and per step of the render side.
constexpr std::size_t kDecodeFrames = 1024;
constexpr std::size_t kMixFrames = 512;
// Starting, pausing and stopping ramp the level over this long instead of cutting it: a cut is
// an audible click through a PA.
constexpr int kRampMs = 5;

std::atomic<std::int64_t> first_sound_ns{0};

std::string sdl_error_text() {
  const char* text = SDL_GetError();
  return text != nullptr && *text != '\0' ? text : "unknown SDL error";
}

// The feeder threads still running: never joined (one may wait for ever on a file that stopped
// answering), but counted, so that the end of the program can wait a while for them.
struct Feeders {
  Mutex mutex;
  CondVar ended;
  int running GUARDED_BY(mutex) = 0;
};

Feeders& feeders() {
  static auto* shared = new Feeders;  // never destroyed: a feeder may outlive static destruction
  return *shared;
}

void count_feeder(int change) {
  Feeders& all = feeders();
  MutexLock hold(all.mutex);
  all.running += change;
  if (all.running == 0) all.ended.notify_all();
}

}  // namespace

// Decodes a track and converts it to the output's format (rate and channels) through an
// SDL_AudioStream, which needs no initialised SDL. Used by one thread at a time: the audio
// thread fills the first chunk, then the feeder thread takes over.
class TrackConverter {
 public:
  static Result<std::unique_ptr<TrackConverter>> create(std::unique_ptr<TrackDecoder> track) {
    std::unique_ptr<TrackConverter> converter(new TrackConverter);
    converter->stream_ = SDL_NewAudioStream(AUDIO_F32SYS, static_cast<Uint8>(track->channels()), track->sample_rate(),
                                            AUDIO_F32SYS, static_cast<Uint8>(kOutputChannels), kOutputRate);
    if (converter->stream_ == nullptr) return AppError::audio(sdl_error_text());
    converter->in_channels_ = static_cast<std::size_t>(track->channels());
    converter->decoded_.resize(kDecodeFrames * converter->in_channels_);
    converter->converted_.resize(kDecodeFrames * kOutputChannels * 2);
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
        samples -= samples % kOutputChannels;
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
  std::vector<float> decoded_;    // one read from the decoder
  std::vector<float> converted_;  // one take from the stream
  bool flushed_ = false;
  bool exhausted_ = false;
};

Result<std::unique_ptr<Voice>> Voice::start(const std::string& path, std::int64_t from_frame) {
  auto track = TrackDecoder::open(path);
  if (!track.ok()) return track.error();
  std::unique_ptr<Voice> voice(new Voice);
  const int file_rate = (*track)->sample_rate();
  if ((*track)->frames() > 0) {
    voice->duration_frames_ = (*track)->frames() * kOutputRate / file_rate;
  }
  if (from_frame > 0) {
    // Positions are kept at the output's rate; the decoder counts at the file's own.
    const std::int64_t file_frame = from_frame * file_rate / kOutputRate;
    if ((*track)->seek(file_frame)) voice->start_frame_ = file_frame * kOutputRate / file_rate;
  }
  auto converter = TrackConverter::create(std::move(*track));
  if (!converter.ok()) return converter.error();
  auto feed = std::make_shared<Feed>();
  feed->converter = std::move(*converter);
  feed->ring =
      std::make_unique<SampleRing>(static_cast<std::size_t>(kDecodeAheadSeconds * kOutputRate) * kOutputChannels);
  voice->ring_ = feed->ring.get();
  voice->feed_ = feed;
  voice->scratch_.resize(kMixFrames * kOutputChannels);
  voice->ramp_step_ = 1.0f / (static_cast<float>(kOutputRate) * kRampMs / 1000.0f);
  feed->converter->fill(*feed->ring, kFirstChunkFrames * kOutputChannels);
  if (feed->converter->exhausted()) {
    feed->decoding_finished.store(true, std::memory_order_release);
    feed->converter.reset();  // the file is closed here, not on the audio thread
  } else {
    try {
      // Detached: the feeder holds the feed, and the voice never waits for it (see Feed).
      count_feeder(+1);
      std::thread(&Voice::feed, feed).detach();
    } catch (const std::system_error& error) {
      count_feeder(-1);
      return AppError::audio(error.what());
    }
  }
  return Result<std::unique_ptr<Voice>>(std::move(voice));
}

std::optional<Result<std::unique_ptr<Voice>>> Voice::start_within(const std::string& path, std::int64_t from_frame) {
  return within<Result<std::unique_ptr<Voice>>>(kFilePatience, [path, from_frame] {
    auto voice = start(path, from_frame);
    SDL_TLSCleanup();  // SDL's per-thread error text, freed only for threads SDL started itself
    return voice;
  });
}

Voice::~Voice() {
  if (!feed_) return;
  {
    MutexLock hold(feed_->mutex);
    feed_->stopping = true;
  }
  feed_->wake.notify_all();
}

Voice::Feed::~Feed() = default;

void Voice::feed(const std::shared_ptr<Feed>& feed) {
  // Decoding a second ahead leaves plenty of slack, but on a loaded machine a feeder at normal
  // priority can still be kept off the processor for longer.
  raise_this_thread_priority(RealtimeRole::Feeder);
  feed->mutex.lock();
  while (!feed->stopping) {
    feed->mutex.unlock();
    feed->converter->fill(*feed->ring, feed->ring->capacity());
    const bool exhausted = feed->converter->exhausted();
    if (exhausted) feed->decoding_finished.store(true, std::memory_order_release);
    feed->mutex.lock();
    if (exhausted) break;
    // A nap, cut short when the voice stops.
    const auto nap_end = std::chrono::steady_clock::now() + kFeederNap;
    while (!feed->stopping && feed->wake.wait_until(feed->mutex, nap_end)) {
    }
  }
  feed->mutex.unlock();
  // Nothing else uses the converter now: the file is closed on this thread, never on the audio
  // thread that lets go of the voice.
  feed->converter.reset();
  SDL_TLSCleanup();  // SDL's per-thread error text, freed only for threads SDL started itself
  count_feeder(-1);
}

bool wait_for_feeders(std::chrono::steady_clock::time_point deadline) {
  Feeders& all = feeders();
  MutexLock hold(all.mutex);
  while (all.running > 0) {
    if (!all.ended.wait_until(all.mutex, deadline) && all.running > 0) return false;
  }
  return true;
}

void Voice::play() { target_.store(Target::Play, std::memory_order_release); }

void Voice::pause() { target_.store(Target::Pause, std::memory_order_release); }

void Voice::fade_out(std::int64_t frames, bool from_full_level) {
  fade_step_.store(1.0f / static_cast<float>(std::max<std::int64_t>(frames, 1)), std::memory_order_relaxed);
  fade_from_full_.store(from_full_level, std::memory_order_relaxed);
  target_.store(Target::Fade, std::memory_order_release);
}

std::int64_t Voice::rendered_position() const { return start_frame_ + consumed_.load(std::memory_order_acquire); }
bool Voice::held() const { return held_.load(std::memory_order_acquire); }
bool Voice::faded_out() const { return faded_out_.load(std::memory_order_acquire); }
bool Voice::ended() const { return ended_.load(std::memory_order_acquire); }

void Voice::mix_into(float* out, std::size_t frames) {
  while (frames > 0) {
    const Target target = target_.load(std::memory_order_acquire);
    const float goal = target == Target::Play ? 1.0f : 0.0f;
    const float step = target == Target::Fade ? fade_step_.load(std::memory_order_relaxed) : ramp_step_;
    if (target == Target::Fade && !rendered_any_ && fade_from_full_.load(std::memory_order_relaxed)) gain_ = 1.0f;
    if (goal == 0.0f && gain_ == 0.0f) {
      // Silent and meant to be: hold the position (a pause) or report the fade finished.
      if (target == Target::Pause) held_.store(true, std::memory_order_release);
      if (target == Target::Fade) faded_out_.store(true, std::memory_order_release);
      return;
    }
    if (held_.load(std::memory_order_relaxed)) held_.store(false, std::memory_order_release);
    const std::size_t wanted = std::min(frames, kMixFrames);
    const std::size_t got = ring_->pop(scratch_.data(), wanted * kOutputChannels) / kOutputChannels;
    if (got == 0) {
      // Nothing decoded yet is an underrun (silence until the feeder catches up); nothing left
      // at all is the song's end.
      if (feed_->decoding_finished.load(std::memory_order_acquire) && ring_->empty())
        ended_.store(true, std::memory_order_release);
      return;
    }
    const float* in = scratch_.data();
    bool loud = false;
    for (std::size_t i = 0; i < got; ++i) {
      if (gain_ < goal) {
        gain_ = std::min(goal, gain_ + step);
      } else if (gain_ > goal) {
        gain_ = std::max(goal, gain_ - step);
      }
      for (int c = 0; c < kOutputChannels; ++c) {
        const float sample = *in++ * gain_;
        loud = loud || sample != 0.0f;
        *out++ += sample;
      }
    }
    if (loud && !sound_seen_) {
      sound_seen_ = true;
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      first_sound_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                           std::memory_order_relaxed);
    }
    rendered_any_ = true;
    consumed_.fetch_add(static_cast<std::int64_t>(got), std::memory_order_release);
    frames -= got;
  }
}

void Renderer::render(float* out, std::size_t frames) {
  in_render_.store(true);
  std::fill(out, out + frames * kOutputChannels, 0.0f);
  if (Voice* voice = current_.load()) voice->mix_into(out, frames);
  if (Voice* voice = outgoing_.load()) voice->mix_into(out, frames);
  in_render_.store(false, std::memory_order_release);
}

void Renderer::publish(Voice* current, Voice* outgoing) {
  current_.store(current);
  outgoing_.store(outgoing);
}

void Renderer::wait_for_render() {
  // A render that loaded a voice before publish() replaced it set in_render_ before it did; both
  // sides use sequentially consistent operations, so one of them always sees the other.
  while (in_render_.load()) std::this_thread::yield();
}

std::int64_t latest_first_sound_ns() { return first_sound_ns.load(std::memory_order_relaxed); }

OutputTimings output_timings() { return {latest_first_sound_ns()}; }

}  // namespace velmora::audio
