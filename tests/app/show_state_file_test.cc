// The show kept across a restart: show.state.json written as the show changes, and read back at
// the next start over a real start-up (temporary home and data folders) and real song files.
#include "velmora/app/show_state_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "test_support.h"
#include "velmora/app/command_surface.h"
#include "velmora/app/show_events.h"
#include "velmora/app/startup.h"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::app;

namespace {

// Starts and stops the program over one data folder and checks what show.state.json brings back. A
// test either plays a show and stops, or writes the state file itself with write_built_state(),
// may then disturb the songs, the Song Book or the file, and calls start(). The outcome is read in
// two places: the line restore_show sends to LogLines, and the show as the commands report it
// through show_of(). stop_app comes before the state file is read or replaced, so that no write is
// still under way. kPatience is only the upper limit of the waits.
constexpr auto kPatience = std::chrono::seconds(60);

// The show-log lines, from whatever thread.
class LogLines final : public pedals::EventSink {
 public:
  // Other events are dropped, so the tests can compare the complete list of show-log lines.
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (event == kShowLogEvent) lines_.push_back(payload);
  }
  // Returns a copy made under the lock; a reference would let the caller read while another thread
  // appends.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// SetUp() is also called by the tests themselves, once per case, to put back the songs, the Song
// Book and the configuration. It overwrites files but removes none, so extra files from an earlier
// case stay until a test deletes them.
class ShowStateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Real tones, because a restore checks that each song can be played; the number in front of
    // the name gives the order in a folder show.
    test::make_tone(set_ / "1 One.wav", 0.3, 440);
    test::make_tone(set_ / "2 Two.wav", 0.3, 330);
    test::make_tone(set_ / "3 Three.wav", 0.3, 550);
    // Plain text is enough here: the restore only needs to tell whether the file is still the one
    // the setlist was built from.
    test::write_file(catalog_, "the Song Book the setlist came from");
    // The Song Book folder named, not the desktop's: on Windows that is the known folder,
    // wherever HOME points.
    test::write_file(data_ / "config.catalog.json",
                     Json{{"audio_dirs", Json::array({catalog_.parent_path().parent_path().string()})},
                          {"catalog_file", "catalogs/Song Book.xlsx"},
                          {"show_file", "setlists/Live Show.xlsx"}}
                         .dump());
  }

  // A start of the program: a fresh state, its show remembered, and what it had restored.
  std::shared_ptr<AppState> start() {
    auto started = start_app(data_);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<AppState>>(started));
    auto state = std::get<std::shared_ptr<AppState>>(started);
    // Remembering is a separate step from start_app; without this call nothing is saved, as the
    // last test shows.
    remember_show(*state);
    restore_show(state, log_);
    // Jobs first, then the show: a job may still hand work to the show, so the other order could
    // find the show idle too early.
    EXPECT_TRUE(state->jobs.wait_idle(kPatience));
    EXPECT_TRUE(state->show->wait_idle(kPatience));
    return state;
  }

  // Builds a surface for each call, so it works with whichever state is passed, and a test can go
  // from one start to the next. A Rejection makes std::get throw, which fails the test.
  static Json call(const std::shared_ptr<AppState>& state, std::string_view name, const Json& args = Json()) {
    CommandSurface surface;
    register_show_commands(surface, state);
    return std::get<Json>(surface.invoke(name, args));
  }

  // show.state.json for a built setlist of the three songs, on song `position`.
  void write_built_state(std::uint32_t position) {
    ShowState state;
    state.source.kind = ShowSource::Kind::Setlist;
    // The stamp is taken from the file as it is now, so the Song Book must exist, and a test that
    // wants a changed one has to alter it after this call.
    state.source.song_book = *stamp_of(catalog_);
    state.source.setlist.name = "Live Show";
    std::uint32_t index = 0;
    // Song 2, for example, becomes id SB2, title "Two", file "2 Two.wav", 2000 ms and "Capo 2".
    // The title lacks the number, so a restored setlist reads "Two" where a folder show reads "2
    // Two".
    for (const char* title : {"One", "Two", "Three"}) {
      ++index;
      const fs::path file = set_ / (std::to_string(index) + " " + title + ".wav");
      state.source.setlist.entries.push_back(SetlistEntry{"SB" + std::to_string(index), title, file.string(), index,
                                                          AudioKind::Wav, "G", "120", std::int64_t{1000} * index,
                                                          "Capo " + std::to_string(index)});
    }
    // Counted from 1, with 0 for a show that has not started. No check against the number of
    // entries is made here.
    state.position = position;
    test::write_file(state_file_, serialize_show_state(state));
  }

  // "position/entries" of show_list, and the status.
  static std::string show_of(const std::shared_ptr<AppState>& state) {
    const Json list = call(state, "show_list");
    // Gives, for example, "2/3 Now playing 2/3: 2 Two", or "0/0 " and the status when no show is
    // loaded.
    return std::to_string(list["show"]["position"].get<int>()) + "/" + std::to_string(list["show"]["entries"].size()) +
           " " + list["status"].get<std::string>();
  }

  // Declared first because the paths and HOME below are derived from it, and so removed last,
  // after the members that use it.
  test::TempDir dir_;
  test::ScopedEnv home_{"HOME", dir_.path().string()};
  test::ScopedEnv profile_{"USERPROFILE", std::nullopt};
  test::ScopedEnv root_{"VELMORA_ROOT", std::nullopt};
  fs::path data_ = dir_ / "data";
  fs::path set_ = dir_ / "Set";
  fs::path catalog_ = dir_ / "Desktop" / "Song Book" / "catalogs" / "Song Book.xlsx";
  fs::path state_file_ = data_ / kShowStateFileName;
  // One log serves all starts of a test and is not emptied in between, which is why tests with
  // several starts look at the last line.
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
};

TEST_F(ShowStateFileTest, AFolderShowComesBackOnTheSongItWasOnWithoutPlaying) {
  {
    auto first = start();
    EXPECT_TRUE(log_->lines().empty()) << "no file yet: nothing to say";
    ASSERT_EQ(call(first, "load_show_folder", Json{{"folder", set_.string()}})["ok"], true);
    ASSERT_EQ(call(first, "show_next")["ok"], true);
    // Loading leaves the show before its first song, so the first show_next goes to song 1 and
    // this one to song 2.
    ASSERT_EQ(call(first, "show_next")["status"], "Now playing 2/3: 2 Two");
    stop_app(*first, kPatience);
  }
  auto saved = parse_show_state(test::read_file(state_file_));
  ASSERT_TRUE(saved.ok()) << saved.error().printed();
  EXPECT_EQ(saved->source.kind, ShowSource::Kind::Folder);
  EXPECT_EQ(saved->source.folder, set_.string());
  EXPECT_EQ(saved->position, 2u);

  auto second = start();
  // The first start logged nothing, so this list proves the second start wrote exactly one line.
  EXPECT_EQ(log_->lines(), (std::vector<std::string>{"Show restored: song 2/3: 2 Two"}));
  EXPECT_EQ(show_of(second), "2/3 Now playing 2/3: 2 Two");
  EXPECT_EQ(call(second, "get_status")["status"], "Now playing 2/3: 2 Two");
}

TEST_F(ShowStateFileTest, ABuiltSetlistComesBackWithItsKeysAndTempos) {
  write_built_state(3);
  auto state = start();
  EXPECT_EQ(log_->lines(), (std::vector<std::string>{"Show restored: song 3/3: Three"}));
  const Json list = call(state, "show_list");
  EXPECT_EQ(list["show"]["name"], "Live Show");
  EXPECT_EQ(list["show"]["entries"][0]["key"], "G");
  EXPECT_EQ(list["show"]["entries"][0]["bpm"], "120");
  // Entry 1 is the second song: 1000 ms times its index 2.
  EXPECT_EQ(list["show"]["entries"][1]["length_ms"], 2000);
  EXPECT_EQ(list["show"]["entries"][1]["notes"], "Capo 2");
  EXPECT_EQ(list["status"], "Now playing 3/3: Three");
  stop_app(*state, kPatience);
  state.reset();  // its restored show is written by now

  write_built_state(0);
  auto again = start();
  // Position 0 has no current song to name, so the line gives the count instead.
  EXPECT_EQ(log_->lines().back(), "Show restored: 3 songs · show not started");
  EXPECT_EQ(show_of(again), "0/3 3 songs · show not started");
  stop_app(*again, kPatience);
  again.reset();

  // A file from before lengths and notes were kept still loads, without them.
  write_built_state(1);
  Json old = Json::parse(test::read_file(state_file_));
  for (auto& entry : old["entries"]) {
    entry.erase("length_ms");
    entry.erase("notes");
  }
  test::write_file(state_file_, old.dump());
  auto older = start();
  EXPECT_EQ(log_->lines().back(), "Show restored: song 1/3: One");
  const Json without = call(older, "show_list");
  // Missing keys read as 0 and empty text. Keys that are present with the wrong type are refused,
  // as the unusable states further down show.
  EXPECT_EQ(without["show"]["entries"][1]["length_ms"], 0);
  EXPECT_EQ(without["show"]["entries"][1]["notes"], "");
}

TEST_F(ShowStateFileTest, ABuiltSetlistComesBackAfterASongBookRebuildWhileEverySongPlays) {
  // The rule behind the cases: a changed or missing Song Book only alters the wording, while a
  // missing or unplayable song stops the whole restore.
  const std::string changed = "Show restored (the Song Book changed since the setlist was built): ";
  const std::string two = (set_ / "2 Two.wav").string();
  const std::string three = (set_ / "3 Three.wav").string();
  const std::string empty = "0/0 No setlist loaded yet (build live show setlist first)";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string line;   // the line (see `whole`)
    std::string show;   // show_of() after the start
    bool whole = true;  // `line` is the whole line, not its start
  };
  const std::vector<Case> cases = {
      {"unchanged", [] {}, "Show restored: song 2/3: Two", "2/3 Now playing 2/3: Two"},
      {"the Song Book rebuilt, every song still there",
       [&] {
         // The new song lies in the same folder but is not in the saved setlist, so the show still
         // has three entries.
         test::make_tone(set_ / "4 New.wav", 0.3, 660);
         test::write_file(catalog_, "rebuilt with one song more");
       },
       changed + "song 2/3: Two", "2/3 Now playing 2/3: Two"},
      {"the Song Book gone", [&] { fs::remove(catalog_); }, changed + "song 2/3: Two", "2/3 Now playing 2/3: Two"},
      {"the Song Book rebuilt and a song deleted",
       [&] {
         // Both things changed here; the missing song decides, and the line does not mention the
         // Song Book.
         test::write_file(catalog_, "rebuilt without song 2");
         fs::remove(set_ / "2 Two.wav");
       },
       "Show not restored: File missing: " + two, empty},
      {"a song broken", [&] { test::write_file(set_ / "3 Three.wav", "not audio any more"); },
       "Show not restored: " + three + ": ", empty, false},
      {"one song gone and one broken",
       [&] {
         // Every song at fault is reported, joined by "; " in the order of the setlist, not just
         // the first one found.
         fs::remove(set_ / "2 Two.wav");
         test::write_file(set_ / "3 Three.wav", "not audio any more");
       },
       "Show not restored: File missing: " + two + "; " + three + ": ", empty, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp() only rewrites its own three songs; without this, "4 New.wav" would remain for the
    // cases that follow.
    fs::remove_all(set_);
    SetUp();  // the songs and the Song Book as they were
    write_built_state(2);
    // Runs after the state is written, so the saved stamp belongs to the old Song Book and the
    // change is noticed.
    c.arrange();
    auto state = start();
    ASSERT_FALSE(log_->lines().empty());
    const std::string line = log_->lines().back();
    if (c.whole) {
      EXPECT_EQ(line, c.line);
    } else {
      // The line for a broken song ends with the reason it could not be read, which is not pinned
      // down here.
      EXPECT_TRUE(line.starts_with(c.line)) << line;
    }
    EXPECT_EQ(show_of(state), c.show);
    stop_app(*state, kPatience);
  }
}

TEST_F(ShowStateFileTest, AStateThatCannotBeUsedCostsOneLineAndAnEmptyShow) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string line;
  };
  const std::string empty = "0/0 No setlist loaded yet (build live show setlist first)";
  // The first two cases spoil a song, the rest the state file. Each must leave the show empty;
  // nothing is restored in part, not even the songs that are still good.
  const std::vector<Case> cases = {
      {"a song deleted", [&] { fs::remove(set_ / "2 Two.wav"); },
       "Show not restored: File missing: " + (set_ / "2 Two.wav").string()},
      {"a song broken", [&] { test::write_file(set_ / "3 Three.wav", "not audio any more"); },
       "Show not restored: " + (set_ / "3 Three.wav").string() + ": "},
      {"garbage", [&] { test::write_file(state_file_, "{\"version\": 1, \"source\": "); },
       "Show not restored: Internal: show.state.json: "},
      {"a list of another kind", [&] { test::write_file(state_file_, "[1, 2, 3]"); },
       "Show not restored: Internal: show.state.json: not an object"},
      {"a song beyond the list",
       [&] {
         // The serializer writes position 4 for three songs without complaint, so the range is
         // enforced when the file is read.
         auto state = parse_show_state(test::read_file(state_file_));
         state->position = 4;
         std::string text = serialize_show_state(*state);
         test::write_file(state_file_, text);
       },
       "Show not restored: Internal: show.state.json: song 4 of 3 does not exist"},
      {"a length that is no number",
       [&] {
         // Edited as plain JSON, because ShowState has a number here and could not carry the text
         // "3:20".
         Json state = Json::parse(test::read_file(state_file_));
         state["entries"][1]["length_ms"] = "3:20";
         test::write_file(state_file_, state.dump());
       },
       "Show not restored: Internal: show.state.json: `length_ms` must be a whole number"},
      {"notes that are no text",
       [&] {
         Json state = Json::parse(test::read_file(state_file_));
         state["entries"][0]["notes"] = 5;
         test::write_file(state_file_, state.dump());
       },
       "Show not restored: Internal: show.state.json: `notes` must be text"},
  };
  for (const Case& c : cases) {
    // No case adds a song, so rewriting the files is enough and the folder need not be emptied.
    SetUp();  // the songs and the Song Book as they were
    write_built_state(2);
    c.arrange();
    auto state = start();
    ASSERT_FALSE(log_->lines().empty()) << c.what;
    EXPECT_TRUE(log_->lines().back().starts_with(c.line)) << c.what << ": " << log_->lines().back();
    EXPECT_EQ(show_of(state), empty) << c.what;
    // The program goes on as from nothing: a new show is remembered again.
    ASSERT_EQ(call(state, "load_show_folder", Json{{"folder", set_.string()}})["ok"], true) << c.what;
    stop_app(*state, kPatience);
    // The file held a setlist or unreadable text before, so the kind Folder proves that the new
    // show replaced it.
    EXPECT_EQ(parse_show_state(test::read_file(state_file_))->source.kind, ShowSource::Kind::Folder) << c.what;
  }
}

TEST_F(ShowStateFileTest, AFolderWhoseSongsChangedIsNotRestored) {
  {
    auto first = start();
    ASSERT_EQ(call(first, "load_show_folder", Json{{"folder", set_.string()}})["ok"], true);
    ASSERT_EQ(call(first, "show_start")["ok"], true);
    stop_app(*first, kPatience);
  }
  // Sorts in front of the others, so the saved position 1 would now mean a different song. The
  // restore gives up instead of moving the position.
  test::make_tone(set_ / "0 Opener.wav", 0.3, 660);
  auto second = start();
  EXPECT_EQ(log_->lines(), (std::vector<std::string>{"Show not restored: the songs of " + set_.string() + " changed"}));
  EXPECT_EQ(show_of(second), "0/0 No setlist loaded yet (build live show setlist first)");
}

TEST_F(ShowStateFileTest, WithoutRememberingNothingIsWritten) {
  // Calls start_app directly, not the fixture's start(), which would also turn remembering on.
  auto started = start_app(data_);
  auto state = std::get<std::shared_ptr<AppState>>(started);
  ASSERT_EQ(call(state, "load_show_folder", Json{{"folder", set_.string()}})["ok"], true);
  ASSERT_EQ(call(state, "show_start")["ok"], true);
  stop_app(*state, kPatience);
  // Checked after stop_app, so that a write made while stopping would be caught as well.
  EXPECT_FALSE(fs::exists(state_file_));
}

}  // namespace
