// Choosing where the sound goes: two null sinks on the private server, each recorded from its
// own monitor, so "moved" means heard on one and silent on the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_stage_support.h"
#include "velmora/audio/audio_player.h"

namespace {

using namespace velmora::test::stage;
using velmora::Result;
using velmora::audio::OutputChoice;
using velmora::test::SoundRecorder;
using velmora::test::wait_until;

const OutputChoice* find(const std::vector<OutputChoice>& outputs, const std::string& name) {
  const auto it = std::find_if(outputs.begin(), outputs.end(), [&](const OutputChoice& o) { return o.name == name; });
  return it == outputs.end() ? nullptr : &*it;
}

class AudioOutputsTest : public StageTest {
 protected:
  // Waits until outputs() lists `name` and returns the last answer.
  Result<std::vector<OutputChoice>> wait_for_output(const std::string& name) {
    Result<std::vector<OutputChoice>> outputs = player().outputs();
    wait_until([&] {
      outputs = player().outputs();
      return outputs.ok() && find(*outputs, name) != nullptr;
    });
    return outputs;
  }

  // Whether outputs() says the player sounds on `name`, and on nothing else; the answer may
  // follow the sound by a moment (the server tells the player about a move).
  ::testing::AssertionResult in_use(const std::string& name) {
    Result<std::vector<OutputChoice>> outputs = player().outputs();
    const auto right = [&] {
      outputs = player().outputs();
      if (!outputs.ok()) return false;
      const auto used = std::count_if(outputs->begin(), outputs->end(), [](const OutputChoice& o) { return o.in_use; });
      const OutputChoice* chosen = find(*outputs, name);
      return chosen != nullptr && chosen->in_use && used == 1;
    };
    if (wait_until(right, 5s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected only " << name << " in use; " << describe(outputs);
  }

  int last_step(const SoundRecorder& recorder, std::size_t since) {
    const auto runs = step_runs(recorder.windows_since(since));
    return runs.empty() ? -1 : runs.back().step;
  }
};

TEST_F(AudioOutputsTest, SongMovesToTheChosenOutputFallsBackAndReturnsWithIt) {
  ASSERT_TRUE(pulse_server({"add-sink", "second"}));
  SoundRecorder* main = record();
  ASSERT_NE(main, nullptr);
  SoundRecorder* second = record("second.monitor");
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(printed(player().load(song("steps.wav"), "Steps")), "ok");
  ASSERT_EQ(printed(player().play()), "ok");
  ASSERT_TRUE(heard_step(*main, 0));

  // Both sinks listed; the default marked, and the one sounding.
  const auto outputs = wait_for_output("second");
  ASSERT_TRUE(outputs.ok()) << describe(outputs);
  EXPECT_EQ(outputs->size(), 2u) << describe(outputs);
  const OutputChoice* test_sink = find(*outputs, "velmora_test");
  const OutputChoice* second_sink = find(*outputs, "second");
  ASSERT_NE(test_sink, nullptr) << describe(outputs);
  ASSERT_NE(second_sink, nullptr) << describe(outputs);
  EXPECT_TRUE(test_sink->is_default) << describe(outputs);
  EXPECT_FALSE(second_sink->is_default) << describe(outputs);
  EXPECT_FALSE(test_sink->description.empty()) << describe(outputs);
  EXPECT_FALSE(second_sink->description.empty()) << describe(outputs);
  EXPECT_TRUE(in_use("velmora_test"));

  // Chosen while playing: heard on second from where it was, and no longer on the default.
  auto second_since = second->mark();
  const auto moved = player().set_output("second");
  ASSERT_TRUE(moved.ok()) << printed(moved);
  EXPECT_EQ(*moved, second_sink->description);
  const int before_move = last_step(*main, 0);
  StepRun run;
  ASSERT_TRUE(heard_step(*second, second_since, &run)) << events_->all_lines();
  EXPECT_LE(std::abs(run.step - before_move), 1)
      << "left velmora_test at step " << before_move << ", came on second at step " << run.step;
  EXPECT_TRUE(stays_silent(*main)) << "still sounding on velmora_test after the move";
  EXPECT_TRUE(in_use("second"));

  // The chosen output goes away: back to the default, and the log says so.
  const auto lines_before = events_->line_count();
  auto main_since = main->mark();
  ASSERT_TRUE(pulse_server({"remove-sink", "second"}));
  ASSERT_TRUE(heard_step(*main, main_since, &run))
      << "no sound on the default after second went; " << events_->all_lines();
  const int before_removal = last_step(*second, second_since);
  EXPECT_LE(std::abs(run.step - before_removal), 1)
      << "left second at step " << before_removal << ", came on velmora_test at step " << run.step;
  EXPECT_TRUE(wait_until([&] { return events_->line_count() > lines_before; }))
      << "no log line when the chosen output went; " << events_->all_lines();
  EXPECT_TRUE(in_use("velmora_test"));

  // It comes back while nothing plays: the player takes it again.
  ASSERT_EQ(printed(player().stop()), "ok");
  ASSERT_TRUE(stays_silent(*main));
  ASSERT_TRUE(pulse_server({"add-sink", "second"}));
  second = record("second.monitor");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(wait_for_output("second").ok());
  main_since = main->mark();
  ASSERT_EQ(printed(player().play()), "ok");
  EXPECT_TRUE(heard_step(*second, 0)) << "the chosen output came back but the song is not heard there; "
                                      << describe(player().outputs()) << "\n"
                                      << events_->all_lines();
  EXPECT_TRUE(stays_silent(*main)) << "sounding on velmora_test although second is back";
  EXPECT_TRUE(in_use("second"));

  // The system default chosen again.
  main_since = main->mark();
  const auto back = player().set_output("");
  ASSERT_TRUE(back.ok()) << printed(back);
  EXPECT_TRUE(heard_step(*main, main_since));
  EXPECT_TRUE(stays_silent(*second)) << "still sounding on second after choosing the default";
  EXPECT_TRUE(in_use("velmora_test"));
}

TEST_F(AudioOutputsTest, UnknownOutputIsRefusedAndTheSongStaysWhereItIs) {
  SoundRecorder* main = record();
  ASSERT_NE(main, nullptr);
  ASSERT_EQ(printed(player().load(song("steps.wav"), "Steps")), "ok");
  ASSERT_EQ(printed(player().play()), "ok");
  ASSERT_TRUE(heard_step(*main, 0));

  const auto refused = player().set_output("nowhere");
  EXPECT_EQ(printed(refused), "Audio: Audio: No audio output named nowhere");
  const auto since = main->mark();
  EXPECT_TRUE(heard_step(*main, since, nullptr, 500ms));
  EXPECT_TRUE(in_use("velmora_test"));
}

// A player told to use an output that is not there sounds on the default, says so, and moves
// to the chosen one when it appears.
// A chosen output that is missing falls back to the default, and is taken again once it is back
// and nothing plays: a song is never moved in its middle by a device that comes and goes.
TEST_F(AudioOutputsTest, PreferredOutputMissingAtStartIsTakenWhenItAppearsAndNothingPlays) {
  SoundRecorder* main = record();
  ASSERT_NE(main, nullptr);
  velmora::audio::AudioPlayerOptions options;
  options.preferred_output = "second";
  make_player(options);
  ASSERT_EQ(printed(player().load(song("steps.wav"), "Steps")), "ok");
  ASSERT_EQ(printed(player().play()), "ok");
  ASSERT_TRUE(heard_step(*main, 0)) << events_->all_lines();
  EXPECT_TRUE(wait_until([&] { return events_->line_count() > 0; })) << "no log line about the missing output";

  ASSERT_TRUE(pulse_server({"add-sink", "second"}));
  SoundRecorder* second = record("second.monitor");
  ASSERT_NE(second, nullptr);
  // While the song plays it stays where it is.
  const auto since = main->mark();
  EXPECT_TRUE(heard_step(*main, since)) << "the song left velmora_test in its middle";
  EXPECT_TRUE(in_use("velmora_test"));

  // Stopped, the player takes the chosen output again; the next Play is heard there.
  ASSERT_EQ(printed(player().stop()), "ok");
  EXPECT_TRUE(in_use("second"));
  const auto on_second = second->mark();
  ASSERT_EQ(printed(player().play()), "ok");
  EXPECT_TRUE(heard_step(*second, on_second)) << describe(player().outputs()) << "\n" << events_->all_lines();
  EXPECT_TRUE(stays_silent(*main)) << "still sounding on velmora_test";
}

// The output chosen while the song plays goes away and comes back before the song ends (a
// monitor's cable pulled and pushed in again): the song stays where it went on until its end,
// recorded at both sinks, and the next song is heard on the chosen output. The sound server
// itself must not move it back either: the choice is the player's to keep, not the server's.
TEST_F(AudioOutputsTest, ChosenOutputBackMidSongTakesOnlyTheNextSong) {
  ASSERT_TRUE(pulse_server({"add-sink", "second"}));
  SoundRecorder* main = record();
  ASSERT_NE(main, nullptr);
  SoundRecorder* second = record("second.monitor");
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(printed(player().load(song("steps.wav"), "Steps")), "ok");
  ASSERT_EQ(printed(player().play()), "ok");
  ASSERT_TRUE(heard_step(*main, 0));
  const auto chosen = player().set_output("second");
  ASSERT_TRUE(chosen.ok()) << printed(chosen);
  ASSERT_TRUE(heard_step(*second, 0)) << events_->all_lines();

  // Unplugged: the song goes on on the default.
  const auto main_since = main->mark();
  ASSERT_TRUE(pulse_server({"remove-sink", "second"}));
  ASSERT_TRUE(heard_step(*main, main_since)) << "no sound on the default after second went; " << events_->all_lines();
  ASSERT_TRUE(in_use("velmora_test"));

  // Plugged in again mid-song: heard on velmora_test to its last step, never on second.
  ASSERT_TRUE(pulse_server({"add-sink", "second"}));
  second = record("second.monitor");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(wait_for_output("second").ok());
  EXPECT_TRUE(reached_step(*main, main_since, kSteps - 1)) << describe(player().outputs()) << "\n"
                                                           << events_->all_lines();
  EXPECT_TRUE(wait_until(
      [&] {
        const auto position = player().position();
        return position.ok() && position->state == velmora::audio::PlaybackState::Ended;
      },
      30s))
      << describe(player().position());
  const auto on_second = second->windows_since(0);
  EXPECT_LT(loudest_rms(on_second), velmora::test::kSilentRms)
      << "the song went to second in its middle; " << describe(on_second) << "\n"
      << events_->all_lines();

  // The next song is heard on the chosen output, and only there.
  ASSERT_EQ(printed(player().load(song("steps.wav"), "Steps again")), "ok");
  EXPECT_TRUE(in_use("second"));
  const auto next_on_second = second->mark();
  ASSERT_EQ(printed(player().play()), "ok");
  EXPECT_TRUE(heard_step(*second, next_on_second)) << describe(player().outputs()) << "\n" << events_->all_lines();
  EXPECT_TRUE(stays_silent(*main)) << "the next song sounds on velmora_test";
}

// A paused song is in its middle too: the chosen output back while it waits does not take it,
// and it goes on where it was heard; stopped, the chosen output is taken again.
TEST_F(AudioOutputsTest, PausedSongGoesOnWhereItWasWhenTheChosenOutputReturns) {
  ASSERT_TRUE(pulse_server({"add-sink", "second"}));
  SoundRecorder* main = record();
  ASSERT_NE(main, nullptr);
  ASSERT_EQ(printed(player().load(song("steps.wav"), "Steps")), "ok");
  ASSERT_EQ(printed(player().play()), "ok");
  ASSERT_TRUE(player().set_output("second").ok());
  ASSERT_TRUE(in_use("second"));
  auto main_since = main->mark();
  ASSERT_TRUE(pulse_server({"remove-sink", "second"}));
  ASSERT_TRUE(heard_step(*main, main_since)) << events_->all_lines();
  ASSERT_EQ(printed(player().pause()), "ok");

  ASSERT_TRUE(pulse_server({"add-sink", "second"}));
  SoundRecorder* second = record("second.monitor");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(wait_for_output("second").ok());
  // The audio thread has looked at the list since it answered: a move would have been made.
  EXPECT_TRUE(in_use("velmora_test")) << events_->all_lines();
  main_since = main->mark();
  ASSERT_EQ(printed(player().toggle()), "ok");
  EXPECT_TRUE(heard_step(*main, main_since))
      << "the paused song did not go on on velmora_test; " << describe(player().outputs()) << "\n"
      << events_->all_lines();
  EXPECT_TRUE(stays_silent(*second)) << "the paused song went on on second";

  ASSERT_EQ(printed(player().stop()), "ok");
  EXPECT_TRUE(in_use("second"));
}

}  // namespace
