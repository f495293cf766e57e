/*
 * Drives an audio player against a PulseAudio server that a script controls, and judges the
 * outcome from what was recorded. The fixture resets the server before and after a test, makes the
 * player and the recorders on demand, and owns both until the test ends. Recordings are cut into
 * short windows; the helpers map a window's pitch to a step of the song, join equal neighbours
 * into runs, and poll until a condition on the windows holds. The player's log lines and positions
 * are collected under a lock. After a failure the recordings are converted to WAV and kept.
 */
#include "audio_stage_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

// posix_spawnp needs the environment handed over explicitly; passing this on lets the spawned
// shells inherit the test's own.
extern char** environ;

namespace fs = std::filesystem;

namespace velmora::test::stage {

namespace {

// Frames in one fiftieth of a second, used to turn a window index back into a frame offset. It has
// to cover the same time as kWindow, or the offsets drift.
constexpr std::size_t kWindowFrames = SoundRecorder::kRate / 50;

// An unset variable becomes an empty string, since a std::string must not be built from a null
// pointer; pulse_server() turns the empty result into a test failure.
std::string tools_dir() {
  const char* tools = std::getenv("VELMORA_TEST_TOOLS");
  return tools != nullptr ? tools : "";
}

int run_sox(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"sox", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

}  // namespace

double step_frequency(int step) { return 440.0 + 55.0 * step; }

// Rounds to the nearest step, then accepts it only within 1 % of that step's pitch. 553 Hz gives
// 2.05, so step 2 (550 Hz), and is 3 Hz off where 5.5 are allowed; 562 Hz also rounds to 2 but is
// 12 Hz off and yields -1. Unsteady windows, as where two steps meet, yield -1 as well.
int step_of(const SoundWindow& window) {
  if (!window.steady || window.frequency <= 0) return -1;
  const int step = static_cast<int>(std::lround((window.frequency - 440.0) / 55.0));
  if (step < 0 || step >= kSteps) return -1;
  return std::abs(window.frequency - step_frequency(step)) <= 0.01 * step_frequency(step) ? step : -1;
}

// Joins neighbouring windows of the same step. A window without a step ends the run, so a gap
// splits one step into two runs, each measured against min_windows by itself. With min_windows 2,
// the steps 3, 3, -1, 3 give one run: step 3, first window 0, count 2.
std::vector<StepRun> step_runs(const std::vector<SoundWindow>& windows, std::size_t min_windows) {
  std::vector<StepRun> runs;
  StepRun current;
  auto close = [&] {
    if (current.step >= 0 && current.count >= min_windows) runs.push_back(current);
    current = StepRun{};
  };
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const int step = step_of(windows[i]);
    if (step != current.step) {
      close();
      // The count starts at 0 because the line below counts this window too.
      if (step >= 0) current = StepRun{step, i, 0};
    }
    if (step >= 0) ++current.count;
  }
  // The last run has no following change of step to end it, so it is closed here.
  close();
  return runs;
}

std::string describe(const std::vector<SoundWindow>& windows) {
  std::ostringstream out;
  out << windows.size() * kWindow.count() << " ms recorded, " << loud_time(windows).count() << " ms loud, loudest RMS "
      << loudest_rms(windows) << "; steps heard:";
  // Runs of a single window are left out, which keeps stray readings from filling the message.
  const auto runs = step_runs(windows, 2);
  if (runs.empty()) out << " none";
  int shown = 0;
  for (const auto& run : runs) {
    if (shown++ == 40) {
      out << " …";
      break;
    }
    out << ' ' << run.step << " (" << step_frequency(run.step) << " Hz) " << run.count * kWindow.count() << " ms at "
        << run.first * kWindow.count() << " ms;";
  }
  out << " other steady pitches:";
  shown = 0;
  for (const auto& w : windows) {
    // The counter comes last in the condition, so only pitches that match no step use up the 30
    // places.
    if (w.steady && step_of(w) < 0 && shown++ < 30) out << ' ' << static_cast<int>(w.frequency);
  }
  return out.str();
}

// Once a tool has failed, the short-circuit on `ok` skips all later ones, and `complete` stays
// false for SetUp to report.
Songs::Songs() {
  const auto wav = [&](const char* name) { return (dir.path() / name).string(); };
  bool ok = true;
  // One second per step, joined into one song.
  std::vector<std::string> join;
  for (int step = 0; step < kSteps; ++step) {
    const std::string part = wav(("step_" + std::to_string(step) + ".wav").c_str());
    ok = ok && run_sox({"-n", "-r", "44100", "-c", "2", part, "synth", "1", "sine",
                        std::to_string(static_cast<int>(step_frequency(step)))}) == 0;
    join.push_back(part);
  }
  // Given several files, sox joins the inputs in order and writes to the last name, so the output
  // has to be appended after all the parts.
  join.push_back(wav("steps.wav"));
  ok = ok && run_sox(join) == 0;
  // Near full scale, so a sound cut off in the middle of a wave makes a step far above the
  // tone's own largest one (see the click tests).
  ok = ok && run_sox({"-n", "-r", "44100", "-c", "2", wav("tone_440.wav"), "synth", "20", "sine", "440", "gain", "-n",
                      "-0.5"}) == 0;
  ok = ok && run_sox({"-n", "-r", "44100", "-c", "2", wav("other_330.wav"), "synth", "20", "sine", "330"}) == 0;
  ok = ok && run_sox({"-n", "-r", "44100", "-c", "2", wav("len_7500.wav"), "synth", "7.5", "sine", "440"}) == 0;
  // Encodes the WAV made just above, so the order of these two lines matters.
  ok = ok && run_program({"lame", "--quiet", wav("len_7500.wav"), wav("len_7500.mp3")}) == 0;
  ok = ok && run_sox({"-n", "-r", "44100", "-c", "2", wav("short_1s.wav"), "synth", "1", "sine", "440"}) == 0;
  complete = ok;
}

// Made on the first call and shared by all later tests in the process, so the tools run once;
// tests must not change these files.
const Songs& songs() {
  static const Songs made;
  return made;
}

std::string song(const std::string& name) { return (songs().dir.path() / name).string(); }

::testing::AssertionResult pulse_server(const std::vector<std::string>& args, std::string* output) {
  const std::string tools = tools_dir();
  if (tools.empty()) {
    return ::testing::AssertionFailure() << "VELMORA_TEST_TOOLS is not set: run this test through ctest";
  }
  std::vector<std::string> argv = {tools + "/pulse-server.sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  const int rc = run_program(argv, out);
  // Handed over before the exit code is checked, so a caller can read what the script printed even
  // when it failed.
  if (output != nullptr) *output = out;
  std::string command;
  for (const auto& a : args) command += " " + a;
  if (rc != 0) return ::testing::AssertionFailure() << "pulse-server.sh" << command << " failed (" << rc << ")";
  return ::testing::AssertionSuccess() << "pulse-server.sh" << command;
}

// pactl's short list has one line per stream, so newlines are counted. A failure gives -1 rather
// than 0, so that waiting for "no streams" is not satisfied by a server that does not answer;
// `timeout` ends the call after 10 s in that case.
int playback_streams() {
  std::string out;
  if (run_program({"timeout", "10", "pactl", "list", "short", "sink-inputs"}, out) != 0) return -1;
  return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

BusyLoops::BusyLoops(int count) {
  for (int i = 0; i < count; ++i) {
    const char* argv[] = {"sh", "-c", "while :; do :; done", nullptr};
    pid_t pid = -1;
    // A shell that could not be started is left out, so the destructor kills only processes that
    // exist.
    if (::posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
      pids_.push_back(pid);
    }
  }
}

BusyLoops::~BusyLoops() {
  // The loops never end by themselves. Each is killed and then waited for, so that no zombie
  // remains and the load is gone before the next test.
  for (pid_t pid : pids_) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

void EventLog::audio_log(const std::string& line) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The time is taken with the lock held, so the order of the lines and the order of their times
  // agree.
  lines_.push_back({Clock::now(), line});
}

void EventLog::audio_position(const audio::PlaybackPosition& position) {
  std::lock_guard<std::mutex> hold(mutex_);
  positions_.push_back({Clock::now(), position});
}

// Returns a copy, so the caller can go through it without the lock while the player goes on
// logging.
std::vector<EventLog::Line> EventLog::lines() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return lines_;
}

std::vector<EventLog::Position> EventLog::positions() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return positions_;
}

std::size_t EventLog::line_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return lines_.size();
}

// The index returned counts from the start of the log, not from `from`, so passing it plus one
// continues the search after the hit. A `from` beyond the end finds nothing.
std::optional<std::size_t> EventLog::find_line(const std::string& prefix, std::size_t from) const {
  std::lock_guard<std::mutex> hold(mutex_);
  for (std::size_t i = from; i < lines_.size(); ++i) {
    if (lines_[i].text.rfind(prefix, 0) == 0) return i;
  }
  return std::nullopt;
}

std::string EventLog::all_lines() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Looks at lines_ directly: line_count() would lock the same non-recursive mutex again.
  if (lines_.empty()) return "the listener got no log line";
  std::string all = "the listener's log lines:";
  for (const auto& line : lines_) all += "\n  [" + line.text + "]";
  return all;
}

std::string printed(const Status& status) { return status.ok() ? "ok" : status.error().printed(); }

std::string describe(const Result<std::vector<audio::OutputChoice>>& outputs) {
  if (!outputs.ok()) return "outputs() failed: " + outputs.error().printed();
  std::string text = "outputs():";
  for (const auto& o : *outputs) {
    text += " [" + o.name + " \"" + o.description + "\"";
    if (o.is_default) text += " default";
    if (o.in_use) text += " in use";
    text += "]";
  }
  return text;
}

std::string describe(const Result<audio::PlaybackPosition>& position) {
  if (!position.ok()) return "position() failed: " + position.error().printed();
  std::ostringstream out;
  out << "position(): " << audio::state_name(position->state) << ", " << position->elapsed_ms << " of "
      << position->duration_ms << " ms, \"" << position->title << "\"";
  return out.str();
}

void StageTest::SetUp() {
  // googletest skips the test body when an assertion here fails but still runs TearDown, which
  // therefore must cope with a player that was never made.
  ASSERT_TRUE(songs().complete) << "the songs could not be made (sox, lame)";
  ASSERT_TRUE(pulse_server({"reset"}));
}

void StageTest::TearDown() {
  // A frozen or missing server would keep the player's thread waiting; put it back first.
  EXPECT_TRUE(pulse_server({"reset"}));
  if (player_) {
    player_.reset();
    // The thread ends by itself; the next test must not hear this player's stream.
    EXPECT_TRUE(wait_until([] { return playback_streams() == 0; }))
        << "the discarded player still has " << playback_streams() << " stream(s) on the server";
  }
  // Recorders are stopped before their files are converted, so that keep_recordings() reads
  // finished files.
  for (auto& recorder : recorders_) recorder->stop();
  if (HasFailure()) keep_recordings();
}

audio::AudioPlayer& StageTest::player() {
  if (!player_) make_player({});
  return *player_;
}

// Replaces any earlier player, so a reference obtained before must not be used afterwards. A
// listener given in the options takes the place of events_, which then receives nothing from this
// player.
audio::AudioPlayer& StageTest::make_player(audio::AudioPlayerOptions options) {
  if (!options.listener) options.listener = events_;
  player_ = audio::AudioPlayer::create(std::move(options));
  return *player_;
}

SoundRecorder* StageTest::record(const std::string& source) {
  const std::string name = "recording-" + std::to_string(recorders_.size()) + ".raw";
  // The recorder is held by pointer, so the address returned stays valid when later recordings
  // make the vector grow. One that fails to start stays in the list too, which keeps the numbers
  // in the file names unique.
  recorders_.push_back(std::make_unique<SoundRecorder>(dir_ / name, source));
  const std::string error = recorders_.back()->start();
  if (!error.empty()) {
    ADD_FAILURE() << "cannot record " << (source.empty() ? "the test sink's monitor" : source) << ": " << error;
    return nullptr;
  }
  return recorders_.back().get();
}

// Reads everything from `since` again on each poll. At the deadline it returns the last windows
// read without saying that time ran out, so callers have to test their condition on the result.
std::vector<SoundWindow> StageTest::wait_for_windows(const SoundRecorder& recorder, std::size_t since,
                                                     const std::function<bool(const std::vector<SoundWindow>&)>& enough,
                                                     std::chrono::milliseconds deadline) {
  std::vector<SoundWindow> windows;
  wait_until(
      [&] {
        windows = recorder.windows_since(since);
        return enough(windows);
      },
      deadline);
  return windows;
}

::testing::AssertionResult StageTest::heard_step(const SoundRecorder& recorder, std::size_t since, StepRun* run,
                                                 std::chrono::milliseconds time, std::chrono::milliseconds deadline) {
  // Whole windows, rounded down: with windows of 20 ms, 300 ms asks for 15 in an unbroken run.
  const std::size_t windows_needed = static_cast<std::size_t>(time / kWindow);
  const auto windows = wait_for_windows(
      recorder, since, [&](const std::vector<SoundWindow>& w) { return !step_runs(w, windows_needed).empty(); },
      deadline);
  const auto runs = step_runs(windows, windows_needed);
  if (runs.empty()) {
    return ::testing::AssertionFailure() << "no step of the song heard for " << time.count() << " ms on "
                                         << recorder.source() << " within " << deadline.count() << " ms; "
                                         << describe(windows);
  }
  // The earliest run that is long enough; its `first` is a window index relative to `since`. On
  // failure `run` is left as it was.
  if (run != nullptr) *run = runs.front();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult StageTest::reached_step(const SoundRecorder& recorder, std::size_t since, int step,
                                                   std::chrono::milliseconds time) {
  const std::size_t windows_needed = static_cast<std::size_t>(time / kWindow);
  const auto reached = [&](const std::vector<SoundWindow>& w) {
    const auto runs = step_runs(w, windows_needed);
    // A later step counts as well, so the check still succeeds if the wanted step itself was not
    // heard cleanly.
    return std::any_of(runs.begin(), runs.end(), [&](const StepRun& run) { return run.step >= step; });
  };
  const auto windows = wait_for_windows(recorder, since, reached, 30s);
  if (reached(windows)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the song never reached step " << step << " (" << step_frequency(step)
                                       << " Hz) on " << recorder.source() << "; " << describe(windows);
}

::testing::AssertionResult StageTest::heard_tone(const SoundRecorder& recorder, std::size_t since, double frequency,
                                                 std::chrono::milliseconds time) {
  const auto windows = wait_for_windows(
      recorder, since, [&](const std::vector<SoundWindow>& w) { return tone_time(w, frequency) >= time; });
  if (tone_time(windows, frequency) >= time) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << time.count() << " ms at " << frequency << " Hz on "
                                       << recorder.source() << "; " << describe(windows);
}

::testing::AssertionResult StageTest::stays_silent(const SoundRecorder& recorder, std::chrono::milliseconds time) {
  std::this_thread::sleep_for(300ms);  // the sound server and the recorder are still delivering
  // Marked after the pause, so sound that was still on its way does not count against the silence.
  const std::size_t since = recorder.mark();
  std::this_thread::sleep_for(time);
  const auto windows = recorder.windows_since(since);
  // Without this an empty or stalled recording would pass as silence. For 700 ms at least 350 ms
  // must have been recorded.
  if (windows.size() * kWindow < time / 2) {
    return ::testing::AssertionFailure() << "the recorder of " << recorder.source()
                                         << " fell behind: " << describe(windows);
  }
  if (loudest_rms(windows) >= kSilentRms) {
    return ::testing::AssertionFailure() << "sound on " << recorder.source() << " where silence was expected; "
                                         << describe(windows);
  }
  return ::testing::AssertionSuccess();
}

std::optional<std::size_t> StageTest::wait_for_sound_to_end(const SoundRecorder& recorder, std::size_t since,
                                                            std::chrono::milliseconds quiet) {
  // Silence needed after the last sound, in windows. With 20 ms windows and 400 ms of quiet that
  // is 20: if 50 windows are there and the last loud one has index 29, the sound ends at 30 and
  // the remaining 20 are just enough.
  const std::size_t quiet_windows = static_cast<std::size_t>(quiet / kWindow);
  std::optional<std::size_t> end;
  wait_for_windows(recorder, since, [&](const std::vector<SoundWindow>& windows) {
    // Where the last window with sound ends; 0 when it ended before `since`.
    std::size_t sound_end = 0;
    // Searches backwards, so a short silence in the middle of the sound is not taken for its end.
    // The decrement sits in the condition because an unsigned index can't go below 0.
    for (std::size_t i = windows.size(); i-- > 0;) {
      if (windows[i].rms >= kSilentRms) {
        sound_end = i + 1;
        break;
      }
    }
    if (windows.size() - sound_end < quiet_windows) return false;
    // In frames counted from `since`, not from the start of the recording. If the quiet never
    // lasts long enough, `end` stays empty.
    end = sound_end * kWindowFrames;
    return true;
  });
  return end;
}

void StageTest::keep_recordings() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    // Parameterized tests have slashes in their names, which would otherwise be read as folders.
    if (c == '/') c = '_';
  }
  const fs::path folder = fs::temp_directory_path() / "velmora-audio-failures";
  fs::create_directories(folder);
  for (std::size_t i = 0; i < recorders_.size(); ++i) {
    const auto& recorder = *recorders_[i];
    // The index keeps two recordings of the same source apart, as after a server restart. A later
    // failure of the same test reuses these names.
    const fs::path kept = folder / (name + "-" + std::to_string(i) + "-" + recorder.source() + ".wav");
    // Raw samples carry no header, so rate, encoding, width and channels have to be spelled out
    // and must match what the recorder writes.
    const int rc = run_program({"sox", "-q", "-t", "raw", "-r", "44100", "-e", "signed", "-b", "16", "-c", "2",
                                recorder.raw_file().string(), kept.string()});
    if (rc == 0) std::cerr << "The recording of " << recorder.source() << " is in " << kept << "\n";
  }
}

}  // namespace velmora::test::stage
