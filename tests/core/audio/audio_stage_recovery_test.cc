// The player survives its sound server: the server ended and started again on the same socket,
// its only sink removed and another one made the default, the server frozen. Each check listens
// to what the null sinks really play: the steps song's pitch tells where in the song the sound
// came back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "audio_stage_support.h"
#include "velmora/audio/audio_player.h"

namespace {

using namespace velmora::test::stage;
using velmora::Status;
using velmora::audio::AudioPlayer;
using velmora::audio::PlaybackState;
using velmora::test::SoundRecorder;
using velmora::test::SoundWindow;
using velmora::test::wait_until;

const std::string kLostPrefix = "Audio: Audio output lost: ";
const std::string kLostSuffix = "; waiting for it to come back";

// A call that would have to sound, answered while no output is usable.
::testing::AssertionResult says_lost(const Status& status) {
  if (status.ok()) return ::testing::AssertionFailure() << "answered ok while the output is gone";
  const std::string text = status.error().printed();
  const bool shaped = text.size() > kLostPrefix.size() + kLostSuffix.size() && text.rfind(kLostPrefix, 0) == 0 &&
                      text.compare(text.size() - kLostSuffix.size(), kLostSuffix.size(), kLostSuffix) == 0;
  if (!shaped) {
    return ::testing::AssertionFailure() << "answered \"" << text << "\", not \"" << kLostPrefix << "…" << kLostSuffix
                                         << "\"";
  }
  return ::testing::AssertionSuccess();
}

// The step heard last in a recording that has ended (its recorder went with the server or sink).
int last_step(const SoundRecorder& recorder) {
  const auto runs = step_runs(recorder.windows_since(0));
  return runs.empty() ? -1 : runs.back().step;
}

// The first loud window of a recording, or its length when there is none.
std::size_t first_loud(const std::vector<SoundWindow>& windows) {
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (windows[i].rms >= velmora::test::kLoudRms) return i;
  }
  return windows.size();
}

class AudioRecoveryTest : public StageTest {
 protected:
  // Waits until the listener has told "Audio output lost: …" (a line from index `from` on);
  // returns the line's index.
  std::optional<std::size_t> wait_for_lost(std::size_t from) {
    std::optional<std::size_t> found;
    wait_until([&] { return (found = events_->find_line("Audio output lost: ", from)).has_value(); });
    return found;
  }
  std::optional<std::size_t> wait_for_back(std::size_t from) {
    std::optional<std::size_t> found;
    wait_until([&] { return (found = events_->find_line("Audio output back: ", from)).has_value(); });
    return found;
  }

  // After parec has ended with its source, its file is complete.
  void wait_for_recorder_end(SoundRecorder& recorder) {
    EXPECT_TRUE(wait_until([&] { return !recorder.recording(); }, 5s))
        << "parec on " << recorder.source() << " still records: its source did not go away";
  }
};

// ---------------------------------------------------------------------------------------------
// A show survives the sound server being restarted twice during one song: while it is gone,
// Play and Play/Pause say why they cannot sound; within 3 s of the new server the song is heard
// again from where it stopped, and the log says both.

TEST_F(AudioRecoveryTest, SongGoesOnWhereItStoppedAfterTheServerRestartedTwice) {
  ASSERT_EQ(printed(player().load(song("steps.wav"), "Steps")), "ok");
  SoundRecorder* recorder = record();
  ASSERT_NE(recorder, nullptr);
  ASSERT_EQ(printed(player().play()), "ok");

  int resumed_at = 0;
  std::size_t lines_from = 0;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    // Three steps further on, so the step where it stops cannot be mistaken for the one it
    // started from.
    ASSERT_TRUE(reached_step(*recorder, 0, resumed_at + 3));

    ASSERT_TRUE(pulse_server({"stop"}));
    wait_for_recorder_end(*recorder);
    const int stopped_at = last_step(*recorder);
    ASSERT_GE(stopped_at, resumed_at + 3) << describe(recorder->windows_since(0));

    const auto lost = wait_for_lost(lines_from);
    ASSERT_TRUE(lost) << "no \"Audio output lost: …\" line; " << events_->all_lines();
    EXPECT_GT(events_->lines()[*lost].text.size(), std::string("Audio output lost: ").size())
        << "the line gives no reason";
    EXPECT_TRUE(says_lost(player().play())) << "Play";
    EXPECT_TRUE(says_lost(player().toggle())) << "Play/Pause";
    // How far the song was heard is kept while it cannot sound.
    const auto gone = player().position();
    ASSERT_TRUE(gone.ok()) << describe(gone);
    EXPECT_LE(std::abs(gone->elapsed_ms / 1000 - stopped_at), 1)
        << describe(gone) << " while the recording stopped at step " << stopped_at;

    ASSERT_TRUE(pulse_server({"start"}));
    const auto server_up = Clock::now();
    recorder = record();
    ASSERT_NE(recorder, nullptr);
    // Once parec delivers, it delivers in real time: its first frame was recorded this long ago.
    // A fresh null sink renders its first 2 s of silence ahead at once and can take back only
    // part of it, so neither its monitor nor a stream is heard before about 1.5–2 s; the sound
    // may already be back when the recording begins, which makes this an upper bound.
    const auto recording_began =
        Clock::now() - std::chrono::microseconds(recorder->mark() * 1000000 / SoundRecorder::kRate);
    StepRun run;
    ASSERT_TRUE(heard_step(*recorder, 0, &run)) << "the song did not come back; " << events_->all_lines();
    const auto windows = recorder->windows_since(0);
    const auto back_after = std::chrono::duration_cast<std::chrono::milliseconds>(recording_began - server_up) +
                            first_loud(windows) * kWindow;
    RecordProperty("sound_back_after_ms_" + std::to_string(round), static_cast<int>(back_after.count()));
    EXPECT_LE(back_after, 3000ms) << "sound came back " << back_after.count() << " ms after the server; "
                                  << describe(windows);
    EXPECT_LE(std::abs(run.step - stopped_at), 1)
        << "stopped at step " << stopped_at << " (" << step_frequency(stopped_at) << " Hz) but came back at step "
        << run.step << "; " << describe(windows);

    const auto back = wait_for_back(*lost + 1);
    EXPECT_TRUE(back) << "no \"Audio output back: …\" line after the lost one; " << events_->all_lines();
    if (back) {
      RecordProperty(
          "back_line_after_ms_" + std::to_string(round),
          static_cast<int>(
              std::chrono::duration_cast<std::chrono::milliseconds>(events_->lines()[*back].at - server_up).count()));
    }
    lines_from = back ? *back + 1 : *lost + 1;
    resumed_at = run.step;
  }
  EXPECT_TRUE(player().query_playing());
}

// Loading goes on working while the server is gone; the new song then waits, stopped, for Play.
TEST_F(AudioRecoveryTest, LoadWorksWhileTheServerIsGone) {
  ASSERT_EQ(printed(player().load(song("steps.wav"), "Steps")), "ok");
  SoundRecorder* recorder = record();
  ASSERT_NE(recorder, nullptr);
  ASSERT_EQ(printed(player().play()), "ok");
  ASSERT_TRUE(heard_step(*recorder, 0, nullptr, 300ms));

  ASSERT_TRUE(pulse_server({"stop"}));
  const auto lost = wait_for_lost(0);
  ASSERT_TRUE(lost) << events_->all_lines();
  EXPECT_EQ(printed(player().load(song("other_330.wav"), "Other")), "ok");
  const auto gone = player().position();
  ASSERT_TRUE(gone.ok()) << describe(gone);
  EXPECT_EQ(gone->title, "Other") << describe(gone);
  EXPECT_EQ(gone->state, PlaybackState::Stopped) << describe(gone);
  EXPECT_TRUE(says_lost(player().play())) << "Play after the load";

  ASSERT_TRUE(pulse_server({"start"}));
  recorder = record();
  ASSERT_NE(recorder, nullptr);
  EXPECT_TRUE(wait_for_back(*lost + 1)) << events_->all_lines();
  // The load stopped the song that played: nothing comes back.
  EXPECT_TRUE(stays_silent(*recorder, 700ms));
  const auto since = recorder->mark();
  ASSERT_EQ(printed(player().play()), "ok");
  EXPECT_TRUE(heard_tone(*recorder, since, 330)) << "the song loaded while the server was gone";
}

// A paused song stays paused through a restart and keeps how far it was heard.
TEST_F(AudioRecoveryTest, PausedSongStaysPausedThroughARestart) {
  ASSERT_EQ(printed(player().load(song("steps.wav"), "Steps")), "ok");
  SoundRecorder* recorder = record();
  ASSERT_NE(recorder, nullptr);
  ASSERT_EQ(printed(player().play()), "ok");
  ASSERT_TRUE(reached_step(*recorder, 0, 2));
  ASSERT_EQ(printed(player().pause()), "ok");
  ASSERT_TRUE(stays_silent(*recorder, 200ms));
  const auto paused = player().position();
  ASSERT_TRUE(paused.ok()) << describe(paused);
  ASSERT_EQ(paused->state, PlaybackState::Paused) << describe(paused);

  ASSERT_TRUE(pulse_server({"stop"}));
  const auto lost = wait_for_lost(0);
  ASSERT_TRUE(lost) << events_->all_lines();
  const auto gone = player().position();
  ASSERT_TRUE(gone.ok()) << describe(gone);
  EXPECT_EQ(gone->state, PlaybackState::Paused) << describe(gone);
  // Within one window of the recording: what was heard does not change while nothing sounds.
  EXPECT_NEAR(gone->elapsed_ms, paused->elapsed_ms, 20) << describe(gone) << " after " << describe(paused);

  ASSERT_TRUE(pulse_server({"start"}));
  recorder = record();
  ASSERT_NE(recorder, nullptr);
  EXPECT_TRUE(wait_for_back(*lost + 1)) << events_->all_lines();
  EXPECT_TRUE(stays_silent(*recorder, 1000ms)) << "the paused song sounded after the server came back";
  const auto back = player().position();
  ASSERT_TRUE(back.ok()) << describe(back);
  EXPECT_EQ(back->state, PlaybackState::Paused) << describe(back);
  EXPECT_NEAR(back->elapsed_ms, paused->elapsed_ms, 20) << describe(back) << " after " << describe(paused);

  // Play/Pause goes on from there.
  const auto since = recorder->mark();
  ASSERT_EQ(printed(player().toggle()), "ok");
  StepRun run;
  ASSERT_TRUE(heard_step(*recorder, since, &run));
  const int paused_step = static_cast<int>(paused->elapsed_ms / 1000);
  EXPECT_LE(std::abs(run.step - paused_step), 1) << "paused at " << describe(paused) << " but went on at step "
                                                 << run.step << "; " << describe(recorder->windows_since(since));
}

// ---------------------------------------------------------------------------------------------
// The only sink removed: the output is lost although the server runs; a new sink made the
// default brings the song back there, where it stopped.

TEST_F(AudioRecoveryTest, SongComesBackOnANewSinkAfterTheOnlyOneWasRemoved) {
  ASSERT_EQ(printed(player().load(song("steps.wav"), "Steps")), "ok");
  SoundRecorder* recorder = record();
  ASSERT_NE(recorder, nullptr);
  ASSERT_EQ(printed(player().play()), "ok");
  ASSERT_TRUE(reached_step(*recorder, 0, 2));

  ASSERT_TRUE(pulse_server({"remove-sink", "velmora_test"}));
  wait_for_recorder_end(*recorder);
  const int stopped_at = last_step(*recorder);
  ASSERT_GE(stopped_at, 2) << describe(recorder->windows_since(0));
  const auto lost = wait_for_lost(0);
  ASSERT_TRUE(lost) << events_->all_lines();
  EXPECT_TRUE(says_lost(player().play())) << "Play";
  EXPECT_TRUE(says_lost(player().toggle())) << "Play/Pause";

  std::string module;
  ASSERT_TRUE(pulse_server({"add-sink", "stage_b"}, &module));
  ASSERT_TRUE(pulse_server({"set-default", "stage_b"}));
  SoundRecorder* on_new = record("stage_b.monitor");
  ASSERT_NE(on_new, nullptr);
  StepRun run;
  ASSERT_TRUE(heard_step(*on_new, 0, &run)) << events_->all_lines();
  EXPECT_LE(std::abs(run.step - stopped_at), 1) << "stopped at step " << stopped_at << " but came back at step "
                                                << run.step << "; " << describe(on_new->windows_since(0));
  EXPECT_TRUE(wait_for_back(*lost + 1)) << events_->all_lines();
}

// ---------------------------------------------------------------------------------------------
// A frozen server answers nothing; the player still answers every call in time.

struct TimedCall {
  const char* name;
  std::function<std::string()> call;  // the answer, printed
};

class AudioFrozenServerTest : public AudioRecoveryTest {
 protected:
  // Runs each call, measuring how long it takes to answer; returns the answers for messages.
  std::string run_timed(const std::vector<TimedCall>& calls) {
    std::string answers;
    for (const auto& c : calls) {
      const auto start = Clock::now();
      const std::string answer = c.call();
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      // The margin covers the test's own scheduling on a busy machine, not a late answer.
      EXPECT_LE(took, AudioPlayer::kAnswerDeadline + 300ms)
          << c.name << " took " << took.count() << " ms to answer \"" << answer << "\"";
      answers += std::string("\n  ") + c.name + " → " + answer + " (" + std::to_string(took.count()) + " ms)";
    }
    return answers;
  }
};

TEST_F(AudioFrozenServerTest, EveryCallAnswersInTimeAndTheSongGoesOnAfterThaw) {
  ASSERT_EQ(printed(player().load(song("steps.wav"), "Steps")), "ok");
  SoundRecorder* recorder = record();
  ASSERT_NE(recorder, nullptr);
  ASSERT_EQ(printed(player().play()), "ok");
  ASSERT_TRUE(heard_step(*recorder, 0));

  ASSERT_TRUE(pulse_server({"freeze"}));
  std::string load_answer;
  const std::string answers = run_timed({
      {"position", [&] { return describe(player().position()); }},
      {"outputs", [&] { return describe(player().outputs()); }},
      {"query_playing", [&] { return std::string(player().query_playing() ? "playing" : "not playing"); }},
      {"pause", [&] { return printed(player().pause()); }},
      {"play", [&] { return printed(player().play()); }},
      {"stop", [&] { return printed(player().stop()); }},
      {"load", [&] { return load_answer = printed(player().load(song("steps.wav"), "Steps")); }},
      {"play", [&] { return printed(player().play()); }},
  });
  // Loading needs no sound server.
  EXPECT_EQ(load_answer, "ok") << answers;

  ASSERT_TRUE(pulse_server({"thaw"}));
  const auto since = recorder->mark();
  EXPECT_TRUE(heard_step(*recorder, since, nullptr, 500ms))
      << "nothing sounds after the thaw; answers while frozen:" << answers << "\n"
      << events_->all_lines();
  EXPECT_TRUE(wait_until([&] { return player().query_playing(); })) << describe(player().position());
}

TEST_F(AudioFrozenServerTest, PlayerCreatedWhileFrozenPlaysAfterThaw) {
  ASSERT_TRUE(pulse_server({"freeze"}));
  std::string load_answer;
  const std::string answers = run_timed({
      {"create",
       [&] {
         make_player({});
         return std::string("created");
       }},
      {"position", [&] { return describe(player().position()); }},
      {"outputs", [&] { return describe(player().outputs()); }},
      {"query_playing", [&] { return std::string(player().query_playing() ? "playing" : "not playing"); }},
      {"load", [&] { return load_answer = printed(player().load(song("steps.wav"), "Steps")); }},
      {"play", [&] { return printed(player().play()); }},
  });
  EXPECT_EQ(load_answer, "ok") << "loading needs no sound server;" << answers;

  ASSERT_TRUE(pulse_server({"thaw"}));
  SoundRecorder* recorder = record();
  ASSERT_NE(recorder, nullptr);
  if (load_answer != "ok") {
    ASSERT_EQ(printed(player().load(song("steps.wav"), "Steps")), "ok");
  }
  // The same player finds the output once the server answers again.
  std::string last;
  EXPECT_TRUE(wait_until([&] { return (last = printed(player().play())) == "ok"; }))
      << "Play still answers \"" << last << "\"; answers while frozen:" << answers << "\n"
      << events_->all_lines();
  EXPECT_TRUE(heard_step(*recorder, 0)) << answers;
}

}  // namespace
