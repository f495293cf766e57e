// The seam between the audio thread and the sound system.
//
// An AudioOutput is one stream on one output device, open until it is discarded. It pulls sound
// from a SoundSource on the sound system's own thread while it runs, and tells the audio thread
// (through the request's wake function) when something changed that the thread must look at:
// the output was lost, or the list of outputs changed.
//
// The real output is PulseAudio's native API (served by PulseAudio and by PipeWire alike), whose
// streams can sit idle at no cost and report a lost server at once; SDL's default device serves
// where no such sound server runs. On Windows it is WASAPI in shared mode. The audio thread takes its outputs from an
// OutputFactory, so tests can hand it outputs that fail or vanish and reach the error paths a working sound server
// never takes.
//
// Threads: outputs are created, used and discarded on the audio thread only; render() is called
// on the sound system's thread; wake() may be called from any thread, also during open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/app_error.h"

namespace velmora::audio {

// One output the user can choose.
struct OutputChoice {
  std::string name;         // what the player's set_output() takes
  std::string description;  // what the user reads
  bool is_default = false;  // the system's default output
  bool in_use = false;      // the output the player sounds on now

  bool operator==(const OutputChoice&) const = default;
};

// What an output plays.
class SoundSource {
 public:
  virtual ~SoundSource() = default;
  // The sound system's thread: fills `out` with `frames` frames of interleaved float samples in
  // the output's channel count. Does no I/O, takes no lock and allocates nothing.
  virtual void render(float* out, std::size_t frames) = 0;
};

struct OutputRequest {
  std::string name;               // the output to open; empty for the system default
  SoundSource* source = nullptr;  // outlives the output
  std::function<void()> wake;     // thread-safe; never called after the output is discarded
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;

  virtual int rate() const = 0;
  virtual int channels() const = 0;

  // Starts or stops pulling from the source. A stopped output costs nothing and plays silence;
  // a started one makes what the source renders heard within milliseconds.
  virtual void set_running(bool running) = 0;

  // Frames pulled from the source that have not been heard yet.
  virtual std::int64_t latency_frames() = 0;

  // Why the output has gone, once it has (the server went away, the device was removed); from
  // then on it stays gone and the audio thread replaces it. Nothing while it works.
  virtual std::optional<std::string> lost_reason() = 0;

  // The name and description of the output this stream sounds on now.
  virtual OutputChoice current() = 0;

  // The outputs there are now.
  virtual std::vector<OutputChoice> outputs() = 0;

  // Moves the stream to the output named `name` (empty: the system default) without a gap in
  // what the source renders. Fails with Audio "No audio output named {}". The sound system is
  // left no wish of its own to follow: when that output goes and comes back, the stream stays
  // where it sounds until the audio thread moves it.
  virtual Status move_to(const std::string& name) = 0;
};

// Opens an output; fails with the sound system's own text as the detail. Never blocks for long
// (a sound server that does not answer fails the open after about a second).
using OutputFactory = std::function<Result<std::unique_ptr<AudioOutput>>(const OutputRequest&)>;

// The real outputs: PulseAudio where a server answers, else SDL's default device; on Windows,
// WASAPI.
OutputFactory output_factory();

// What the real output measured, for benchmarks; lock-free.
struct OutputTimings {
  // When a voice's first non-silent frame was handed to the sound system, in nanoseconds of
  // std::chrono::steady_clock; 0 before any.
  std::int64_t first_sound_ns = 0;
};
OutputTimings output_timings();

}  // namespace velmora::audio
