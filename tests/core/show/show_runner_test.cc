// The show runner over a real show controller and audio thread (a private PulseAudio server with
// a null sink): actions from several threads run in the order they were posted, reads never wait
// for an action, and an answer is given only once the snapshot shows its action. After a song
// that plays to its end, the runner steps on by itself as the setting says.
#include "velmora/show/show_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::show::AfterSong;
using velmora::show::AfterSongSetting;
using velmora::show::ShowController;
using velmora::show::ShowRunner;

namespace {

constexpr auto kPatience = std::chrono::seconds(30);

// Holds the runner inside one action until released, so that what is posted meanwhile queues.
class Gate {
 public:
  ShowRunner::Action action() {
    return [this](ShowController*) -> ShowRunner::Then {
      std::unique_lock<std::mutex> hold(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(hold, [this] { return open_; });
      return {};
    };
  }
  bool wait_entered() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kPatience, [this] { return entered_; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

class ShowRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_tone(dir_ / "Set" / "1 One.wav", 20, 440);
    test::make_tone(dir_ / "Set" / "2 Two.wav", 20, 330);
    test::make_tone(dir_ / "Set" / "3 Three.wav", 20, 550);
    test::write_file(dir_ / "Set" / "4 Broken.wav", "not audio");
  }

  // Posts `step` and waits until it is queued behind what came before.
  void post_and_see_it_queued(const std::function<void()>& post) {
    const auto before = runner_.pending();
    post();
    EXPECT_EQ(runner_.pending(), before + 1);
  }

  // Runs `look` on the runner thread in its turn and waits for it.
  void on_show(const std::function<void(ShowController&)>& look) {
    runner_.post([look](ShowController* controller) -> ShowRunner::Then {
      if (controller != nullptr) look(*controller);
      return {};
    });
    ASSERT_TRUE(runner_.wait_idle(kPatience));
  }

  test::TempDir dir_;
  ShowRunner runner_{std::make_unique<ShowController>(LibraryLocations{})};
};

TEST_F(ShowRunnerTest, ActionsPostedFromSeveralThreadsRunInTheOrderTheyWerePosted) {
  on_show([this](ShowController& c) { ASSERT_TRUE(c.load_folder((dir_ / "Set").string()).ok()); });
  Gate gate;
  runner_.post(gate.action());
  ASSERT_TRUE(gate.wait_entered());

  // Each source on a thread of its own, one after the other: Next, Next, Previous, Next, Play.
  std::vector<std::string> heard;  // written by the runner thread only, read after wait_idle
  auto step = [this, &heard](const char* source, Result<show::Outcome> (ShowController::*op)()) {
    return [this, &heard, source, op] {
      runner_.post([&heard, source, op](ShowController* c) -> ShowRunner::Then {
        auto done = (c->*op)();
        heard.push_back(std::string(source) + ": " + (done ? done->status : done.error().printed()));
        return {};
      });
    };
  };
  const std::vector<std::function<void()>> posts = {
      step("page", &ShowController::next),           step("key pedal", &ShowController::next),
      step("MIDI pedal", &ShowController::previous), step("cli", &ShowController::next),
      step("page", &ShowController::play),
  };
  for (const auto& post : posts) {
    std::thread source([&] { post_and_see_it_queued(post); });
    source.join();
  }
  EXPECT_EQ(runner_.pending(), 6u) << "the gate and five actions wait";
  EXPECT_EQ(runner_.snapshot().status, "4 songs · show not started") << "nothing ran past the gate";

  gate.open();
  ASSERT_TRUE(runner_.wait_idle(kPatience));
  EXPECT_EQ(heard, (std::vector<std::string>{
                       "page: Now playing 1/4: 1 One",
                       "key pedal: Now playing 2/4: 2 Two",
                       "MIDI pedal: Now playing 1/4: 1 One",
                       "cli: Now playing 2/4: 2 Two",
                       "page: Now playing 2/4: 2 Two",
                   }));
  EXPECT_EQ(runner_.pending(), 0u);
}

TEST_F(ShowRunnerTest, ReadsNeverWaitForAnActionAndAnswersComeAfterTheSnapshot) {
  on_show([this](ShowController& c) { ASSERT_TRUE(c.load_folder((dir_ / "Set").string()).ok()); });
  Gate gate;
  runner_.post(gate.action());
  ASSERT_TRUE(gate.wait_entered());
  // The runner is busy: the snapshot still answers, with the show as the last action left it.
  const show::ShowSnapshot busy = runner_.snapshot();
  EXPECT_TRUE(busy.usable);
  EXPECT_EQ(busy.status, "4 songs · show not started");
  EXPECT_EQ(busy.show.list.entries.size(), 4u);
  EXPECT_EQ(busy.show.list.position, 0u);
  EXPECT_EQ(runner_.playback_now(), audio::PlaybackPosition{});

  std::string seen_by_the_answer;
  runner_.post([this, &seen_by_the_answer](ShowController* c) -> ShowRunner::Then {
    EXPECT_TRUE(c->start().ok());
    return [this, &seen_by_the_answer] { seen_by_the_answer = runner_.snapshot().status; };
  });
  gate.open();
  ASSERT_TRUE(runner_.wait_idle(kPatience));
  EXPECT_EQ(seen_by_the_answer, "Now playing 1/4: 1 One");
  const show::ShowSnapshot after = runner_.snapshot();
  EXPECT_EQ(after.show.list.position, 1u);
  EXPECT_EQ(after.show.list.next, 2u);
  EXPECT_EQ(after.show.paths[0], (dir_ / "Set" / "1 One.wav").string());
  EXPECT_EQ(runner_.playback_now().title, "1 One") << "a newly selected song's position is asked for";
  EXPECT_EQ(runner_.playback_now().duration_ms, 20000);
}

TEST_F(ShowRunnerTest, WherePlaybackStandsFollowsTheSongWithoutAskingTheAudioThread) {
  on_show([this](ShowController& c) {
    ASSERT_TRUE(c.load_folder((dir_ / "Set").string()).ok());
    ASSERT_TRUE(c.start().ok());
    ASSERT_TRUE(c.play().ok());
  });
  const audio::PlaybackPosition playing = runner_.playback_now();
  EXPECT_EQ(playing.state, audio::PlaybackState::Playing);
  EXPECT_EQ(playing.title, "1 One");
  // It moves on between the audio thread's reports.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (runner_.playback_now().elapsed_ms <= playing.elapsed_ms + 300 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(runner_.playback_now().elapsed_ms, playing.elapsed_ms + 300);
  EXPECT_LE(runner_.playback_now().elapsed_ms, 20000);

  on_show([](ShowController& c) { ASSERT_TRUE(c.stop().ok()); });
  EXPECT_EQ(runner_.playback_now().state, audio::PlaybackState::Stopped);
  on_show([](ShowController& c) { ASSERT_TRUE(c.select_song(3).ok()); });  // 4 Broken
  EXPECT_EQ(runner_.playback_now(), audio::PlaybackPosition{}) << "a song that cannot be loaded has no position";
}

TEST_F(ShowRunnerTest, AnActionThatFailsPartWayLeavesEveryLaterActionWithoutAShow) {
  runner_.post([](ShowController*) -> ShowRunner::Then { throw std::runtime_error("disk vanished"); });
  bool got_no_controller = false;
  runner_.post([&got_no_controller](ShowController* c) -> ShowRunner::Then {
    got_no_controller = c == nullptr;
    return {};
  });
  ASSERT_TRUE(runner_.wait_idle(kPatience));
  EXPECT_TRUE(got_no_controller);
  EXPECT_FALSE(runner_.snapshot().usable);
}

// The show's own log lines, as the page would get them.
class LogLines final : public show::ShowListener {
 public:
  void show_changed(const show::ShowList&) override {}
  void show_log(const std::string& line) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.push_back(line);
    }
    changed_.notify_all();
  }
  bool wait_for_line(const std::string& line) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kPatience, [&] {
      for (const auto& seen : lines_)
        if (seen == line) return true;
      return false;
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Polls `condition` until it holds; false when the patience ran out first.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class AfterSongTest : public ShowRunnerTest {
 protected:
  void SetUp() override {
    test::make_tone(dir_ / "Short" / "1 Opener.wav", 0.4, 440);
    test::make_tone(dir_ / "Short" / "2 Ballad.wav", 20, 330);
    test::make_tone(dir_ / "Short" / "3 Closer.wav", 0.4, 550);
    runner_.add_show_listener(log_);
    on_show([this](ShowController& c) { ASSERT_TRUE(c.load_folder((dir_ / "Short").string()).ok()); });
  }

  // Selects song `index` (0-based) and plays it.
  void play_song(std::size_t index) {
    on_show([index](ShowController& c) {
      ASSERT_TRUE(c.select_song(index).ok());
      ASSERT_TRUE(c.play().ok());
    });
  }

  audio::PlaybackState heard_state() { return runner_.snapshot().playback.state; }

  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
};

TEST_F(AfterSongTest, ASongPlayedToItsEndStepsOnAsTheSettingSays) {
  struct Case {
    AfterSongSetting setting;
    const char* line;
    audio::PlaybackState state;  // of song 2 after the step
  };
  const Case cases[] = {
      {{AfterSong::Next, std::chrono::seconds(2)}, "After a song: 2. 2 Ballad selected", audio::PlaybackState::Stopped},
      {{AfterSong::PlayNext, std::chrono::seconds(0)},
       "After a song: playing 2. 2 Ballad",
       audio::PlaybackState::Playing},
      {{AfterSong::PlayNext, std::chrono::seconds(2)},
       "After a song: playing 2. 2 Ballad",
       audio::PlaybackState::Playing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + std::string(" gap ") + std::to_string(c.setting.gap.count()));
    runner_.set_after_song(c.setting);
    EXPECT_EQ(runner_.after_song(), c.setting);
    play_song(0);
    // A gap is waited out on song 1.
    bool saw_the_gap = false;
    ASSERT_TRUE(eventually([&] {
      if (runner_.step_waiting()) {
        saw_the_gap = true;
        EXPECT_EQ(runner_.snapshot().show.list.position, 1u);
      }
      return runner_.snapshot().show.list.position == 2;
    }));
    EXPECT_EQ(saw_the_gap, c.setting.choice == AfterSong::PlayNext && c.setting.gap.count() > 0);
    ASSERT_TRUE(log_->wait_for_line(c.line)) << ::testing::PrintToString(log_->lines());
    ASSERT_TRUE(runner_.wait_idle(kPatience));
    const show::ShowSnapshot after = runner_.snapshot();
    EXPECT_EQ(after.status, "Now playing 2/3: 2 Ballad");
    EXPECT_EQ(after.playback.title, "2 Ballad");
    EXPECT_EQ(after.playback.state, c.state);
    on_show([](ShowController& c) { ASSERT_TRUE(c.stop().ok()); });
  }
  EXPECT_EQ(log_->lines().size(), 3u) << "one line per step";
}

TEST_F(AfterSongTest, APressDuringTheGapCancelsTheStep) {
  runner_.set_after_song({AfterSong::PlayNext, std::chrono::seconds(10)});
  play_song(0);
  ASSERT_TRUE(eventually([this] { return runner_.step_waiting(); }));
  on_show([](ShowController& c) { ASSERT_TRUE(c.stop().ok()); });
  EXPECT_FALSE(runner_.step_waiting());
  EXPECT_EQ(runner_.snapshot().show.list.position, 1u);
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(AfterSongTest, AQueryDuringTheGapLeavesTheStepAlone) {
  // The page asks for the outputs whenever the sound server has news; that is no press.
  runner_.set_after_song({AfterSong::PlayNext, std::chrono::seconds(1)});
  play_song(0);
  ASSERT_TRUE(eventually([this] { return runner_.step_waiting(); }));
  bool asked = false;
  runner_.post_query([&asked](ShowController*) -> ShowRunner::Then {
    asked = true;
    return {};
  });
  ASSERT_TRUE(log_->wait_for_line("After a song: playing 2. 2 Ballad")) << ::testing::PrintToString(log_->lines());
  EXPECT_TRUE(asked);
  EXPECT_EQ(runner_.snapshot().show.list.position, 2u);
}

TEST_F(AfterSongTest, APressBetweenTheEndAndTheRunnersLookWins) {
  // No gap: the step would come at once, but the press was posted after the end.
  runner_.set_after_song({AfterSong::PlayNext, std::chrono::seconds(0)});
  play_song(0);
  Gate gate;
  runner_.post(gate.action());
  ASSERT_TRUE(gate.wait_entered());
  ASSERT_TRUE(eventually([this] { return heard_state() == audio::PlaybackState::Ended; }));
  bool pressed = false;
  runner_.post([&pressed](ShowController*) -> ShowRunner::Then {
    pressed = true;
    return {};
  });
  gate.open();
  ASSERT_TRUE(runner_.wait_idle(kPatience));
  EXPECT_TRUE(pressed);
  EXPECT_FALSE(runner_.step_waiting());
  EXPECT_EQ(runner_.snapshot().show.list.position, 1u);
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(AfterSongTest, NothingMovesOnTheLastSongNorAfterAFadeOut) {
  runner_.set_after_song({AfterSong::PlayNext, std::chrono::seconds(0)});

  // The last song ends: the show is at its end.
  play_song(2);
  ASSERT_TRUE(eventually([this] { return heard_state() == audio::PlaybackState::Ended; }));
  ASSERT_TRUE(runner_.wait_idle(kPatience));  // the runner's look at the end came before
  EXPECT_EQ(runner_.snapshot().status, "Now playing 3/3: 3 Closer");

  // A fade longer than what is left of the song ends stopped, not ended.
  on_show([](ShowController& c) {
    ASSERT_TRUE(c.select_song(0).ok());
    ASSERT_TRUE(c.play().ok());
    ASSERT_TRUE(c.fade_out(std::chrono::seconds(5)).ok());
  });
  ASSERT_TRUE(eventually([this] { return heard_state() == audio::PlaybackState::Stopped; }));
  ASSERT_TRUE(runner_.wait_idle(kPatience));
  EXPECT_EQ(runner_.snapshot().status, "Now playing 1/3: 1 Opener");
  EXPECT_FALSE(runner_.step_waiting());
  EXPECT_TRUE(log_->lines().empty()) << ::testing::PrintToString(log_->lines());
}

// What listeners hear, in order: each show change with its position and status, each wait of the
// step after a song, each log line.
// With a runner, a change whose status a read of the snapshot does not give yet is heard as
// stale: a status read after the page heard of a change must never give the one before it.
class ShowNews final : public show::ShowListener {
 public:
  explicit ShowNews(const ShowRunner* runner = nullptr) : runner_(runner) {}
  void show_changed(const show::ShowList& show) override {
    add("changed " + std::to_string(show.position) + " " + show.status);
    if (runner_ != nullptr && runner_->snapshot().status != show.status) add("stale " + runner_->snapshot().status);
  }
  void show_log(const std::string& line) override { add("log " + line); }
  void gap_changed(const std::optional<show::GapWait>& wait) override {
    add(wait ? "gap " + std::to_string(wait->index) + " " + wait->title + " " + std::to_string(wait->gap.count())
             : "gap over");
  }
  // Waits until `count` items were heard.
  bool wait_for(std::size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kPatience, [&] { return heard_.size() >= count; });
  }
  std::vector<std::string> heard() {
    std::lock_guard<std::mutex> hold(mutex_);
    return heard_;
  }

 private:
  void add(std::string item) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      heard_.push_back(std::move(item));
    }
    changed_.notify_all();
  }
  const ShowRunner* const runner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> heard_;
};

TEST_F(AfterSongTest, EveryChangeCarriesItsStatusAndTheGapIsToldAsItBeginsAndEnds) {
  struct Case {
    const char* what;
    std::chrono::seconds gap;
    std::function<void()> during_the_gap;  // nothing: the gap runs out
    std::vector<std::string> heard;        // after song 1 was selected
  };
  const Case cases[] = {
      {"the step runs",
       std::chrono::seconds(1),
       {},
       {"gap 2 2 Ballad 1", "gap over", "changed 2 Now playing 2/3: 2 Ballad",
        "log After a song: playing 2. 2 Ballad"}},
      {"a press cancels it",
       std::chrono::seconds(10),
       [this] {
         runner_.post([](ShowController* c) -> ShowRunner::Then {
           EXPECT_TRUE(c->stop().ok());
           return {};
         });
       },
       {"gap 2 2 Ballad 10", "gap over"}},
      {"the show is replaced",
       std::chrono::seconds(10),
       [this] {
         runner_.post([this](ShowController* c) -> ShowRunner::Then {
           EXPECT_TRUE(c->load_folder((dir_ / "Short").string()).ok());
           return {};
         });
       },
       {"gap 2 2 Ballad 10", "gap over", "changed 0 3 songs · show not started"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    on_show(
        [this](ShowController& controller) { ASSERT_TRUE(controller.load_folder((dir_ / "Short").string()).ok()); });
    auto news = std::make_shared<ShowNews>(&runner_);
    runner_.add_show_listener(news);
    runner_.set_after_song({AfterSong::PlayNext, c.gap});
    play_song(0);
    ASSERT_TRUE(news->wait_for(2));  // the gap began
    if (c.during_the_gap) c.during_the_gap();
    std::vector<std::string> expected{"changed 1 Now playing 1/3: 1 Opener"};
    expected.insert(expected.end(), c.heard.begin(), c.heard.end());
    ASSERT_TRUE(news->wait_for(expected.size())) << ::testing::PrintToString(news->heard());
    ASSERT_TRUE(runner_.wait_idle(kPatience));
    EXPECT_EQ(news->heard(), expected);
    EXPECT_FALSE(runner_.step_waiting());
    runner_.set_after_song({});
    on_show([](ShowController& controller) { ASSERT_TRUE(controller.stop().ok()); });
  }
}

TEST_F(ShowRunnerTest, ARunnerThatClosesDuringTheGapTellsItsEnd) {
  auto news = std::make_shared<ShowNews>();
  {
    ShowRunner runner{std::make_unique<ShowController>(LibraryLocations{})};
    runner.add_show_listener(news);
    test::make_tone(dir_ / "Short" / "1 Opener.wav", 0.4, 440);
    test::make_tone(dir_ / "Short" / "2 Ballad.wav", 0.4, 330);
    runner.set_after_song({AfterSong::PlayNext, std::chrono::seconds(10)});
    runner.post([this](ShowController* c) -> ShowRunner::Then {
      EXPECT_TRUE(c->load_folder((dir_ / "Short").string()).ok());
      EXPECT_TRUE(c->start().ok());
      EXPECT_TRUE(c->play().ok());
      return {};
    });
    ASSERT_TRUE(news->wait_for(3));
    EXPECT_EQ(news->heard().back(), "gap 2 2 Ballad 10");
  }
  EXPECT_EQ(news->heard(),
            (std::vector<std::string>{"changed 0 2 songs · show not started", "changed 1 Now playing 1/2: 1 Opener",
                                      "gap 2 2 Ballad 10", "gap over"}));
}

// Where the sound goes is in the snapshot, readable while an action holds the runner, and a
// listener set later is told it at once.
TEST_F(ShowRunnerTest, TheOutputsConditionIsInTheSnapshotAndToldToALateListener) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (runner_.snapshot().output.output.empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const audio::OutputCondition condition = runner_.snapshot().output;
  EXPECT_EQ(condition.kind, audio::OutputCondition::Ok);
  EXPECT_FALSE(condition.output.empty()) << "the null sink's description";
  EXPECT_EQ(condition.wanted, "") << "the system default is chosen";

  Gate gate;
  runner_.post(gate.action());
  ASSERT_TRUE(gate.wait_entered());
  EXPECT_EQ(runner_.snapshot().output, condition);

  struct Heard final : audio::AudioListener {
    void audio_log(const std::string&) override {}
    void audio_position(const audio::PlaybackPosition&) override {}
    void output_condition(const audio::OutputCondition& c) override {
      std::lock_guard<std::mutex> hold(mutex);
      conditions.push_back(c);
    }
    std::mutex mutex;
    std::vector<audio::OutputCondition> conditions;
  };
  auto heard = std::make_shared<Heard>();
  runner_.set_audio_listener(heard);
  {
    std::lock_guard<std::mutex> hold(heard->mutex);
    EXPECT_EQ(heard->conditions, std::vector<audio::OutputCondition>{condition}) << "told on the setting thread";
  }
  gate.open();
  ASSERT_TRUE(runner_.wait_idle(kPatience));
  EXPECT_EQ(runner_.snapshot().output, condition) << "an action's snapshot keeps the audio thread's word";
  runner_.set_audio_listener(nullptr);
}

}  // namespace
