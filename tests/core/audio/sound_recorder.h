// Records what the test sink of the private PulseAudio server plays (tests/tools/with-pulse.sh)
// and measures it, so audio tests compare what was really played with what they expected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velmora::test {

// 20 ms of the recording.
struct SoundWindow {
  double rms = 0;        // both channels, 1.0 = full scale
  double frequency = 0;  // from the zero crossings of the left channel, in Hz; 0 for none
  bool steady = false;   // loud in both halves: not the edge of a sound, so its pitch is right
};

inline constexpr double kLoudRms = 0.05;     // a tone at -26 dB or louder
inline constexpr double kSilentRms = 0.002;  // below -54 dB

// Total time of loud windows, and of steady windows whose pitch is `frequency` (within 3 %, so
// a song played at the wrong rate, e.g. 48 kHz as 44.1 kHz, is not taken for the right one).
std::chrono::milliseconds loud_time(const std::vector<SoundWindow>& windows);
std::chrono::milliseconds tone_time(const std::vector<SoundWindow>& windows, double frequency);
double loudest_rms(const std::vector<SoundWindow>& windows);

// parec on a monitor source, recording s16le stereo at 44.1 kHz into a raw file until stopped:
// by default the monitor of the sink named by VELMORA_TEST_SINK, or the source named.
class SoundRecorder {
 public:
  static constexpr int kRate = 44100;
  static constexpr int kChannels = 2;

  explicit SoundRecorder(std::filesystem::path raw_file, std::string source = {});
  ~SoundRecorder();
  SoundRecorder(const SoundRecorder&) = delete;
  SoundRecorder& operator=(const SoundRecorder&) = delete;

  // Starts parec and waits until the first data has arrived. Returns an error text, empty when
  // recording runs.
  std::string start();

  // Stops parec with SIGINT, so it writes out what it still holds, and waits for it.
  void stop();

  // A point in the recording: what has arrived so far. Sound played just before it may still
  // arrive after it (the recording lags by a few tens of milliseconds).
  std::size_t mark() const;

  // The windows recorded from `mark` up to now.
  std::vector<SoundWindow> windows_since(std::size_t mark) const;

  // The frames recorded from `mark` up to now, interleaved, 1.0 = full scale.
  std::vector<float> samples_since(std::size_t mark) const;

  // Whether parec still records: it ends by itself when its source goes away (the sink is
  // removed, the sound server ends).
  bool recording();

  const std::filesystem::path& raw_file() const { return raw_file_; }
  // The source recorded, e.g. "velmora_test.monitor"; empty before start().
  const std::string& source() const { return source_; }

 private:
  std::filesystem::path raw_file_;
  std::string source_;
  pid_t pid_ = -1;
};

// Polls `condition` every 20 ms until it holds or `deadline` has passed; returns whether it
// held. The deadline is generous: it only keeps a broken build from hanging.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(15));

}  // namespace velmora::test
