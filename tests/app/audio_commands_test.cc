// The audio commands and config.audio.json over a real start-up, playing through a private
// PulseAudio server (tools/with-pulse.sh) whose outputs the tests add, choose and take away with
// tools/pulse-server.sh.
#include "velmora/app/audio_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.h"
#include "velmora/app/audio_events.h"
#include "velmora/app/command_surface.h"
#include "velmora/app/startup.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velmora;
using namespace velmora::app;

namespace {

// It bounds a wait and is not a fixed delay: wait_until and EventLog::wait_for return as soon as
// what they look for is there, so only a failing wait spends the whole time.
constexpr auto kPatience = 15s;  // generous: a loaded machine must not fail a test
constexpr const char* kTestSink = "velmora_test";
constexpr const char* kSecondSink = "velmora_second";
constexpr const char* kNoSetlist = "No setlist loaded yet (build live show setlist first)";
// The newline belongs to the text: the start-up test compares standard error to its end, and
// counts exactly one line.
constexpr const char* kIgnoredSuffix = "; sounding on the system default output\n";

// Polls `condition` until it holds or `timeout` passes; true when it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kPatience) {
  // The steady clock keeps the deadline right if the system time is changed meanwhile. The
  // condition is tested before the deadline, so it runs at least once and once more after the last
  // sleep. A slow condition is not interrupted and may overrun the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// tools/pulse-server.sh ACTION [NAME]; fails the test when the server does not do it.
void pulse_server(const std::string& action, const std::string& name = "") {
  // A failed ASSERT returns from this helper only. The test is marked failed, but its next lines
  // still run, so a later wait may report a second failure that follows from this one.
  const char* tools = std::getenv("VELMORA_TEST_TOOLS");
  ASSERT_NE(tools, nullptr) << "VELMORA_TEST_TOOLS names tests/tools";
  std::vector<std::string> argv{(fs::path(tools) / "pulse-server.sh").string(), action};
  // Actions that name no sink, such as "stop", "start" and "reset", reach the script with one
  // argument instead of an empty second one.
  if (!name.empty()) argv.push_back(name);
  std::string output;
  ASSERT_EQ(test::run_program(argv, output), 0) << "pulse-server.sh " << action << " " << name;
}

// Keeps every event, for tests to wait on; emit() runs on the audio thread.
class EventLog final : public pedals::EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  // The payload is copied under the mutex, since tests read the list from their own thread while
  // the audio thread appends to it.
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back({std::string(event), payload});
    arrived_.notify_all();
  }

  // The first event from `from` on that satisfies `wanted`; nullopt after kPatience.
  std::optional<Event> wait_for(std::size_t from, const std::function<bool(const Event&)>& wanted) {
    std::unique_lock<std::mutex> hold(mutex_);
    std::optional<Event> found;
    // The predicate runs first before any waiting, so an event that came before the call is found
    // too. Each wake-up scans again from `from`. `wanted` runs with the mutex held and must not
    // call back into this log, or it would deadlock; the match is copied out because later events
    // may move the vector's storage.
    arrived_.wait_for(hold, kPatience, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (wanted(events_[i])) {
          found = events_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Returns a copy, safe to read while events still arrive. Tests take its size as a mark just
  // before they cause something and pass that to wait_for, so an older event of the same kind
  // cannot satisfy the wait.
  std::vector<Event> all() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Event> events_;
};

// Gives each test a fresh temporary folder, application state and command surface. The sound
// server outlives the single test, which is why TearDown resets it whatever the outcome.
class AudioCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, though TearDown still runs.
    ASSERT_NE(std::getenv("PULSE_RUNTIME_PATH"), nullptr) << "run under tests/tools/with-pulse.sh";
    start(dir_ / "data");
  }

  // Whatever a test did to the server: running, only velmora_test, which is the default.
  void TearDown() override { pulse_server("reset"); }

  // Tests may call it again with another folder to act out a new start: state, start-up output and
  // surface are all replaced, so everything the fixture offers then speaks of the new run.
  void start(const fs::path& data) {
    std::ostringstream err;
    auto started = start_app(data, err);
    // The text after the assertion is evaluated only when it fails, so std::get<StartupFailure> is
    // not reached on a good start, where it would throw.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AppState>>(started)) << std::get<StartupFailure>(started).line();
    state_ = std::get<std::shared_ptr<AppState>>(started);
    startup_err_ = err.str();
    // The commands registered earlier were given the previous state, so a restart needs an empty
    // surface before registering again.
    surface_ = CommandSurface();
    register_show_commands(surface_, state_);
    register_audio_commands(surface_, state_);
  }

  // There are two kinds of refusal. A Rejection, for bad arguments, fails the test here; an answer
  // with "ok" false is returned like any other for the caller to check. Tests that expect a
  // Rejection therefore call surface_.invoke themselves.
  Json answer(std::string_view name, const Json& args = Json()) {
    Answer answer = surface_.invoke(name, args);
    if (auto* rejection = std::get_if<Rejection>(&answer)) {
      ADD_FAILURE() << name << " rejected: " << rejection->reason;
      return Json();
    }
    return std::get<Json>(answer);
  }
  // Comparing the text rather than the parsed value also pins the order of the keys and the exact
  // form of the answer.
  std::string answer_text(std::string_view name, const Json& args = Json()) { return to_json_text(answer(name, args)); }

  // A show of one 30-second tone "Tone", started: the song is loaded, not playing.
  void start_show() {
    // The 30 seconds come back as "duration_ms" 30000 in the position tests; change them together.
    test::make_tone(dir_ / "Set" / "Tone.wav", 30);
    ASSERT_EQ(answer("load_show_folder", {{"folder", (dir_ / "Set").string()}})["ok"], true);
    ASSERT_EQ(answer("show_start")["ok"], true);
  }

  std::string state_now() { return answer("transport_position").value("state", ""); }

  // The name of the output in use, as audio_outputs tells it; "" when none is.
  std::string output_in_use() {
    const Json outputs = answer("audio_outputs");
    // A failed answer reads as no output, so a wait_until around this simply asks again.
    if (outputs["ok"] != true) return "";
    for (const auto& output : outputs["outputs"])
      if (output["in_use"] == true) return output["name"];
    return "";
  }

  std::string description_of(const std::string& name) {
    const Json outputs = answer("audio_outputs");
    for (const auto& output : outputs["outputs"])
      if (output["name"] == name) return output["description"];
    ADD_FAILURE() << "no output named " << name << " in " << outputs.dump();
    return "";
  }

  // Follows state_, so after another start() it names the file in the new data folder.
  fs::path config_file() const { return state_->data_folder / kAudioConfigFileName; }

  std::set<std::string> data_files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(state_->data_folder)) names.insert(entry.path().filename());
    return names;
  }

  // The order of these members matters: dir_ must exist before home_ takes its path. Destruction
  // runs in reverse, so the surface and the fixture's hold on the state go before the environment
  // is restored and the folder is removed.
  test::TempDir dir_;
  test::ScopedEnv home_{"HOME", dir_.path().string()};
  test::ScopedEnv profile_{"USERPROFILE", std::nullopt};
  test::ScopedEnv root_{"VELMORA_ROOT", std::nullopt};
  std::shared_ptr<AppState> state_;
  std::string startup_err_;
  CommandSurface surface_;
};

// ---- transport_fade_out ----------------------------------------------------------------------

TEST_F(AudioCommandsTest, FadeOutRefusesAnythingButANumberFromATenthToAMinute) {
  const std::string reason = "Argument `seconds` of transport_fade_out must be a number from 0.1 to 60, found ";
  // The values sit just outside the range (0.09 and 60.5) or have the wrong type: the text "3" is
  // not converted and true does not count as 1. `found` is how the message shows the value, plain
  // values as JSON but lists and objects only by kind.
  struct Case {
    Json seconds;
    const char* found;
  } cases[] = {
      {0, "0"},
      {-1, "-1"},
      {"3", "\"3\""},
      {61, "61"},
      {0.09, "0.09"},
      {60.5, "60.5"},
      {nullptr, "null"},
      {true, "true"},
      {Json::array({3}), "a list"},
      {Json::object(), "an object"},
  };
  for (const auto& c : cases) {
    Answer refused = surface_.invoke("transport_fade_out", Json{{"seconds", c.seconds}});
    ASSERT_TRUE(std::holds_alternative<Rejection>(refused)) << c.seconds.dump();
    EXPECT_EQ(std::get<Rejection>(refused).reason, reason + c.found);
  }
  // The whole argument value is checked as well, before any key is looked up in it.
  Answer not_an_object = surface_.invoke("transport_fade_out", Json::array());
  ASSERT_TRUE(std::holds_alternative<Rejection>(not_an_object));
  EXPECT_EQ(std::get<Rejection>(not_an_object).reason, "Arguments of transport_fade_out must be a JSON object");
}

// The length reaches the player: without `seconds` the song plays on for about three seconds
// before it stops; with 0.5 or 0.1 it stops within moments.
TEST_F(AudioCommandsTest, FadeOutFadesOverTheGivenSecondsThreeByDefault) {
  start_show();
  // The bounds tell the lengths apart. The default must last at least 2.5 s, half a second under
  // its nominal 3 s. The short fades must end within 2.5 s, so a player that ignored `seconds` and
  // took 3 s would fail them. A lower bound of 0 ms checks nothing.
  struct Case {
    Json args;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  } cases[] = {
      {Json(), 2500ms, 3000ms + kPatience},
      {Json::object(), 2500ms, 3000ms + kPatience},
      {Json{{"seconds", 0.5}}, 0ms, 2500ms},
      {Json{{"seconds", 0.1}}, 0ms, 2500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ASSERT_EQ(answer_text("transport_play"), R"({"ok":true,"message":"Play","status":"Now playing 1/1: Tone"})");
    // Faded once the song is heard, as on stage.
    ASSERT_TRUE(wait_until([&] {
      const Json position = answer("transport_position");
      return position["state"] == "playing" && position["elapsed_ms"].get<std::int64_t>() > 100;
    }));
    // Taken before the request, so the measured time includes the command itself and up to one
    // polling pause. It can come out longer than the fade but not shorter, which suits a lower
    // bound.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(answer_text("transport_fade_out", c.args),
              R"({"ok":true,"message":"Fade out","status":"Now playing 1/1: Tone"})");
    ASSERT_TRUE(wait_until([&] { return state_now() == "stopped"; }, c.at_most)) << "the fade must end in a stop";
    EXPECT_GE(std::chrono::steady_clock::now() - asked, c.at_least) << "stopped before the fade was over";
  }
  // The longest fade is taken too; Stop ends it.
  ASSERT_EQ(answer("transport_play")["ok"], true);
  // 60 is the upper end of the accepted range, the counterpart to the 60.5 refused above.
  EXPECT_EQ(answer("transport_fade_out", {{"seconds", 60}})["message"], "Fade out");
  EXPECT_EQ(answer("transport_stop")["message"], "Stop");
}

// ---- transport_position ----------------------------------------------------------------------

TEST_F(AudioCommandsTest, TransportPositionAnswersTheThreeKeysFirstThenWhereTheSongStands) {
  // Before a show starts, the position keys are present all the same, with zeros and an empty
  // title, so a reader need not test for them.
  EXPECT_EQ(answer_text("transport_position"), std::string(R"({"ok":true,"message":"","status":")") + kNoSetlist +
                                                   R"(","state":"stopped","elapsed_ms":0,"duration_ms":0,"title":""})");

  start_show();
  // Starting the show loads the song without playing it: length and title are known while the
  // state is still "stopped".
  EXPECT_EQ(answer_text("transport_position"),
            R"({"ok":true,"message":"","status":"Now playing 1/1: Tone","state":"stopped","elapsed_ms":0,)"
            R"("duration_ms":30000,"title":"Tone"})");

  ASSERT_EQ(answer("transport_play")["ok"], true);
  // Keeps the last polled answer, the one that met the condition, so the key order and the later
  // elapsed time are both checked against it.
  Json first;
  ASSERT_TRUE(wait_until([&] {
    first = answer("transport_position");
    return first["state"] == "playing" && first["elapsed_ms"].get<std::int64_t>() > 0;
  }));
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "message", "status", "state", "elapsed_ms", "duration_ms", "title"}));
  EXPECT_TRUE(wait_until([&] { return answer("transport_position")["elapsed_ms"] > first["elapsed_ms"]; }))
      << "the elapsed time must advance while the song plays";
  EXPECT_EQ(answer("transport_stop")["ok"], true);
}

// ---- audio_outputs and set_audio_output ------------------------------------------------------

TEST_F(AudioCommandsTest, AudioOutputsListsTheServersOutputsInWordsAndAsAList) {
  pulse_server("add-sink", kSecondSink);
  Json outputs;
  ASSERT_TRUE(wait_until([&] {
    outputs = answer("audio_outputs");
    // "ok" is tested first, so the list is measured only in an answer that succeeded.
    return outputs["ok"] == true && outputs["outputs"].size() == 2;
  })) << outputs.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : outputs.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "message", "status", "outputs"}));
  EXPECT_EQ(outputs["status"], kNoSetlist);

  std::vector<std::string> lines;
  for (const auto& output : outputs["outputs"]) {
    std::vector<std::string> output_keys;
    for (const auto& [key, value] : output.items()) output_keys.push_back(key);
    EXPECT_EQ(output_keys, (std::vector<std::string>{"name", "description", "is_default", "in_use"}));
    // No output has been chosen in this test, so the default sink is also the one in use and the
    // added sink is neither.
    const bool first = output["name"] == kTestSink;
    EXPECT_EQ(output["is_default"], first) << output.dump();
    EXPECT_EQ(output["in_use"], first) << output.dump();
    EXPECT_FALSE(output["description"].get<std::string>().empty());
    // Rebuilds the line the message should hold from the listed fields: "DESCRIPTION
    // (velmora_test) · default · in use" for the first sink, "DESCRIPTION (velmora_second)" for
    // the other.
    lines.push_back(output["description"].get<std::string>() + " (" + output["name"].get<std::string>() + ")" +
                    (first ? " · default · in use" : ""));
  }
  // Compared as a set because the order in which the server lists its sinks is not fixed here; the
  // message below must still follow the order of the list.
  std::set<std::string> names{outputs["outputs"][0]["name"], outputs["outputs"][1]["name"]};
  EXPECT_EQ(names, (std::set<std::string>{kTestSink, kSecondSink}));
  EXPECT_EQ(outputs["message"], lines[0] + "\n" + lines[1]);
}

TEST_F(AudioCommandsTest, SetAudioOutputChoosesAndKeepsTheChoiceInConfigAudioJson) {
  pulse_server("add-sink", kSecondSink);
  ASSERT_TRUE(wait_until([&] { return answer("audio_outputs")["outputs"].size() == 2; }));
  // Taken before the choice, so the comparison further down shows exactly which files the command
  // added.
  const std::set<std::string> before = data_files();

  EXPECT_EQ(answer("set_audio_output", {{"name", kSecondSink}}),
            (Json{{"ok", true}, {"message", "Audio output: " + description_of(kSecondSink)}, {"status", kNoSetlist}}));
  EXPECT_EQ(output_in_use(), kSecondSink);
  EXPECT_EQ(test::read_file(config_file()), "{\n  \"output\": \"velmora_second\"\n}");
  std::set<std::string> expected = before;
  expected.insert(kAudioConfigFileName);
  EXPECT_EQ(data_files(), expected) << "written whole: no temporary file is left";

  // An unknown output changes nothing, neither the output nor the file.
  EXPECT_EQ(answer_text("set_audio_output", {{"name", "no_such_output"}}),
            R"({"ok":false,"message":"Audio: Audio: No audio output named no_such_output","status":""})");
  EXPECT_EQ(output_in_use(), kSecondSink);
  EXPECT_EQ(test::read_file(config_file()), "{\n  \"output\": \"velmora_second\"\n}");
  // Unchanged content alone could also come from writing the old choice again. With the file gone,
  // any write after a refusal would show.
  fs::remove(config_file());
  EXPECT_FALSE(answer("set_audio_output", {{"name", "no_such_output"}})["ok"]);
  EXPECT_FALSE(fs::exists(config_file())) << "a refused choice writes no file";

  // The empty name is the system default, and is kept as such.
  EXPECT_EQ(answer("set_audio_output", {{"name", ""}})["ok"], true);
  EXPECT_EQ(output_in_use(), kTestSink);
  // Choosing the default writes an empty "output"; the file is neither removed nor left with the
  // old name.
  EXPECT_EQ(test::read_file(config_file()), "{\n  \"output\": \"\"\n}");

  // The argument is checked before anything runs.
  Answer refused = surface_.invoke("set_audio_output", Json{{"name", 3}});
  // A wrong type is a Rejection, whereas an unknown but well-formed name above is an ordinary
  // answer with "ok" false.
  ASSERT_TRUE(std::holds_alternative<Rejection>(refused));
  EXPECT_EQ(std::get<Rejection>(refused).reason, "Argument `name` of set_audio_output must be a string");
}

TEST_F(AudioCommandsTest, AFailedWriteSaysSoAndTheChoiceHoldsForThisRun) {
  pulse_server("add-sink", kSecondSink);
  ASSERT_TRUE(wait_until([&] { return answer("audio_outputs")["outputs"].size() == 2; }));
  // A folder where the file should be: the rename over it fails.
  test::write_file(config_file() / "keep", "x");

  Json failed = answer("set_audio_output", {{"name", kSecondSink}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["status"], "");
  const std::string message = failed["message"];
  // The system's own reason stands between head and tail and differs between machines, so only the
  // two ends are compared.
  const std::string head = "IO: Cannot write config " + config_file().string() + ": ";
  const std::string tail =
      "\nAudio output: " + description_of(kSecondSink) + " until Velmora ends; the next start will not remember it";
  EXPECT_EQ(message.rfind(head, 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(tail)) << message;
  // "ok" is false because of the file alone: the output had already changed and stays changed.
  EXPECT_EQ(output_in_use(), kSecondSink);
  EXPECT_EQ(test::read_file(config_file() / "keep"), "x");
}

TEST_F(AudioCommandsTest, AShowLeftHalfChangedAnswersThePlainFailure) {
  state_->show->post(
      [](show::ShowController*) -> show::ShowRunner::Then { throw std::runtime_error("disk vanished"); });
  // The posted task runs asynchronously; without this wait the commands could be answered before
  // the exception has struck.
  ASSERT_TRUE(state_->show->wait_idle(std::chrono::seconds(30)));
  // The arguments are all valid, so each command gets past its argument check and the failure
  // comes from the show controller. Only set_audio_output could have written the file checked
  // afterwards.
  for (const auto& [name, args] : std::vector<std::pair<const char*, Json>>{
           {"transport_fade_out", Json()},
           {"transport_position", Json()},
           {"audio_outputs", Json()},
           {"set_audio_output", Json{{"name", kTestSink}}},
       }) {
    EXPECT_EQ(answer_text(name, args), R"({"ok":false,"message":"Internal: controller lock failed","status":""})")
        << name;
  }
  EXPECT_FALSE(fs::exists(config_file()));
}

// ---- config.audio.json at start-up -----------------------------------------------------------

TEST_F(AudioCommandsTest, StartUpTakesTheOutputOfConfigAudioJsonAndShrugsOffABadFile) {
  pulse_server("add-sink", kSecondSink);
  // An ignored file leads to the default output, just as an empty or missing name does, so for
  // those cases it is `err` that tells "ignored" from "obeyed". With the key given twice, the last
  // one does not win: the whole file is refused.
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nullopt: no file; "/": a folder in its place
    const char* in_use;
    std::string err;  // what start-up writes to standard error; a trailing "…" matches any rest
  } cases[] = {
      {"the file's output", R"({"output": "velmora_second"})", kSecondSink, ""},
      {"other keys left alone", R"({"volume": 3, "output": "velmora_second"})", kSecondSink, ""},
      {"the default output named", R"({"output": ""})", kTestSink, ""},
      {"no output named", "{}", kTestSink, ""},
      {"no file", std::nullopt, kTestSink, ""},
      {"broken JSON", R"({"output": )", kTestSink, "velmora: config.audio.json ignored: …"},
      {"wrong type", R"({"output": 3})", kTestSink,
       std::string("velmora: config.audio.json ignored: invalid type for `output`: expected text, found 3") +
           kIgnoredSuffix},
      {"not an object", R"(["velmora_second"])", kTestSink,
       std::string("velmora: config.audio.json ignored: invalid type: expected an object, found a list") +
           kIgnoredSuffix},
      {"a key twice", R"({"output": "velmora_second", "output": ""})", kTestSink,
       std::string("velmora: config.audio.json ignored: duplicate field `output`") + kIgnoredSuffix},
      {"unreadable", "/", kTestSink, "velmora: config.audio.json ignored: Cannot read config …"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder, data1, data2 and so on, so no file or state carries over from
    // the case before.
    const fs::path data = dir_ / ("data" + std::to_string(++n));
    // An empty optional compares unequal to "/" and is false below, so the "no file" case writes
    // nothing at all.
    if (c.content == "/") {
      test::write_file(data / kAudioConfigFileName / "keep", "x");
    } else if (c.content) {
      test::write_file(data / kAudioConfigFileName, *c.content);
    }
    start(data);
    if (c.err.ends_with("…")) {
      // The mark is several bytes long in UTF-8, so its size is measured rather than taken as one
      // character.
      const std::string head = c.err.substr(0, c.err.size() - std::string("…").size());
      // rfind with position 0 can match only at the very start, which makes it a starts-with test.
      EXPECT_EQ(startup_err_.rfind(head, 0), 0u) << startup_err_;
      EXPECT_TRUE(startup_err_.ends_with(kIgnoredSuffix)) << startup_err_;
      EXPECT_EQ(std::count(startup_err_.begin(), startup_err_.end(), '\n'), 1) << "one line";
    } else {
      EXPECT_EQ(startup_err_, c.err);
    }
    std::string in_use;
    // The lambda stores each reading in in_use, so a failure shows the last output seen.
    EXPECT_TRUE(wait_until([&] { return (in_use = output_in_use()) == c.in_use; })) << in_use;
  }
}

// ---- events ----------------------------------------------------------------------------------

TEST(AudioEventsTest, PositionPayloadIsOneLineOfJsonInAFixedKeyOrder) {
  // The awkward titles matter most. Quotes and the line break must come out escaped, since the raw
  // string expects a backslash and an n, which keeps the payload on one line. The byte 0xFF is not
  // valid UTF-8 and must become the replacement character.
  struct Case {
    audio::PlaybackPosition position;
    const char* payload;
  } cases[] = {
      {{audio::PlaybackState::Playing, 83'500, 245'000, "Intro"},
       R"({"state":"playing","elapsed_ms":83500,"duration_ms":245000,"title":"Intro"})"},
      {{audio::PlaybackState::Paused, 1, 2, "Say \"hi\"\n"},
       R"({"state":"paused","elapsed_ms":1,"duration_ms":2,"title":"Say \"hi\"\n"})"},
      {{audio::PlaybackState::Ended, 0, 0, "\xff"}, R"({"state":"ended","elapsed_ms":0,"duration_ms":0,"title":"�"})"},
      {{}, R"({"state":"stopped","elapsed_ms":0,"duration_ms":0,"title":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(position_payload(c.position), c.payload);
}

// The real audio thread's news reaches the sink: positions while a song plays, a log line when
// the sound server goes away and another when it is back.
TEST_F(AudioCommandsTest, TheAudioThreadsNewsReachesTheEventSink) {
  auto events = std::make_shared<EventLog>();
  connect_audio_events(*state_, events);
  start_show();
  ASSERT_EQ(answer("transport_play")["ok"], true);

  auto playing_at = [](std::int64_t after) {
    // Captured by value: the returned predicate outlives the parameter of playing_at.
    return [after](const EventLog::Event& e) {
      // The name is checked before parsing because the payloads of other events, such as the log
      // lines, are plain text and would make Json::parse throw.
      if (e.name != pedals::kAudioPositionEvent) return false;
      Json p = Json::parse(e.payload);
      return p["state"] == "playing" && p["elapsed_ms"].get<std::int64_t>() > after && p["duration_ms"] == 30000 &&
             p["title"] == "Tone";
    };
  };
  auto first = events->wait_for(0, playing_at(0));
  ASSERT_TRUE(first) << "no audio-position event while playing";
  const auto elapsed = Json::parse(first->payload)["elapsed_ms"].get<std::int64_t>();
  // Searching from 0 again is fine: only a position beyond the first one's elapsed time counts, so
  // that event cannot match itself.
  EXPECT_TRUE(events->wait_for(0, playing_at(elapsed))) << "the position must advance by itself";

  const std::size_t mark = events->all().size();
  pulse_server("stop");
  auto lost = events->wait_for(mark, [](const EventLog::Event& e) {
    return e.name == pedals::kAudioLogEvent && e.payload.starts_with("Audio output lost: ");
  });
  // Not fatal, so that the server is started again and its return checked even when the loss went
  // unreported.
  EXPECT_TRUE(lost) << "no audio-log event for the lost output";
  pulse_server("start");
  auto back = events->wait_for(mark, [](const EventLog::Event& e) {
    return e.name == pedals::kAudioLogEvent && e.payload.starts_with("Audio output back: ");
  });
  EXPECT_TRUE(back) << "no audio-log event for the output's return";
  EXPECT_EQ(answer("transport_stop")["ok"], true);
}

TEST(AudioEventsTest, OutputConditionIsOneObjectInAFixedKeyOrderWithTheAlertToRead) {
  using audio::OutputCondition;
  // The last member of the condition is a reason, not the alert: the alert is worded from it for
  // "lost" and "none", from the two output names for "moved", and stays empty for "ok".
  struct Case {
    OutputCondition condition;
    const char* payload;
  } cases[] = {
      {{}, R"({"condition":"ok","output":"","wanted":"","alert":""})"},
      {{OutputCondition::Ok, "Stage PA", "Stage PA", ""},
       R"({"condition":"ok","output":"Stage PA","wanted":"Stage PA","alert":""})"},
      {{OutputCondition::Moved, "In-ear monitors", "Stage PA", ""},
       R"({"condition":"moved","output":"In-ear monitors","wanted":"Stage PA",)"
       R"("alert":"Playing on In-ear monitors — Stage PA is gone"})"},
      {{OutputCondition::Lost, "", "", "the sound server went away"},
       R"({"condition":"lost","output":"","wanted":"",)"
       R"("alert":"Audio output lost: the sound server went away; waiting for it to come back"})"},
      {{OutputCondition::None, "", "Stage PA", "Connection refused"},
       R"({"condition":"none","output":"","wanted":"Stage PA","alert":"Cannot open audio output: Connection refused"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(output_condition_json(c.condition)), c.payload);
}

// Over the real sound server: audio_output_state answers from the snapshot; the chosen output
// unplugged is "moved" (two null sinks share a description, so their names tell them apart), a
// stopped server "lost"; each change is an "audio-output" event, a new sink an "audio-outputs"
// event.
TEST_F(AudioCommandsTest, AudioOutputStateAndEventsFollowTheChosenOutputAndTheServer) {
  auto events = std::make_shared<EventLog>();
  connect_audio_events(*state_, events);
  Json state;
  // Waits until an output is reported as open; before that its name is empty and the comparison
  // below would fail.
  ASSERT_TRUE(wait_until([&] {
    state = answer("audio_output_state");
    return state["output"]["output"] != "";
  })) << state.dump();
  const std::string test_sink = description_of(kTestSink);
  EXPECT_EQ(state, (Json{{"ok", true},
                         {"message", ""},
                         {"status", kNoSetlist},
                         {"output", {{"condition", "ok"}, {"output", test_sink}, {"wanted", ""}, {"alert", ""}}}}));

  std::size_t mark = events->all().size();
  pulse_server("add-sink", kSecondSink);
  auto listed = events->wait_for(mark, [](const EventLog::Event& e) { return e.name == pedals::kAudioOutputsEvent; });
  ASSERT_TRUE(listed) << "no audio-outputs event for the new sink";
  // The event carries no list; it only tells the receiver to ask audio_outputs again, which the
  // next check does.
  EXPECT_EQ(listed->payload, "");
  EXPECT_EQ(answer("audio_outputs")["outputs"].size(), 2u) << "listed by the time the event is out";
  ASSERT_EQ(answer("set_audio_output", {{"name", kSecondSink}})["ok"], true);
  const std::string second = description_of(kSecondSink);
  // The expected labels rest on this. With a single sink the bare description was enough; once two
  // share it, the name is added in brackets to both "output" and "wanted".
  ASSERT_EQ(second, test_sink) << "two null sinks share their description";
  const std::string test_label = test_sink + " (" + kTestSink + ")";
  const std::string second_label = second + " (" + kSecondSink + ")";
  EXPECT_EQ(answer("audio_output_state")["output"],
            (Json{{"condition", "ok"}, {"output", second_label}, {"wanted", second_label}, {"alert", ""}}));

  start_show();
  ASSERT_EQ(answer("transport_play")["ok"], true);
  mark = events->all().size();
  pulse_server("remove-sink", kSecondSink);
  const std::string alert = "Playing on " + test_label + " — " + second_label + " is gone";
  auto moved = events->wait_for(mark, [](const EventLog::Event& e) {
    return e.name == pedals::kAudioOutputEvent && Json::parse(e.payload)["condition"] == "moved";
  });
  ASSERT_TRUE(moved) << "no audio-output event when the chosen output went";
  EXPECT_EQ(Json::parse(moved->payload),
            (Json{{"condition", "moved"}, {"output", test_label}, {"wanted", second_label}, {"alert", alert}}));
  state = answer("audio_output_state");
  EXPECT_EQ(state["message"], alert);
  EXPECT_EQ(state["output"]["condition"], "moved");
  // Searches from the same mark as the event above, so it does not matter which of the two arrived
  // first.
  EXPECT_TRUE(events->wait_for(mark, [&](const EventLog::Event& e) {
    return e.name == pedals::kAudioLogEvent &&
           e.payload == "Audio output " + second_label + " is gone; playing on " + test_label;
  })) << "the log line names both outputs by description";
  EXPECT_EQ(state_now(), "playing") << "the song goes on on the other output";

  mark = events->all().size();
  pulse_server("stop");
  auto lost = events->wait_for(mark, [](const EventLog::Event& e) {
    return e.name == pedals::kAudioOutputEvent && Json::parse(e.payload)["condition"] == "lost";
  });
  ASSERT_TRUE(lost) << "no audio-output event for the lost server";
  const Json lost_payload = Json::parse(lost->payload);
  EXPECT_EQ(lost_payload["output"], "");
  // The choice outlasts both the sink and the server: "wanted" still names it although nothing is
  // open.
  EXPECT_EQ(lost_payload["wanted"], second_label);
  EXPECT_TRUE(lost_payload["alert"].get<std::string>().starts_with("Audio output lost: the sound server went away"))
      << lost->payload;
  EXPECT_TRUE(lost_payload["alert"].get<std::string>().ends_with("; waiting for it to come back")) << lost->payload;
  EXPECT_EQ(answer("audio_output_state")["message"], lost_payload["alert"]);
  // Stop must answer normally even with the server down; TearDown brings the server back for the
  // next test.
  EXPECT_EQ(answer("transport_stop")["ok"], true);
}

}  // namespace
