// The audio player on a machine without any audio output: no sound server runs (PULSE_SERVER
// points nowhere and SDL may use no other driver). The audio thread stays and keeps trying; every
// answer that needs sound says why there is none, and everything else works.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sound_recorder.h"
#include "test_support.h"
#include "velmora/audio/audio_player.h"

using velmora::Status;
using velmora::audio::AudioPlayer;
using velmora::audio::PlaybackState;

namespace {

const std::string kCannotOpen = "Audio: Audio: Cannot open audio output: ";

std::string printed(const Status& status) { return status.ok() ? "" : status.error().printed(); }

TEST(AudioPlayerNoDeviceTest, SoundingAnswersSayWhyAndTheRestWorks) {
  velmora::test::TempDir dir;
  velmora::test::make_tone(dir / "song.wav", 1, 440);
  auto player = AudioPlayer::create();

  const std::string play = printed(player->play());
  EXPECT_EQ(play, "Audio: Audio: No track loaded yet") << "a missing song is told before a missing output";
  ASSERT_EQ(printed(player->load((dir / "song.wav").string(), "Song")), "");
  for (const std::string& answer : {printed(player->play()), printed(player->toggle())}) {
    EXPECT_EQ(answer.rfind(kCannotOpen, 0), 0u) << answer;
    EXPECT_GT(answer.size(), kCannotOpen.size()) << "the sound system's own text is missing";
  }
  EXPECT_EQ(printed(player->pause()), "");
  EXPECT_EQ(printed(player->stop()), "");
  EXPECT_FALSE(player->query_playing());
  auto position = player->position();
  ASSERT_TRUE(position.ok());
  EXPECT_EQ(position->state, PlaybackState::Stopped);
  EXPECT_EQ(position->title, "Song");
  EXPECT_EQ(position->duration_ms, 1000);
  EXPECT_FALSE(player->outputs().ok());
}

}  // namespace
