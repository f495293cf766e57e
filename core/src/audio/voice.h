// Voices and the renderer: what the output plays.
//
// A Voice is one song sounding from a given frame: its feeder thread decodes and converts ahead
// into a lock-free ring, and the renderer copies from that ring on the sound system's thread,
// ramping the level so that nothing ever starts or stops with a click. The Renderer is the
// output's SoundSource: it mixes the current voice and, for a few milliseconds after a song was
// stopped or replaced, the outgoing one as it fades.
//
// Threads:
// - the audio thread creates voices, gives them commands (play, pause, fade_out), publishes them
//   to the renderer, withdraws and discards them, and reads what the render side reports;
// - a voice is started (its file opened, its first chunk decoded) on a worker thread the audio
//   thread awaits for a bounded time (start_within), so that a file that does not answer never
//   holds the audio thread;
// - each voice's feeder thread decodes into its ring; the voice never waits for it;
// - the sound system's thread (or the audio thread, under the output's lock, when it primes a
//   starting stream) calls Renderer::render(); never two at once. The render side takes no lock,
//   does no I/O and allocates nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sample_ring.h"
#include "velmora/app_error.h"
#include "velmora/audio/audio_output.h"
#include "velmora/thread_annotations.h"

namespace velmora::audio {

// Every output plays this format; the sound server converts for the device.
inline constexpr int kOutputRate = 44100;
inline constexpr int kOutputChannels = 2;

class TrackConverter;

class Voice {
 public:
  // Opens `path`, moves to `from_frame` (frames at kOutputRate), decodes the first chunk on the
  // calling thread and starts the feeder thread. The voice starts silent and ramps up when the
  // renderer first plays it. Any of it may block on a file that does not answer: the audio
  // thread calls start_within(). Fails with Io "Cannot open file: {}", Audio "Cannot decode audio:
  // {}", or Audio with the converter's or the thread library's text.
  static Result<std::unique_ptr<Voice>> start(const std::string& path, std::int64_t from_frame);

  // As start(), on a thread of its own awaited for kFilePatience (bounded_work.h). Nothing when
  // the file did not answer in that time.
  static std::optional<Result<std::unique_ptr<Voice>>> start_within(const std::string& path, std::int64_t from_frame);

  // Tells the feeder thread to stop, without waiting for it. The voice must have been withdrawn
  // from the renderer.
  ~Voice();
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;

  // Audio thread: what the render side does from its next period on.
  void play();   // ramp up (about 5 ms) and play on
  void pause();  // ramp down (about 5 ms) and hold the position
  // Ramps down over `frames`, then finishes. A voice not heard yet either stays silent or, with
  // `from_full_level` (a fade the user asked for right after Play), fades from full level.
  void fade_out(std::int64_t frames, bool from_full_level = false);

  // Audio thread: what the render side has done. Positions are frames at kOutputRate from the
  // song's beginning.
  std::int64_t rendered_position() const;  // where rendering has got to
  bool held() const;                       // paused and ramped down to silence
  bool faded_out() const;                  // a fade_out() has reached silence
  bool ended() const;                      // played to its end
  std::int64_t duration_frames() const { return duration_frames_; }

  // Render side: adds this voice's sound to `out` (interleaved, kOutputChannels).
  void mix_into(float* out, std::size_t frames);

 private:
  enum class Target : int { Play, Pause, Fade };
  // What the feeder thread shares with the voice. The feeder holds it too, so that a voice can
  // go without waiting for a feeder stuck in a read (a file on a share that stopped answering):
  // the feeder then finishes on its own, and the last of the two lets go of the decoder.
  struct Feed {
    std::unique_ptr<SampleRing> ring;
    std::unique_ptr<TrackConverter> converter;   // the feeder thread's once it runs
    std::atomic<bool> decoding_finished{false};  // feeder -> render side
    // Taken by the audio thread and the feeder thread only, never by the render side.
    Mutex mutex;
    CondVar wake;
    bool stopping GUARDED_BY(mutex) = false;
    ~Feed();
  };
  Voice() = default;
  static void feed(const std::shared_ptr<Feed>& feed);  // feeder thread

  // Constant after start().
  std::int64_t start_frame_ = 0;
  std::int64_t duration_frames_ = 0;
  float ramp_step_ = 0;  // per frame, for the 5 ms ramps
  std::shared_ptr<Feed> feed_;
  SampleRing* ring_ = nullptr;  // feed_'s, for the render side

  // Audio thread -> render side.
  std::atomic<Target> target_{Target::Play};
  std::atomic<float> fade_step_{0};
  std::atomic<bool> fade_from_full_{false};

  // Render side only.
  float gain_ = 0;
  bool rendered_any_ = false;
  std::vector<float> scratch_;

  // Render side -> audio thread.
  std::atomic<std::int64_t> consumed_{0};
  std::atomic<bool> held_{false};
  std::atomic<bool> faded_out_{false};
  std::atomic<bool> ended_{false};
  bool sound_seen_ = false;  // render side only: for the benchmark probe
};

// Waits until every feeder thread has ended, or until `deadline`; false when some still run. For
// the end of the program: Windows ends every other thread at exit, and a feeder cut off inside the
// C library's or the decoder's locks can keep the exit itself from finishing.
bool wait_for_feeders(std::chrono::steady_clock::time_point deadline);

// The output's SoundSource: the current voice and a fading outgoing one.
class Renderer final : public SoundSource {
 public:
  // Sound system's thread (see above).
  void render(float* out, std::size_t frames) override;

  // Audio thread: publishes the voices the render side plays from its next period on. A voice
  // that is no longer published must be withdrawn before it is discarded.
  void publish(Voice* current, Voice* outgoing);

  // Audio thread: waits until no render that might still read an unpublished voice is running
  // (a few microseconds at most).
  void wait_for_render();

 private:
  std::atomic<Voice*> current_{nullptr};
  std::atomic<Voice*> outgoing_{nullptr};
  std::atomic<bool> in_render_{false};
};

// When a voice's first non-silent frame was rendered (steady_clock nanoseconds); for benchmarks.
std::int64_t latest_first_sound_ns();

}  // namespace velmora::audio
