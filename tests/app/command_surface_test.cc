// The command surface over a real start-up (temporary home and data folders): answers, their
// exact JSON form, rejections, and an unusable controller lock.
#include "velmora/app/command_surface.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "test_support.h"
#include "velmora/app/after_song_setting.h"
#include "velmora/app/product_info.h"
#include "velmora/app/show_events.h"
#include "velmora/app/startup.h"
#include "velmora/app/version.h"
#include "velmora/app/view_setting.h"
#include "velmora/platform.h"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::app;

namespace {

// Each test gets a fixture of its own, so a setting, a loaded show or a show stopped by a failure
// does not reach the next test. The members are built before SetUp runs, so start_app already sees
// the changed environment.
class CommandSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder is passed in, inside the temporary folder, which is where the tests below
    // look for the config files that commands write.
    auto started = start_app(dir_ / "data");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
    // `state_`. The StartupFailure on the right is only read when the assertion fails, that is,
    // when the variant does hold it.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AppState>>(started)) << std::get<StartupFailure>(started).line();
    state_ = std::get<std::shared_ptr<AppState>>(started);
    register_show_commands(surface_, state_);
  }

  // The answer's JSON text; fails the test on a rejection.
  std::string answer_text(std::string_view name, const Json& args = Json()) {
    // invoke gives one of two things: a Rejection, or a JSON answer. An answer with "ok":false is
    // still an answer and passes through here as text; only a Rejection fails the test.
    Answer answer = surface_.invoke(name, args);
    if (auto* rejection = std::get_if<Rejection>(&answer)) {
      ADD_FAILURE() << name << " rejected: " << rejection->reason;
      return "";
    }
    // Callers compare the text and not parsed values, so key order and exact formatting count as
    // well.
    return to_json_text(std::get<Json>(answer));
  }
  // The mirror of answer_text: it returns the reason, and an ordinary answer fails the test, even
  // one that says "ok":false.
  std::string rejection(std::string_view name, const Json& args) {
    Answer answer = surface_.invoke(name, args);
    if (auto* r = std::get_if<Rejection>(&answer)) return r->reason;
    ADD_FAILURE() << name << " was not rejected";
    return "";
  }

  // Must stay the first member: `home_` takes its path while being built. Members go away in
  // reverse order, so the environment is put back before the folder object is destroyed.
  test::TempDir dir_;
  test::ScopedEnv home_{"HOME", dir_.path().string()};
  test::ScopedEnv profile_{"USERPROFILE", std::nullopt};
  test::ScopedEnv root_{"VELMORA_ROOT", std::nullopt};
  std::shared_ptr<AppState> state_;
  CommandSurface surface_;
};

TEST_F(CommandSurfaceTest, RegistersTheShowCommands) {
  // The whole list is compared, so a command added, dropped or renamed shows up here. The view,
  // after-song and product commands are missing because their own register functions add them, and
  // SetUp does not call those.
  EXPECT_EQ(surface_.names(), (std::vector<std::string>{"catalog_paths", "get_status", "load_show_folder", "show_list",
                                                        "show_next", "show_prev", "show_select", "show_start",
                                                        "transport_pause", "transport_play", "transport_stop"}));
}

TEST_F(CommandSurfaceTest, AnswersKeepOkMessageStatusInOrder) {
  // With no setlist the three commands differ: asking for the status is fine, Next is a harmless
  // "ok":true with a message, and Start is an error. An error of this kind leaves "status" empty
  // instead of repeating the show's status.
  EXPECT_EQ(answer_text("get_status"),
            R"json({"ok":true,"message":"","status":"No setlist loaded yet (build live show setlist first)"})json");
  EXPECT_EQ(
      answer_text("show_next"),
      R"json({"ok":true,"message":"Already on last song","status":"No setlist loaded yet (build live show setlist first)"})json");
  EXPECT_EQ(
      answer_text("show_start"),
      R"json({"ok":false,"message":"Internal: Setlist is empty. Fill Show Order in Song Book.xlsx, click Build Live Show Setlist, then Start.","status":""})json");
}

TEST_F(CommandSurfaceTest, LoadShowFolderLoadsTheFolder) {
  // One byte of text is enough here: loading a folder counts files that cannot be decoded as songs
  // too, and trouble with them shows up only when they are selected.
  test::write_file(dir_ / "Set" / "One.wav", "x");
  test::write_file(dir_ / "Set" / "Two.mp3", "x");
  Json args = {{"folder", (dir_ / "Set").string()}};
  EXPECT_EQ(answer_text("load_show_folder", args),
            R"json({"ok":true,"message":"Loaded 2 songs","status":"2 songs · show not started"})json");
  // This folder is never created. The reason after "IO: " comes from test::list_failure_text for
  // the same path, so the test does not spell out the system's wording.
  Json missing = {{"folder", (dir_ / "nope").string()}};
  EXPECT_EQ(
      answer_text("load_show_folder", missing),
      R"json({"ok":false,"message":"IO: )json" + test::list_failure_text(dir_ / "nope") + R"json(","status":""})json");
}

TEST_F(CommandSurfaceTest, NextOntoASongThatCannotBeLoadedAnswersOkFalseWithTheStatus) {
  // The leading digits put the broken file first, so the first Next lands on it and the second has
  // a good song to go to.
  test::write_file(dir_ / "Set" / "1 Broken.wav", "not audio");
  test::make_tone(dir_ / "Set" / "2 Fine.wav", 0.2);
  ASSERT_EQ(answer_text("load_show_folder", Json{{"folder", (dir_ / "Set").string()}}),
            R"json({"ok":true,"message":"Loaded 2 songs","status":"2 songs · show not started"})json");
  // Next moves onto song 1 although it cannot be loaded: the status reads 1/2, and unlike other
  // errors this answer carries the status. Staying on the broken song is what lets the following
  // Next reach song 2 and not try song 1 again.
  EXPECT_EQ(
      answer_text("show_next"),
      R"json({"ok":false,"message":"Cannot load 1. 1 Broken: Cannot decode audio: Format not recognised. — press Next to skip it","status":"Cannot load 1/2: 1 Broken"})json");
  // Nothing was loaded by the failed Next, so Play has no track. The status asked for afterwards
  // still names the broken song, so a failed Play does not overwrite it.
  EXPECT_EQ(answer_text("transport_play"),
            R"json({"ok":false,"message":"Audio: Audio: No track loaded yet","status":""})json");
  EXPECT_EQ(answer_text("get_status"), R"json({"ok":true,"message":"","status":"Cannot load 1/2: 1 Broken"})json");
  EXPECT_EQ(
      answer_text("show_next"),
      R"json({"ok":true,"message":"Selected: 2 Fine · Loaded (press Play or foot pedal B)","status":"Now playing 2/2: 2 Fine"})json");
}

TEST_F(CommandSurfaceTest, ShowListAndShowSelectNumberTheSongsFromOne) {
  // Songs count from 1, so 0 in "position" and "next" means there is none. With no entries the
  // message falls back to the status text.
  EXPECT_EQ(
      answer_text("show_list"),
      R"json({"ok":true,"message":"No setlist loaded yet (build live show setlist first)","status":"No setlist loaded yet (build live show setlist first)","show":{"name":"Demo Show","position":0,"next":0,"status":"No setlist loaded yet (build live show setlist first)","entries":[]}})json");
  // The broken song sits in the middle, so the final listing can show a playable song on either
  // side of it. The 0.2 s tones appear there as "length_ms":200, the undecodable file as 0.
  test::make_tone(dir_ / "Set" / "1 Opener.wav", 0.2);
  test::write_file(dir_ / "Set" / "2 Broken.wav", "not audio");
  test::make_tone(dir_ / "Set" / "3 Closer.wav", 0.2);
  ASSERT_EQ(answer_text("load_show_folder", Json{{"folder", (dir_ / "Set").string()}}),
            R"json({"ok":true,"message":"Loaded 3 songs","status":"3 songs · show not started"})json");

  struct Case {
    Json index;
    const char* answer;  // the answer's JSON, or the rejection's text
  };
  const char* kWhole = "Argument `index` of show_select must be a whole number from 1";
  // 4 is a proper whole number, so it passes the argument check and the show itself answers "Out
  // of range: 4 / 3". The values that give kWhole are rejections: 0 and -1 are too small, 1.5 is
  // not whole, and the string "1" is not converted.
  const Case cases[] = {
      {3,
       R"json({"ok":true,"message":"Selected: 3 Closer · Loaded (press Play or foot pedal B)","status":"Now playing 3/3: 3 Closer"})json"},
      {2,
       R"json({"ok":false,"message":"Cannot load 2. 2 Broken: Cannot decode audio: Format not recognised. — press Next to skip it","status":"Cannot load 2/3: 2 Broken"})json"},
      {4, R"json({"ok":false,"message":"Out of range: 4 / 3","status":""})json"},
      {0, kWhole},
      {-1, kWhole},
      {1.5, kWhole},
      {"1", kWhole},
      {nullptr, kWhole},
  };
  // The cases run on one show, so their order matters: 3 is selected, then 2 fails to load but
  // becomes the current song, and the remaining cases must not move it. The listing after the loop
  // relies on this.
  for (const Case& c : cases) {
    Answer answer = surface_.invoke("show_select", Json{{"index", c.index}});
    // One field can hold both kinds of expectation because a rejection's text is not JSON: a case
    // that comes back as the wrong kind cannot match.
    if (auto* rejected = std::get_if<Rejection>(&answer))
      EXPECT_EQ(rejected->reason, c.answer) << c.index;
    else
      EXPECT_EQ(to_json_text(std::get<Json>(answer)), c.answer) << c.index;
  }
  // A missing index gives the same text as one of the wrong kind, whereas load_show_folder has a
  // separate message for a missing argument.
  EXPECT_EQ(rejection("show_select", Json::object()), kWhole);

  // The failed selections left the show on song 2.
  EXPECT_EQ(
      answer_text("show_list"),
      R"json({"ok":true,"message":"  1. 1 Opener\n▶ 2. 2 Broken · Cannot be decoded\n  3. 3 Closer · Next","status":"Cannot load 2/3: 2 Broken","show":{"name":"Set","position":2,"next":3,"status":"Cannot load 2/3: 2 Broken","entries":[{"index":1,"title":"1 Opener","key":"","bpm":"","problem":"","length_ms":200,"notes":""},{"index":2,"title":"2 Broken","key":"","bpm":"","problem":"Cannot be decoded","length_ms":0,"notes":""},{"index":3,"title":"3 Closer","key":"","bpm":"","problem":"","length_ms":200,"notes":""}]}})json");
}

// Every event, in order, from whatever thread.
class Events final : public pedals::EventSink {
 public:
  // Name and payload are joined by a space into one string, so a test can check the event, its
  // JSON and its place in the order with one comparison.
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(std::string(event) + " " + payload);
  }
  // Returns a copy made under the lock; a reference would let the caller read the list while
  // another thread adds to it.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }

 private:
  // Guards `events_`, which emit may fill from one thread while a test reads it from another.
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(CommandSurfaceTest, TheShowsEventsCarryTheStatusAndTheGapsWait) {
  auto events = std::make_shared<Events>();
  // Connected before the load, so that the load's own event is caught.
  connect_show_events(*state_, events);
  test::make_tone(dir_ / "Set" / "1 Opener.wav", 0.2);
  // The events are read right after this answer without waiting, so the test also requires that
  // show-changed has been sent by the time load_show_folder answers, and that it is sent once.
  ASSERT_EQ(Json::parse(answer_text("load_show_folder", Json{{"folder", (dir_ / "Set").string()}}))["ok"], true);
  EXPECT_EQ(
      events->events(),
      std::vector<std::string>{
          R"(show-changed {"name":"Set","position":0,"next":1,"status":"1 songs · show not started","entries":[{"index":1,"title":"1 Opener","key":"","bpm":"","problem":"","length_ms":200,"notes":""}]})"});

  // The wait of the step after a song, as the runner tells it.
  ShowEvents gaps(events);
  // The quotes in the title check that it is escaped in the payload. Song 4 does not exist in the
  // loaded show: gap_changed passes on what it is given without looking it up.
  gaps.gap_changed(show::GapWait{4, "Ballad \"Live\"", std::chrono::seconds(3)});
  // No value means the wait is over, which goes out as an empty object and not as a missing event.
  gaps.gap_changed(std::nullopt);
  const auto all = events->events();
  // Skips the first event, the show-changed compared above, and leaves just the two gap events.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.end()),
            (std::vector<std::string>{R"(show-gap {"index":4,"title":"Ballad \"Live\"","seconds":3})", "show-gap {}"}));
}

TEST(ShowListTextTest, NamesKeyBpmTheNextSongAndProblems) {
  // The fields are name, position, next and entries; each entry gives index, title, key, BPM and
  // problem. Position 1 puts the arrow on Intro, and next 2 adds "Next" to Ballad.
  show::ShowList show{
      "S", 1, 2, {{1, "Intro", "G", "120", ""}, {2, "Ballad", "", "72", ""}, {3, "Gone", "Am", "", "File missing"}}};
  // Empty fields drop out together with their separator: Ballad has no key and goes straight to
  // its BPM. The second argument is the text for a show with no entries, so "unused" must not
  // appear.
  EXPECT_EQ(show_list_text(show, "unused"),
            "▶ 1. Intro · Key G · 120 BPM\n  2. Ballad · 72 BPM · Next\n  3. Gone · Key Am · File missing");
  EXPECT_EQ(show_list_text(show::ShowList{"S", 0, 0, {}}, "No songs"), "No songs");
}

TEST_F(CommandSurfaceTest, TheViewIsRememberedInTheDataFolder) {
  // SetUp registers only the show commands, so the view commands are added here to the same
  // surface.
  register_view_commands(surface_, state_);
  const fs::path file = state_->data_folder / "config.view.json";
  EXPECT_EQ(answer_text("get_view"), R"json({"ok":true,"message":"","status":"","view":"console","log":"open"})json");
  EXPECT_FALSE(fs::exists(file)) << "asking writes nothing";

  // No "log" is given, so the current one, still the default "open", is kept and saved along with
  // the view.
  EXPECT_EQ(answer_text("set_view", Json{{"view", "stage"}}), R"json({"ok":true,"message":"","status":""})json");
  EXPECT_EQ(answer_text("get_view"), R"json({"ok":true,"message":"","status":"","view":"stage","log":"open"})json");
  EXPECT_EQ(Json::parse(test::read_file(file)), Json({{"view", "stage"}, {"log", "open"}}));
  // An unknown view or log state is a rejection, unlike an unknown after-song choice, which gets
  // an "ok":false answer. The second and third calls name a valid view with a bad log, so the pair
  // is refused as a whole.
  EXPECT_EQ(rejection("set_view", Json{{"view", "big"}}), "Unknown view: big");
  EXPECT_EQ(rejection("set_view", Json{{"view", "stage"}, {"log", "rolled"}}), "Unknown log state: rolled");
  EXPECT_EQ(rejection("set_view", Json{{"view", "stage"}, {"log", false}}), "Unknown log state: false");
  EXPECT_EQ(answer_text("get_view"), R"json({"ok":true,"message":"","status":"","view":"stage","log":"open"})json");

  // The log folds and stays folded while the view changes; a file from before the log folded
  // (no "log") still gives its view.
  EXPECT_EQ(answer_text("set_view", Json{{"view", "console"}, {"log", "folded"}}),
            R"json({"ok":true,"message":"","status":""})json");
  EXPECT_EQ(answer_text("set_view", Json{{"view", "stage"}}), R"json({"ok":true,"message":"","status":""})json");
  EXPECT_EQ(answer_text("get_view"), R"json({"ok":true,"message":"","status":"","view":"stage","log":"folded"})json");
  // The file is changed while the commands stay registered and the next get_view already shows it,
  // so get_view reads the file again and does not answer from memory.
  test::write_file(file, R"({"view": "stage"})");
  EXPECT_EQ(answer_text("get_view"), R"json({"ok":true,"message":"","status":"","view":"stage","log":"open"})json");
  // One bad field discards the whole file: "stage" is valid here, yet the answer is console and
  // open. It stays "ok":true, with the reason in the message, so a caller still gets a view to
  // show.
  test::write_file(file, R"({"view": "stage", "log": "gone"})");
  EXPECT_EQ(
      answer_text("get_view"),
      R"json({"ok":true,"message":"Internal: config.view.json: `log` must be \"open\" or \"folded\"","status":"","view":"console","log":"open"})json");

  // A file the app cannot use shows the console and says why; the next choice replaces it.
  test::write_file(file, R"({"view": "huge"})");
  EXPECT_EQ(
      answer_text("get_view"),
      R"json({"ok":true,"message":"Internal: config.view.json: `view` must be \"console\" or \"stage\"","status":"","view":"console","log":"open"})json");
  test::write_file(file, "{");
  // Only the view is checked, since the message for broken JSON would carry the parser's own
  // wording.
  EXPECT_EQ(Json::parse(answer_text("get_view"))["view"], "console");
  EXPECT_EQ(answer_text("set_view", Json{{"view", "console"}}), R"json({"ok":true,"message":"","status":""})json");
  EXPECT_EQ(answer_text("get_view"), R"json({"ok":true,"message":"","status":"","view":"console","log":"open"})json");

  // A choice that cannot be saved says so and keeps the old one.
  fs::remove(file);
  // A folder with something in it now stands at the file's path, so a file can be neither written
  // nor moved there. The old file has to be removed first, or the folder could not be created.
  fs::create_directories(file / "in the way");
  Json failed = Json::parse(answer_text("set_view", Json{{"view", "stage"}}));
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed["message"].get<std::string>().find("Cannot save the view"), std::string::npos) << failed;
}

TEST_F(CommandSurfaceTest, WhatHappensAfterASongIsSetAtOnceAndRemembered) {
  register_after_song_commands(surface_, state_);
  const fs::path file = state_->data_folder / "config.after_song.json";
  EXPECT_EQ(answer_text("get_after_song"),
            R"json({"ok":true,"message":"","status":"","after_song":"stop","gap_seconds":2,"label":"Stop"})json");
  EXPECT_FALSE(fs::exists(file)) << "asking writes nothing";

  // `in_effect` is what the running show must hold after the step, checked apart from what the
  // command answers.
  struct Step {
    Json args;
    const char* answer;
    show::AfterSongSetting in_effect;
  };
  using show::AfterSong;
  using std::chrono::seconds;
  // Each step starts from the setting the one before left: the second gives no gap and keeps 3 s
  // from the first. The last two use the ends of the allowed range, 0 and 10. The message mentions
  // the gap only for Play next.
  const Step steps[] = {
      {{{"after_song", "play_next"}, {"gap_seconds", 3}},
       R"json({"ok":true,"message":"After a song: Play next (3 s gap)","status":"","after_song":"play_next","gap_seconds":3,"label":"Play next"})json",
       {AfterSong::PlayNext, seconds(3)}},
      // A missing gap keeps the one before.
      {{{"after_song", "next"}},
       R"json({"ok":true,"message":"After a song: Go to next and wait","status":"","after_song":"next","gap_seconds":3,"label":"Go to next and wait"})json",
       {AfterSong::Next, seconds(3)}},
      {{{"after_song", "play_next"}, {"gap_seconds", 0}},
       R"json({"ok":true,"message":"After a song: Play next (0 s gap)","status":"","after_song":"play_next","gap_seconds":0,"label":"Play next"})json",
       {AfterSong::PlayNext, seconds(0)}},
      {{{"after_song", "stop"}, {"gap_seconds", 10}},
       R"json({"ok":true,"message":"After a song: Stop","status":"","after_song":"stop","gap_seconds":10,"label":"Stop"})json",
       {AfterSong::Stop, seconds(10)}},
  };
  // Each step is checked in four places: the answer, the running show, the saved file and a fresh
  // get_after_song. A change that reached only some of them would fail here.
  for (const Step& step : steps) {
    EXPECT_EQ(answer_text("set_after_song", step.args), step.answer) << step.args;
    EXPECT_EQ(state_->show->after_song(), step.in_effect) << "in effect at once";
    const Json saved = Json::parse(test::read_file(file));
    // The gap is saved with every choice in the list, also where it plays no part in the message:
    // the second step saves "next" with 3, the last "stop" with 10.
    EXPECT_EQ(saved, Json::parse(step.answer).at("after_song") == "stop"
                         ? Json({{"after_song", "stop"}, {"gap_seconds", step.in_effect.gap.count()}})
                         : Json({{"after_song", Json::parse(step.answer).at("after_song")},
                                 {"gap_seconds", step.in_effect.gap.count()}}));
    Json got = Json::parse(answer_text("get_after_song"));
    Json set = Json::parse(step.answer);
    // The two answers differ only in the message, which set_after_song fills and get_after_song
    // leaves empty, so it is blanked before comparing.
    set["message"] = "";
    EXPECT_EQ(got, set);
  }

  // Refusals change nothing, in effect or on disk.
  const std::string before = test::read_file(file);
  struct Refusal {
    Json args;
    const char* message;
  };
  // These are "ok":false answers, not rejections. Names are case-sensitive, so "Stop" is unknown,
  // and an explicit null gap is refused where a missing one would keep the old value. The gap
  // cases come with a valid choice, so applying the choice before checking the gap would show up
  // below.
  const Refusal refusals[] = {
      {{{"after_song", "loop"}}, "Unknown choice: loop (use stop, next or play_next)"},
      {{{"after_song", "Stop"}}, "Unknown choice: Stop (use stop, next or play_next)"},
      {{{"after_song", "next"}, {"gap_seconds", 11}},
       "invalid value for `gap_seconds`: expected 0 to 10 seconds, found 11"},
      {{{"after_song", "next"}, {"gap_seconds", -1}},
       "invalid value for `gap_seconds`: expected 0 to 10 seconds, found -1"},
      {{{"after_song", "next"}, {"gap_seconds", 2.5}},
       "invalid value for `gap_seconds`: expected 0 to 10 seconds, found 2.5"},
      {{{"after_song", "next"}, {"gap_seconds", "3"}},
       "invalid value for `gap_seconds`: expected 0 to 10 seconds, found \"3\""},
      {{{"after_song", "next"}, {"gap_seconds", nullptr}},
       "invalid value for `gap_seconds`: expected 0 to 10 seconds, found null"},
  };
  for (const Refusal& refusal : refusals) {
    const Json answer = Json::parse(answer_text("set_after_song", refusal.args));
    EXPECT_EQ(answer["ok"], false) << refusal.args;
    EXPECT_EQ(answer["message"], refusal.message) << refusal.args;
    // A refusal still reports the setting in force: stop and 10 s, left by the last step above.
    EXPECT_EQ(answer["after_song"], "stop");
    EXPECT_EQ(answer["gap_seconds"], 10);
  }
  EXPECT_EQ(state_->show->after_song(), (show::AfterSongSetting{AfterSong::Stop, seconds(10)}));
  EXPECT_EQ(test::read_file(file), before);
  // A missing `after_song` or one that is not a string never gets as far as the choice check, so
  // it comes back as a rejection.
  EXPECT_EQ(rejection("set_after_song", Json::object()), "Command set_after_song is missing the argument `after_song`");
  EXPECT_EQ(rejection("set_after_song", Json{{"after_song", 1}}),
            "Argument `after_song` of set_after_song must be a string");

  // A choice that cannot be saved says so, and is in effect for this run all the same.
  fs::remove(file);
  fs::create_directories(file / "in the way");
  const Json failed = Json::parse(answer_text("set_after_song", Json{{"after_song", "next"}}));
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed["message"].get<std::string>().find("Cannot save the after-song setting"), std::string::npos)
      << failed;
  EXPECT_EQ(failed["after_song"], "next");
  // Next comes from the call whose save failed; the 10 s gap was not given and is carried over
  // from before.
  EXPECT_EQ(state_->show->after_song(), (show::AfterSongSetting{AfterSong::Next, seconds(10)}));
}

TEST_F(CommandSurfaceTest, TheAfterSongFileIsReadStrictlyAtTheStart) {
  const fs::path file = state_->data_folder / "config.after_song.json";
  using show::AfterSong;
  using std::chrono::seconds;
  struct Case {
    const char* text;
    // An empty {} is AfterSongSetting's own default. It shows that nothing is salvaged from a bad
    // file: "loop" with a gap of 5 must not leave 5 s in effect.
    show::AfterSongSetting in_effect;
    const char* message;  // get_after_song's
  };
  const char* kChoices = "Internal: config.after_song.json: `after_song` must be \"stop\", \"next\" or \"play_next\"";
  const char* kGap = "Internal: config.after_song.json: `gap_seconds` must be a whole number of seconds from 0 to 10";
  // Only `gap_seconds` may be missing, which gives 2 s. A gap of 1.0 is refused although its value
  // is whole, because it is written as a fraction, and a repeated field is refused even when both
  // values are valid.
  const Case cases[] = {
      {R"({"after_song": "play_next", "gap_seconds": 5})", {AfterSong::PlayNext, seconds(5)}, ""},
      {R"({"after_song": "next"})", {AfterSong::Next, seconds(2)}, ""},
      {R"({"after_song": "loop", "gap_seconds": 5})", {}, kChoices},
      {R"({"gap_seconds": 5})", {}, kChoices},
      {R"({"after_song": "next", "gap_seconds": 11})", {}, kGap},
      {R"({"after_song": "next", "gap_seconds": 1.0})", {}, kGap},
      {R"({"after_song": "next", "after_song": "stop"})",
       {},
       "Internal: config.after_song.json: duplicate field `after_song`"},
      {R"(["next"])", {}, "Internal: config.after_song.json: not an object"},
  };
  for (const Case& c : cases) {
    test::write_file(file, c.text);
    // The order matters: the setting is read when the commands are registered, so file and show
    // must be prepared before that. No case expects 7 s, so a leftover value cannot pass for a
    // right one.
    state_->show->set_after_song({AfterSong::Next, seconds(7)});  // what a file it cannot use must not keep
    // A new surface for each case lets the commands be registered again, which stands in for a new
    // start without starting the whole app.
    CommandSurface surface;
    register_after_song_commands(surface, state_);
    EXPECT_EQ(state_->show->after_song(), c.in_effect) << c.text;
    const Json got = std::get<Json>(surface.invoke("get_after_song", Json()));
    EXPECT_EQ(got["message"], c.message) << c.text;
    EXPECT_EQ(got["after_song"], after_song_name(c.in_effect.choice)) << c.text;
    // An unusable file does not make the question fail: "ok" stays true and the message carries
    // the reason.
    EXPECT_EQ(got["ok"], true);
  }
  test::write_file(file, "{");
  CommandSurface surface;
  register_after_song_commands(surface, state_);
  EXPECT_EQ(state_->show->after_song(), show::AfterSongSetting{});
  // The parser's wording is not fixed here; it is enough that broken JSON gives some message.
  EXPECT_NE(std::get<Json>(surface.invoke("get_after_song", Json()))["message"], "");
}

TEST_F(CommandSurfaceTest, RejectsUnknownNamesAndBadArgumentsBeforeAnyHandler) {
  // Json() is null and counts as no arguments, so it gives the same "missing" reason as an empty
  // object. A `folder` that is present but null is of the wrong type instead, and an array is
  // refused even by get_status, which needs no arguments.
  struct Case {
    const char* name;
    Json args;
    const char* reason;
  } cases[] = {
      {"no_such_command", Json(), "Unknown command: no_such_command"},
      {"load_show_folder", Json(), "Command load_show_folder is missing the argument `folder`"},
      {"load_show_folder", Json::object(), "Command load_show_folder is missing the argument `folder`"},
      {"load_show_folder", Json{{"folder", 5}}, "Argument `folder` of load_show_folder must be a string"},
      {"load_show_folder", Json{{"folder", nullptr}}, "Argument `folder` of load_show_folder must be a string"},
      {"get_status", Json::array({1}), "Arguments of get_status must be a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(c.name, c.args), c.reason) << c.name << " " << c.args.dump();
  EXPECT_EQ(answer_text("get_status"),
            R"json({"ok":true,"message":"","status":"No setlist loaded yet (build live show setlist first)"})json")
      << "rejected calls change nothing";
}

TEST_F(CommandSurfaceTest, CatalogPathsReportsTheResolvedLocations) {
  // The desktop the user sees: HOME's on Linux, the known folder on Windows.
  fs::path book = platform::desktop_folder() / "Song Book";
  // The Song Book files lie under the desktop folder, but the config lies in the data folder given
  // to start_app.
  std::string expected = "Song Book folder: " + book.string() +
                         "\nSong Book Excel: " + (book / "catalogs" / "Song Book.xlsx").string() +
                         "\nLive show setlist: " + (book / "setlists" / "Live Show.xlsx").string() +
                         "\nConfig: " + (dir_ / "data" / "config.catalog.json").string();
  // Kept in a variable because `json` below refers into it.
  Answer answer = surface_.invoke("catalog_paths", Json());
  const Json& json = std::get<Json>(answer);
  EXPECT_EQ(json["ok"], true);
  // Compared as a value and not as answer text, so line breaks and Windows backslashes need no
  // JSON escaping in `expected`.
  EXPECT_EQ(json["message"], expected);
  EXPECT_EQ(json["status"], "No setlist loaded yet (build live show setlist first)");
}

TEST_F(CommandSurfaceTest, AShowActionThatFailsPartWayAnswersOkFalseAndLaterOnesAreRefused) {
  // A command made only for this test: its action runs on the show like a real one and throws
  // there. The reply is moved into post_show_answer, which must still answer with the exception's
  // text, or invoke would have nothing to return.
  surface_.add_async("fail_in_the_show", {}, [this](const Json&, CommandReply reply) {
    post_show_answer(*state_, std::move(reply),
                     [](velmora::show::ShowController&) -> Json { throw std::runtime_error("disk vanished"); });
  });
  EXPECT_EQ(answer_text("fail_in_the_show"), R"json({"ok":false,"message":"Internal: disk vanished","status":""})json");
  // An action that threw may have left the controller half changed, so nothing gets to use it
  // afterwards. The list includes commands that only read, such as get_status and catalog_paths.
  for (const char* name : {"get_status", "show_next", "transport_play", "catalog_paths", "show_list"}) {
    EXPECT_EQ(answer_text(name), R"json({"ok":false,"message":"Internal: controller lock failed","status":""})json")
        << name;
  }
}

TEST(StartupTest, RejectedConfigurationNamesTheStep) {
  test::TempDir dir;
  test::ScopedEnv home("HOME", dir.path().string());
  // Well-formed JSON that lacks `catalog_file`, so the refusal comes from checking the fields and
  // not from broken syntax. The file must exist before start_app runs.
  test::write_file(dir / "data" / "config.catalog.json", "{\"show_file\": \"x.xlsx\"}");
  auto started = start_app(dir / "data");
  ASSERT_TRUE(std::holds_alternative<StartupFailure>(started));
  const auto& failure = std::get<StartupFailure>(started);
  EXPECT_EQ(failure.step, "init show controller");
  // rfind with position 0 matches only at the very start, so this is a prefix test. line() is the
  // step, a colon and then the text.
  EXPECT_EQ(failure.line().rfind("init show controller: Internal: Invalid config JSON: ", 0), 0u) << failure.line();
  EXPECT_NE(failure.text.find("catalog_file"), std::string::npos) << failure.text;
}

TEST(StartupTest, DefaultDataFolderFollowsXdgDataHomeThenHome) {
  if (platform::platform_id() == "windows") {
    // The roaming application data folder, whatever a Unix-like shell has set.
    test::ScopedEnv xdg("XDG_DATA_HOME", "C:\\data\\home");
    const fs::path folder = *default_data_folder();
    // The user's folder differs between machines, so only the last three parts of the path are
    // checked, from the end backwards: application id, Roaming, AppData.
    EXPECT_EQ(folder.filename(), kApplicationId);
    EXPECT_EQ(folder.parent_path().filename(), "Roaming");
    EXPECT_EQ(folder.parent_path().parent_path().filename(), "AppData");
    return;
  }
  {
    // Each block has its own scope, so this value is gone before the next case sets another.
    test::ScopedEnv xdg("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(*default_data_folder(), fs::path("/data/home") / kApplicationId);
  }
  {
    // An empty XDG_DATA_HOME counts as not set, so the folder falls back to .local/share under
    // HOME.
    test::ScopedEnv xdg("XDG_DATA_HOME", "");
    test::ScopedEnv home("HOME", "/home/player");
    EXPECT_EQ(*default_data_folder(), fs::path("/home/player/.local/share") / kApplicationId);
  }
}

// The page's heading: exact text, keys in ascending order, and the same object on every call,
// whatever the user's pedal file says.
TEST(ProductInfoTest, AnswersTheSameFixedObjectWhateverThePedalFileSays) {
  test::TempDir dir;
  test::ScopedEnv data("VELMORA_DATA", dir.path().string());
  CommandSurface surface;
  register_product_commands(surface);
  const std::string expected =
      R"json({"auto_play_on_change":false,"edition_label":"Desktop","hotkey_hint":"Foot pedals: Alt+4 Previous )json"
      "\u00b7 Alt+5 Next \u00b7 Alt+2 Play/Pause \u00b7 Alt+3 Stop (keep the app running; window need not be "
      R"json(frontmost)","name":"Velmora","platform":")json" +
      platform::platform_id() + R"json(","version":")json" + std::string(kVersion) + R"json("})json";
  // Runs the command afresh at each call, so the text taken before the pedal file is written can
  // be compared with the one after.
  auto text = [&surface] { return to_json_text(std::get<Json>(surface.invoke("product_info", Json()))); };
  const std::string first = text();
  // The file asks for another key and modifier, yet the hint must go on saying Alt+4 for Previous.
  test::write_file(dir / "config.hotkey.json", R"({"prev_key": "f13", "modifier": "ctrl"})");
  EXPECT_EQ(text(), first);
  // Compared as text: the key order is part of the answer.
  EXPECT_EQ(first, expected);
}

}  // namespace
