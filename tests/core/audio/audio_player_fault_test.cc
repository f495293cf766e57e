// The audio thread's failure paths, reached through an output that fails on purpose: an output
// that cannot be opened at start, one that is lost and comes back, one that hangs, one that
// throws. The test pulls the sound itself (the output's render thread is the test), so positions
// are exact. Files are real and decoded by the real decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sound_recorder.h"
#include "test_support.h"
#include "velmora/audio/audio_player.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::AppError;
using velmora::Result;
using velmora::Status;
using velmora::audio::AudioListener;
using velmora::audio::AudioOutput;
using velmora::audio::AudioPlayer;
using velmora::audio::OutputChoice;
using velmora::audio::OutputCondition;
using velmora::audio::OutputFactory;
using velmora::audio::OutputRequest;
using velmora::audio::PlaybackPosition;
using velmora::audio::PlaybackState;
using velmora::audio::SoundSource;

namespace velmora::audio {
// For gtest's messages.
void PrintTo(const OutputCondition& c, std::ostream* out) {
  *out << "{" << condition_name(c.kind) << ", output \"" << c.output << "\", wanted \"" << c.wanted << "\", reason \""
       << c.reason << "\"}";
}
}  // namespace velmora::audio

namespace {

constexpr int kRate = 44100;
const char* const kExited = "Audio: Audio thread exited: sending on a closed channel";
const char* const kNotResponding = "Audio: Audio thread not responding: receiving on a closed channel";

std::string printed(const Status& status) { return status.ok() ? "" : status.error().printed(); }

// What the test tells the faulty output to do, and what it saw. Outputs live on the audio
// thread; the test reads and writes this under its mutex.
struct OutputControl {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> open_error;  // all guarded by mutex
  std::chrono::milliseconds open_delay{0};
  bool throw_on_list = false;
  int opens = 0;
  int live_outputs = 0;
  bool running = false;
  SoundSource* source = nullptr;    // of the live output
  std::function<void()> wake;       // of the live output
  std::optional<std::string> lost;  // of the live output
  // The outputs there are, the first the default, and the one the stream sounds on.
  std::vector<OutputChoice> list{{"faulty", "Faulty Output"}};
  std::string in_use = "faulty";

  template <typename Work>
  auto with(Work work) {
    std::lock_guard<std::mutex> hold(mutex);
    return work();
  }

  // The output goes away, as when a sound server stops: it tells the audio thread.
  // The output's list changes, as when a device is plugged in or out; the sound server moves the
  // stream to the default when its output went.
  void set_outputs(std::vector<OutputChoice> outputs) {
    std::function<void()> wake_up;
    with([&] {
      list = std::move(outputs);
      const bool present =
          std::any_of(list.begin(), list.end(), [&](const OutputChoice& o) { return o.name == in_use; });
      if (!present) in_use = list.front().name;
      wake_up = wake;
    });
    if (wake_up) wake_up();
  }

  void lose(const std::string& reason) {
    std::function<void()> wake_up;
    with([&] {
      lost = reason;
      wake_up = wake;
    });
    if (wake_up) wake_up();
  }

  // Pulls `frames` of sound from the live output's source, as its device would; returns the
  // loudest sample. Fails the test when no output runs.
  float pull(std::size_t frames) {
    std::lock_guard<std::mutex> hold(mutex);
    if (source == nullptr || !running || lost) {
      ADD_FAILURE() << "no running output to pull from";
      return 0;
    }
    std::vector<float> buffer(frames * 2);
    source->render(buffer.data(), frames);
    float loudest = 0;
    for (float s : buffer) loudest = std::max(loudest, std::abs(s));
    return loudest;
  }

  bool wait_for(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, 15s, condition);
  }
};

class FaultyOutput final : public AudioOutput {
 public:
  FaultyOutput(std::shared_ptr<OutputControl> control, const OutputRequest& request) : control_(std::move(control)) {
    control_->with([&] {
      ++control_->live_outputs;
      ++control_->opens;
      control_->source = request.source;
      control_->wake = request.wake;
      control_->lost.reset();
      control_->running = false;
    });
    control_->changed.notify_all();
  }
  ~FaultyOutput() override {
    control_->with([&] {
      --control_->live_outputs;
      control_->source = nullptr;
      control_->wake = nullptr;
      control_->running = false;
    });
    control_->changed.notify_all();
  }
  int rate() const override { return kRate; }
  int channels() const override { return 2; }
  void set_running(bool running) override {
    control_->with([&] { control_->running = running; });
    control_->changed.notify_all();
  }
  std::int64_t latency_frames() override { return 0; }
  std::optional<std::string> lost_reason() override {
    return control_->with([&] { return control_->lost; });
  }
  OutputChoice current() override {
    return control_->with([&] {
      for (const auto& output : listed()) {
        if (output.in_use) return output;
      }
      return OutputChoice{};
    });
  }
  std::vector<OutputChoice> outputs() override {
    if (control_->with([&] { return control_->throw_on_list; })) throw std::runtime_error("the output vanished");
    return control_->with([&] { return listed(); });
  }
  Status move_to(const std::string& name) override {
    return control_->with([&]() -> Status {
      for (const auto& output : control_->list) {
        if (name.empty() ? &output == &control_->list.front() : output.name == name) {
          control_->in_use = output.name;
          return {};
        }
      }
      return AppError::audio("No audio output named " + name);
    });
  }

 private:
  // Under the control's mutex.
  std::vector<OutputChoice> listed() const {
    std::vector<OutputChoice> outputs = control_->list;
    for (auto& output : outputs) {
      output.is_default = &output == &outputs.front();
      output.in_use = output.name == control_->in_use;
    }
    return outputs;
  }

  std::shared_ptr<OutputControl> control_;
};

OutputFactory faulty_output(std::shared_ptr<OutputControl> control) {
  return [control](const OutputRequest& request) -> Result<std::unique_ptr<AudioOutput>> {
    auto [error, delay] = control->with([&] { return std::make_pair(control->open_error, control->open_delay); });
    std::this_thread::sleep_for(delay);  // a sound server that takes its time
    if (error) return AppError::audio(*error);
    return std::unique_ptr<AudioOutput>(new FaultyOutput(control, request));
  };
}

// Collects the thread's log lines, output conditions and changes of the list of outputs.
class Log final : public AudioListener {
 public:
  void audio_log(const std::string& line) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(line);
  }
  void audio_position(const PlaybackPosition&) override {}
  void output_condition(const OutputCondition& condition) override {
    std::lock_guard<std::mutex> hold(mutex_);
    conditions_.push_back(condition);
  }
  void outputs_changed() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++lists_changed_;
  }
  std::vector<OutputCondition> conditions() {
    std::lock_guard<std::mutex> hold(mutex_);
    return conditions_;
  }
  // Waits until the latest condition is `wanted`.
  bool condition_becomes(const OutputCondition& wanted) {
    return velmora::test::wait_until([&] {
      const auto all = conditions();
      return !all.empty() && all.back() == wanted;
    });
  }
  int lists_changed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lists_changed_;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  bool has(const std::string& line) {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<OutputCondition> conditions_;
  int lists_changed_ = 0;
};

class AudioPlayerFaultTest : public ::testing::Test {
 protected:
  // Pulls sound until at least `ms` of the song have been rendered (the decoder may lag behind
  // the first pulls on a busy machine); returns where the song then stands.
  std::int64_t pull_until(AudioPlayer& player, std::int64_t ms) {
    std::int64_t elapsed = 0;
    velmora::test::wait_until([&] {
      control_->pull(kRate / 20);
      auto position = player.position();
      elapsed = position.ok() ? position->elapsed_ms : -1;
      return elapsed >= ms;
    });
    return elapsed;
  }

  void SetUp() override {
    velmora::test::make_tone(song_, 3, 440);
    ASSERT_TRUE(fs::is_regular_file(song_));
  }

  std::unique_ptr<AudioPlayer> make_player() { return AudioPlayer::create({"", faulty_output(control_), log_}); }

  velmora::test::TempDir dir_;
  fs::path song_ = dir_ / "song.wav";
  std::shared_ptr<OutputControl> control_ = std::make_shared<OutputControl>();
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

TEST_F(AudioPlayerFaultTest, StartWithoutOutputTellsWhyUntilOneAppears) {
  control_->with([&] { control_->open_error = "no output device"; });
  auto player = make_player();
  // Selecting songs needs no output.
  ASSERT_EQ(printed(player->load(song_.string(), "Intro")), "");
  const std::string why = "Audio: Audio: Cannot open audio output: no output device";
  EXPECT_EQ(printed(player->play()), why);
  EXPECT_EQ(printed(player->toggle()), why);
  EXPECT_EQ(printed(player->fade_out(1s)), "");  // nothing plays, so there is nothing to fade
  EXPECT_EQ(printed(player->outputs().ok() ? Status() : Status(player->outputs().error())), why);
  EXPECT_FALSE(player->query_playing());
  EXPECT_TRUE(log_->has("Cannot open audio output: no output device"));

  // The output appears: the thread takes it within its retry interval, without a new player.
  control_->with([&] { control_->open_error.reset(); });
  ASSERT_TRUE(velmora::test::wait_until([&] { return log_->has("Audio output back: Faulty Output — Intro ready"); }));
  EXPECT_EQ(printed(player->play()), "");
  EXPECT_TRUE(player->query_playing());
  EXPECT_GT(control_->pull(4410), 0.1f);
}

TEST_F(AudioPlayerFaultTest, LostOutputKeepsThePositionAndGoesOnWhenItIsBack) {
  auto player = make_player();
  ASSERT_EQ(printed(player->load(song_.string(), "Intro")), "");
  ASSERT_EQ(printed(player->play()), "");
  // A second and a half heard, then the output goes.
  const std::int64_t heard = pull_until(*player, 1500);
  ASSERT_GE(heard, 1500);
  control_->with([&] { control_->open_error = "Connection refused"; });
  control_->lose("the sound server went away");
  ASSERT_TRUE(velmora::test::wait_until([&] { return !player->query_playing(); }));
  EXPECT_TRUE(log_->has("Audio output lost: the sound server went away"));

  const std::string lost = "Audio: Audio output lost: the sound server went away; waiting for it to come back";
  EXPECT_EQ(printed(player->play()), lost);
  EXPECT_EQ(printed(player->toggle()), lost);
  EXPECT_EQ(printed(player->fade_out(1s)), lost);
  auto position = player->position();
  ASSERT_TRUE(position.ok());
  EXPECT_EQ(position->state, PlaybackState::Paused) << "nothing sounds while the output is gone";
  EXPECT_EQ(position->elapsed_ms, heard);

  // Back: the song goes on from where the sound stopped, with no command.
  control_->with([&] { control_->open_error.reset(); });
  const std::string back = "Audio output back: Faulty Output — Intro resumed at " + velmora::audio::clock_text(heard);
  ASSERT_TRUE(velmora::test::wait_until([&] { return log_->has(back); })) << "never logged: " << back;
  ASSERT_TRUE(control_->with([&] { return control_->live_outputs == 1 && control_->running; }));
  EXPECT_TRUE(player->query_playing());
  EXPECT_GT(control_->pull(kRate / 20), 0.1f) << "the first chunk is decoded before the song goes on";
  position = player->position();
  ASSERT_TRUE(position.ok());
  EXPECT_EQ(position->state, PlaybackState::Playing);
  EXPECT_GT(position->elapsed_ms, heard);
  EXPECT_LE(position->elapsed_ms, heard + 50);
}

TEST_F(AudioPlayerFaultTest, PausedSongStaysPausedWhenTheOutputIsBack) {
  auto player = make_player();
  ASSERT_EQ(printed(player->load(song_.string(), "Intro")), "");
  ASSERT_EQ(printed(player->play()), "");
  const std::int64_t heard = pull_until(*player, 500);
  ASSERT_EQ(printed(player->pause()), "");
  control_->pull(kRate / 10);  // the pause's ramp, then silence that holds the position
  control_->lose("the audio output was removed");
  ASSERT_TRUE(control_->wait_for([&] { return control_->opens == 2; })) << "the output was never opened again";
  ASSERT_TRUE(velmora::test::wait_until([&] { return log_->has("Audio output back: Faulty Output — Intro ready"); }));
  auto position = player->position();
  ASSERT_TRUE(position.ok());
  EXPECT_EQ(position->state, PlaybackState::Paused);
  EXPECT_GE(position->elapsed_ms, heard);
  EXPECT_LE(position->elapsed_ms, heard + 12) << "only the 5 ms ramp (and rounding) may pass after a pause";
  EXPECT_FALSE(player->query_playing());

  // Play/Pause goes on from there.
  ASSERT_EQ(printed(player->toggle()), "");
  ASSERT_TRUE(control_->wait_for([&] { return control_->running; }));
  EXPECT_GT(control_->pull(kRate / 10), 0.1f);
}

TEST_F(AudioPlayerFaultTest, FadeAskedBeforeTheSongIsHeardStillFadesFromFullLevel) {
  auto player = make_player();
  ASSERT_EQ(printed(player->load(song_.string(), "Intro")), "");
  ASSERT_EQ(printed(player->play()), "");
  ASSERT_EQ(printed(player->fade_out(1s)), "");  // before the output has pulled a single frame
  // Loud at first, quieter half-way, and then silence. The decoder may lag behind the pulls on a
  // busy machine (a pull then gets silence and the song does not move on), so the level is read
  // from the pulls that got sound.
  float first = 0;
  velmora::test::wait_until([&] {
    first = control_->pull(kRate / 20);
    return first > 0;
  });
  EXPECT_GT(first, 0.5f) << "the fade must start at full level";
  float later = 0;
  velmora::test::wait_until([&] {
    if (const float level = control_->pull(kRate / 20); level > 0) later = level;
    auto position = player->position();
    return position.ok() && position->elapsed_ms >= 500;
  });
  EXPECT_GT(later, 0.05f) << "half-way through a one-second fade the song must still sound";
  EXPECT_LT(later, first);
  velmora::test::wait_until([&] {
    control_->pull(kRate / 10);
    auto position = player->position();
    return position.ok() && position->state == PlaybackState::Stopped;
  });
  auto position = player->position();
  ASSERT_TRUE(position.ok());
  EXPECT_EQ(position->state, PlaybackState::Stopped);
  EXPECT_EQ(control_->pull(kRate / 10), 0.0f);
}

TEST_F(AudioPlayerFaultTest, AnOutputThatHangsNeverHoldsAnAnswerLongerThanTheDeadline) {
  control_->with([&] { control_->open_delay = 3500ms; });
  auto player = make_player();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(printed(player->stop()), "Audio: Audio thread not responding: no answer within 2 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - started, AudioPlayer::kAnswerDeadline + 500ms);
  // Once the thread is free again, answers are the right ones: the late answer to the first
  // request is not taken for the answer to a later one.
  control_->with([&] { control_->open_delay = 0ms; });
  ASSERT_TRUE(control_->wait_for([&] { return control_->live_outputs == 1; }));
  EXPECT_EQ(printed(player->play()), "Audio: Audio: No track loaded yet");
  EXPECT_EQ(printed(player->load(song_.string(), "Intro")), "");
  auto position = player->position();
  ASSERT_TRUE(position.ok());
  EXPECT_EQ(position->title, "Intro");
}

TEST_F(AudioPlayerFaultTest, ThreadThatEndsWithoutAnsweringIsNotResponding) {
  auto player = make_player();
  ASSERT_EQ(printed(player->load(song_.string(), "Intro")), "");
  ASSERT_EQ(printed(player->play()), "");
  control_->with([&] { control_->throw_on_list = true; });
  auto outputs = player->outputs();
  ASSERT_FALSE(outputs.ok());
  EXPECT_EQ(outputs.error().printed(), kNotResponding);
  // The thread is gone for good: it closed its output and both channel ends on its way out.
  EXPECT_TRUE(control_->wait_for([&] { return control_->live_outputs == 0; }));
  EXPECT_EQ(printed(player->stop()), kExited);
  EXPECT_EQ(printed(player->play()), kExited);
  EXPECT_FALSE(player->query_playing());
  EXPECT_FALSE(player->position().ok());
}

TEST_F(AudioPlayerFaultTest, DiscardingThePlayerClosesTheOutput) {
  auto player = make_player();
  ASSERT_EQ(printed(player->load(song_.string(), "Intro")), "");
  ASSERT_EQ(printed(player->play()), "");
  ASSERT_EQ(control_->with([&] { return control_->live_outputs; }), 1);
  player.reset();
  EXPECT_TRUE(control_->wait_for([&] { return control_->live_outputs == 0; })) << "the audio thread did not end";
}

// The performer's view of the output: no output at the start, one found, lost, back; a new
// listener is told where things stand at once.
TEST_F(AudioPlayerFaultTest, OutputConditionFollowsTheOutputAndANewListenerHearsItAtOnce) {
  control_->with([&] { control_->open_error = "no output device"; });
  auto player = make_player();
  const OutputCondition none{OutputCondition::None, "", "", "no output device"};
  ASSERT_TRUE(log_->condition_becomes(none));
  EXPECT_EQ(velmora::audio::alert_text(none), "Cannot open audio output: no output device");

  control_->with([&] { control_->open_error.reset(); });
  const OutputCondition ok{OutputCondition::Ok, "Faulty Output", "", ""};
  ASSERT_TRUE(log_->condition_becomes(ok));
  EXPECT_EQ(velmora::audio::alert_text(ok), "");

  control_->with([&] { control_->open_error = "Connection refused"; });
  control_->lose("the sound server went away");
  const OutputCondition lost{OutputCondition::Lost, "", "", "the sound server went away"};
  ASSERT_TRUE(log_->condition_becomes(lost));
  EXPECT_EQ(velmora::audio::alert_text(lost),
            "Audio output lost: the sound server went away; waiting for it to come back");

  control_->with([&] { control_->open_error.reset(); });
  ASSERT_TRUE(log_->condition_becomes(ok));
  // Said once per change, however often the thread tried to open the output meanwhile.
  EXPECT_EQ(log_->conditions(), (std::vector<OutputCondition>{none, ok, lost, ok}));
  EXPECT_EQ(log_->lists_changed(), 0) << "the same list after the output came back";

  auto later = std::make_shared<Log>();
  player->set_listener(later);
  EXPECT_TRUE(later->condition_becomes(ok));
}

// A chosen output unplugged while a song plays: the song goes on on another output, and the
// performer reads where it plays and what is missing, by description, in the log too.
TEST_F(AudioPlayerFaultTest, ChosenOutputThatGoesIsReportedMovedByDescriptionUntilItIsBack) {
  const std::vector<OutputChoice> both{{"ears", "In-ear monitors"}, {"pa", "Stage PA"}};
  control_->list = both;
  control_->in_use = "ears";
  auto player = make_player();
  ASSERT_TRUE(log_->condition_becomes({OutputCondition::Ok, "In-ear monitors", "", ""}));
  auto chosen = player->set_output("pa");
  ASSERT_TRUE(chosen.ok()) << chosen.error().printed();
  EXPECT_EQ(*chosen, "Stage PA");
  const OutputCondition on_pa{OutputCondition::Ok, "Stage PA", "Stage PA", ""};
  ASSERT_TRUE(log_->condition_becomes(on_pa));

  ASSERT_EQ(printed(player->load(song_.string(), "Intro")), "");
  ASSERT_EQ(printed(player->play()), "");
  control_->set_outputs({{"ears", "In-ear monitors"}});
  const OutputCondition moved{OutputCondition::Moved, "In-ear monitors", "Stage PA", ""};
  ASSERT_TRUE(log_->condition_becomes(moved));
  EXPECT_EQ(velmora::audio::alert_text(moved), "Playing on In-ear monitors — Stage PA is gone");
  EXPECT_TRUE(velmora::test::wait_until([&] {
    return log_->has("Audio output Stage PA is gone; playing on In-ear monitors");
  })) << ::testing::PrintToString(log_->lines());
  EXPECT_EQ(log_->lists_changed(), 1);

  // A wake-up with the same list is no change.
  control_->set_outputs({{"ears", "In-ear monitors"}});
  ASSERT_TRUE(player->outputs().ok());  // answered after the wake-up was looked at
  EXPECT_EQ(log_->lists_changed(), 1);

  // Back while nothing plays: taken again.
  ASSERT_EQ(printed(player->stop()), "");
  control_->set_outputs(both);
  ASSERT_TRUE(log_->condition_becomes(on_pa));
  EXPECT_TRUE(log_->has("Audio output back: Stage PA"));
  EXPECT_EQ(log_->lists_changed(), 2);
  EXPECT_EQ(log_->conditions().size(), 4u) << ::testing::PrintToString(log_->conditions());
}

// Outputs that share a description are told apart by their names, the missing one too; a choice
// remembered from an earlier run whose device is absent is named by its name until seen.
TEST_F(AudioPlayerFaultTest, AlikeOutputsAreToldApartAndAnUnseenChoiceGoesByItsName) {
  control_->list = {{"ears", "In-ear monitors"}};
  control_->in_use = "ears";
  auto player = AudioPlayer::create({"pa_left", faulty_output(control_), log_});
  const OutputCondition unseen{OutputCondition::Moved, "In-ear monitors", "pa_left", ""};
  ASSERT_TRUE(log_->condition_becomes(unseen));
  EXPECT_TRUE(log_->has("Audio output pa_left not found; playing on the system default (In-ear monitors)"))
      << ::testing::PrintToString(log_->lines());

  control_->set_outputs({{"ears", "In-ear monitors"}, {"pa_left", "Stage PA"}, {"pa_right", "Stage PA"}});
  ASSERT_TRUE(log_->condition_becomes({OutputCondition::Ok, "Stage PA (pa_left)", "Stage PA (pa_left)", ""}));
  EXPECT_TRUE(log_->has("Audio output back: Stage PA (pa_left)"));

  ASSERT_EQ(printed(player->load(song_.string(), "Intro")), "");
  ASSERT_EQ(printed(player->play()), "");
  control_->with([&] { control_->in_use = "pa_right"; });  // the server moves the stream first
  control_->set_outputs({{"ears", "In-ear monitors"}, {"pa_right", "Stage PA"}});
  const OutputCondition moved{OutputCondition::Moved, "Stage PA (pa_right)", "Stage PA (pa_left)", ""};
  ASSERT_TRUE(log_->condition_becomes(moved));
  EXPECT_EQ(velmora::audio::alert_text(moved), "Playing on Stage PA (pa_right) — Stage PA (pa_left) is gone");
  EXPECT_TRUE(log_->has("Audio output Stage PA (pa_left) is gone; playing on Stage PA (pa_right)"))
      << ::testing::PrintToString(log_->lines());
}

}  // namespace
