// The audio player on a machine without any audio output: no sound server runs (PULSE_SERVER
// points nowhere and SDL may use no other driver), so SDL finds no device and the audio thread
// ends at its start.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sound_recorder.h"
#include "velmora/audio/audio_player.h"

using velmora::Status;
using velmora::audio::AudioCommand;
using velmora::audio::AudioPlayer;

namespace {

const char* const kExited = "Audio: Audio thread exited: sending on a closed channel";
const std::string kCannotOpen = "Audio: Audio: Cannot open audio output: ";

std::string printed(const Status& status) { return status.ok() ? "" : status.error().printed(); }

TEST(AudioPlayerNoDeviceTest, RequestsAfterTheThreadEndedSayItExited) {
  auto player = AudioPlayer::create();
  // The thread ends by itself soon after start; ask until it has.
  std::vector<std::string> answers;
  const bool ended = velmora::test::wait_until([&] {
    answers.push_back(printed(player->request(AudioCommand::stop())));
    return answers.back() == kExited;
  });
  ASSERT_TRUE(ended) << "last answer: " << answers.back();
  // Only a request that reached the thread before it ended can have been answered, and then
  // with the thread's one unasked reply, which carries SDL's own text.
  ASSERT_LE(answers.size(), 2u);
  if (answers.size() == 2) {
    EXPECT_EQ(answers[0].rfind(kCannotOpen, 0), 0u) << answers[0];
    EXPECT_GT(answers[0].size(), kCannotOpen.size()) << "SDL's text is missing";
  }
  EXPECT_EQ(printed(player->request(AudioCommand::play())), kExited);
  EXPECT_EQ(printed(player->request(AudioCommand::load("/nonexistent.mp3"))), kExited);
  EXPECT_FALSE(player->query_playing());
}

TEST(AudioPlayerNoDeviceTest, QueryPlayingAnswersNo) {
  auto player = AudioPlayer::create();
  EXPECT_FALSE(player->query_playing());
  EXPECT_TRUE(velmora::test::wait_until([&] { return printed(player->request(AudioCommand::stop())) == kExited; }));
  EXPECT_FALSE(player->query_playing());
}

}  // namespace
