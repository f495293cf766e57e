// The audio thread's failure paths that a working sound server never takes, reached through an
// output that fails on purpose: a playback that cannot be created, a thread that ends without
// answering, an output that cannot be opened. Files are real and decoded by the real decoder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "sound_recorder.h"
#include "test_support.h"
#include "velmora/audio/audio_player.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::AppError;
using velmora::Result;
using velmora::Status;
using velmora::audio::AudioCommand;
using velmora::audio::AudioOutput;
using velmora::audio::AudioPlayer;
using velmora::audio::OutputFactory;
using velmora::audio::Playback;
using velmora::audio::TrackDecoder;

namespace {

const char* const kExited = "Audio: Audio thread exited: sending on a closed channel";
const char* const kNotResponding = "Audio: Audio thread not responding: receiving on a closed channel";

std::string printed(const Status& status) { return status.ok() ? "" : status.error().printed(); }

// What the test tells the faulty output to do, and what it saw. The output lives on the audio
// thread; the test reads and writes this under its mutex.
struct OutputControl {
  enum class NextPlayback { Works, Fails, Throws };

  std::mutex mutex;
  std::condition_variable changed;
  NextPlayback next = NextPlayback::Works;  // all guarded by mutex
  std::optional<std::string> open_error;
  std::chrono::milliseconds open_delay{0};
  int live_playbacks = 0;
  bool closed = false;
  int playbacks_alive_when_closed = -1;

  void set_next(NextPlayback n) {
    std::lock_guard<std::mutex> hold(mutex);
    next = n;
  }
  int live() {
    std::lock_guard<std::mutex> hold(mutex);
    return live_playbacks;
  }
  bool is_closed() {
    std::lock_guard<std::mutex> hold(mutex);
    return closed;
  }
  bool wait_closed() {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, 15s, [this] { return closed; });
  }
};

class FaultyPlayback final : public Playback {
 public:
  FaultyPlayback(std::shared_ptr<OutputControl> control, std::unique_ptr<TrackDecoder> track)
      : control_(std::move(control)), track_(std::move(track)) {
    std::lock_guard<std::mutex> hold(control_->mutex);
    ++control_->live_playbacks;
  }
  ~FaultyPlayback() override {
    std::lock_guard<std::mutex> hold(control_->mutex);
    --control_->live_playbacks;
  }
  void set_paused(bool) override {}
  bool has_sound_queued() const override { return true; }

 private:
  std::shared_ptr<OutputControl> control_;
  std::unique_ptr<TrackDecoder> track_;
};

class FaultyOutput final : public AudioOutput {
 public:
  explicit FaultyOutput(std::shared_ptr<OutputControl> control) : control_(std::move(control)) {}
  ~FaultyOutput() override {
    {
      std::lock_guard<std::mutex> hold(control_->mutex);
      control_->closed = true;
      control_->playbacks_alive_when_closed = control_->live_playbacks;
    }
    control_->changed.notify_all();
  }

  Result<std::unique_ptr<Playback>> start_playback(std::unique_ptr<TrackDecoder> track) override {
    OutputControl::NextPlayback next;
    {
      std::lock_guard<std::mutex> hold(control_->mutex);
      next = control_->next;
    }
    switch (next) {
      case OutputControl::NextPlayback::Works:
        break;
      case OutputControl::NextPlayback::Fails:
        return AppError::audio("the device was unplugged");
      case OutputControl::NextPlayback::Throws:
        throw std::runtime_error("the output vanished");
    }
    return std::unique_ptr<Playback>(new FaultyPlayback(control_, std::move(track)));
  }

 private:
  std::shared_ptr<OutputControl> control_;
};

OutputFactory faulty_output(std::shared_ptr<OutputControl> control) {
  return [control]() -> Result<std::unique_ptr<AudioOutput>> {
    std::optional<std::string> error;
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> hold(control->mutex);
      error = control->open_error;
      delay = control->open_delay;
    }
    std::this_thread::sleep_for(delay);
    if (error) return AppError::audio(*error);
    return std::unique_ptr<AudioOutput>(new FaultyOutput(control));
  };
}

class AudioPlayerFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::test::make_tone(song_, 1, 440);
    ASSERT_TRUE(fs::is_regular_file(song_));
  }

  velmora::test::TempDir dir_;
  fs::path song_ = dir_ / "song.wav";
  std::shared_ptr<OutputControl> control_ = std::make_shared<OutputControl>();
};

TEST_F(AudioPlayerFaultTest, PlaybackThatCannotBeCreatedLeavesNothingPlaying) {
  auto player = AudioPlayer::create(faulty_output(control_));
  ASSERT_EQ(printed(player->request(AudioCommand::load(song_.string()))), "");
  ASSERT_EQ(printed(player->request(AudioCommand::play())), "");
  EXPECT_TRUE(player->query_playing());
  EXPECT_EQ(control_->live(), 1);

  control_->set_next(OutputControl::NextPlayback::Fails);
  EXPECT_EQ(printed(player->request(AudioCommand::play())),
            "Audio: Audio: Cannot create audio player: the device was unplugged");
  EXPECT_EQ(control_->live(), 0) << "the song playing before must be discarded";
  EXPECT_FALSE(player->query_playing());
  // Nothing plays, so Toggle tries to start the song again, and fails the same way.
  EXPECT_EQ(printed(player->request(AudioCommand::toggle())),
            "Audio: Audio: Cannot create audio player: the device was unplugged");

  control_->set_next(OutputControl::NextPlayback::Works);
  EXPECT_EQ(printed(player->request(AudioCommand::toggle())), "");
  EXPECT_TRUE(player->query_playing());
  EXPECT_EQ(control_->live(), 1);
}

TEST_F(AudioPlayerFaultTest, ThreadThatEndsWithoutAnsweringIsNotResponding) {
  auto player = AudioPlayer::create(faulty_output(control_));
  ASSERT_EQ(printed(player->request(AudioCommand::load(song_.string()))), "");
  ASSERT_EQ(printed(player->request(AudioCommand::play())), "");

  control_->set_next(OutputControl::NextPlayback::Throws);
  EXPECT_EQ(printed(player->request(AudioCommand::play())), kNotResponding);
  // The thread is gone for good: it closed its output and both channel ends on its way out.
  EXPECT_TRUE(control_->wait_closed());
  EXPECT_EQ(control_->playbacks_alive_when_closed, 0);
  EXPECT_EQ(printed(player->request(AudioCommand::stop())), kExited);
  EXPECT_EQ(printed(player->request(AudioCommand::play())), kExited);
  EXPECT_FALSE(player->query_playing());
}

TEST_F(AudioPlayerFaultTest, ShutdownSentThroughRequestEndsTheThreadWithoutAnswer) {
  auto player = AudioPlayer::create(faulty_output(control_));
  ASSERT_EQ(printed(player->request(AudioCommand::stop())), "");
  EXPECT_EQ(printed(player->request(AudioCommand::shutdown())), kNotResponding);
  EXPECT_EQ(printed(player->request(AudioCommand::stop())), kExited);
  EXPECT_TRUE(control_->wait_closed());
}

TEST_F(AudioPlayerFaultTest, OutputThatCannotBeOpenedSendsOneUnaskedReply) {
  {
    std::lock_guard<std::mutex> hold(control_->mutex);
    control_->open_error = "no output device";
    // Long enough for the first request to reach the thread before it gives up.
    control_->open_delay = 200ms;
  }
  // A request sent while the thread still tries to open the output reads the one unasked
  // reply. On a machine so busy that the thread ended first, try again with a new player.
  std::vector<std::string> first_answers;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto player = AudioPlayer::create(faulty_output(control_));
    first_answers.push_back(printed(player->request(AudioCommand::load(song_.string()))));
    if (first_answers.back() != kExited) {
      EXPECT_EQ(first_answers.back(), "Audio: Audio: Cannot open audio output: no output device");
      EXPECT_EQ(printed(player->request(AudioCommand::play())), kExited);
      EXPECT_FALSE(player->query_playing());
      EXPECT_FALSE(control_->is_closed()) << "no output was ever opened";
      return;
    }
  }
  ADD_FAILURE() << "never saw the unasked reply; last answer: " << first_answers.back();
}

TEST_F(AudioPlayerFaultTest, DiscardingThePlayerEndsTheThreadAfterStoppingThePlayback) {
  auto player = AudioPlayer::create(faulty_output(control_));
  ASSERT_EQ(printed(player->request(AudioCommand::load(song_.string()))), "");
  ASSERT_EQ(printed(player->request(AudioCommand::play())), "");
  ASSERT_EQ(control_->live(), 1);
  player.reset();
  ASSERT_TRUE(control_->wait_closed()) << "the audio thread did not end";
  EXPECT_EQ(control_->playbacks_alive_when_closed, 0);
}

}  // namespace
