// What a performer hears and reads while a song plays, checked on the real output and its
// recording: position() and the listener's position reports, a fade out that really fades, Pause,
// Stop and Load that never click, and no gap in a song played while the machine is busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "audio_stage_support.h"
#include "velmora/audio/audio_player.h"

namespace {

using namespace velmora::test::stage;
using velmora::Status;
using velmora::audio::AudioPlayer;
using velmora::audio::PlaybackPosition;
using velmora::audio::PlaybackState;
using velmora::audio::state_name;
using velmora::test::SoundRecorder;
using velmora::test::SoundWindow;
using velmora::test::wait_until;

constexpr std::size_t kWindowFrames = SoundRecorder::kRate / 50;
constexpr int kChannels = SoundRecorder::kChannels;
constexpr std::size_t kRate = SoundRecorder::kRate;

std::int64_t ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// ---------------------------------------------------------------------------------------------
// position()

class AudioPositionTest : public StageTest {
 protected:
  // position() and when it answered (the middle of the call).
  struct Reading {
    PlaybackPosition position;
    Clock::time_point at;
  };
  Reading read() {
    const auto before = Clock::now();
    auto position = player().position();
    const auto after = Clock::now();
    EXPECT_TRUE(position.ok()) << describe(position);
    return {position.ok() ? *position : PlaybackPosition{}, before + (after - before) / 2};
  }
  std::string text(const Reading& r) { return describe(velmora::Result<PlaybackPosition>(r.position)); }
};

TEST_F(AudioPositionTest, StateNames) {
  EXPECT_STREQ(state_name(PlaybackState::Stopped), "stopped");
  EXPECT_STREQ(state_name(PlaybackState::Playing), "playing");
  EXPECT_STREQ(state_name(PlaybackState::Paused), "paused");
  EXPECT_STREQ(state_name(PlaybackState::Ended), "ended");
}

TEST_F(AudioPositionTest, NothingLoaded) {
  const auto r = read();
  EXPECT_EQ(r.position, PlaybackPosition{}) << text(r);
}

// Lengths as the files say: sox writes exactly 7.5 s; lame adds about 25 ms of encoder delay
// and pads the last frame (under 26 ms), which a decoder that ignores the LAME tag counts, so
// ±100 ms holds for both.
TEST_F(AudioPositionTest, DurationOfWavAndMp3) {
  for (const char* name : {"len_7500.wav", "len_7500.mp3"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(printed(player().load(song(name), "Seven and a half")), "ok");
    const auto r = read();
    EXPECT_NEAR(static_cast<double>(r.position.duration_ms), 7500, 100) << text(r);
    EXPECT_EQ(r.position.elapsed_ms, 0) << text(r);
    EXPECT_EQ(r.position.state, PlaybackState::Stopped) << text(r);
    EXPECT_EQ(r.position.title, "Seven and a half") << text(r);
  }
}

TEST_F(AudioPositionTest, ElapsedFollowsWhatIsHeard) {
  ASSERT_EQ(printed(player().load(song("steps.wav"), "Steps")), "ok");
  SoundRecorder* recorder = record();
  ASSERT_NE(recorder, nullptr);
  ASSERT_EQ(printed(player().play()), "ok");
  ASSERT_TRUE(heard_step(*recorder, 0));

  // Playing: it grows at the pace of the clock.
  const auto first = read();
  EXPECT_EQ(first.position.state, PlaybackState::Playing) << text(first);
  Reading later = first;
  EXPECT_TRUE(wait_until([&] {
    later = read();
    return later.position.elapsed_ms >= first.position.elapsed_ms + 2000;
  })) << text(later);
  const auto grown = later.position.elapsed_ms - first.position.elapsed_ms;
  const auto clock = ms_between(first.at, later.at);
  EXPECT_NEAR(static_cast<double>(grown), static_cast<double>(clock), 250)
      << "elapsed grew by " << grown << " ms in " << clock << " ms";
  // And it is where the song is heard: step k sounds from k s on.
  const auto mark = recorder->mark();
  const auto now = read();
  StepRun run;
  ASSERT_TRUE(heard_step(*recorder, mark, &run, 100ms));
  EXPECT_LE(std::abs(run.step - static_cast<int>(now.position.elapsed_ms / 1000)), 1)
      << text(now) << " while step " << run.step << " was heard";

  // Paused: it stands still.
  ASSERT_EQ(printed(player().pause()), "ok");
  ASSERT_TRUE(stays_silent(*recorder, 200ms));
  const auto paused = read();
  EXPECT_EQ(paused.position.state, PlaybackState::Paused) << text(paused);
  std::this_thread::sleep_for(700ms);  // time that must not count
  const auto still = read();
  EXPECT_EQ(still.position.elapsed_ms, paused.position.elapsed_ms) << text(still) << " after " << text(paused);
  EXPECT_GE(paused.position.elapsed_ms, now.position.elapsed_ms) << text(paused) << " after " << text(now);

  // Going on: it grows from there.
  ASSERT_EQ(printed(player().toggle()), "ok");
  Reading going = read();
  EXPECT_EQ(going.position.state, PlaybackState::Playing) << text(going);
  EXPECT_TRUE(wait_until([&] {
    going = read();
    return going.position.elapsed_ms >= paused.position.elapsed_ms + 300;
  })) << text(going)
      << " after " << text(paused);

  // Stopped: back to 0, the song still loaded.
  ASSERT_EQ(printed(player().stop()), "ok");
  const auto stopped = read();
  EXPECT_EQ(stopped.position.state, PlaybackState::Stopped) << text(stopped);
  EXPECT_EQ(stopped.position.elapsed_ms, 0) << text(stopped);
  EXPECT_NEAR(static_cast<double>(stopped.position.duration_ms), 20000, 100) << text(stopped);
  EXPECT_EQ(stopped.position.title, "Steps") << text(stopped);
}

TEST_F(AudioPositionTest, SongPlayedToItsEndHasEnded) {
  ASSERT_EQ(printed(player().load(song("short_1s.wav"), "Short")), "ok");
  ASSERT_EQ(printed(player().play()), "ok");
  Reading r = read();
  EXPECT_TRUE(wait_until([&] { return (r = read()).position.state == PlaybackState::Ended; })) << text(r);
  EXPECT_NEAR(static_cast<double>(r.position.elapsed_ms), static_cast<double>(r.position.duration_ms), 100)
      << "the whole song was heard: " << text(r);
  EXPECT_FALSE(player().query_playing());
}

// At least four reports a second while a song plays, and none while nothing plays.
TEST_F(AudioPositionTest, ListenerReportsWhilePlayingOnly) {
  ASSERT_EQ(printed(player().load(song("steps.wav"), "Steps")), "ok");
  SoundRecorder* recorder = record();
  ASSERT_NE(recorder, nullptr);
  ASSERT_EQ(printed(player().play()), "ok");
  ASSERT_TRUE(heard_step(*recorder, 0));

  const auto count_between = [&](Clock::time_point from, Clock::time_point to,
                                 std::vector<EventLog::Position>* which = nullptr) {
    std::size_t count = 0;
    for (const auto& p : events_->positions()) {
      if (p.at >= from && p.at <= to) {
        ++count;
        if (which != nullptr) which->push_back(p);
      }
    }
    return count;
  };
  // Counted over the time that really passed, however late this thread wakes.
  const auto from = Clock::now();
  std::this_thread::sleep_for(1500ms);
  const auto to = Clock::now();
  std::vector<EventLog::Position> reports;
  const auto count = count_between(from, to, &reports);
  const auto measured = ms_between(from, to);
  EXPECT_GE(count, static_cast<std::size_t>(4 * measured / 1000))
      << count << " reports in " << measured << " ms of playing";
  std::int64_t previous = -1;
  for (const auto& p : reports) {
    EXPECT_EQ(p.position.state, PlaybackState::Playing);
    EXPECT_EQ(p.position.title, "Steps");
    EXPECT_GE(p.position.elapsed_ms, previous) << "a report went back in the song";
    previous = p.position.elapsed_ms;
  }

  // Paused, then stopped: one report for the change, then none.
  for (const auto state : {PlaybackState::Paused, PlaybackState::Stopped}) {
    SCOPED_TRACE(state_name(state));
    ASSERT_EQ(printed(state == PlaybackState::Paused ? player().pause() : player().stop()), "ok");
    EXPECT_TRUE(wait_until([&] {
      const auto all = events_->positions();
      return !all.empty() && all.back().position.state == state;
    })) << "no report of the change";
    std::this_thread::sleep_for(300ms);  // a report already on its way may still arrive
    const auto quiet_from = Clock::now();
    std::this_thread::sleep_for(1000ms);
    const auto quiet_to = Clock::now();
    std::vector<EventLog::Position> stray;
    EXPECT_EQ(count_between(quiet_from, quiet_to, &stray), 0u)
        << "reports while nothing plays, the first " << (stray.empty() ? "" : state_name(stray[0].position.state))
        << " at " << (stray.empty() ? 0 : stray[0].position.elapsed_ms) << " ms";
  }
}

// ---------------------------------------------------------------------------------------------
// Fading out and falling silent.

class AudioFadeTest : public StageTest {};

double mean_rms(const std::vector<SoundWindow>& windows, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += windows[i].rms;
  return to > from ? sum / static_cast<double>(to - from) : 0;
}

TEST_F(AudioFadeTest, FadeOutFallsOverItsLengthThenStops) {
  ASSERT_EQ(printed(player().load(song("tone_440.wav"), "Tone")), "ok");
  SoundRecorder* recorder = record();
  ASSERT_NE(recorder, nullptr);
  ASSERT_EQ(printed(player().play()), "ok");
  ASSERT_TRUE(heard_tone(*recorder, 0, 440, 500ms));

  // The level before the fade, from what was recorded before it was asked for.
  const std::size_t mark = recorder->mark();
  const auto before = recorder->windows_since(mark - 10 * kWindowFrames);
  const double full = mean_rms(before, 0, 10);
  ASSERT_GE(full, 0.3) << describe(before);

  const auto asked = Clock::now();
  ASSERT_EQ(printed(player().fade_out(2000ms)), "ok");
  EXPECT_LE(Clock::now() - asked, AudioPlayer::kAnswerDeadline);
  ASSERT_TRUE(wait_for_sound_to_end(*recorder, mark, 500ms)) << describe(recorder->windows_since(mark));
  const auto windows = recorder->windows_since(mark);

  std::size_t start = 0;
  while (start < windows.size() && windows[start].rms >= 0.95 * full) ++start;
  std::size_t end = start;
  while (end < windows.size() && windows[end].rms >= velmora::test::kSilentRms) ++end;
  ASSERT_LT(end, windows.size()) << describe(windows);
  const auto length = static_cast<std::int64_t>(end - start) * kWindow.count();
  std::string levels;
  for (std::size_t i = start; i < end; i += 5) levels += " " + std::to_string(windows[i].rms).substr(0, 5);
  const std::string heard =
      "fade of " + std::to_string(length) + " ms from RMS " + std::to_string(full) + "; RMS every 100 ms:" + levels;
  EXPECT_GE(length, 1500) << heard;
  EXPECT_LE(length, 3000) << heard;
  if (end - start >= 50) {
    EXPECT_LT(mean_rms(windows, start + 25, start + 50), mean_rms(windows, start, start + 25))
        << "the second half second is not quieter than the first; " << heard;
  }
  ASSERT_GT(end, start) << heard;
  EXPECT_LT(windows[end - 1].rms, 0.1 * full) << "the sound was cut off, not faded; " << heard;

  EXPECT_TRUE(stays_silent(*recorder));
  const auto position = player().position();
  ASSERT_TRUE(position.ok()) << describe(position);
  EXPECT_EQ(position->state, PlaybackState::Stopped) << describe(position);
  EXPECT_FALSE(player().query_playing());
}

// Pause, Stop and a Load over a playing song silence it without a click. The tone peaks at
// 0.94 of full scale, so its own largest step from one sample to the next is
// 2π·440/44100·0.94 ≈ 0.059, and a ramp only makes steps smaller; a cut to zero in the middle of
// a wave steps by up to 0.94. 0.15 lies well clear of both. A cut that happens to fall within
// about 9° of a zero crossing steps by less than that (one cut in ten), so each command is
// checked three times.
constexpr float kClick = 0.15f;

struct ClickCase {
  const char* name;
  Status (*silence)(AudioPlayer&);
};

void PrintTo(const ClickCase& c, std::ostream* out) { *out << c.name; }

class AudioClickTest : public StageTest, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(AudioClickTest, SilencesWithoutAClick) {
  SoundRecorder* recorder = record();
  ASSERT_NE(recorder, nullptr);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    ASSERT_EQ(printed(player().load(song("tone_440.wav"), "Tone")), "ok");
    auto since = recorder->mark();
    ASSERT_EQ(printed(player().play()), "ok");
    ASSERT_TRUE(heard_tone(*recorder, since, 440, 300ms));

    // From 100 ms before the command: a sound server that cuts at once may do it before the
    // recording has caught up with the command.
    since = recorder->mark() - 5 * kWindowFrames;
    ASSERT_EQ(printed(GetParam().silence(player())), "ok");
    const auto end = wait_for_sound_to_end(*recorder, since);
    ASSERT_TRUE(end) << "the tone did not fall silent; " << describe(recorder->windows_since(since));
    ASSERT_GT(*end, 0u) << "no tone in the 100 ms before the command; " << describe(recorder->windows_since(since));

    // Around the moment the sound stops: from 50 ms before its last audible sample (a 5 ms
    // ramp and more) to 20 ms after it. Earlier steps are not the command's doing (a busy
    // machine's dropouts are the gap test's matter).
    const auto samples = recorder->samples_since(since);
    const std::size_t frames = samples.size() / kChannels;
    std::size_t last = frames;
    while (last > 0 && std::abs(samples[(last - 1) * kChannels]) < velmora::test::kSilentRms &&
           std::abs(samples[(last - 1) * kChannels + 1]) < velmora::test::kSilentRms) {
      --last;
    }
    ASSERT_GT(last, 0u) << describe(recorder->windows_since(since));
    const std::size_t from = last > kRate / 20 ? last - kRate / 20 : 1;
    const std::size_t to = std::min(frames, last + kRate / 50);
    float biggest = 0;
    std::size_t at = from;
    for (std::size_t f = from; f < to; ++f) {
      for (int c = 0; c < kChannels; ++c) {
        const float step = std::abs(samples[f * kChannels + c] - samples[(f - 1) * kChannels + c]);
        if (step > biggest) {
          biggest = step;
          at = f;
        }
      }
    }
    std::string around;
    for (std::size_t f = at >= 8 ? at - 8 : 0; f < std::min(frames, at + 8); ++f) {
      around += " " + std::to_string(samples[f * kChannels]).substr(0, 6);
    }
    EXPECT_LT(biggest, kClick) << "a step of " << biggest << ", "
                               << (static_cast<double>(last) - static_cast<double>(at)) * 1000 / kRate
                               << " ms before the sound's end; the left channel around it:" << around;
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, AudioClickTest,
                         ::testing::Values(ClickCase{"pause", [](AudioPlayer& p) { return p.pause(); }},
                                           ClickCase{"stop", [](AudioPlayer& p) { return p.stop(); }},
                                           ClickCase{
                                               "load_over_playing_song",
                                               [](AudioPlayer& p) { return p.load(song("other_330.wav"), "Other"); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// No gaps while the machine is busy: a gap reaches the sink as digital silence.

class AudioBusyMachineTest : public StageTest {};

// ThreadSanitizer slows every access in the render and feeder paths many times over, so an
// instrumented build cannot keep a real-time deadline; the other sanitizer builds still can.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST_F(AudioBusyMachineTest, WholeSongWithoutGapsWhileBothCoresAreBusy) {
  if (kThreadSanitizer) GTEST_SKIP() << "real-time deadlines are not kept under ThreadSanitizer";
  SoundRecorder* recorder = record();
  ASSERT_NE(recorder, nullptr);
  BusyLoops busy(2);
  ASSERT_EQ(busy.running(), 2u) << "the busy loops did not start";
  ASSERT_EQ(printed(player().load(song("steps.wav"), "Steps")), "ok");
  const auto since = recorder->mark();
  ASSERT_EQ(printed(player().play()), "ok");
  EXPECT_TRUE(wait_until(
      [&] {
        const auto p = player().position();
        return p.ok() && p->state == PlaybackState::Ended;
      },
      60s))
      << describe(player().position());
  ASSERT_TRUE(wait_for_sound_to_end(*recorder, since)) << describe(recorder->windows_since(since));

  const auto samples = recorder->samples_since(since);
  const std::size_t frames = samples.size() / kChannels;
  const auto loud = [&](std::size_t f) {
    return std::abs(samples[f * kChannels]) >= 0.05f || std::abs(samples[f * kChannels + 1]) >= 0.05f;
  };
  std::size_t first = 0;
  while (first < frames && !loud(first)) ++first;
  std::size_t last = frames;
  while (last > first && !loud(last - 1)) --last;
  ASSERT_LT(first, last) << "nothing was heard";

  std::size_t longest = 0, longest_at = 0, run = 0, gaps = 0;
  for (std::size_t f = first; f < last; ++f) {
    if (samples[f * kChannels] == 0.0f && samples[f * kChannels + 1] == 0.0f) {
      ++run;
      if (run == 89) ++gaps;
      if (run > longest) {
        longest = run;
        longest_at = f + 1 - run;
      }
    } else {
      run = 0;
    }
  }
  // 2 ms at 44.1 kHz.
  EXPECT_LE(longest, 88u) << gaps << " gap(s) of digital silence; the longest is " << longest * 1000 / 44100
                          << " ms, at " << (longest_at - first) * 1000 / 44100 << " ms into the song";

  // Every step heard: nothing of the song was skipped to catch up.
  const auto windows = recorder->windows_since(since);
  std::vector<std::int64_t> heard(kSteps, 0);
  for (const auto& w : windows) {
    if (step_of(w) >= 0) heard[static_cast<std::size_t>(step_of(w))] += kWindow.count();
  }
  std::string missing;
  for (int s = 0; s < kSteps; ++s) {
    if (heard[static_cast<std::size_t>(s)] < 500) missing += " " + std::to_string(s);
  }
  EXPECT_EQ(missing, "") << "steps heard for less than 500 ms; " << describe(windows);
}

}  // namespace
