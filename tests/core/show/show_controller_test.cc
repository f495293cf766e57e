// The show controller against real folders of generated audio files and the real audio thread
// (run under a private PulseAudio server with a null sink).
#include "velmora/show/show_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::show::Outcome;
using velmora::show::ShowController;

namespace {

// Status of a show without entries. It covers a fresh controller, a folder that held no songs and
// a setlist passed in empty, so the tests below compare against it in those three situations.
constexpr const char* kNoSetlist = "No setlist loaded yet (build live show setlist first)";
// Tail of the message when a step lands on a song that loaded. A step onto a broken song carries
// "Cannot load …" and a hint in its place, so this text tells the two results apart.
constexpr const char* kLoaded = " · Loaded (press Play or foot pedal B)";

// Gives each test its own temporary directory and a controller in its initial state, since
// googletest builds a new fixture object per test. Helpers check the two levels of an answer: the
// Result says whether the operation was carried out, and the Outcome inside it carries the
// message, the status and whether the song could be loaded.
class ShowControllerTest : public ::testing::Test {
 protected:
  // A show folder with two songs and things that are not songs.
  void make_show_folder() {
    // Created before A.wav on purpose of the order check: the expected list has A first, because
    // 'A' (0x41) sorts below 'b' (0x62), so creation order cannot pass for sorted order.
    test::make_tone(show_dir() / "b.mp3", 0.5);
    test::make_tone(show_dir() / "A.wav", 0.5);
    test::write_file(show_dir() / "c.txt", "not a song");
    // Checks two rules at once: an entry needs to be a file as well as have a song extension, and
    // subfolders are not searched. Breaking either rule would raise the expected count of 2 songs.
    fs::create_directories(show_dir() / "d.mp3");  // a folder named like a song
    test::make_tone(show_dir() / "d.mp3" / "inner.wav", 0.2);
  }
  fs::path show_dir() const { return dir_ / "Friday Show"; }

  // Expects an operation that was carried out, including one that had nothing to do, such as Next
  // on the last song. The ASSERT leaves just this helper when it fails, so the calling test runs
  // on with its next line.
  static void expect_outcome(const Result<Outcome>& result, const std::string& message, const std::string& status) {
    ASSERT_TRUE(result.ok()) << result.error().printed();
    EXPECT_EQ(result->message, message);
    EXPECT_EQ(result->status, status);
  }
  // Expects an operation that was refused. The text compared is the printed form, which includes
  // the category in front, such as "IO: " or "Audio: ".
  static void expect_error(const Result<Outcome>& result, const std::string& printed) {
    ASSERT_FALSE(result.ok()) << "expected " << printed << ", got message " << result->message;
    EXPECT_EQ(result.error().printed(), printed);
  }
  // A step that moved the show onto a song that cannot be loaded: an outcome with ok false.
  static void expect_broken_step(const Result<Outcome>& result, const std::string& message, const std::string& status) {
    ASSERT_TRUE(result.ok()) << result.error().printed();
    // The outer ok() is true because the show did move; this inner flag is what reports that the
    // song there did not load.
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->message, message);
    EXPECT_EQ(result->status, status);
  }

  // Declared before the controller, so it is destroyed after it: members go in reverse order, and
  // the files outlive the controller that may still have one open.
  test::TempDir dir_;
  ShowController controller_{LibraryLocations{}};
};

TEST_F(ShowControllerTest, FreshControllerHasNoSetlist) {
  auto status = controller_.status_text();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, kNoSetlist);
  expect_outcome(controller_.status_outcome(), "", kNoSetlist);
  // A fresh controller already has a setlist with a name, so the name is no sign that songs were
  // loaded. The status text is what tells.
  EXPECT_EQ(controller_.setlist()->name, "Demo Show");
  // Position counts from 0 and uses -1 for a show that has not started. The status text and the
  // show list count from 1 instead.
  EXPECT_EQ(*controller_.position(), -1);
}

TEST_F(ShowControllerTest, EmptySetlistRefusesStartButAnswersNextAndPrevious) {
  // Start on an empty list is an error, while Next and Previous on the same list succeed with a
  // message and leave the status as it was.
  expect_error(controller_.start(),
               "Internal: Setlist is empty. Fill Show Order in Song Book.xlsx, click Build Live Show Setlist, then "
               "Start.");
  expect_outcome(controller_.next(), "Already on last song", kNoSetlist);
  expect_outcome(controller_.previous(), "Already on first song", kNoSetlist);
}

TEST_F(ShowControllerTest, LoadFolderTakesOnlyMp3AndWavFilesInByteOrder) {
  make_show_folder();
  expect_outcome(controller_.load_folder(show_dir().string()), "Loaded 2 songs", "2 songs · show not started");
  auto setlist = controller_.setlist();
  ASSERT_TRUE(setlist.ok());
  EXPECT_EQ(setlist->name, "Friday Show");
  ASSERT_EQ(setlist->entries.size(), 2u);
  EXPECT_EQ(setlist->entries[0].title, "A");
  EXPECT_EQ(setlist->entries[0].path, (show_dir() / "A.wav").string());
  EXPECT_EQ(setlist->entries[0].kind, AudioKind::Wav);
  // Index counts from 1 although entries are subscripted from 0, so entries[0] has index 1. A
  // folder supplies no song id, which is why the next check expects an empty one.
  EXPECT_EQ(setlist->entries[0].index, 1u);
  EXPECT_EQ(setlist->entries[0].song_id, "");
  EXPECT_EQ(setlist->entries[1].title, "b");
  EXPECT_EQ(setlist->entries[1].kind, AudioKind::Mp3);
  EXPECT_EQ(setlist->entries[1].index, 2u);
}

TEST_F(ShowControllerTest, LoadFolderOrdersNamesByBytesAndAcceptsAnyCaseOfExtension) {
  // The content is plain text that would not decode, yet five songs are expected: loading picks
  // files by extension, in upper, lower or mixed case, and does not drop a file for what is in it.
  for (const char* name : {"a.wav", "B.WAV", "2 Song.Mp3", "10 Outro.wav", "Encore.mp3"})
    test::write_file(show_dir() / name, "audio");
  // A path ending in a separator has an empty filename() in std::filesystem, so taking that
  // directly would lose the show's name.
  expect_outcome(controller_.load_folder(show_dir().string() + "/"), "Loaded 5 songs", "5 songs · show not started");
  auto setlist = controller_.setlist();
  std::vector<std::string> titles;
  for (const auto& e : setlist->entries) titles.push_back(e.title);
  // Names are compared byte by byte, not as numbers or words: '1' (0x31) < '2' (0x32) < 'B' (0x42)
  // < 'E' (0x45) < 'a' (0x61). Hence "10 Outro" comes before "2 Song", and "a" comes after
  // "Encore".
  EXPECT_EQ(titles, (std::vector<std::string>{"10 Outro", "2 Song", "B", "Encore", "a"}));
  EXPECT_EQ(setlist->name, "Friday Show") << "a trailing separator still names the folder";
}

TEST_F(ShowControllerTest, LoadFolderNamesTheShowAfterTheFolder) {
  struct Case {
    std::string folder;
    std::string name;
  } cases[] = {
      {show_dir().string(), "Friday Show"},
      {show_dir().string() + "/.", "Friday Show"},
      {"/", "Live Show"},
  };
  // The folder has to be made by hand because this test writes no song into it, and loading a path
  // that does not exist fails.
  fs::create_directories(show_dir());
  for (const auto& c : cases) {
    // The root directory belongs to the machine that runs the test, so its song count is unknown
    // and just success and the name are checked. It has no last component to name a show after,
    // hence "Live Show".
    ASSERT_TRUE(controller_.load_folder(c.folder).ok()) << c.folder;
    EXPECT_EQ(controller_.setlist()->name, c.name) << c.folder;
  }
}

TEST_F(ShowControllerTest, LoadFolderWithoutSongsLeavesNoSetlist) {
  test::write_file(show_dir() / "notes.txt", "x");
  // A folder without songs is a successful load of nothing, not an error, and it leaves the
  // controller with the status of having no setlist.
  expect_outcome(controller_.load_folder(show_dir().string()), "Loaded 0 songs", kNoSetlist);
}

TEST_F(ShowControllerTest, LoadFolderThatCannotBeListedFailsWithTheSystemText) {
  // The text and number come from the system's errno: 2 is ENOENT for the missing path and, below,
  // 20 is ENOTDIR for a path that is a file.
  expect_error(controller_.load_folder((dir_ / "missing").string()), "IO: No such file or directory (os error 2)");
  test::write_file(dir_ / "file.wav", "x");
  expect_error(controller_.load_folder((dir_ / "file.wav").string()), "IO: Not a directory (os error 20)");
  EXPECT_EQ(*controller_.status_text(), kNoSetlist) << "a failed load keeps the show";
}

TEST_F(ShowControllerTest, StepsThroughTheShow) {
  make_show_folder();
  ASSERT_TRUE(controller_.load_folder(show_dir().string()).ok());
  // Before the start the position is -1, so Previous has nowhere to go and must not start the
  // show. Next, on the line after, moves from -1 to 0, the first song.
  expect_outcome(controller_.previous(), "Already on first song", "2 songs · show not started");
  expect_outcome(controller_.next(), std::string("Selected: A") + kLoaded, "Now playing 1/2: A");
  expect_outcome(controller_.next(), std::string("Selected: b") + kLoaded, "Now playing 2/2: b");
  expect_outcome(controller_.next(), "Already on last song", "Now playing 2/2: b");
  expect_outcome(controller_.previous(), std::string("Selected: A") + kLoaded, "Now playing 1/2: A");
  expect_outcome(controller_.previous(), "Already on first song", "Now playing 1/2: A");
  expect_outcome(controller_.select_song(1), std::string("Selected: b") + kLoaded, "Now playing 2/2: b");
  // Start goes to the first song from wherever the show is; here it leaves position 1 for 0.
  expect_outcome(controller_.start(), std::string("Selected: A") + kLoaded, "Now playing 1/2: A");
  // The argument counts from 0 and the message from 1: with two songs, 2 is one past the end and
  // prints as "3 / 2". The refusal leaves position 0, set by Start above.
  expect_error(controller_.select_song(2), "Out of range: 3 / 2");
  EXPECT_EQ(*controller_.position(), 0);
}

TEST_F(ShowControllerTest, NewSetlistReturnsToNotStarted) {
  make_show_folder();
  ASSERT_TRUE(controller_.load_folder(show_dir().string()).ok());
  ASSERT_TRUE(controller_.start().ok());
  // The show was on its first song, so the check would fail if the old position 0 were carried
  // over to the new list.
  controller_.load_setlist(
      Setlist{"Other", {SetlistEntry{"T001", "Solo", (show_dir() / "A.wav").string(), 1, AudioKind::Wav}}});
  EXPECT_EQ(*controller_.status_text(), "1 songs · show not started");
  EXPECT_EQ(*controller_.position(), -1);
}

// What the audio thread reports of its state, so that a test can wait until the sound stopped.
class StateRecorder : public audio::AudioListener {
 public:
  void audio_log(const std::string&) override {}
  void audio_position(const audio::PlaybackPosition& position) override {
    std::lock_guard<std::mutex> hold(mutex_);
    // Written under the mutex that wait_for holds while it tests its condition, so a change cannot
    // slip in between that test and the sleep.
    state_ = position.state;
    changed_.notify_all();
  }
  bool wait_for(audio::PlaybackState state) {
    std::unique_lock<std::mutex> hold(mutex_);
    // Returns at once if the latest state already matches, and false after 20 seconds without a
    // match. Just the latest state is kept, so a state that was entered and left before the call
    // goes unseen.
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return state_ == state; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Waiting for Stopped before a first report succeeds immediately because of this starting value.
  // A test that wants to see sound end must wait for Playing first.
  audio::PlaybackState state_ = audio::PlaybackState::Stopped;  // guarded by mutex_
};

// What libsndfile says of a file that holds no sound it knows.
constexpr const char* kNotAudio = "Cannot decode audio: Format not recognised.";

TEST_F(ShowControllerTest, ABrokenSongIsSteppedOntoSilencedAndSteppedOver) {
  // Long, so that the song is still sounding when Next arrives and the silence that follows comes
  // from the step, not from the song's own end.
  test::make_tone(show_dir() / "1 Opener.wav", 20.0);
  test::write_file(show_dir() / "2 Ballad.mp3", "not audio at all");
  test::make_tone(show_dir() / "3 Closer.wav", 0.5);
  test::make_tone(show_dir() / "4 Encore.wav", 0.5);
  ASSERT_TRUE(controller_.load_folder(show_dir().string()).ok());
  fs::remove(show_dir() / "3 Closer.wav");  // deleted after the show was loaded
  const std::string missing = (show_dir() / "3 Closer.wav").string();
  auto recorder = std::make_shared<StateRecorder>();
  // Attached before Play, so that the change to Playing is reported to the recorder.
  controller_.set_audio_listener(recorder);

  ASSERT_TRUE(controller_.next().ok());
  expect_outcome(controller_.play(), "Play", "Now playing 1/4: 1 Opener");
  // Without this wait the later wait for Stopped could pass on the recorder's starting value,
  // before a sound had been made.
  ASSERT_TRUE(recorder->wait_for(audio::PlaybackState::Playing));

  // Next lands on the broken song: the sound stops and nothing of the song before stays.
  expect_broken_step(controller_.next(),
                     std::string("Cannot load 2. 2 Ballad: ") + kNotAudio + " — press Next to skip it",
                     "Cannot load 2/4: 2 Ballad");
  EXPECT_TRUE(recorder->wait_for(audio::PlaybackState::Stopped)) << "the song before must fall silent";
  // The show stands on the broken song rather than staying on the one before; otherwise the
  // following Next would land on the same song again.
  EXPECT_EQ(*controller_.position(), 1);
  EXPECT_EQ(*controller_.status_text(), "Cannot load 2/4: 2 Ballad");
  expect_error(controller_.play(), "Audio: Audio: No track loaded yet");
  expect_error(controller_.toggle_play_pause(), "Audio: Audio: No track loaded yet");
  EXPECT_EQ(*controller_.playback_position(), audio::PlaybackPosition{}) << "nothing is loaded";
  // Stop succeeds with nothing loaded, unlike Play, and leaves the broken song's status in place.
  expect_outcome(controller_.stop(), "Stop", "Cannot load 2/4: 2 Ballad");

  // Each Next goes on, over a missing file too, to the song that plays.
  expect_broken_step(controller_.next(),
                     "Cannot load 3. 3 Closer: File missing: " + missing + " — press Next to skip it",
                     "Cannot load 3/4: 3 Closer");
  expect_outcome(controller_.next(), std::string("Selected: 4 Encore") + kLoaded, "Now playing 4/4: 4 Encore");
  expect_outcome(controller_.play(), "Play", "Now playing 4/4: 4 Encore");
  EXPECT_EQ(controller_.playback_position()->title, "4 Encore");

  // Previous steps back over them the same way.
  expect_broken_step(controller_.previous(),
                     "Cannot load 3. 3 Closer: File missing: " + missing + " — press Previous to skip it",
                     "Cannot load 3/4: 3 Closer");
  expect_broken_step(controller_.previous(),
                     std::string("Cannot load 2. 2 Ballad: ") + kNotAudio + " — press Previous to skip it",
                     "Cannot load 2/4: 2 Ballad");
  expect_outcome(controller_.previous(), std::string("Selected: 1 Opener") + kLoaded, "Now playing 1/4: 1 Opener");
  expect_outcome(controller_.play(), "Play", "Now playing 1/4: 1 Opener");
}

// Keeps every list the controller announces; called on the operation's thread.
class ListRecorder final : public show::ShowListener {
 public:
  void show_changed(const show::ShowList& show) override { lists.push_back(show); }
  std::vector<show::ShowList> lists;
};

// "position/next: problem|problem|…" — one line says what the page would show.
std::string summary(const show::ShowList& show) {
  // Both numbers count from 1, and 0 means none: "0/1:" is a show not started whose next song is
  // the first, "3/0:" stands on the last of three.
  std::string text = std::to_string(show.position) + "/" + std::to_string(show.next) + ":";
  // A playable song adds an empty text, so "0/1: |Cannot be decoded|" is three songs with the
  // second one marked. A show without entries stays at "0/0:" with no space after the colon.
  for (const auto& entry : show.entries) text += (entry.index == 1 ? " " : "|") + entry.problem;
  return text;
}

// A named pipe named like a song never stalls the show: loading the folder, stepping onto it and
// a song replaced by one after it was loaded are all refused at once, and the show goes on.
TEST_F(ShowControllerTest, ANamedPipeNamedLikeASongIsMarkedSteppedOverAndNeverOpened) {
  const std::string refused = "Cannot open file: it is a named pipe (FIFO), not a regular file";
  test::make_tone(show_dir() / "1 Opener.wav", 20.0);
  // Opening a named pipe for reading normally blocks until another process opens it for writing.
  // None does here, so an ordinary open would wait without end.
  ASSERT_EQ(::mkfifo((show_dir() / "2 Pipe.mp3").c_str(), 0600), 0);  // nobody writes into it
  test::make_tone(show_dir() / "3 Closer.wav", 20.0);
  // A hang here would stop the test at its timeout.
  expect_outcome(controller_.load_folder(show_dir().string()), "Loaded 3 songs", "3 songs · show not started");
  EXPECT_EQ(summary(*controller_.show_list()), "0/1: |Cannot be decoded|");
  auto recorder = std::make_shared<StateRecorder>();
  controller_.set_audio_listener(recorder);

  ASSERT_TRUE(controller_.next().ok());
  expect_broken_step(controller_.next(), "Cannot load 2. 2 Pipe: " + refused + " — press Next to skip it",
                     "Cannot load 2/3: 2 Pipe");
  // Position 2 shows that the refused song was stepped onto, and next 3 that the show can go on
  // from it.
  EXPECT_EQ(summary(*controller_.show_list()), "2/3: |Cannot be decoded|");
  expect_outcome(controller_.next(), std::string("Selected: 3 Closer") + kLoaded, "Now playing 3/3: 3 Closer");

  // The loaded song is replaced by a named pipe: Play is refused, and the next press works.
  const fs::path closer = show_dir() / "3 Closer.wav";
  // The name must be free before the pipe can take it, since mkfifo fails on an existing path. The
  // controller has already loaded the song by then, so Play itself has to notice the swap.
  fs::rename(closer, dir_ / "kept.wav");
  ASSERT_EQ(::mkfifo(closer.c_str(), 0600), 0);
  expect_error(controller_.play(), "Audio: IO: " + refused);
  EXPECT_EQ(summary(*controller_.show_list()), "3/0: |Cannot be decoded|Cannot be decoded");
  expect_outcome(controller_.select_song(0), std::string("Selected: 1 Opener") + kLoaded, "Now playing 1/3: 1 Opener");
  expect_outcome(controller_.play(), "Play", "Now playing 1/3: 1 Opener");
  EXPECT_TRUE(recorder->wait_for(audio::PlaybackState::Playing));
}

TEST_F(ShowControllerTest, TheShowListFollowsEveryChangeAndMarksTheSongsThatCannotPlay) {
  test::make_tone(show_dir() / "1 Opener.wav", 0.5);
  test::write_file(show_dir() / "2 Ballad.mp3", "not audio at all");
  test::make_tone(show_dir() / "3 Closer.wav", 0.5);
  test::make_tone(show_dir() / "4 Encore.wav", 0.5);
  auto recorder = std::make_shared<ListRecorder>();
  // Attached before the folder is loaded, so that load gives the first recorded list and the
  // counts below start from 1.
  controller_.set_show_listener(recorder);

  // A folder show: titles only, and the song that does not decode is marked before the show.
  ASSERT_TRUE(controller_.load_folder(show_dir().string()).ok());
  ASSERT_EQ(recorder->lists.size(), 1u);
  // A reference into a vector that grows with each announcement: a later push_back may move the
  // elements, so it must be read before the steps below run.
  const show::ShowList& loaded = recorder->lists.back();
  EXPECT_EQ(loaded.name, "Friday Show");
  ASSERT_EQ(loaded.entries.size(), 4u);
  EXPECT_EQ(loaded.entries[1].index, 2u);
  EXPECT_EQ(loaded.entries[1].title, "2 Ballad");
  EXPECT_EQ(loaded.entries[1].key, "");
  EXPECT_EQ(summary(loaded), "0/1: |Cannot be decoded||");

  // A file deleted after the load is missing at the next look, without any event.
  fs::remove(show_dir() / "3 Closer.wav");
  // The marks reflect the files at the time of asking, not at load: the third song turns to "File
  // missing" although the controller was told nothing. The recorder still holds one list, because
  // asking does not announce.
  EXPECT_EQ(summary(*controller_.show_list()), "0/1: |Cannot be decoded|File missing|");
  EXPECT_EQ(recorder->lists.size(), 1u);

  struct Step {
    const char* what;
    std::function<Result<Outcome>()> step;
    const char* announced;  // nullptr: nothing changed, nothing announced
  };
  // The steps form one sequence and depend on their order: each starts at the position and with
  // the files the one before it left.
  const std::vector<Step> steps = {
      {"next", [&] { return controller_.next(); }, "1/2: |Cannot be decoded|File missing|"},
      {"next onto the broken song", [&] { return controller_.next(); }, "2/3: |Cannot be decoded|File missing|"},
      {"mend it and select it again",
       [&] {
         // The broken file is overwritten with a real tone. Selecting position 1 again does not
         // move the show, yet a list is announced, and in it the mark on that song is gone.
         test::make_tone(show_dir() / "2 Ballad.mp3", 0.5);
         return controller_.select_song(1);
       },
       "2/3: ||File missing|"},
      {"select the last song", [&] { return controller_.select_song(3); }, "4/0: ||File missing|"},
      {"next on the last song", [&] { return controller_.next(); }, nullptr},
      {"play", [&] { return controller_.play(); }, nullptr},
      {"select beyond the list", [&] { return controller_.select_song(4); }, nullptr},
      {"previous onto the missing song", [&] { return controller_.previous(); }, "3/4: ||File missing|"},
  };
  for (const Step& step : steps) {
    // Taken before the step so that the check is for exactly one new list, or for none; a repeated
    // announcement fails as well as a lost one.
    const std::size_t before = recorder->lists.size();
    (void)step.step();
    if (step.announced == nullptr) {
      EXPECT_EQ(recorder->lists.size(), before) << step.what;
    } else {
      ASSERT_EQ(recorder->lists.size(), before + 1) << step.what;
      EXPECT_EQ(summary(recorder->lists.back()), step.announced) << step.what;
      // Asks again for the current list, so what listeners were sent and what a caller would fetch
      // must agree.
      EXPECT_EQ(summary(*controller_.show_list()), step.announced) << step.what;
    }
  }

  // A built setlist brings Key and BPM, and starts again before its first song.
  controller_.load_setlist(
      Setlist{"Show_1",
              {SetlistEntry{"T001", "Intro", (show_dir() / "1 Opener.wav").string(), 1, AudioKind::Wav, "G", "120"},
               SetlistEntry{"T002", "", (show_dir() / "4 Encore.wav").string(), 2, AudioKind::Wav}}});
  // One list from the folder load, five from the steps that announce and one from this setlist
  // make 7. The three steps marked nullptr add none.
  ASSERT_EQ(recorder->lists.size(), 7u);
  const show::ShowList& built = recorder->lists.back();
  EXPECT_EQ(built.name, "Show_1");
  EXPECT_EQ(summary(built), "0/1: |");
  EXPECT_EQ(built.entries[0].key, "G");
  EXPECT_EQ(built.entries[0].bpm, "120");
  EXPECT_EQ(built.entries[1].bpm, "");

  controller_.load_setlist(Setlist{"Empty", {}});
  // With no entries there is no next song either, so next is 0 here and not the 1 of a show
  // waiting to start.
  EXPECT_EQ(summary(recorder->lists.back()), "0/0:");
}

TEST_F(ShowControllerTest, TheHintOfABrokenSongPointsWhereTheShowGoesOn) {
  // Two different failures: a file of zero bytes exists but is not recognised as audio, while a
  // folder with a song's name is reported as a missing file.
  test::write_file(dir_ / "empty.wav", "");
  fs::create_directories(dir_ / "folder.wav");
  test::make_tone(dir_ / "fine.wav", 0.5);
  const std::string empty = (dir_ / "empty.wav").string();
  const std::string folder = (dir_ / "folder.wav").string();
  controller_.load_setlist(Setlist{"S",
                                   {SetlistEntry{"T001", "Empty", empty, 1, AudioKind::Wav},
                                    SetlistEntry{"T002", "Fine", (dir_ / "fine.wav").string(), 2, AudioKind::Wav},
                                    SetlistEntry{"T003", "Odd", folder, 3, AudioKind::Wav}}});
  const std::string empty_text = std::string("Cannot load 1. Empty: ") + kNotAudio;
  // The hint depends on where the broken song stands. On the first of three it names Next, on the
  // last it names Previous to go back, and when Previous arrives at the first it names Next again,
  // as nothing lies further back. A broken song that is alone has neither, so the hint is to fix
  // the file.
  expect_broken_step(controller_.start(), empty_text + " — press Next to skip it", "Cannot load 1/3: Empty");
  expect_outcome(controller_.next(), std::string("Selected: Fine") + kLoaded, "Now playing 2/3: Fine");
  expect_broken_step(controller_.next(), "Cannot load 3. Odd: File missing: " + folder + " — press Previous to go back",
                     "Cannot load 3/3: Odd");
  // Next at the end moves nothing, so the status still describes the broken song instead of
  // returning to "Now playing".
  expect_outcome(controller_.next(), "Already on last song", "Cannot load 3/3: Odd");
  expect_outcome(controller_.previous(), std::string("Selected: Fine") + kLoaded, "Now playing 2/3: Fine");
  expect_broken_step(controller_.previous(), empty_text + " — press Next to skip it", "Cannot load 1/3: Empty");
  expect_outcome(controller_.previous(), "Already on first song", "Cannot load 1/3: Empty");

  // A new setlist starts from "not started"; the unloaded song is still not played.
  controller_.load_setlist(Setlist{"One", {SetlistEntry{"T001", "Empty", empty, 1, AudioKind::Wav}}});
  EXPECT_EQ(*controller_.status_text(), "1 songs · show not started");
  // Play does not load the setlist's first song by itself; a step such as Start has to load it.
  expect_error(controller_.play(), "Audio: Audio: No track loaded yet");
  expect_broken_step(controller_.start(), empty_text + " — fix the file, then press Start", "Cannot load 1/1: Empty");
}

TEST(ShowControllerPlayerGoneTest, APlayerThatCannotLoadFailsTheStepAndKeepsThePosition) {
  // An output that throws ends the audio thread: no song can be loaded, however good its file.
  audio::AudioPlayerOptions options;
  // Stands in for the sound system through the player's own option, so the failure lies in the
  // player while the song file is good.
  options.open_output = [](const audio::OutputRequest&) -> Result<std::unique_ptr<audio::AudioOutput>> {
    throw std::runtime_error("the sound system fell over");
  };
  ShowController controller{LibraryLocations{}, audio::AudioPlayer::create(std::move(options))};
  test::TempDir dir;
  test::make_tone(dir / "Good.wav", 0.2);
  controller.load_setlist(Setlist{"S", {SetlistEntry{"T001", "Good", (dir / "Good.wav").string(), 1, AudioKind::Wav}}});
  auto next = controller.next();
  // A broken song gives a successful Result with its inner flag false and moves the show. A broken
  // player gives a failed Result and moves nothing, since skipping to another song would not help.
  ASSERT_FALSE(next.ok()) << "a good song is not stepped over: " << next->message;
  // rfind with start 0 can match just at the beginning, so this checks the prefix and leaves the
  // rest of the text open.
  EXPECT_EQ(next.error().printed().rfind("Audio: Audio thread ", 0), 0u) << next.error().printed();
  EXPECT_EQ(*controller.position(), -1);
  EXPECT_EQ(*controller.status_text(), "1 songs · show not started");
}

TEST_F(ShowControllerTest, TransportAnswersWithTheStatus) {
  // With nothing loaded Play is an error, whereas Pause and Stop succeed because silence is
  // already what they ask for.
  expect_error(controller_.play(), "Audio: Audio: No track loaded yet");
  expect_outcome(controller_.pause(), "Pause", kNoSetlist);
  expect_outcome(controller_.stop(), "Stop", kNoSetlist);

  // Long enough for the calls below to meet a song that is still playing; a song that had ended
  // could make the toggle answer differently.
  test::make_tone(show_dir() / "Long.wav", 3.0);
  ASSERT_TRUE(controller_.load_folder(show_dir().string()).ok());
  ASSERT_TRUE(controller_.start().ok());
  expect_outcome(controller_.play(), "Play", "Now playing 1/1: Long");
  // The message names what the toggle did: it pauses a playing song, and plays one that is paused
  // or, further down, stopped.
  expect_outcome(controller_.toggle_play_pause(), "Pause", "Now playing 1/1: Long");
  expect_outcome(controller_.toggle_play_pause(), "Play", "Now playing 1/1: Long");
  expect_outcome(controller_.pause(), "Pause", "Now playing 1/1: Long");
  expect_outcome(controller_.stop(), "Stop", "Now playing 1/1: Long");
  expect_outcome(controller_.toggle_play_pause(), "Play", "Now playing 1/1: Long");

  // A new setlist silences the sound but keeps the loaded track, so Play still plays it.
  controller_.load_setlist(Setlist{"Other", {}});
  EXPECT_EQ(*controller_.status_text(), kNoSetlist);
  // The track belongs to the player and not to the setlist, so Play succeeds while the status says
  // there is no setlist.
  expect_outcome(controller_.play(), "Play", kNoSetlist);
  expect_outcome(controller_.stop(), "Stop", kNoSetlist);
}

}  // namespace
