// The audio player against the real parts: WAV and MP3 files made by sox and lame, played by
// the player on the default output of a private PulseAudio server (a null sink), and recorded from the
// sink's monitor. Each check listens to the recording: how long sound was heard, and at which
// pitch, so that "started from the beginning" and "went on where it stopped" can be told apart.
#include "velmora/audio/audio_player.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "sound_recorder.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::Result;
using velmora::Status;
using velmora::audio::AudioOutput;
using velmora::audio::AudioPlayer;
using velmora::audio::OutputChoice;
using velmora::audio::OutputFactory;
using velmora::audio::OutputRequest;
using velmora::test::SoundRecorder;
using velmora::test::SoundWindow;

namespace {

const char* const kMissingFileError = "Audio: IO: Cannot open file: No such file or directory (os error 2)";
const char* const kDecodeErrorPrefix = "Audio: Audio: Cannot decode audio: ";

// Tells when the audio thread has closed its output.
class OutputClosed {
 public:
  void signal() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, deadline, [this] { return closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
};

// The real SDL output, watched: it signals when the audio thread closes it, so that each test
// ends only when its audio thread has let go of the device. It changes nothing else.
class WatchedOutput final : public AudioOutput {
 public:
  WatchedOutput(std::unique_ptr<AudioOutput> real, std::shared_ptr<OutputClosed> closed)
      : real_(std::move(real)), closed_(std::move(closed)) {}
  ~WatchedOutput() override {
    real_.reset();
    closed_->signal();
  }
  int rate() const override { return real_->rate(); }
  int channels() const override { return real_->channels(); }
  void set_running(bool running) override { real_->set_running(running); }
  std::int64_t latency_frames() override { return real_->latency_frames(); }
  std::optional<std::string> lost_reason() override { return real_->lost_reason(); }
  OutputChoice current() override { return real_->current(); }
  std::vector<OutputChoice> outputs() override { return real_->outputs(); }
  velmora::Status move_to(const std::string& name) override { return real_->move_to(name); }

 private:
  std::unique_ptr<AudioOutput> real_;
  std::shared_ptr<OutputClosed> closed_;
};

OutputFactory watched_output(const std::shared_ptr<OutputClosed>& closed) {
  return [closed](const OutputRequest& request) -> Result<std::unique_ptr<AudioOutput>> {
    auto real = velmora::audio::output_factory()(request);
    if (!real.ok()) {
      closed->signal();
      return real.error();
    }
    return std::unique_ptr<AudioOutput>(new WatchedOutput(std::move(*real), closed));
  };
}

std::string printed(const Status& status) { return status.ok() ? "" : status.error().printed(); }

std::string describe(const std::vector<SoundWindow>& windows) {
  std::ostringstream out;
  out << windows.size() * 20 << " ms recorded, " << velmora::test::loud_time(windows).count()
      << " ms loud; pitches of the first steady windows:";
  int shown = 0;
  for (const auto& w : windows) {
    if (w.steady && shown++ < 50) out << ' ' << static_cast<int>(w.frequency);
  }
  return out.str();
}

// The songs every test plays.
struct Songs {
  velmora::test::TempDir dir;

  fs::path operator/(const std::string& name) const { return dir / name; }

  Songs() {
    using velmora::test::make_tone;
    // Plain tones in the formats a show uses, and ones SDL must resample or remix.
    make_tone(dir / "tone_440.wav", 20, 440);
    make_tone(dir / "tone_440.mp3", 20, 440);
    make_tone(dir / "tone_550_48k.mp3", 20, 550, 48000);
    make_tone(dir / "tone_660_mono_22k.wav", 20, 660, 22050, 1);
    make_tone(dir / "short_330.wav", 2.5, 330);
    // Half a second at 440 Hz, then 880 Hz: a 440 Hz tone is heard only at the song's start.
    make_tone(dir / "part_1.wav", 0.5, 440);
    make_tone(dir / "part_2.wav", 20, 880);
    EXPECT_EQ(velmora::test::run_program({"sox", (dir / "part_1.wav").string(), (dir / "part_2.wav").string(),
                                          (dir / "two_part.wav").string()}),
              0);
    EXPECT_EQ(velmora::test::run_program(
                  {"lame", "--quiet", (dir / "two_part.wav").string(), (dir / "two_part.mp3").string()}),
              0);
    // Text that only pretends to be a song.
    velmora::test::write_file(dir / "notes.mp3", "Intro: 4 bars, then verse.\nKey of G, 120 bpm.\n");
    fs::create_directories(dir / "folder.wav");
  }

  bool complete() const {
    for (const char* name : {"tone_440.wav", "tone_440.mp3", "tone_550_48k.mp3", "tone_660_mono_22k.wav",
                             "short_330.wav", "two_part.wav", "two_part.mp3", "notes.mp3"}) {
      if (!fs::is_regular_file(dir / name)) return false;
    }
    return true;
  }
};

class AudioPlayerTest : public ::testing::Test {
 protected:
  // Made once for the whole program, by the first test that needs them.
  static const Songs& songs() {
    static const Songs made;
    return made;
  }
  static std::string song(const std::string& name) { return (songs() / name).string(); }

  void SetUp() override {
    ASSERT_TRUE(songs().complete()) << "the songs could not be made (sox, lame)";
    ASSERT_EQ(recorder_.start(), "");
  }

  void TearDown() override {
    if (player_) {
      player_.reset();
      // The thread goes by itself; wait until it has closed the device so tests never overlap.
      EXPECT_TRUE(closed_->wait(15s)) << "the audio thread did not close its output";
    }
    recorder_.stop();
    if (HasFailure()) keep_recording();
  }

  // The player under test, on the real default output, created on first use.
  AudioPlayer& player() {
    if (!player_) player_ = AudioPlayer::create({"", watched_output(closed_), nullptr});
    return *player_;
  }

  std::string load(const std::string& file) { return printed(player().load(file, "Song")); }
  std::string play() { return printed(player().play()); }
  std::string pause() { return printed(player().pause()); }
  std::string toggle() { return printed(player().toggle()); }
  std::string stop() { return printed(player().stop()); }

  // Whether `frequency` is heard for at least `time` in what is recorded after `since`; waits
  // for it as long as it takes on a busy machine.
  ::testing::AssertionResult heard(double frequency, std::size_t since, std::chrono::milliseconds time = 300ms) {
    std::vector<SoundWindow> windows;
    const bool ok = velmora::test::wait_until([&] {
      windows = recorder_.windows_since(since);
      return velmora::test::tone_time(windows, frequency) >= time;
    });
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << time.count() << " ms at " << frequency << " Hz; "
                                         << describe(windows);
  }

  // Whether the output stays silent for `time`, once what was played before has come through.
  ::testing::AssertionResult stays_silent(std::chrono::milliseconds time = 500ms) {
    std::this_thread::sleep_for(300ms);  // the sound server and the recorder are still delivering
    const std::size_t since = recorder_.mark();
    std::this_thread::sleep_for(time);
    const auto windows = recorder_.windows_since(since);
    if (windows.size() * 20ms < time / 2) {
      return ::testing::AssertionFailure() << "the recorder fell behind: " << describe(windows);
    }
    if (velmora::test::loudest_rms(windows) >= velmora::test::kSilentRms) {
      return ::testing::AssertionFailure() << "sound where silence was expected (loudest RMS "
                                           << velmora::test::loudest_rms(windows) << "); " << describe(windows);
    }
    return ::testing::AssertionSuccess();
  }

  // A failed test leaves its recording behind as a WAV file, so it can be listened to.
  void keep_recording() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    const fs::path kept = fs::temp_directory_path() / "velmora-audio-failures" / (name + ".wav");
    fs::create_directories(kept.parent_path());
    const int rc = velmora::test::run_program({"sox", "-q", "-t", "raw", "-r", "44100", "-e", "signed", "-b", "16",
                                               "-c", "2", recorder_.raw_file().string(), kept.string()});
    if (rc == 0) std::cerr << "The recording of this test is in " << kept << "\n";
  }

  velmora::test::TempDir dir_;
  SoundRecorder recorder_{dir_ / "recording.raw"};
  std::shared_ptr<OutputClosed> closed_ = std::make_shared<OutputClosed>();
  std::unique_ptr<AudioPlayer> player_;
};

// ---------------------------------------------------------------------------------------------
// Sound after Play, at the file's pitch, whatever its format: this also proves that files at
// other rates and channel counts are converted to the device's format, or the pitch would be off.

struct PitchCase {
  const char* name;
  const char* file;
  double frequency;
};

void PrintTo(const PitchCase& c, std::ostream* out) { *out << c.name; }

class PlayPitchTest : public AudioPlayerTest, public ::testing::WithParamInterface<PitchCase> {};

TEST_P(PlayPitchTest, PlayIsHeardAtTheFilesPitch) {
  ASSERT_EQ(load(song(GetParam().file)), "");
  EXPECT_FALSE(player().query_playing()) << "Load alone must not start the song";
  const auto since = recorder_.mark();
  ASSERT_EQ(play(), "");
  EXPECT_TRUE(player().query_playing());
  EXPECT_TRUE(heard(GetParam().frequency, since));
}

INSTANTIATE_TEST_SUITE_P(Formats, PlayPitchTest,
                         ::testing::Values(PitchCase{"wav_44k_stereo", "tone_440.wav", 440},
                                           PitchCase{"mp3_44k_stereo", "tone_440.mp3", 440},
                                           PitchCase{"mp3_48k_stereo", "tone_550_48k.mp3", 550},
                                           PitchCase{"wav_22k_mono", "tone_660_mono_22k.wav", 660}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioPlayerTest, DefaultCreatePlaysOnTheDefaultOutput) {
  auto player = AudioPlayer::create();
  ASSERT_TRUE(player->load(song("tone_440.wav"), "Song").ok());
  const auto since = recorder_.mark();
  ASSERT_TRUE(player->play().ok());
  EXPECT_TRUE(player->query_playing());
  EXPECT_TRUE(heard(440, since));
  // Discarding the player ends its thread, which stops the song on its way out.
  player.reset();
  EXPECT_TRUE(stays_silent());
}

// ---------------------------------------------------------------------------------------------
// Pause, Stop, and the end of a song.

TEST_F(AudioPlayerTest, PauseSilencesTheSongAndQueryAnswersNo) {
  ASSERT_EQ(load(song("tone_440.wav")), "");
  const auto since = recorder_.mark();
  ASSERT_EQ(play(), "");
  ASSERT_TRUE(heard(440, since));

  ASSERT_EQ(pause(), "");
  EXPECT_FALSE(player().query_playing());
  EXPECT_TRUE(stays_silent());
}

TEST_F(AudioPlayerTest, StopSilencesTheSongAndKeepsItLoaded) {
  ASSERT_EQ(load(song("tone_440.wav")), "");
  auto since = recorder_.mark();
  ASSERT_EQ(play(), "");
  ASSERT_TRUE(heard(440, since));

  ASSERT_EQ(stop(), "");
  EXPECT_FALSE(player().query_playing());
  EXPECT_TRUE(stays_silent());

  // Nothing is playing, so Toggle starts the song that is still loaded.
  since = recorder_.mark();
  ASSERT_EQ(toggle(), "");
  EXPECT_TRUE(player().query_playing());
  EXPECT_TRUE(heard(440, since));
}

TEST_F(AudioPlayerTest, SongThatPlayedToItsEndAnswersNoAndToggleStartsItAgain) {
  ASSERT_EQ(load(song("short_330.wav")), "");
  auto since = recorder_.mark();
  ASSERT_EQ(play(), "");
  EXPECT_TRUE(player().query_playing());
  ASSERT_TRUE(heard(330, since));

  ASSERT_TRUE(velmora::test::wait_until([&] { return !player().query_playing(); })) << "the 2.5 s song never ended";
  EXPECT_TRUE(stays_silent());

  since = recorder_.mark();
  ASSERT_EQ(toggle(), "");
  EXPECT_TRUE(player().query_playing());
  EXPECT_TRUE(heard(330, since));
}

// While nothing plays the output costs nothing: the sound server holds the stream corked (it
// asks this program for nothing), and the next Play is heard at once all the same.
bool stream_corked() {
  std::string listing;
  if (velmora::test::run_program({"pactl", "list", "sink-inputs"}, listing) != 0) return false;
  return listing.find("Corked: yes") != std::string::npos && listing.find("Corked: no") == std::string::npos;
}

TEST_F(AudioPlayerTest, IdleOutputIsCorkedAndStillStartsAtOnce) {
  ASSERT_EQ(load(song("tone_440.wav")), "");
  auto since = recorder_.mark();
  ASSERT_EQ(play(), "");
  ASSERT_TRUE(heard(440, since));
  EXPECT_FALSE(stream_corked());

  ASSERT_EQ(stop(), "");
  EXPECT_TRUE(velmora::test::wait_until(stream_corked)) << "the idle stream kept running";

  since = recorder_.mark();
  ASSERT_EQ(play(), "");
  EXPECT_FALSE(stream_corked());
  EXPECT_TRUE(heard(440, since));
}

// ---------------------------------------------------------------------------------------------
// Going on from a pause, or starting again: the songs play 440 Hz only in their first half
// second, so hearing 440 Hz after the command means the song started again from its beginning.

enum class Transport { Play, Toggle };

struct ResumeCase {
  const char* name;
  const char* file;
  bool pause_first;
  Transport command;
  bool starts_again;  // from the beginning; otherwise it goes on where it was
};

void PrintTo(const ResumeCase& c, std::ostream* out) { *out << c.name; }

class ResumeTest : public AudioPlayerTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeTest, CommandGoesOnOrStartsAgain) {
  const ResumeCase& c = GetParam();
  ASSERT_EQ(load(song(c.file)), "");
  auto since = recorder_.mark();
  ASSERT_EQ(play(), "");
  ASSERT_TRUE(heard(880, since, 100ms)) << "the song must be past its first half second";
  if (c.pause_first) {
    ASSERT_EQ(pause(), "");
    ASSERT_TRUE(stays_silent(200ms));
  }

  since = recorder_.mark();
  ASSERT_EQ(c.command == Transport::Play ? play() : toggle(), "");
  EXPECT_TRUE(player().query_playing());
  if (c.starts_again) {
    EXPECT_TRUE(heard(440, since, 200ms));
  } else {
    ASSERT_TRUE(heard(880, since));
    const auto windows = recorder_.windows_since(since);
    EXPECT_EQ(velmora::test::tone_time(windows, 440), 0ms) << "it started again; " << describe(windows);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transport, ResumeTest,
    ::testing::Values(ResumeCase{"toggle_while_paused_wav", "two_part.wav", true, Transport::Toggle, false},
                      ResumeCase{"toggle_while_paused_mp3", "two_part.mp3", true, Transport::Toggle, false},
                      ResumeCase{"play_while_paused_wav", "two_part.wav", true, Transport::Play, true},
                      ResumeCase{"play_while_paused_mp3", "two_part.mp3", true, Transport::Play, true},
                      ResumeCase{"play_while_playing_wav", "two_part.wav", false, Transport::Play, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Loading while a song plays.

TEST_F(AudioPlayerTest, FailedLoadLeavesThePreviousSongPlaying) {
  ASSERT_EQ(load(song("tone_440.wav")), "");
  auto since = recorder_.mark();
  ASSERT_EQ(play(), "");
  ASSERT_TRUE(heard(440, since));

  since = recorder_.mark();
  EXPECT_EQ(load(song("missing.mp3")), kMissingFileError);
  EXPECT_TRUE(player().query_playing());
  EXPECT_TRUE(heard(440, since));

  since = recorder_.mark();
  EXPECT_EQ(load(song("notes.mp3")).rfind(kDecodeErrorPrefix, 0), 0u);
  EXPECT_TRUE(player().query_playing());
  EXPECT_TRUE(heard(440, since));

  // The song loaded before is still the loaded one.
  since = recorder_.mark();
  EXPECT_EQ(play(), "");
  EXPECT_TRUE(heard(440, since));
}

TEST_F(AudioPlayerTest, LoadOfAReadableFileStopsTheSongPlaying) {
  ASSERT_EQ(load(song("tone_440.wav")), "");
  auto since = recorder_.mark();
  ASSERT_EQ(play(), "");
  ASSERT_TRUE(heard(440, since));

  ASSERT_EQ(load(song("tone_550_48k.mp3")), "");
  EXPECT_FALSE(player().query_playing());
  EXPECT_TRUE(stays_silent());

  since = recorder_.mark();
  ASSERT_EQ(play(), "");
  EXPECT_TRUE(heard(550, since));
}

TEST_F(AudioPlayerTest, PlayOfAFileThatHasGoneLeavesTheSongPlaying) {
  const fs::path file = dir_ / "soon gone.wav";
  fs::copy_file(songs() / "tone_440.wav", file);
  ASSERT_EQ(load(file.string()), "");
  auto since = recorder_.mark();
  ASSERT_EQ(play(), "");
  ASSERT_TRUE(heard(440, since));

  fs::remove(file);
  since = recorder_.mark();
  EXPECT_EQ(play(), kMissingFileError);
  EXPECT_TRUE(player().query_playing());
  EXPECT_TRUE(heard(440, since));
}

// A named pipe where a song was (or a file on a share that stopped answering) must not stall the
// show: the player refuses it at once, never opening it, and goes on answering and playing.
TEST_F(AudioPlayerTest, ASongReplacedByANamedPipeIsRefusedAndTheNextSongPlays) {
  const char* const refused = "Audio: IO: Cannot open file: it is a named pipe (FIFO), not a regular file";
  const fs::path file = dir_ / "replaced.wav";
  fs::copy_file(songs() / "tone_440.wav", file);
  ASSERT_EQ(load(file.string()), "");
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // nobody writes into it: opening it would wait for ever

  // A stalled thread would answer "Audio thread not responding" after 2 s instead.
  EXPECT_EQ(play(), refused);
  EXPECT_EQ(toggle(), refused);
  EXPECT_EQ(load(file.string()), refused);
  EXPECT_FALSE(player().query_playing());

  ASSERT_EQ(load(song("tone_550_48k.mp3")), "");
  const auto since = recorder_.mark();
  ASSERT_EQ(play(), "");
  EXPECT_TRUE(heard(550, since));
}

// ---------------------------------------------------------------------------------------------
// Answers that need no listening: each case starts with a fresh player, runs its steps, then
// sends one command.

enum class Kind { Load, Play, Pause, Toggle, Stop };

struct Step {
  Kind kind;
  const char* file = "";    // Load only
  const char* answer = "";  // what the step must answer; "" for success
};

struct AnswerCase {
  const char* name;
  std::vector<Step> steps;
  Step command;
  const char* answer;     // "" for success
  bool answer_is_prefix;  // the rest is the decoder's own text
  bool playing_afterwards;
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class AnswerTest : public AudioPlayerTest, public ::testing::WithParamInterface<AnswerCase> {
 protected:
  std::string request(const Step& step) {
    switch (step.kind) {
      case Kind::Load:
        return load(song(step.file));
      case Kind::Play:
        return play();
      case Kind::Pause:
        return pause();
      case Kind::Toggle:
        return toggle();
      case Kind::Stop:
        return stop();
    }
    return "unknown step";
  }
};

TEST_P(AnswerTest, CommandAnswers) {
  const AnswerCase& c = GetParam();
  for (const Step& step : c.steps) ASSERT_EQ(request(step), step.answer);
  const std::string answer = request(c.command);
  if (c.answer_is_prefix) {
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
    EXPECT_GT(answer.size(), std::string(c.answer).size()) << "the decoder's text is missing";
  } else {
    EXPECT_EQ(answer, c.answer);
  }
  EXPECT_EQ(player().query_playing(), c.playing_afterwards);
}

const char* const kNoTrack = "Audio: Audio: No track loaded yet";

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(AnswerCase{"play_before_load", {}, {Kind::Play}, kNoTrack, false, false},
                      AnswerCase{"toggle_before_load", {}, {Kind::Toggle}, kNoTrack, false, false},
                      AnswerCase{
                          "toggle_after_pause_before_load", {{Kind::Pause}}, {Kind::Toggle}, kNoTrack, false, false},
                      AnswerCase{"pause_with_nothing_loaded", {}, {Kind::Pause}, "", false, false},
                      AnswerCase{"stop_with_nothing_loaded", {}, {Kind::Stop}, "", false, false},
                      AnswerCase{"load_missing_file", {}, {Kind::Load, "missing.mp3"}, kMissingFileError, false, false},
                      AnswerCase{"load_text_named_mp3", {}, {Kind::Load, "notes.mp3"}, kDecodeErrorPrefix, true, false},
                      // Only regular files are opened.
                      AnswerCase{"load_folder",
                                 {},
                                 {Kind::Load, "folder.wav"},
                                 "Audio: IO: Cannot open file: Is a directory (os error 21)",
                                 false,
                                 false},
                      AnswerCase{"play_after_failed_load",
                                 {{Kind::Load, "missing.mp3", kMissingFileError}},
                                 {Kind::Play},
                                 kNoTrack,
                                 false,
                                 false},
                      AnswerCase{"pause_then_stop_after_load",
                                 {{Kind::Load, "tone_440.wav"}, {Kind::Pause}},
                                 {Kind::Stop},
                                 "",
                                 false,
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
