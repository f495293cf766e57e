// What the audio stage tests share: songs whose pitch tells where in the song the sound is, the
// private sound server as a part the tests act on (tests/tools/pulse-server.sh), a listener that
// keeps what the audio thread reported, CPU hogs, and a fixture that records and tidies up.
//
// Everything here works on the real parts: the player's real output on a private PulseAudio
// server (tests/tools/with-pulse.sh), recorded from null sinks' monitors with parec.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sound_recorder.h"
#include "test_support.h"
#include "velmora/audio/audio_player.h"

namespace velmora::test::stage {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kWindow = 20ms;  // one SoundWindow

// ---------------------------------------------------------------------------------------------
// The steps song: 20 one-second steps at 440, 495, 550, … 1485 Hz. Neighbours are at least 3.7 %
// apart, more than SoundWindow's 3 %, and each step holds a whole number of cycles, so the song
// has no jump between steps. Step k is heard from k s to k+1 s into the song.

inline constexpr int kSteps = 20;
double step_frequency(int step);

// The step whose pitch a steady window has (within 1 %, so a window across two steps counts as
// neither), or -1.
int step_of(const SoundWindow& window);

// Consecutive windows of one step.
struct StepRun {
  int step = -1;
  std::size_t first = 0;  // window index
  std::size_t count = 0;  // windows
};

// The runs of at least `min_windows` windows, in order.
std::vector<StepRun> step_runs(const std::vector<SoundWindow>& windows, std::size_t min_windows = 3);

// "1200 ms recorded, 900 ms loud; steps heard: 3 (605 Hz) 400 ms, 4 (660 Hz) 500 ms; other
// pitches: 330 …" — what a failing test heard.
std::string describe(const std::vector<SoundWindow>& windows);

// ---------------------------------------------------------------------------------------------
// The songs, made once per test program with sox and lame.

struct Songs {
  TempDir dir;
  bool complete = false;
  Songs();
};
const Songs& songs();
std::string song(const std::string& name);

// ---------------------------------------------------------------------------------------------
// The sound server.

// Runs tests/tools/pulse-server.sh with `args`; its standard output goes to `output`.
::testing::AssertionResult pulse_server(const std::vector<std::string>& args, std::string* output = nullptr);

// The playback streams on the server now (pactl list short sink-inputs); -1 when pactl fails.
int playback_streams();

// ---------------------------------------------------------------------------------------------
// CPU-bound processes (sh busy loops) that keep the cores busy for their lifetime; each is ended
// by its pid, also when the test fails.
class BusyLoops {
 public:
  explicit BusyLoops(int count);
  ~BusyLoops();
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

  std::size_t running() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// ---------------------------------------------------------------------------------------------
// What the audio thread reported, time-stamped as it arrived. Called on the audio thread, read
// on the test's: everything under one mutex.
class EventLog final : public audio::AudioListener {
 public:
  struct Line {
    Clock::time_point at;
    std::string text;
  };
  struct Position {
    Clock::time_point at;
    audio::PlaybackPosition position;
  };

  void audio_log(const std::string& line) override;
  void audio_position(const audio::PlaybackPosition& position) override;

  std::vector<Line> lines() const;
  std::vector<Position> positions() const;
  std::size_t line_count() const;

  // The index of the first line from index `from` on that starts with `prefix`.
  std::optional<std::size_t> find_line(const std::string& prefix, std::size_t from = 0) const;

  // Every line, for a failure message.
  std::string all_lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  std::vector<Position> positions_;
};

// The printed error, or "ok".
std::string printed(const Status& status);
template <typename T>
std::string printed(const Result<T>& result) {
  return result.ok() ? "ok" : result.error().printed();
}

// "velmora_test (default, in use), second" — what outputs() answered.
std::string describe(const Result<std::vector<audio::OutputChoice>>& outputs);
std::string describe(const Result<audio::PlaybackPosition>& position);

// ---------------------------------------------------------------------------------------------
// The fixture: a player with an EventLog listener on the real output, recorders, and a server
// put back as with-pulse.sh made it after each test (thawed, running, only velmora_test, the
// default), so one test's damage never reaches the next.
class StageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The player under test, created on first use with the default options and events_.
  audio::AudioPlayer& player();
  // Creates it with `options` (events_ is set as the listener when none is given).
  audio::AudioPlayer& make_player(audio::AudioPlayerOptions options);

  // A started recorder on `source` (empty: velmora_test.monitor); nullptr (and a failure) when
  // parec does not record.
  SoundRecorder* record(const std::string& source = {});

  // Waits until the windows recorded after `since` satisfy `enough` (or `deadline` passed) and
  // returns them.
  std::vector<SoundWindow> wait_for_windows(const SoundRecorder& recorder, std::size_t since,
                                            const std::function<bool(const std::vector<SoundWindow>&)>& enough,
                                            std::chrono::milliseconds deadline = 15s);

  // Whether some step of the steps song is heard for `time` at a stretch after `since`; the run
  // found goes to `run` (its window index counts from `since`).
  ::testing::AssertionResult heard_step(const SoundRecorder& recorder, std::size_t since, StepRun* run = nullptr,
                                        std::chrono::milliseconds time = 200ms,
                                        std::chrono::milliseconds deadline = 15s);

  // Whether the song has reached step `step` or a later one: heard for `time` at a stretch after
  // `since`.
  ::testing::AssertionResult reached_step(const SoundRecorder& recorder, std::size_t since, int step,
                                          std::chrono::milliseconds time = 300ms);

  // Whether `frequency` is heard (steady, within 3 %) for `time` in total after `since`.
  ::testing::AssertionResult heard_tone(const SoundRecorder& recorder, std::size_t since, double frequency,
                                        std::chrono::milliseconds time = 300ms);

  // Whether the recording stays silent for `time`, once what was played before has come through.
  ::testing::AssertionResult stays_silent(const SoundRecorder& recorder, std::chrono::milliseconds time = 500ms);

  // Waits until the recording after `since` ends in `quiet` of silence; returns the frame
  // (counted from `since`) where the last window with sound ends (0 when none had), or nullopt.
  std::optional<std::size_t> wait_for_sound_to_end(const SoundRecorder& recorder, std::size_t since,
                                                   std::chrono::milliseconds quiet = 300ms);

  // Keeps every recording of a failed test as a WAV file and says where.
  void keep_recordings();

  TempDir dir_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::unique_ptr<audio::AudioPlayer> player_;
  std::vector<std::unique_ptr<SoundRecorder>> recorders_;
};

}  // namespace velmora::test::stage
