// The seam between the audio thread and the sound system.
//
// An AudioOutput is an opened output device; a Playback is one decoded track queued on it. The
// real output is SDL's default device (sdl_output_factory). The audio thread takes its output
// from an OutputFactory, so tests can hand it an output that fails or vanishes and reach the
// error paths a working sound server never takes.
//
// Threads: outputs and playbacks are created, used and discarded on the audio thread only. What
// they share with the sound system's own callback thread they keep to themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "velmora/app_error.h"
#include "velmora/audio/track_decoder.h"

namespace velmora::audio {

// One track queued on an output, sounding from the moment it exists. Discarding it stops the
// sound at once.
class Playback {
 public:
  virtual ~Playback() = default;

  // Silences the playback and keeps its position, or lets it go on from there.
  virtual void set_paused(bool paused) = 0;

  // False once the whole track has been handed to the device: the song has played to its end.
  virtual bool has_sound_queued() const = 0;
};

// An opened output device, open until it is discarded. Every playback it started must be
// discarded before it.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;

  // Queues `track` on a new playback, which starts sounding at the device's next period from
  // the track's beginning. At most one playback exists at a time: the caller discards the old
  // one first. Fails with the output library's own text as the detail.
  virtual Result<std::unique_ptr<Playback>> start_playback(std::unique_ptr<TrackDecoder> track) = 0;
};

// Opens an output. Called once, on the audio thread, when the thread starts; fails with the
// output library's own text as the detail.
using OutputFactory = std::function<Result<std::unique_ptr<AudioOutput>>()>;

// The operating system's default output device through SDL: float stereo at 44.1 kHz (or the
// rate the device insists on), a device period of 256 frames. Every track is converted to that
// format as it is decoded.
OutputFactory sdl_output_factory();

// What the SDL output measured, for benchmarks. Reading it is lock-free; the output writes it
// from its audio callback at no cost beyond one branch per device period.
struct SdlOutputTimings {
  // When the latest playback's first non-silent frame was handed to the device, in
  // nanoseconds of std::chrono::steady_clock; 0 before any.
  std::int64_t first_sound_ns = 0;
  // Device period and rate of the last device opened; 0 before any.
  int period_frames = 0;
  int rate = 0;
};
SdlOutputTimings sdl_output_timings();

}  // namespace velmora::audio
