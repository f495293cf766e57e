// The foot pedal hotkey service against a real X server (Xvfb) and real key presses (xdotool),
// driving a real show controller whose audio goes to a PulseAudio null sink. Runs under
// tests/tools/with-xvfb.sh and with-pulse.sh.
//
// Waits are for conditions (events, log lines) with generous deadlines. Where a press must be
// shown to have been dropped, a later "marker" press of another pedal is awaited: the hotkey
// thread handles presses in order, so once the marker acted, the dropped press was seen.
#include "velmora/pedals/hotkey_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "pedal_test_support.h"
#include "test_support.h"
#include "velmora/app/command_surface.h"
#include "velmora/app/show_pedal_actions.h"
#include "velmora/app/startup.h"

namespace fs = std::filesystem;
namespace vt = velmora::test;
namespace pt = velmora::pedals::test;
using namespace velmora;
using namespace velmora::pedals;
using std::chrono::milliseconds;

namespace {

using pt::kHint;
using pt::kStarted;
using pt::kStopped;
// Runs the service end to end: a test writes a configuration into its own data directory, starts
// the hotkeys, sends key presses and compares what the recording sink and the log file received.
// Presses are acted on by the show's thread, so a test waits for the expected number of events,
// then for the pedal workers, and only then compares. The log grows across restarts within a test,
// so checks on a later part first note how many messages there were. The controller is reached
// through actions posted to its thread, never directly.
constexpr const char* kLoaded = " · Loaded (press Play or foot pedal B)";

// Gives each test its own directory, environment, sink and application state. The data members are
// built before SetUp runs, so the application starts with the environment already redirected into
// the temporary directory.
class HotkeyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-xvfb.sh";
    auto started = app::start_app(data_);
    // Start-up answers with a variant, and std::get would throw if it held another alternative.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<app::AppState>>(started));
    state_ = std::get<std::shared_ptr<app::AppState>>(started);
  }

  // The keys stop first so that no new press comes in, then the road for presses is closed, and
  // only then are the workers awaited. GoogleTest runs this even after a failed SetUp, when state_
  // may still be null, so nothing here may use it.
  void TearDown() override {
    stop_hotkeys();
    close_pedal_presses();  // the road lets go of this test's controller
    EXPECT_TRUE(wait_for_pedal_workers(pt::kPatience)) << "a pedal worker never finished";
  }

  // What start-up gives the pedals: presses posted to this test's show.
  std::shared_ptr<PedalActions> actions() { return std::make_shared<app::ShowPedalActions>(state_->show, sink_); }

  // Runs `look` on the show's own thread, in its turn, and waits for it.
  void on_show(const std::function<void(show::ShowController&)>& look) {
    // The posted action holds a copy of `look`, but what `look` captured by reference must live
    // until the wait below ends. With a null controller `look` is skipped without a failure. An
    // ASSERT inside `look` leaves only `look`, not the test.
    state_->show->post([look](show::ShowController* c) -> show::ShowRunner::Then {
      if (c != nullptr) look(*c);
      return {};
    });
    ASSERT_TRUE(state_->show->wait_idle(pt::kPatience));
  }

  // Writes the file only; tests follow it with a start or restart to put the settings into effect.
  void configure(const std::string& json) { vt::write_file(data_ / kHotkeyConfigFileName, json); }
  fs::path log() const { return data_ / kHotkeyLogFileName; }
  std::vector<std::string> messages() const { return pt::log_messages(log()); }

  // The "Foot pedal fired: …" lines of the log, after the first `skip` messages.
  std::vector<std::string> fired(std::size_t skip = 0) const {
    // `skip` counts messages of every kind, not fired lines, so callers pass an earlier
    // messages().size().
    std::vector<std::string> found;
    auto all = messages();
    for (std::size_t i = skip; i < all.size(); ++i) {
      // 18 is the length of "Foot pedal fired: ", which leaves the action's log name, such as
      // "PlayPause".
      if (all[i].starts_with("Foot pedal fired: ")) found.push_back(all[i].substr(18));
    }
    return found;
  }

  // Starts the service (as a restart does: the old one first) and waits until its thread holds
  // its keystrokes.
  HotkeyStatus start_listening() {
    stop_hotkeys();
    // The log keeps the start lines of earlier services, so the wait below asks for one more than
    // there are now. Without the count, a second start would be satisfied by the first start's
    // line and a key could be pressed before it is grabbed.
    const int before = pt::count_of(messages(), kStarted);
    HotkeyStatus status = start_hotkeys(sink_, data_, actions());
    EXPECT_TRUE(status.running) << status.message;
    EXPECT_TRUE(pt::wait_for_log(log(), kStarted, before + 1)) << "the hotkey thread never started";
    return status;
  }

  // A show of two 20-second tones, "One" and "Two".
  void load_show() {
    vt::make_tone(dir_ / "Set" / "One.wav", 20, 440);
    vt::make_tone(dir_ / "Set" / "Two.wav", 20, 330);
    // Loading selects no song: the first Next after this selects "One", not "Two".
    on_show([this](show::ShowController& c) { ASSERT_TRUE(c.load_folder((dir_ / "Set").string()).ok()); });
  }

  // Presses `keys` and waits until `events` more events arrived.
  void press_and_wait(const std::string& keys, std::size_t events) {
    // The count is taken before the press, because the events may arrive before xdotool returns.
    // Callers expect 2 for a log line with its status or for a dropped press with its alert, and 1
    // where only a log line comes. Extra events are not noticed here; tests compare the recorded
    // list for that.
    const std::size_t before = sink_->events().size();
    pt::press(keys);
    ASSERT_TRUE(sink_->wait_for_count(before + events)) << "no action for " << keys;
  }

  // Must stay the first member, since the paths below are built from it. Members are destroyed in
  // reverse order, so the working directory and the environment are dealt with before the
  // directory object goes.
  vt::TempDir dir_;
  fs::path data_ = dir_ / "data";
  vt::ScopedEnv home_{"HOME", (dir_ / "home").string()};
  vt::ScopedEnv profile_{"USERPROFILE", std::nullopt};
  vt::ScopedEnv root_{"VELMORA_ROOT", std::nullopt};
  vt::ScopedEnv velmora_data_{"VELMORA_DATA", std::nullopt};
  pt::ScopedCurrentPath cwd_{dir_.path()};
  std::shared_ptr<pt::RecordingSink> sink_ = std::make_shared<pt::RecordingSink>();
  std::shared_ptr<app::AppState> state_;
};

TEST_F(HotkeyServiceTest, DefaultAltFivePressSelectsTheNextSongAndEmitsBothEvents) {
  load_show();
  const HotkeyStatus status = start_listening();
  // The whole status is compared: message, error, running flag and the list of problems, which is
  // empty when left out.
  EXPECT_EQ(status, (HotkeyStatus{std::string(kHint) + "\nConfig: " + (data_ / "config.hotkey.json").string() +
                                      "\nStatus: foot pedal hotkeys running (" + kHint + ", keep app open)",
                                  std::nullopt, true}));
  // The fixture gave this variable no value, so the path must have been put there since.
  EXPECT_EQ(std::getenv("VELMORA_DATA"), data_.string());

  press_and_wait("alt+5", 2);
  ASSERT_TRUE(wait_for_pedal_workers(pt::kPatience));
  EXPECT_EQ(sink_->events(), (std::vector<pt::Event>{
                                 {"hotkey-log", std::string("✓ Pedal Next: Selected: One") + kLoaded},
                                 {"hotkey-status", "Now playing 1/2: One"},
                             }));
  // Equality with the whole list also proves that nothing else was logged.
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Registering foot pedals via X11 key grab (process: " + program_path_text() + ")",
                            std::string("Foot pedals registered: ") + kHint + " (keep the app running)",
                            kStarted,
                            "Foot pedal fired: Next",
                        }));
  // Ties the test to the name of its own executable; renaming the build target means changing
  // this.
  EXPECT_TRUE(program_path_text().ends_with("/pedal_service_test")) << program_path_text();
  // Positions count from 0 while the status text counts from 1, so "1/2" is position 0.
  on_show([](show::ShowController& c) { EXPECT_EQ(*c.position(), 0); });
}

// A recorder of what the page and the pedal hear, in the order they hear it: command answers
// and events, both given on the show's thread after each action.
class Heard final : public EventSink {
 public:
  // Keeps only the log event, so an accepted press gives one line here, without its status event.
  void emit(std::string_view event, const std::string& payload) override {
    if (event == kHotkeyLogEvent) add("pedal: " + payload);
  }
  // The reply captures this object by pointer, so the recorder must outlive the commands it
  // answers. An answer that holds no JSON would make std::get throw.
  app::CommandReply reply_for(std::string source) {
    return app::CommandReply([this, source = std::move(source)](app::Answer answer) {
      add(source + ": " + std::get<app::Json>(answer)["message"].get<std::string>());
    });
  }
  std::vector<std::string> lines() {
    // Returns a copy made under the lock, because the show's thread may be adding lines meanwhile.
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  void add(std::string line) {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(HotkeyServiceTest, PressesAndCommandsActInTheOrderTheyCameWhateverTheirSource) {
  configure(R"({"debounce_ms": 0})");
  vt::make_tone(dir_ / "Set" / "1 One.wav", 20, 440);
  vt::make_tone(dir_ / "Set" / "2 Two.wav", 20, 330);
  vt::make_tone(dir_ / "Set" / "3 Three.wav", 20, 550);
  vt::make_tone(dir_ / "Set" / "4 Four.wav", 20, 660);
  on_show([this](show::ShowController& c) { ASSERT_TRUE(c.load_folder((dir_ / "Set").string()).ok()); });
  auto heard = std::make_shared<Heard>();
  stop_hotkeys();
  // Started by hand rather than with start_listening, because the service and the actions must
  // both report to this recorder instead of the fixture's sink.
  ASSERT_TRUE(start_hotkeys(heard, data_, std::make_shared<app::ShowPedalActions>(state_->show, heard)).running);
  ASSERT_TRUE(pt::wait_for_log(log(), kStarted));
  app::CommandSurface surface;
  app::register_show_commands(surface, state_);

  // The show is busy with a long action; everything below queues behind it, one at a time.
  std::mutex mutex;
  std::condition_variable changed;
  bool busy = false;
  bool release = false;
  // Captures the test's locals by reference, so it must have returned before they go out of scope.
  // The wait gives up the mutex while it sleeps, which lets the test see `busy` and set `release`.
  state_->show->post([&](show::ShowController*) -> show::ShowRunner::Then {
    std::unique_lock<std::mutex> hold(mutex);
    busy = true;
    changed.notify_all();
    changed.wait(hold, [&] { return release; });
    return {};
  });
  auto open_the_show = [&] {
    {
      // The flag is set under the mutex so that the waiting action cannot miss it between its
      // check and its sleep. Calling this twice does no harm, and it does happen: once in the test
      // and once on leaving it.
      std::lock_guard<std::mutex> hold(mutex);
      release = true;
    }
    changed.notify_all();
  };
  // Whatever fails below, the show is let go, or the test could not end.
  std::unique_ptr<void, std::function<void(void*)>> let_go(&mutex, [&](void*) { open_the_show(); });
  {
    std::unique_lock<std::mutex> hold(mutex);
    // Nothing is queued until the blocking action is really running; from here on it counts as one
    // pending action.
    ASSERT_TRUE(changed.wait_for(hold, pt::kPatience, [&] { return busy; }));
  }
  // Presses closer together than the shortest debounce interval are one press: each press
  // below comes after it has passed since the one before was taken.
  auto debounce_passed = [] { std::this_thread::sleep_for(effective_debounce(0)); };
  // Polls until the show has at least `count` actions pending, then demands exactly that many, so
  // a surplus action fails as well as a missing one. The running action is included: after the
  // first command the count is 2.
  auto queued = [this](std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + pt::kPatience;
    while (state_->show->pending() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return state_->show->pending() == count;
  };
  surface.call("show_next", app::Json(), heard->reply_for("page"));  // song 1
  // Each arrival is confirmed before the next is sent. The sources use different threads, so
  // without this their order in the queue would be left to chance.
  ASSERT_TRUE(queued(2));
  pt::press("alt+5");  // song 2, from the key pedal's own thread
  ASSERT_TRUE(queued(3)) << "the key press never reached the show's queue";
  surface.call("show_next", app::Json(), heard->reply_for("cli"));  // song 3
  ASSERT_TRUE(queued(4));
  debounce_passed();
  ASSERT_TRUE(submit_pedal_press(PedalAction::Prev, 0));  // song 2, as the MIDI thread presses
  ASSERT_TRUE(queued(5));
  debounce_passed();
  pt::press("alt+3");  // Stop
  ASSERT_TRUE(queued(6));
  EXPECT_TRUE(heard->lines().empty()) << "nothing acted while the show was busy";
  open_the_show();
  ASSERT_TRUE(state_->show->wait_idle(pt::kPatience));
  ASSERT_TRUE(wait_for_pedal_workers(pt::kPatience));
  // Each title depends on the actions before it, so the list proves the order: 1, 2, 3, back to 2,
  // then Stop. Had the command line's Next overtaken the pedal's, it would have answered "2 Two".
  EXPECT_EQ(heard->lines(), (std::vector<std::string>{
                                std::string("page: Selected: 1 One") + kLoaded,
                                std::string("pedal: ✓ Pedal Next: Selected: 2 Two") + kLoaded,
                                std::string("cli: Selected: 3 Three") + kLoaded,
                                std::string("pedal: ✓ Pedal Previous: Selected: 2 Two") + kLoaded,
                                "pedal: ✓ Pedal Stop: Stop",
                            }));
  // Only the three pedal presses are logged as fired; the two commands leave no such line.
  EXPECT_EQ(fired(), (std::vector<std::string>{"Next", "Prev", "Stop"}));
}

TEST_F(HotkeyServiceTest, EachPedalPerformsItsShowAction) {
  configure(R"({"debounce_ms": 0})");
  load_show();
  start_listening();
  struct Step {
    const char* keys;
    const char* fired;
    std::string log;
    const char* status;
  };
  // The rows are one continuous session: each expects the song and playing state that the row
  // before left. Next on the last song and Previous on the first change nothing but still give
  // both events, and Stop keeps the selected song.
  const Step steps[] = {
      {"alt+5", "Next", std::string("✓ Pedal Next: Selected: One") + kLoaded, "Now playing 1/2: One"},
      {"alt+5", "Next", std::string("✓ Pedal Next: Selected: Two") + kLoaded, "Now playing 2/2: Two"},
      {"alt+5", "Next", "✓ Pedal Next: Already on last song", "Now playing 2/2: Two"},
      {"alt+4", "Prev", std::string("✓ Pedal Previous: Selected: One") + kLoaded, "Now playing 1/2: One"},
      {"alt+2", "PlayPause", "✓ Pedal Play/Pause: Play", "Now playing 1/2: One"},
      {"alt+2", "PlayPause", "✓ Pedal Play/Pause: Pause", "Now playing 1/2: One"},
      {"alt+2", "PlayPause", "✓ Pedal Play/Pause: Play", "Now playing 1/2: One"},
      {"alt+3", "Stop", "✓ Pedal Stop: Stop", "Now playing 1/2: One"},
      {"alt+4", "Prev", "✓ Pedal Previous: Already on first song", "Now playing 1/2: One"},
  };
  std::vector<std::string> expected_fired;
  for (const Step& step : steps) {
    // Emptied before each press so that the comparison below sees this step alone.
    sink_->clear();
    press_and_wait(step.keys, 2);
    ASSERT_TRUE(wait_for_pedal_workers(pt::kPatience));
    EXPECT_EQ(sink_->events(), (std::vector<pt::Event>{{"hotkey-log", step.log}, {"hotkey-status", step.status}}))
        << step.keys;
    expected_fired.push_back(step.fired);
    std::this_thread::sleep_for(milliseconds(150));  // past the 80 ms floor
  }
  // The log was never emptied, so it must hold one line for each step in order.
  EXPECT_EQ(fired(), expected_fired);
}

TEST_F(HotkeyServiceTest, NextGoesOnOverASongThatCannotBeLoaded) {
  configure(R"({"debounce_ms": 0})");
  vt::make_tone(dir_ / "Set" / "1 One.wav", 1, 440);
  // The name makes it a song of the set, while its text content cannot be decoded.
  vt::write_file(dir_ / "Set" / "2 Broken.wav", "not audio");
  vt::make_tone(dir_ / "Set" / "3 Three.wav", 1, 330);
  {
    on_show([this](show::ShowController& c) { ASSERT_TRUE(c.load_folder((dir_ / "Set").string()).ok()); });
  }
  start_listening();
  struct Step {
    const char* keys;
    std::vector<pt::Event> events;
  };
  // The song that cannot be loaded still becomes the current one, shown as 2/3. That is why
  // Play/Pause then fails with a single event, and why the next press of Next reaches song 3
  // instead of trying song 2 again.
  const Step steps[] = {
      {"alt+5",
       {{"hotkey-log", std::string("✓ Pedal Next: Selected: 1 One") + kLoaded},
        {"hotkey-status", "Now playing 1/3: 1 One"}}},
      {"alt+5",
       {{"hotkey-log",
         "✗ Pedal Next: Cannot load 2. 2 Broken: Cannot decode audio: Format not recognised. — "
         "press Next to skip it"},
        {"hotkey-status", "Cannot load 2/3: 2 Broken"}}},
      {"alt+2", {{"hotkey-log", "✗ Pedal Play/Pause: Audio: Audio: No track loaded yet"}}},
      {"alt+5",
       {{"hotkey-log", std::string("✓ Pedal Next: Selected: 3 Three") + kLoaded},
        {"hotkey-status", "Now playing 3/3: 3 Three"}}},
  };
  for (const Step& step : steps) {
    sink_->clear();
    // The number of events differs between steps, so the wait takes it from the expected list.
    press_and_wait(step.keys, step.events.size());
    ASSERT_TRUE(wait_for_pedal_workers(pt::kPatience));
    EXPECT_EQ(sink_->events(), step.events) << step.keys;
    std::this_thread::sleep_for(milliseconds(150));  // past the 80 ms floor
  }
}

TEST_F(HotkeyServiceTest, APressWithinTheIntervalOfAnotherPedalButStopIsDroppedAndSaysWhy) {
  // A long interval keeps "within" true on a slow machine; Stop, never dropped, ends each case.
  configure(R"({"debounce_ms": 5000})");
  load_show();
  struct Case {
    const char* first;
    const char* second;
    const char* ignored;  // the line's pattern
  };
  // The gap is cut to tenths and lies below 5 s, so it can read 0.0 to 4.9, which is what the
  // pattern allows.
  const Case cases[] = {
      {"alt+5", "alt+5", R"(Pedal Next ignored: [0-4]\.[0-9] s after Next; presses closer than 5 s are ignored)"},
      {"alt+5", "alt+2", R"(Pedal Play/Pause ignored: [0-4]\.[0-9] s after Next; presses closer than 5 s are ignored)"},
  };
  for (const auto& [first, second, ignored] : cases) {
    SCOPED_TRACE(std::string(first) + " then " + second);
    // A fresh start forgets earlier presses. Without it, the Stop that ended the first case would
    // still be within 5 s and the second case's first press would be dropped.
    start_listening();
    // Taken after the start, so the messages counted below come from the three presses alone.
    const std::size_t skip = messages().size();
    sink_->clear();
    press_and_wait(first, 2);
    press_and_wait(second, 2);  // the page hears why nothing happened: in its log and its alert line
    press_and_wait("alt+3", 2);
    ASSERT_TRUE(wait_for_pedal_workers(pt::kPatience));
    EXPECT_EQ(fired(skip), (std::vector<std::string>{"Next", "Stop"}));
    const auto all = messages();
    const std::vector<std::string> since(all.begin() + static_cast<std::ptrdiff_t>(skip), all.end());
    // One line for each press: Next fired, the second press ignored, Stop fired.
    ASSERT_EQ(since.size(), 3u) << ::testing::PrintToString(since);
    EXPECT_TRUE(std::regex_match(since[1], std::regex(ignored))) << since[1];
    EXPECT_EQ(since[2], "Foot pedal fired: Stop") << "the line stands where the press came";
    const auto page = sink_->payloads("hotkey-log");
    ASSERT_EQ(page.size(), 3u) << ::testing::PrintToString(page);
    EXPECT_TRUE(page[0].starts_with("✓ Pedal Next: ")) << page[0];
    EXPECT_EQ(page[1], since[1]) << "in the page's log too, in its place";
    EXPECT_EQ(page[2], "✓ Pedal Stop: Stop");
    // And for the page's alert line, in short, right after the log's line.
    const auto events = sink_->events();
    const auto note = std::find(events.begin(), events.end(), pt::Event{"hotkey-log", since[1]});
    ASSERT_NE(note, events.end());
    // The alert is read from the event after the log line, so that event must exist before it is
    // touched.
    ASSERT_NE(note + 1, events.end());
    EXPECT_EQ(note[1].name, "pedal-ignored");
    // Rebuilds the long line from the short one, so both must name the same pedals and the same
    // gap.
    EXPECT_EQ("Pedal " + note[1].payload + "; presses closer than 5 s are ignored", since[1]);
    EXPECT_EQ(sink_->payloads("pedal-ignored").size(), 1u);
  }
}

TEST_F(HotkeyServiceTest, ADebounceOfZeroMeansTheEightyMillisecondFloor) {
  configure(R"({"debounce_ms": 0})");
  load_show();
  start_listening();
  press_and_wait("alt+5", 2);
  std::this_thread::sleep_for(milliseconds(300));
  press_and_wait("alt+5", 2);
  EXPECT_EQ(fired(), (std::vector<std::string>{"Next", "Next"})) << "presses 300 ms apart are both accepted";

  // Five presses sent about 10 ms apart: without the floor every one would act.
  std::this_thread::sleep_for(milliseconds(300));
  // All five fall within roughly 40 ms, so usually just the first acts. A slow machine may spread
  // them past 80 ms, hence the loose bounds below: at least one, fewer than five.
  pt::xdotool({"key", "--delay", "5", "alt+4", "alt+4", "alt+4", "alt+4", "alt+4"});
  // Lets the events of the accepted Previous presses arrive before they are counted; later ones
  // would be mistaken for the two that Stop gives.
  std::this_thread::sleep_for(milliseconds(300));
  const std::size_t before = sink_->events().size();
  pt::press("alt+3");
  ASSERT_TRUE(pt::wait_for_log(log(), "Foot pedal fired: Stop"));
  ASSERT_TRUE(sink_->wait_for_count(before + 2));
  ASSERT_TRUE(wait_for_pedal_workers(pt::kPatience));
  const auto all = fired();
  const auto previous = std::count(all.begin(), all.end(), "Prev");
  EXPECT_GE(previous, 1);
  EXPECT_LT(previous, 5) << "presses closer than 80 ms are dropped";
  EXPECT_EQ(all.back(), "Stop");
}

TEST_F(HotkeyServiceTest, HoldingAPedalDownActsOnce) {
  {
    // The server does repeat a held key: another client holding Alt+7 sees it pressed again.
    pt::OtherClientGrab other("7", "alt");
    // Alt+7 is no pedal key, and the grab ends with this block, before the service starts.
    ASSERT_EQ(other.outcome(), "ready");
    pt::xdotool({"keydown", "alt+7"});
    int presses = 0;
    // Counts only "press " lines and gives up at the first empty line, so releases in between do
    // no harm.
    for (std::string line = other.next_line(); presses < 3 && !line.empty(); line = other.next_line())
      presses += line.starts_with("press ") ? 1 : 0;
    pt::xdotool({"keyup", "alt+7"});
    ASSERT_EQ(presses, 3) << "no auto-repeat on this server: the test below would prove nothing";
  }
  // With the 80 ms floor, any auto-repeated press that got through would act again.
  configure(R"({"debounce_ms": 0})");
  load_show();
  start_listening();
  pt::xdotool({"keydown", "alt+5"});
  ASSERT_TRUE(sink_->wait_for_count(2));
  // Two seconds is 25 times the 80 ms floor, so the debounce alone would let many repeats through.
  // A single Next shows that repeats are told apart from new presses.
  std::this_thread::sleep_for(milliseconds(2000));  // the server repeats the key meanwhile
  pt::xdotool({"keyup", "alt+5"});
  std::this_thread::sleep_for(milliseconds(200));
  press_and_wait("alt+3", 2);
  ASSERT_TRUE(wait_for_pedal_workers(pt::kPatience));
  EXPECT_EQ(fired(), (std::vector<std::string>{"Next", "Stop"}));
  // One status for Next and one for Stop; a repeated Next would have moved on to 2/2.
  EXPECT_EQ(sink_->payloads("hotkey-status"),
            (std::vector<std::string>{"Now playing 1/2: One", "Now playing 1/2: One"}));
}

TEST_F(HotkeyServiceTest, AKeystrokeHeldByAnotherProgramIsNamedRetriedAndTakenWhenFree) {
  configure(R"({"debounce_ms": 0})");
  load_show();
  // The other client must hold the key first: X gives a key grab to one client at a time and
  // answers a second request with BadAccess.
  auto other = std::make_unique<pt::OtherClientGrab>("4", "alt");
  ASSERT_EQ(other->outcome(), "ready");
  const HotkeyStatus status = start_listening();
  const std::string problem = "1 of 4 keys is taken by another program: Alt+4 (Previous) — retrying every 3 s";
  const std::string config_line = "\nConfig: " + (data_ / "config.hotkey.json").string();
  EXPECT_EQ(status, (HotkeyStatus{kHint + config_line + "\nStatus: foot pedal hotkeys running with problems (" + kHint +
                                      ", keep app open)\nProblem: " + problem,
                                  std::nullopt,
                                  true,
                                  {problem}}));
  EXPECT_EQ(pt::count_of(messages(),
                         "Failed to register Previous hotkey: BadAccess (attempt to access private "
                         "resource denied)"),
            1)
      << ::testing::PrintToString(messages());

  // The other pedals work meanwhile; Alt+4 still goes to the program that holds it.
  press_and_wait("alt+5", 2);
  // This press must not reach the service; the list of fired pedals at the end confirms it by
  // holding a single "Prev".
  pt::press("alt+4");
  EXPECT_TRUE(other->next_line().starts_with("press ")) << "Alt+4 goes to the program that holds it";
  ASSERT_TRUE(wait_for_pedal_workers(pt::kPatience));
  // Takes the status from the start and brings its problems up to date, so it stays equal for as
  // long as the key is lacking.
  EXPECT_EQ(current_hotkey_status(status), status) << "still lacking Alt+4";

  // The other program ends: within a retry the keystroke is ours, said in the log and on the page.
  const std::size_t before = sink_->events().size();
  // Destroying the helper ends its grab. The count was read just before, so the one event awaited
  // next can only have come later.
  other.reset();
  ASSERT_TRUE(sink_->wait_for_count(before + 1)) << "the keystroke was never taken";
  EXPECT_EQ(sink_->events().back(), (pt::Event{"hotkey-log", "Pedal keys taken: Alt+4 (Previous)"}));
  EXPECT_EQ(pt::count_of(messages(), "Pedal keys taken: Alt+4 (Previous)"), 1);
  // The problem is gone from the list as well as from the message, and "with problems" is dropped.
  EXPECT_EQ(current_hotkey_status(status),
            (HotkeyStatus{kHint + config_line + "\nStatus: foot pedal hotkeys running (" + kHint + ", keep app open)",
                          std::nullopt, true}));
  std::this_thread::sleep_for(milliseconds(150));  // past the debounce interval
  press_and_wait("alt+4", 2);
  ASSERT_TRUE(wait_for_pedal_workers(pt::kPatience));
  EXPECT_EQ(fired(), (std::vector<std::string>{"Next", "Prev"}));
  EXPECT_TRUE(sink_->payloads("hotkey-log").back().starts_with("✓ Pedal Previous"))
      << sink_->payloads("hotkey-log").back();
}

TEST_F(HotkeyServiceTest, TwoPedalsOnOneKeystrokeRunAsTheFirstWithAWarning) {
  struct Case {
    const char* config;
    const char* keys;  // the shared keystroke
    std::string warning;
    const char* refused;  // the binding whose registration the shared keystroke costs
    const char* acted;
  };
  // Key names are compared after trimming and ignoring case, so "kp4" and " KP4" are one key. The
  // pedal that comes first in the table order Previous, Next, Play/Pause, Stop keeps the
  // keystroke.
  const Case cases[] = {
      {R"({"stop_key": "5"})", "alt+5", "Next and Stop both use Alt+5: the key acts as Next", "Stop",
       "✓ Pedal Next: Already on last song"},
      {R"({"prev_key": "kp4", "play_key": " KP4"})", "alt+KP_4",
       "Previous and Play/Pause both use Alt+KP4: the key acts as Previous", "Play",
       "✓ Pedal Previous: Already on first song"},
      {R"({"require_modifier": false, "next_key": "f13", "stop_key": "F13"})", "191",
       "Next and Stop both use F13: the key acts as Next", "Stop", "✓ Pedal Next: Already on last song"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    configure(c.config);
    // Taken before the start, because the warning and the refusal are written while the service
    // starts.
    const std::size_t skip = messages().size();
    const HotkeyStatus status = start_listening();
    // The refused registration is no key another program holds: nothing to name or ask for again.
    EXPECT_EQ(status.problems, std::vector<std::string>{c.warning});
    EXPECT_TRUE(status.message.ends_with(", keep app open)\nProblem: " + c.warning)) << status.message;
    const auto all = messages();
    const std::vector<std::string> since(all.begin() + static_cast<std::ptrdiff_t>(skip), all.end());
    EXPECT_EQ(pt::count_of(since, c.warning), 1) << ::testing::PrintToString(since);
    // This line uses the binding name, so Play/Pause appears as "Play" here but as "Play/Pause" in
    // the warning.
    EXPECT_EQ(pt::count_of(since, std::string("Failed to register ") + c.refused +
                                      " hotkey: keystroke already grabbed by this program"),
              1)
        << ::testing::PrintToString(since);
    sink_->clear();
    press_and_wait(c.keys, 2);
    ASSERT_TRUE(wait_for_pedal_workers(pt::kPatience));
    // No show is loaded, so the pedals have nowhere to move, but the text still tells which of the
    // two acted.
    EXPECT_EQ(sink_->payloads("hotkey-log"), std::vector<std::string>{c.acted});
  }
}

TEST_F(HotkeyServiceTest, ARejectedKeyNameRegistersNothingAndStopsTheRunningService) {
  start_listening();
  configure(R"({"stop_key": "F12"})");
  // Called directly, since start_listening expects a running service and would stop the old one
  // itself. Here the refused start has to do that.
  const HotkeyStatus status = start_hotkeys(sink_, data_, actions());
  const std::string hint = "Alt+4 Previous · Alt+5 Next · Alt+2 Play/Pause · Alt+F12 Stop";
  // The hint shows the key as F12 while the error gives it in lower case.
  EXPECT_EQ(status, (HotkeyStatus{hint + "\nConfig: " + (data_ / "config.hotkey.json").string() +
                                      "\nStatus: not running — Unsupported key: f12",
                                  "Unsupported key: f12", false}));
  const std::string registering = "Registering foot pedals via X11 key grab (process: " + program_path_text() + ")";
  // The old thread's stop line comes after the second registering line: the new start was already
  // under way when it ended the old service.
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            registering, std::string("Foot pedals registered: ") + kHint + " (keep the app running)",
                            kStarted, registering, kStopped}));
  // Another client can only get Alt+5 if the service has let go of it, so this asks the X server
  // itself and not just the log.
  pt::OtherClientGrab other("5", "alt");
  EXPECT_EQ(other.outcome(), "ready") << "no pedal keystroke is held any more";
}

TEST_F(HotkeyServiceTest, ARestartStopsTheOldThreadBeforeTheNewOneStarts) {
  load_show();
  start_listening();
  const app::RestartOutcome restarted = app::restart_pedal_keys(sink_, *state_);
  EXPECT_TRUE(restarted.running);
  EXPECT_EQ(restarted.message, std::string(kHint) + "\nConfig: " + (data_ / "config.hotkey.json").string() +
                                   "\nStatus: foot pedal hotkeys running (" + kHint + ", keep app open)");
  {
    // Reads the status kept in the application state, which must match what the restart returned.
    auto stored = state_->hotkeys.lock();
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(**stored, (HotkeyStatus{restarted.message, std::nullopt, true})) << "the restart stored its status";
  }
  // Asks for the second start line, because the first service's line is still in the log.
  ASSERT_TRUE(pt::wait_for_log(log(), kStarted, 2));
  const std::string registering = "Registering foot pedals via X11 key grab (process: " + program_path_text() + ")";
  const std::string registered = std::string("Foot pedals registered: ") + kHint + " (keep the app running)";
  // The stop line must come before the second registration. If the old thread still held its keys
  // then, the new one would be refused them.
  EXPECT_EQ(messages(),
            (std::vector<std::string>{registering, registered, kStarted, kStopped, registering, registered, kStarted}));
  press_and_wait("alt+5", 2);
  EXPECT_EQ(fired(), (std::vector<std::string>{"Next"})) << "the new thread listens";
}

TEST_F(HotkeyServiceTest, DisablingAndRestartingStopsThePedals) {
  start_listening();
  configure(R"({"enabled": false})");
  const app::RestartOutcome restarted = app::restart_pedal_keys(sink_, *state_);
  EXPECT_FALSE(restarted.running);
  EXPECT_EQ(restarted.message, std::string(kHint) + "\nConfig: " + (data_ / "config.hotkey.json").string() +
                                   "\nStatus: foot pedal hotkeys disabled");
  {
    // Being disabled is a chosen state, not a failure: the service does not run, yet no error is
    // stored.
    auto stored = state_->hotkeys.lock();
    EXPECT_EQ((*stored)->error, std::nullopt);
    EXPECT_FALSE((*stored)->running);
  }
  const auto all = messages();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), kStopped);
  // The one start line belongs to the service started at the top of the test.
  EXPECT_EQ(pt::count_of(all, kStarted), 1) << "no new thread";
  pt::OtherClientGrab other("5", "alt");
  EXPECT_EQ(other.outcome(), "ready") << "the keystrokes are free";
}

TEST_F(HotkeyServiceTest, ADisabledServiceNeverWritesTheLog) {
  // The bad key name is there on purpose: a disabled service must not complain about its keys, so
  // no error is expected below.
  configure(R"({"enabled": false, "next_key": "nonsense"})");
  const HotkeyStatus status = start_hotkeys(sink_, data_, actions());
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.error, std::nullopt);
  EXPECT_TRUE(status.message.ends_with("\nStatus: foot pedal hotkeys disabled")) << status.message;
  // The log file must not even be created, which is stronger than finding it empty.
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(HotkeyServiceTest, AShowLeftHalfChangedIsReportedAndNothingElse) {
  load_show();
  start_listening();
  // An exception that escapes a posted action marks the show unusable, as the snapshot confirms
  // below. The thread itself goes on, or waiting for idle would fail.
  state_->show->post(
      [](show::ShowController*) -> show::ShowRunner::Then { throw std::runtime_error("a holder failed"); });
  ASSERT_TRUE(state_->show->wait_idle(pt::kPatience));
  ASSERT_FALSE(state_->show->snapshot().usable);
  press_and_wait("alt+5", 1);
  ASSERT_TRUE(wait_for_pedal_workers(pt::kPatience));
  // There is no controller to act on, so one event comes and no status. Its text has no "Pedal"
  // before the name, unlike a failure reported by an action that ran.
  EXPECT_EQ(sink_->events(), (std::vector<pt::Event>{{"hotkey-log", "✗ Next: controller lock failed"}}));
  // The press is logged as fired although the action failed: the line records the accepted press,
  // not its result.
  EXPECT_EQ(fired(), (std::vector<std::string>{"Next"}));
}

TEST_F(HotkeyServiceTest, AFailedShowActionIsReportedWithItsErrorAndNoStatus) {
  start_listening();  // no show loaded: Play/Pause has no song
  // The audio thread's own text comes wrapped in the player's kind, as for transport_play.
  press_and_wait("alt+2", 1);
  ASSERT_TRUE(wait_for_pedal_workers(pt::kPatience));
  EXPECT_EQ(sink_->events(),
            (std::vector<pt::Event>{{"hotkey-log", "✗ Pedal Play/Pause: Audio: Audio: No track loaded yet"}}));
}

// X counts the lock keys as modifiers and matches a grab against the exact modifier state, so a
// grab for Alt alone would not answer while Caps Lock is on.
TEST_F(HotkeyServiceTest, CapsLockAndNumLockDoNotSilenceThePedals) {
  configure(R"({"debounce_ms": 0})");
  start_listening();
  for (const char* lock : {"Caps_Lock", "Num_Lock"}) {
    pt::press(lock);  // on
    sink_->clear();
    press_and_wait("alt+5", 2);
    EXPECT_EQ(sink_->payloads("hotkey-log"), (std::vector<std::string>{"✓ Pedal Next: Already on last song"})) << lock;
    // The locks are toggles on a server the other tests may share, so each is switched off again.
    // This is reached even if the wait above fails, because its ASSERT leaves only the helper.
    pt::press(lock);  // off again
    std::this_thread::sleep_for(milliseconds(150));
  }
}

TEST_F(HotkeyServiceTest, ModifiersAndKeysAreRegisteredAsConfigured) {
  struct Case {
    const char* config;
    const char* keys;  // what the pedal sends
  };
  // Covers spellings as well as keys: modifier names ignore case, "Control" means ctrl, "Option"
  // means alt, and spaces around a key name are dropped. Next is pressed each time because with no
  // show loaded its answer is the same in each row.
  const Case cases[] = {
      {R"({"modifier": "ctrl"})", "ctrl+5"},
      {R"({"modifier": "Control"})", "ctrl+5"},
      {R"({"modifier": "Shift"})", "shift+5"},
      {R"({"modifier": "win"})", "super+5"},
      {R"({"modifier": "Option"})", "alt+5"},
      {R"({"require_modifier": false})", "5"},
      {R"({"next_key": " 9 "})", "alt+9"},
      {R"({"next_key": "0"})", "alt+0"},
      {R"({"next_key": "KP5"})", "alt+KP_Begin"},  // keypad 5 with Num Lock off
      {R"({"next_key": "kp5"})", "alt+KP_5"},
      {R"({"next_key": "f13", "require_modifier": false})", "191"},  // the FK13 key, whatever its symbol
      {R"({"next_key": "F16", "modifier": "ctrl"})", "ctrl+194"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    configure(c.config);
    // Restarting for each row frees the previous row's keystroke and starts with an empty
    // debounce, so the rows need no pause between them.
    start_listening();
    sink_->clear();
    press_and_wait(c.keys, 2);
    EXPECT_EQ(sink_->payloads("hotkey-log"), (std::vector<std::string>{"✓ Pedal Next: Already on last song"}));
  }
}

TEST_F(HotkeyServiceTest, AModifierOutsideTheTableRegistersAltWithAWarning) {
  configure(R"({"modifier": "Cmd"})");
  const HotkeyStatus status = start_listening();
  // The texts show the name as configured, in lower case, although Alt is what is really grabbed;
  // the warning explains the difference.
  const std::string hint = "cmd+4 Previous · cmd+5 Next · cmd+2 Play/Pause · cmd+3 Stop";
  const std::string warning = R"(Modifier "cmd" is not one of alt, ctrl, shift, win: the keys use Alt)";
  EXPECT_EQ(status, (HotkeyStatus{hint + "\nConfig: " + (data_ / "config.hotkey.json").string() +
                                      "\nStatus: foot pedal hotkeys running with problems (" + hint +
                                      ", keep app open)\nProblem: " + warning,
                                  std::nullopt,
                                  true,
                                  {warning}}));
  // The warning stands between the two registration lines, and it does not keep the service from
  // starting.
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Registering foot pedals via X11 key grab (process: " + program_path_text() + ")",
                            warning,
                            "Foot pedals registered: " + hint + " (keep the app running)",
                            kStarted,
                        }));
  // Alt+5 must work here, which proves the fallback and not just its wording.
  press_and_wait("alt+5", 2);
  ASSERT_TRUE(wait_for_pedal_workers(pt::kPatience));
  EXPECT_EQ(sink_->payloads("hotkey-log"), (std::vector<std::string>{"✓ Pedal Next: Already on last song"}));
}

TEST_F(HotkeyServiceTest, KeypadFourIsTheSameKeyWithNumLockOnOrOff) {
  configure(R"({"prev_key": "kp4", "debounce_ms": 0})");
  start_listening();
  // Two symbols of one physical key: KP_Left is what keypad 4 gives without Num Lock and KP_4 what
  // it gives with it. Both must reach Previous from the single setting "kp4".
  for (const char* keys : {"alt+KP_Left", "alt+KP_4"}) {
    sink_->clear();
    press_and_wait(keys, 2);
    EXPECT_EQ(sink_->payloads("hotkey-log"), (std::vector<std::string>{"✓ Pedal Previous: Already on first song"}))
        << keys;
    std::this_thread::sleep_for(milliseconds(150));
  }
}

}  // namespace
