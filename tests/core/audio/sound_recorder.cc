/*
 * Runs parec as a child process that writes raw samples into a file, and answers questions about
 * the recording by reading that file back. start() spawns the child and polls the file; a caller
 * then takes a mark(), lets something play and hands the mark to windows_since() or
 * samples_since(). The windows are measured one by one, and the free functions add up the results.
 * The process id is the shared state: stop() and recording() both reap the child and set the id
 * back to -1, so neither touches a process that is gone.
 */
#include "sound_recorder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace velmora::test {

namespace {

constexpr std::size_t kWindowFrames = SoundRecorder::kRate / 50;  // 20 ms
constexpr std::size_t kFrameBytes = SoundRecorder::kChannels * sizeof(std::int16_t);
// Has to agree with kWindowFrames (44100 / 50 = 882 frames), since the time totals count windows,
// not frames.
constexpr auto kWindowTime = std::chrono::milliseconds(20);

double rms_of(const std::int16_t* samples, std::size_t count) {
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double s = samples[i] / 32768.0;
    sum += s * s;
  }
  return count == 0 ? 0 : std::sqrt(sum / static_cast<double>(count));
}

SoundWindow measure(const std::int16_t* frames) {
  SoundWindow window;
  const std::size_t samples = kWindowFrames * SoundRecorder::kChannels;
  window.rms = rms_of(frames, samples);
  // The halves are 441 frames each, so left and right stay paired. A tone that starts half-way can
  // be loud over the whole window and still not be steady.
  window.steady = rms_of(frames, samples / 2) >= kLoudRms && rms_of(frames + samples / 2, samples / 2) >= kLoudRms;
  // The pitch from the first and last zero crossing of the left channel, each placed between
  // its two samples, so it is exact to a fraction of a percent, not to a crossing per window.
  int crossings = 0;
  double first = 0;
  double last = 0;
  for (std::size_t i = 1; i < kWindowFrames; ++i) {
    const double a = frames[(i - 1) * SoundRecorder::kChannels];
    const double b = frames[i * SoundRecorder::kChannels];
    // Zero counts as positive, so a sample of exactly 0 is not taken for two crossings. The signs
    // differ here, so a - b cannot be 0 below.
    if ((a < 0 && b >= 0) || (a >= 0 && b < 0)) {
      // With 300 at frame 9 and -100 at frame 10 the crossing lies at 9 + 300 / 400 = 9.75.
      const double at = static_cast<double>(i - 1) + a / (a - b);
      if (crossings == 0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings >= 2 && last > first) {
    // Neighbouring crossings are half a period apart: 17 of them spanning 800 frames are 16 half
    // periods, which gives 441 Hz.
    window.frequency = (crossings - 1) / (2 * (last - first) / SoundRecorder::kRate);
  }
  return window;
}

}  // namespace

std::chrono::milliseconds loud_time(const std::vector<SoundWindow>& windows) {
  std::chrono::milliseconds total{0};
  for (const auto& w : windows) {
    if (w.rms >= kLoudRms) total += kWindowTime;
  }
  return total;
}

std::chrono::milliseconds tone_time(const std::vector<SoundWindow>& windows, double frequency) {
  std::chrono::milliseconds total{0};
  for (const auto& w : windows) {
    if (w.steady && std::abs(w.frequency - frequency) <= 0.03 * frequency) total += kWindowTime;
  }
  return total;
}

double loudest_rms(const std::vector<SoundWindow>& windows) {
  double loudest = 0;
  for (const auto& w : windows) loudest = std::max(loudest, w.rms);
  return loudest;
}

SoundRecorder::SoundRecorder(fs::path raw_file, std::string source)
    : raw_file_(std::move(raw_file)), source_(std::move(source)) {}

SoundRecorder::~SoundRecorder() { stop(); }

std::string SoundRecorder::start() {
  if (source_.empty()) {
    const char* sink = std::getenv("VELMORA_TEST_SINK");
    if (sink == nullptr || *sink == '\0') {
      return "VELMORA_TEST_SINK is not set: run this test through ctest, which starts it under "
             "tests/tools/with-pulse.sh";
    }
    source_ = std::string(sink) + ".monitor";
  }
  const std::string device = source_;
  std::vector<std::string> argv = {"parec",
                                   "-d",
                                   device,
                                   "--latency-msec=20",
                                   "--format=s16le",
                                   "--rate=" + std::to_string(kRate),
                                   "--channels=" + std::to_string(kChannels)};
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers lead into the strings of argv, which must stay unchanged until the spawn has
  // returned.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, raw_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = posix_spawnp(&pid_, "parec", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // After a failed spawn the id has no defined value, and stop() must not signal a stranger.
    pid_ = -1;
    return "cannot start parec: " + std::generic_category().message(rc);
  }
  // The null sink's monitor delivers (silent) data at once; data in the file means parec is
  // connected and recording.
  const bool recording = wait_until([&] {
    std::error_code ec;
    return fs::file_size(raw_file_, ec) >= kWindowFrames * kFrameBytes;
  });
  if (!recording) {
    stop();
    return "parec delivered nothing";
  }
  return {};
}

void SoundRecorder::stop() {
  // kill() with 0 or -1 would signal a whole group of processes instead of one child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::size_t SoundRecorder::mark() const {
  std::error_code ec;
  const auto size = fs::file_size(raw_file_, ec);
  // Rounds down to a whole frame, so reading from a mark starts at a left sample: 10 bytes give
  // mark 2, which is byte 8.
  return ec ? 0 : static_cast<std::size_t>(size) / kFrameBytes;
}

std::vector<SoundWindow> SoundRecorder::windows_since(std::size_t mark) const {
  std::vector<SoundWindow> windows;
  std::ifstream in(raw_file_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(mark * kFrameBytes));
  std::vector<std::int16_t> frames(kWindowFrames * kChannels);
  // A tail shorter than a window makes the read fail and is left out; a later call with the same
  // mark can include it.
  while (in.read(reinterpret_cast<char*>(frames.data()), static_cast<std::streamsize>(frames.size() * 2))) {
    windows.push_back(measure(frames.data()));
  }
  return windows;
}

std::vector<float> SoundRecorder::samples_since(std::size_t mark) const {
  std::vector<float> samples;
  std::ifstream in(raw_file_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(mark * kFrameBytes));
  std::vector<std::int16_t> block(std::size_t{4096} * kChannels);
  // The last read comes up short and ends the loop, but gcount() still tells how much arrived, so
  // unlike in windows_since() the tail is kept.
  while (in) {
    in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
    // Whole frames only: parec may be in the middle of writing one.
    const auto frames = static_cast<std::size_t>(in.gcount()) / kFrameBytes;
    for (std::size_t i = 0; i < frames * kChannels; ++i) samples.push_back(static_cast<float>(block[i]) / 32768.0f);
  }
  return samples;
}

bool SoundRecorder::recording() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // The child has been reaped by this call, so its id may be given to another process.
    pid_ = -1;
    return false;
  }
  return true;
}

// The condition is tested before the clock, so it gets one more look after the last sleep, and one
// that already holds succeeds even with a deadline of zero.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace velmora::test
