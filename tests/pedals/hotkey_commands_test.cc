// The foot pedal commands and the start-up of the pedals, through the command surface, against a
// real X server (Xvfb), real files and a real program launcher. No sound is needed: the audio
// thread finds no device and ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pedal_test_support.h"
#include "test_support.h"
#include "velmora/app/command_surface.h"
#include "velmora/app/startup.h"
#include "velmora/pedals/hotkey_service.h"

namespace fs = std::filesystem;
namespace vt = velmora::test;
namespace pt = velmora::pedals::test;
using namespace velmora;
using namespace velmora::app;

namespace {

using pt::kHint;
using pt::kStarted;
using pt::kStopped;
// On success the permission commands answer this text alone, without the hint, Config and Status
// lines that a restart answers.
constexpr const char* kGranted = "Accessibility granted — foot pedal hotkeys started";

// Each test gets its own app on a new data directory, with the show and hotkey commands on one
// surface and the pedals' events going to a recording sink. SetUp leaves the pedals stopped, so a
// test can write its configuration or change the environment first and then call start_pedals_now.
class HotkeyCommandsTest : public ::testing::Test {
 protected:
  // The commands share state_ with start_pedals, which is how hotkey_info can answer what start-up
  // stored. A start_app that fails ends the test here, before a null state reaches the
  // registrations.
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-xvfb.sh";
    auto started = start_app(data_);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AppState>>(started));
    state_ = std::get<std::shared_ptr<AppState>>(started);
    register_show_commands(surface_, state_);
    register_hotkey_commands(surface_, state_, sink_);
  }

  void TearDown() override {
    // Stopping comes first so that no new press arrives while the presses are closed. The wait
    // comes last, so that no pedal worker is still busy when the sink, the state and the directory
    // below are destroyed.
    pedals::stop_hotkeys();
    pedals::close_pedal_presses();  // the road lets go of this test's controller
    EXPECT_TRUE(pedals::wait_for_pedal_workers(pt::kPatience));
  }

  void configure(const std::string& json) { vt::write_file(data_ / pedals::kHotkeyConfigFileName, json); }
  fs::path log() const { return data_ / pedals::kHotkeyLogFileName; }
  std::string config_line() const { return "Config: " + (data_ / "config.hotkey.json").string(); }

  // Start-up's pedal steps; returns what they wrote to standard error.
  std::string start_pedals_now() {
    std::ostringstream err;
    start_pedals(*state_, sink_, err);
    return err.str();
  }

  // A rejection fails the test with its reason and gives a null Json, so the caller's comparison
  // fails as well instead of std::get throwing. A test that expects a rejection calls
  // surface_.invoke itself.
  Json answer(std::string_view name, const Json& args = Json()) {
    Answer answer = surface_.invoke(name, args);
    if (auto* rejection = std::get_if<Rejection>(&answer)) {
      ADD_FAILURE() << name << " rejected: " << rejection->reason;
      return Json();
    }
    return std::get<Json>(answer);
  }
  // Comparing the whole JSON text also checks the empty status and that no further field was added
  // to the answer.
  std::string answer_text(std::string_view name) { return to_json_text(answer(name)); }
  static std::string result_text(bool ok, const std::string& message) {
    return to_json_text(CommandResult{ok, message, ""}.to_json());
  }

  // The order of these members matters: data_, home_ and cwd_ are built from dir_, so it must come
  // first. Destruction runs backwards, so the working directory and the environment are put back
  // before dir_ goes.
  vt::TempDir dir_;
  fs::path data_ = dir_ / "data";
  vt::ScopedEnv home_{"HOME", (dir_ / "home").string()};
  // nullopt unsets a variable. These are cleared so that values from the shell that runs the tests
  // cannot change the paths the app works out.
  vt::ScopedEnv profile_{"USERPROFILE", std::nullopt};
  vt::ScopedEnv root_{"VELMORA_ROOT", std::nullopt};
  vt::ScopedEnv velmora_data_{"VELMORA_DATA", std::nullopt};
  pt::ScopedCurrentPath cwd_{dir_.path()};
  std::shared_ptr<pt::RecordingSink> sink_ = std::make_shared<pt::RecordingSink>();
  std::shared_ptr<AppState> state_;
  CommandSurface surface_;
};

TEST_F(HotkeyCommandsTest, RegistersThePedalAndMidiCommandsBesideTheShowCommands) {
  for (const char* name : {"hotkey_info", "hotkey_diagnostics", "restart_hotkey", "request_accessibility_permission",
                           "open_accessibility_settings", "reveal_dev_app_in_finder", "midi_info", "midi_learn",
                           "midi_learn_cancel", "pedal_settings", "set_pedal_settings", "get_status"}) {
    EXPECT_TRUE(surface_.has(name)) << name;
  }
  // Twelve names are checked above; the exact total also catches a command that was added or lost
  // among the others.
  EXPECT_EQ(surface_.names().size(), 22u);
}

TEST_F(HotkeyCommandsTest, StartUpWritesOneLineAboutThePedalsAndKeepsTheStatus) {
  struct Case {
    const char* config;
    std::string line;
    bool ok;
    std::string last_status_line;
  };
  // The three outcomes of a start: running, refused and switched off. A disabled configuration is
  // no error, so it writes no line, yet hotkey_info still answers ok false because no pedal works.
  const Case cases[] = {
      {"{}", "Foot pedal hotkeys started (X11 key grab)\n", true,
       std::string("Status: foot pedal hotkeys running (") + kHint + ", keep app open)"},
      {R"({"stop_key": "F12"})", "Foot pedal hotkeys not started: Unsupported key: f12\n", false,
       "Status: not running — Unsupported key: f12"},
      {R"({"enabled": false})", "", false, "Status: foot pedal hotkeys disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    configure(c.config);
    EXPECT_EQ(start_pedals_now(), c.line);
    const Json info = answer("hotkey_info");
    EXPECT_EQ(info["ok"], c.ok);
    EXPECT_EQ(info["status"], "");
    const std::string message = info["message"];
    // Only the end is compared, because the message opens with the hint, and that names the
    // configured keys and so differs for the F12 case.
    EXPECT_TRUE(message.ends_with("\n" + config_line() + "\n" + c.last_status_line)) << message;
    // Taken after hotkey_info has answered, since that command needs the same lock. The guard is
    // released at the end of each pass, before the next start stores its status.
    auto stored = state_->hotkeys.lock();
    EXPECT_EQ((*stored)->message, message) << "hotkey_info answers the stored status";
  }
}

TEST_F(HotkeyCommandsTest, HotkeyInfoAfterADefaultStart) {
  start_pedals_now();
  EXPECT_EQ(answer_text("hotkey_info"),
            result_text(true, std::string(kHint) + "\n" + config_line() + "\nStatus: foot pedal hotkeys running (" +
                                  kHint + ", keep app open)"));
}

TEST_F(HotkeyCommandsTest, KeysHeldByAnotherProgramAreNamedEverywhereUntilTaken) {
  pt::OtherClientGrab next("5", "alt");
  // Held by pointer so that this grab can be given up in the middle of the test while the one on
  // Alt+5 stays.
  auto play = std::make_unique<pt::OtherClientGrab>("2", "alt");
  ASSERT_EQ(next.outcome(), "ready");
  ASSERT_EQ(play->outcome(), "ready");
  const std::string both =
      "2 of 4 keys are taken by another program: Alt+5 (Next), Alt+2 (Play/Pause) — retrying every 3 s";
  EXPECT_EQ(start_pedals_now(), "Foot pedal hotkeys started (X11 key grab) with problems: " + both + "\n");
  // Keys that are taken do not stop the pedals: the other two work, so the answers keep ok true
  // and add a Problem line.
  const std::string running_with_problems = std::string(kHint) + "\n" + config_line() +
                                            "\nStatus: foot pedal hotkeys running with problems (" + kHint +
                                            ", keep app open)\nProblem: ";
  EXPECT_EQ(answer_text("hotkey_info"), result_text(true, running_with_problems + both));
  const std::string diagnostics = answer("hotkey_diagnostics")["message"];
  EXPECT_TRUE(
      diagnostics.starts_with("Platform: Linux\nHotkeys: Running with problems\nProblem: " + both + "\nProcess: "))
      << diagnostics;

  play.reset();  // that program ends: the next retry takes its keystroke
  // The key comes back at a retry, and those are 3 s apart, so the test waits for the log line
  // before it asks again.
  ASSERT_TRUE(pt::wait_for_log(log(), "Pedal keys taken: Alt+2 (Play/Pause)"));
  const std::string one = "1 of 4 keys is taken by another program: Alt+5 (Next) — retrying every 3 s";
  EXPECT_EQ(answer_text("hotkey_info"), result_text(true, running_with_problems + one));
  EXPECT_TRUE(answer("hotkey_diagnostics")["message"].get<std::string>().starts_with(
      "Platform: Linux\nHotkeys: Running with problems\nProblem: " + one + "\nProcess: "));
  // The retry happened on the pedals' side without any command, so this shows that the stored
  // status is updated from there and not just the text of the answers.
  auto stored = state_->hotkeys.lock();
  EXPECT_EQ((*stored)->problems, std::vector<std::string>{one}) << "the stored status follows";
}

TEST_F(HotkeyCommandsTest, ARejectedOrSurprisingConfigurationIsShownWhereverThePedalsAre) {
  // This prefix belongs to files that are refused as a whole. Their cases expect the default hint
  // in the status, since none of the file's settings are used.
  const std::string defaults = "config.hotkey.json rejected (the default pedals are in use): ";
  struct Case {
    const char* config;
    std::string problem;
    std::string line;
    std::string status_line;
  };
  const std::string wrong_type =
      defaults + R"(invalid type for `debounce_ms`: expected an unsigned 64-bit integer, found "fast")";
  // In the second line of that file, two spaces, the quoted name, the colon, a space and "tru"
  // fill columns 1 to 16, so column 17 is the line feed that cuts the literal short.
  const std::string broken =
      defaults +
      "syntax error while parsing value - invalid literal; last read: '\"enabled\": tru<U+000A>' "
      "at line 2 column 17";
  // An unknown modifier does not reject the file. The keys fall back to Alt, while the hint still
  // shows the word as written: "hyper+4" here, and a bare "+4" for the empty one below.
  const std::string hyper = R"(Modifier "hyper" is not one of alt, ctrl, shift, win: the keys use Alt)";
  const std::string empty = R"(Modifier "" is not one of alt, ctrl, shift, win: the keys use Alt)";
  const std::string both = "Previous and Next both use Alt+5: the key acts as Previous";
  const auto running_with_problems = [](const std::string& hint) {
    return "Status: foot pedal hotkeys running with problems (" + hint + ", keep app open)";
  };
  const std::string started_with_problems = "Foot pedal hotkeys started (X11 key grab) with problems: ";
  const Case cases[] = {
      {R"({"debounce_ms": "fast"})", wrong_type, started_with_problems + wrong_type + "\n",
       running_with_problems(kHint)},
      {"{\n  \"enabled\": tru\n}", broken, started_with_problems + broken + "\n", running_with_problems(kHint)},
      {R"({"modifier": "hyper"})", hyper, started_with_problems + hyper + "\n",
       running_with_problems("hyper+4 Previous · hyper+5 Next · hyper+2 Play/Pause · hyper+3 Stop")},
      {R"({"modifier": ""})", empty, started_with_problems + empty + "\n",
       running_with_problems("+4 Previous · +5 Next · +2 Play/Pause · +3 Stop")},
      {R"({"prev_key": "5"})", both, started_with_problems + both + "\n",
       running_with_problems("Alt+5 Previous · Alt+5 Next · Alt+2 Play/Pause · Alt+3 Stop")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    configure(c.config);
    EXPECT_EQ(start_pedals_now(), c.line);
    const std::string message = answer("hotkey_info")["message"];
    // The problem must be the last line of the message, directly after the status, so a second
    // problem reported for the same file would fail the case.
    EXPECT_TRUE(message.ends_with("\n" + config_line() + "\n" + c.status_line + "\nProblem: " + c.problem)) << message;
    const std::string diagnostics = answer("hotkey_diagnostics")["message"];
    EXPECT_TRUE(diagnostics.starts_with("Platform: Linux\nHotkeys: Running with problems\nProblem: " + c.problem +
                                        "\nProcess: "))
        << diagnostics;
  }
}

TEST_F(HotkeyCommandsTest, AWaylandSessionIsSaidPlainlyWhereverThePedalsAre) {
  const std::string limits =
      "Wayland session: the pedals work only while an X11 (XWayland) window, such as Velmora's, has the focus; "
      "while a Wayland window (a PDF or sheet-music viewer, say) has the focus, their presses do not reach Velmora";
  struct Case {
    std::optional<std::string> wayland_display;
    std::optional<std::string> session_type;
    bool wayland;
  };
  // Either sign is enough: a WAYLAND_DISPLAY that is not empty, or a session type of "wayland".
  // The third case sets them against each other, and there the display wins over "x11".
  const Case cases[] = {
      {"wayland-0", std::nullopt, true},   {std::nullopt, "wayland", true}, {"wayland-1", "x11", true},
      {std::nullopt, "x11", false},        {"", std::nullopt, false},  // set but empty: no compositor to talk to
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wayland_display.value_or("(unset)") + " / " + c.session_type.value_or("(unset)"));
    // The environment changes only while no hotkey thread runs that could read it.
    pedals::stop_hotkeys();
    vt::ScopedEnv display("WAYLAND_DISPLAY", c.wayland_display);
    vt::ScopedEnv session("XDG_SESSION_TYPE", c.session_type);
    const std::string line = start_pedals_now();
    const std::string info = answer("hotkey_info")["message"];
    const std::string diagnostics = answer("hotkey_diagnostics")["message"];
    if (c.wayland) {
      EXPECT_EQ(line, "Foot pedal hotkeys started (X11 key grab) with problems: " + limits + "\n");
      EXPECT_TRUE(info.ends_with(std::string("\nStatus: foot pedal hotkeys running with problems (") + kHint +
                                 ", keep app open)\nProblem: " + limits))
          << info;
      EXPECT_TRUE(diagnostics.starts_with("Platform: Linux\nHotkeys: Running with problems\nProblem: " + limits +
                                          "\nProcess: "))
          << diagnostics;
    } else {
      EXPECT_EQ(line, "Foot pedal hotkeys started (X11 key grab)\n");
      EXPECT_TRUE(info.ends_with(std::string("\nStatus: foot pedal hotkeys running (") + kHint + ", keep app open)"))
          << info;
      EXPECT_TRUE(diagnostics.starts_with("Platform: Linux\nHotkeys: Running\nProcess: ")) << diagnostics;
    }
    // The two variables get their old values back when this pass ends, so the thread has to be
    // gone before that.
    pedals::stop_hotkeys();
  }
  // Under Xvfb the grab works as on any X server: a press acts whatever the session says.
  vt::ScopedEnv display("WAYLAND_DISPLAY", "wayland-0");
  start_pedals_now();
  // The log grows across starts: the six cases wrote one such line each, so the seventh belongs to
  // this start. Waiting for fewer would let the press go out before the grab is in place.
  ASSERT_TRUE(pt::wait_for_log(log(), kStarted, 7));
  pt::press("alt+5");
  EXPECT_TRUE(pt::wait_for_log(log(), "Foot pedal fired: Next"));
  // Called here and not left to TearDown, because `display` restores the environment as soon as
  // the test body ends.
  pedals::stop_hotkeys();
}

TEST_F(HotkeyCommandsTest, PedalsWithoutADisplayAreNotReportedRunning) {
  {
    // The inner block ends the change right after the start, so the commands below run with
    // DISPLAY set again and must answer from the stored failure.
    vt::ScopedEnv no_display("DISPLAY", std::nullopt);  // no hotkey thread runs to read it
    EXPECT_EQ(start_pedals_now(), "Foot pedal hotkeys not started: cannot open X display \"\"\n");
  }
  EXPECT_EQ(answer_text("hotkey_info"), result_text(false, std::string(kHint) + "\n" + config_line() +
                                                               "\nStatus: not running — cannot open X display \"\""));
  // A failed start counts as Stopped and gets no Problem line here; its reason is in hotkey_info's
  // status line.
  EXPECT_TRUE(answer("hotkey_diagnostics")["message"].get<std::string>().starts_with(
      "Platform: Linux\nHotkeys: Stopped\nProcess: "));
}

TEST_F(HotkeyCommandsTest, DiagnosticsShowTheLastTenLinesOfTheLog) {
  configure(R"({"enabled": false})");  // nothing but the test writes the log
  start_pedals_now();
  auto numbered = [](int first, int last, const char* ending) {
    std::string text;
    for (int i = first; i <= last; ++i) text += "line " + std::to_string(i) + ending;
    return text;
  };
  std::string last_ten;
  for (int i = 16; i <= 25; ++i) last_ten += (i > 16 ? "\n" : "") + ("line " + std::to_string(i));
  struct Case {
    const char* name;
    std::optional<std::string> log;  // nullopt: no log file
    std::string tail;
  };
  // The final line feed ends a line and does not begin an eleventh, empty one. A carriage return
  // is dropped just before a line feed and kept elsewhere, and a log that is not valid UTF-8 is
  // answered like a missing one.
  const Case cases[] = {
      {"25 lines", numbered(1, 25, "\n"), last_ten},
      {"25 lines, no final line feed", numbered(1, 25, "\n").substr(0, numbered(1, 25, "\n").size() - 1), last_ten},
      {"25 lines ending in CR LF", numbered(1, 25, "\r\n"), last_ten},
      {"3 lines", numbered(1, 3, "\n"), "line 1\nline 2\nline 3"},
      {"blank lines count", "a\n\n\nb\n", "a\n\n\nb"},
      {"a lone carriage return stays", "a\rb\nc\r", "a\rb\nc\r"},
      {"an empty file", "", ""},
      {"no log yet", std::nullopt, "(no log yet)"},
      {"not UTF-8", "line\n\xff\xfe\n", "(no log yet)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's log, which the nullopt case depends on.
    fs::remove_all(log());
    if (c.log) vt::write_file(log(), *c.log);
    EXPECT_EQ(answer_text("hotkey_diagnostics"),
              result_text(false, "Platform: Linux\nHotkeys: Stopped\nProcess: " + pedals::program_path_text() +
                                     "\nLog: " + log().string() + "\n---\n" + c.tail));
  }
  fs::remove_all(log());
  // A directory in the log's place cannot be read as a file by any user, whereas taking away read
  // permission would not stop root.
  fs::create_directories(log());
  EXPECT_TRUE(answer("hotkey_diagnostics")["message"].get<std::string>().ends_with("\n---\n(no log yet)"))
      << "a log that cannot be read";
}

TEST_F(HotkeyCommandsTest, DiagnosticsOfRunningPedalsShowTheirLogLines) {
  start_pedals_now();
  // Diagnostics read the log file, so the thread must have written this line first; the check
  // below expects it to be the last one.
  ASSERT_TRUE(pt::wait_for_log(log(), kStarted));
  const Json diagnostics = answer("hotkey_diagnostics");
  EXPECT_EQ(diagnostics["ok"], true);
  const std::string text = diagnostics["message"];
  EXPECT_TRUE(text.starts_with("Platform: Linux\nHotkeys: Running\nProcess: " + pedals::program_path_text() +
                               "\nLog: " + log().string() + "\n---\n["))
      << text;
  // Each log line has a prefix in brackets whose content varies, so the line is matched from the
  // closing bracket on.
  EXPECT_TRUE(text.ends_with(std::string("] ") + kStarted)) << text;
  EXPECT_TRUE(pedals::program_path_text().ends_with("/pedal_commands_test"));
}

TEST_F(HotkeyCommandsTest, RestartAfterARejectedPlayKeyAnswersTheErrorAndFreesTheKeys) {
  EXPECT_EQ(start_pedals_now(), "Foot pedal hotkeys started (X11 key grab)\n");
  ASSERT_TRUE(pt::wait_for_log(log(), kStarted));
  // Written while the pedals run: the file takes effect at the restart. In the expected answer the
  // hint keeps "Space" as written, while the error gives the key in lower case.
  configure(R"({"play_key": "Space"})");
  const std::string expected = result_text(false, "Alt+4 Previous · Alt+5 Next · Alt+Space Play/Pause · Alt+3 Stop\n" +
                                                      config_line() + "\nStatus: not running — Unsupported key: space");
  EXPECT_EQ(answer_text("restart_hotkey"), expected);
  EXPECT_EQ(answer_text("hotkey_info"), expected) << "the restart replaced the stored status";
  // Alt+5 is also a valid key in the new file, so another client can grab it only if the old
  // thread let go and no new one took it.
  pt::OtherClientGrab other("5", "alt");
  EXPECT_EQ(other.outcome(), "ready") << "no pedal keystroke is held any more";
  const auto messages = pt::log_messages(log());
  // Guards the index below: with fewer than two messages, size() - 2 would wrap around.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], kStopped) << "the old thread stopped";
  EXPECT_TRUE(messages.back().starts_with("Registering foot pedals via ")) << "and no new one started";
}

TEST_F(HotkeyCommandsTest, RestartWithAWorkingConfigurationRunsAgain) {
  start_pedals_now();
  EXPECT_EQ(answer_text("restart_hotkey"),
            result_text(true, std::string(kHint) + "\n" + config_line() + "\nStatus: foot pedal hotkeys running (" +
                                  kHint + ", keep app open)"));
  // The second such line is the restarted thread's; the first came from start_pedals_now.
  ASSERT_TRUE(pt::wait_for_log(log(), kStarted, 2));
  configure(R"({"enabled": false})");
  // A restart that finds the pedals disabled did what it was asked, but ok tells whether pedals
  // run, so it is false.
  EXPECT_EQ(answer_text("restart_hotkey"),
            result_text(false, std::string(kHint) + "\n" + config_line() + "\nStatus: foot pedal hotkeys disabled"));
}

TEST_F(HotkeyCommandsTest, ThePermissionCommandsRestartAndAnswerInTheWordsOfAGrantedPermission) {
  for (const char* command : {"request_accessibility_permission", "open_accessibility_settings"}) {
    SCOPED_TRACE(command);
    // Stopping before the log is removed keeps the old thread's last line out of the new file.
    // Each command then starts from an empty log, which the counts below rely on.
    pedals::stop_hotkeys();
    fs::remove_all(log());
    configure("{}");
    start_pedals_now();
    ASSERT_TRUE(pt::wait_for_log(log(), kStarted));
    EXPECT_EQ(answer_text(command), result_text(true, kGranted));
    ASSERT_TRUE(pt::wait_for_log(log(), kStarted, 2));
    const auto messages = pt::log_messages(log());
    const auto stopped = std::find(messages.begin(), messages.end(), kStopped);
    ASSERT_NE(stopped, messages.end());
    // One start before the first stop line and one after it give the order start, stop, start; two
    // threads that overlapped would put both starts in front.
    EXPECT_EQ(std::count(messages.begin(), stopped, kStarted), 1) << "the old thread stopped before the new started";
    EXPECT_EQ(std::count(stopped, messages.end(), kStarted), 1);

    // When the restart fails, the commands give its full answer in place of the granted text, so
    // the user sees the reason.
    configure(R"({"next_key": "numpad4"})");
    EXPECT_EQ(answer_text(command),
              result_text(false, "Alt+4 Previous · Alt+numpad4 Next · Alt+2 Play/Pause · Alt+3 Stop\n" + config_line() +
                                     "\nStatus: not running — Unsupported key: numpad4"));
  }
}

TEST_F(HotkeyCommandsTest, HotkeyCommandsAnswerWhileTheShowIsUnusable) {
  start_pedals_now();
  // The exception makes the show unusable for the commands that need it. The return type is
  // spelled out because a lambda that only throws would be deduced to return void.
  state_->show->post(
      [](show::ShowController*) -> show::ShowRunner::Then { throw std::runtime_error("a holder failed"); });
  // The posted step runs later, so get_status is asked only after it has thrown.
  ASSERT_TRUE(state_->show->wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(answer_text("get_status"), result_text(false, "Internal: controller lock failed"));
  EXPECT_EQ(answer("hotkey_info")["ok"], true);
  EXPECT_EQ(answer("hotkey_diagnostics")["ok"], true);
  // The restart goes through the hotkeys' own state and not through the show, so it works and
  // stores the same text that hotkey_info then answers.
  const std::string restarted = answer_text("restart_hotkey");
  EXPECT_EQ(restarted, answer_text("hotkey_info"));
  EXPECT_EQ(answer("restart_hotkey")["ok"], true);
}

TEST_F(HotkeyCommandsTest, AnUnusableHotkeyLockIsReportedNotCrashedOn) {
  try {
    // The exception leaves this block while `held` is still alive, and from then on the lock
    // counts as failed: the commands below answer an error instead of using a status that may be
    // half changed.
    auto held = state_->hotkeys.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  for (const char* command : {"hotkey_info", "hotkey_diagnostics"})
    EXPECT_EQ(answer_text(command), result_text(false, "Internal: hotkey lock failed")) << command;
  // The commands that restart the pedals need the stored status as well, so they report the same
  // error.
  for (const char* command : {"restart_hotkey", "request_accessibility_permission"})
    EXPECT_EQ(answer_text(command), result_text(false, "Internal: hotkey lock failed")) << command;
}

// What pedal_settings and set_pedal_settings answer as `settings`.
Json settings(const std::string& prev, const std::string& next, const std::string& play, const std::string& stop,
              const std::string& modifier, bool require_modifier, std::uint64_t debounce_ms) {
  return Json{{"prev_key", prev},          {"next_key", next},     {"play_key", play},
              {"stop_key", stop},          {"modifier", modifier}, {"require_modifier", require_modifier},
              {"debounce_ms", debounce_ms}};
}

// Polls `ready` (state the test cannot be told about, such as a log line it cannot name exactly)
// until it holds; false after pt::kPatience.
template <typename Ready>
bool eventually(Ready ready) {
  // steady_clock keeps the limit right when the system time is changed. The condition is tested
  // before the deadline, so it is tried at least once.
  const auto deadline = std::chrono::steady_clock::now() + pt::kPatience;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(HotkeyCommandsTest, PedalSettingsAnswerWhatTheFileHolds) {
  const Json defaults = settings("4", "5", "2", "3", "alt", true, 1200);
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    bool ok;
    std::string message;
    Json settings;
  };
  // The settings come back as the file spells them, such as "Ctrl" and "Cmd", while the hint shows
  // the modifier in lower case, or leaves it out when require_modifier is false. A debounce of 0
  // is accepted, and unknown fields such as "note" do no harm.
  const Case cases[] = {
      {std::nullopt, true, kHint, defaults},
      {"{}", true, kHint, defaults},
      {R"({"next_key": "KP5", "modifier": "Ctrl", "require_modifier": false, "debounce_ms": 300, "debug": true})", true,
       "4 Previous · KP5 Next · 2 Play/Pause · 3 Stop", settings("4", "KP5", "2", "3", "Ctrl", false, 300)},
      {R"({"stop_key": "f13", "modifier": "Cmd", "debounce_ms": 0, "note": "blue board"})", true,
       "cmd+4 Previous · cmd+5 Next · cmd+2 Play/Pause · cmd+f13 Stop", settings("4", "5", "2", "f13", "Cmd", true, 0)},
      // A file the pedals refuse: its reason, and the defaults they use meanwhile.
      {R"({"debounce_ms": "fast"})", false,
       R"(invalid type for `debounce_ms`: expected an unsigned 64-bit integer, found "fast")", defaults},
      {R"({"next_key": "5", "next_key": "6"})", false, "duplicate field `next_key`", defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    fs::remove_all(data_ / pedals::kHotkeyConfigFileName);
    if (c.file) configure(*c.file);
    // The pedals are not started in this test, so the answer has to come from the file and not
    // from a running thread or a stored status.
    const Json got = answer("pedal_settings");
    EXPECT_EQ(got["ok"], c.ok);
    EXPECT_EQ(got["message"], c.message);
    EXPECT_EQ(got["status"], "");
    EXPECT_EQ(got["settings"], c.settings);
    EXPECT_EQ(got["file"], (data_ / pedals::kHotkeyConfigFileName).string());
    EXPECT_EQ(fs::exists(data_ / pedals::kHotkeyConfigFileName), c.file.has_value()) << "asking writes nothing";
  }
}

TEST_F(HotkeyCommandsTest, ChangedSettingsAreWrittenWholeAndInForceAfterTheRestart) {
  // Keys in the user's order, one the pedals do not know, and no final line feed, as written.
  configure(
      "{\n  \"debug\": true,\n  \"next_key\": \"5\",\n  \"note\": \"the blue board\",\n  \"debounce_ms\": 1200\n}");
  start_pedals_now();
  ASSERT_TRUE(pt::wait_for_log(log(), kStarted));

  // 10000 is the highest debounce accepted; the next test has 10001 refused.
  const Json changed = answer("set_pedal_settings", Json{{"next_key", "6"}, {"debounce_ms", 10000}});
  const std::string hint = "Alt+4 Previous · Alt+6 Next · Alt+2 Play/Pause · Alt+3 Stop";
  EXPECT_EQ(changed["ok"], true);
  EXPECT_EQ(changed["message"],
            hint + "\n" + config_line() + "\nStatus: foot pedal hotkeys running (" + hint + ", keep app open)")
      << "the restart's answer";
  EXPECT_EQ(changed["settings"], settings("4", "6", "2", "3", "alt", true, 10000));
  // Only the two values differ from the text written above: the order of the fields, the unknown
  // ones and the missing final line feed are kept, so the file was edited and not written anew
  // from the known settings.
  EXPECT_EQ(
      vt::read_file(data_ / pedals::kHotkeyConfigFileName),
      "{\n  \"debug\": true,\n  \"next_key\": \"6\",\n  \"note\": \"the blue board\",\n  \"debounce_ms\": 10000\n}");
  EXPECT_EQ(answer("pedal_settings")["settings"], changed["settings"]) << "read back from the file";
  EXPECT_EQ(answer("hotkey_info")["message"], changed["message"]) << "the restart replaced the stored status";

  // Settings the file did not hold yet join it at its end.
  const Json more = answer("set_pedal_settings", Json{{"modifier", "ctrl"}, {"require_modifier", true}});
  EXPECT_EQ(more["settings"], settings("4", "6", "2", "3", "ctrl", true, 10000));
  // require_modifier was already true by default, but it is written because the call named it. The
  // former last field gets a comma, and the new ones follow in the same indentation.
  EXPECT_EQ(
      vt::read_file(data_ / pedals::kHotkeyConfigFileName),
      "{\n  \"debug\": true,\n  \"next_key\": \"6\",\n  \"note\": \"the blue board\",\n  \"debounce_ms\": 10000,\n"
      "  \"modifier\": \"ctrl\",\n  \"require_modifier\": true\n}");

  // In force: Ctrl+6 is Next, and a second press within the 10 s is ignored, for the log and the
  // page's alert line alike.
  ASSERT_TRUE(pt::wait_for_log(log(), kStarted, 3));
  pt::press("ctrl+6");
  ASSERT_TRUE(pt::wait_for_log(log(), "Foot pedal fired: Next"));
  pt::press("ctrl+6");
  // The elapsed time varies from run to run, so the line is matched by pattern. One digit before
  // the point is enough, since a press is ignored only below 10 s, and "10 s" is the 10000 ms set
  // above.
  const std::regex line(R"(Pedal Next ignored: [0-9]\.[0-9] s after Next; presses closer than 10 s are ignored)");
  ASSERT_TRUE(eventually([&] {
    const auto messages = pt::log_messages(log());
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return std::regex_match(m, line); });
  }));
  // The alert reaches the sink from a pedal worker, possibly after the log line, so the workers
  // must finish before the alerts are counted.
  ASSERT_TRUE(pedals::wait_for_pedal_workers(pt::kPatience));
  const auto alerts = sink_->payloads("pedal-ignored");
  // Exactly one alert: the first press fired and must not have raised any.
  ASSERT_EQ(alerts.size(), 1u) << ::testing::PrintToString(sink_->events());
  EXPECT_TRUE(std::regex_match(alerts[0], std::regex(R"(Next ignored: [0-9]\.[0-9] s after Next)"))) << alerts[0];
  pt::OtherClientGrab old_next("5", "alt");
  EXPECT_EQ(old_next.outcome(), "ready") << "Alt+5 is no pedal any more";
}

TEST_F(HotkeyCommandsTest, RefusedSettingsAnswerTheFilesOwnMessageAndWriteNothing) {
  const std::string original = "{\n  \"next_key\": \"5\",\n  \"debug\": true\n}\n";
  configure(original);
  start_pedals_now();
  ASSERT_TRUE(pt::wait_for_log(log(), kStarted));
  struct Case {
    Json args;
    std::string message;
  };
  // The second case pairs a good key with a bad one, and the file must still not change: a call is
  // taken whole or not at all. A negative whole number is a wrong value, while 1.5 and "1500" are
  // wrong types and get other words.
  const Case cases[] = {
      {Json{{"next_key", "F12"}}, "Unsupported key: f12"},
      {Json{{"prev_key", "6"}, {"stop_key", ""}}, "Unsupported key: "},
      {Json{{"debounce_ms", 10001}}, "invalid value for `debounce_ms`: expected 0 to 10000 milliseconds, found 10001"},
      {Json{{"debounce_ms", -5}}, "invalid value for `debounce_ms`: expected an unsigned 64-bit integer, found -5"},
      {Json{{"debounce_ms", 1.5}}, "invalid type for `debounce_ms`: expected an unsigned 64-bit integer, found 1.5"},
      {Json{{"debounce_ms", "1500"}},
       R"(invalid type for `debounce_ms`: expected an unsigned 64-bit integer, found "1500")"},
      {Json{{"require_modifier", "yes"}},
       R"(invalid type for `require_modifier`: expected true or false, found "yes")"},
      {Json{{"modifier", 1}}, "invalid type for `modifier`: expected text, found 1"},
  };
  // Counts the threads started so far. The count from before the refused calls must be the same
  // after them, which shows that the running pedals were left alone.
  const auto registrations = [this] {
    return pt::count_of(pt::log_messages(log()), "Linux foot pedal thread started (dedicated message loop)");
  };
  const int started = registrations();
  for (const Case& c : cases) {
    SCOPED_TRACE(to_json_text(c.args));
    EXPECT_EQ(to_json_text(answer("set_pedal_settings", c.args)), result_text(false, c.message));
    EXPECT_EQ(vt::read_file(data_ / pedals::kHotkeyConfigFileName), original) << "byte for byte";
  }
  // A refused change must not leave a temporary file behind either; its name would begin with a
  // dot and the configuration's name.
  for (const auto& entry : fs::directory_iterator(data_))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".config.hotkey.json")) << entry.path();
  EXPECT_EQ(registrations(), started) << "nothing restarted";

  // The same words as the file itself gets when the pedals read it at their start.
  for (const Case& c : cases) {
    SCOPED_TRACE(to_json_text(c.args));
    // Parsed afresh from the original for each case, so that the bad value of one case does not
    // stay in the file of the next.
    Json file = Json::parse(original);
    for (const auto& [key, value] : c.args.items()) file[key] = value;
    configure(file.dump());
    const std::string line = start_pedals_now();
    // Only the end is compared because the beginnings differ: an unsupported key keeps the pedals
    // from starting, while a value of the wrong type starts them with the defaults and reports a
    // problem.
    EXPECT_TRUE(line.ends_with(": " + c.message + "\n")) << line;
  }

  // A file that is no JSON object takes no change: it is the user's to mend.
  const std::string broken = "{\n  \"enabled\": tru\n}";
  configure(broken);
  EXPECT_EQ(to_json_text(answer("set_pedal_settings", Json{{"next_key", "6"}})),
            result_text(false,
                        "syntax error while parsing value - invalid literal; last read: '\"enabled\": tru<U+000A>' "
                        "at line 2 column 17"));
  EXPECT_EQ(vt::read_file(data_ / pedals::kHotkeyConfigFileName), broken);

  // Only the settings of the Pedals section are taken.
  Answer other = surface_.invoke("set_pedal_settings", Json{{"enabled", false}});
  // An unknown argument is a rejection of the call and not an answer with ok false, hence the
  // direct invoke. The file is still the broken one here, so the argument is checked before the
  // file's syntax can be reported.
  ASSERT_TRUE(std::holds_alternative<Rejection>(other));
  EXPECT_EQ(std::get<Rejection>(other).reason,
            "Argument `enabled` of set_pedal_settings is not a pedal setting (use prev_key, next_key, play_key, "
            "stop_key, modifier, require_modifier, debounce_ms)");
  EXPECT_EQ(vt::read_file(data_ / pedals::kHotkeyConfigFileName), broken);
}

TEST_F(HotkeyCommandsTest, RevealDevAppUsesTheFileBrowserOrSaysWhatIsMissing) {
  const fs::path app = dir_ / "home" / "Desktop" / "velmora-en" / "scripts" / "Velmora-dev.app";
  EXPECT_EQ(answer_text("reveal_dev_app_in_finder"), result_text(false, "Dev app not found: " + app.string()));

  // Stand-ins for the desktop's launchers, on a PATH of their own: each records its arguments.
  const fs::path bin = dir_ / "bin";
  const fs::path calls = dir_ / "calls";
  auto tool = [&](const char* name, int exit_status) {
    vt::write_file(bin / name, "#!/bin/sh\nprintf '%s|' \"${0##*/}\" \"$@\" >> '" + calls.string() + "'\necho >> '" +
                                   calls.string() + "'\nexit " + std::to_string(exit_status) + "\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  // Replacing PATH keeps the real launchers of the machine from being found, so a tool counts as
  // installed only when a case creates it.
  vt::ScopedEnv path("PATH", bin.string());
  fs::create_directories(app);
  const std::string revealed =
      result_text(true, "Revealed in Finder:\n" + app.string() + "\n\nDrag into Accessibility list or use + to add.");
  // gdbus reads its arguments as GVariant text, so the list of files has brackets and quotes of
  // its own, and the empty start-up id is passed as two quote characters and not as an empty
  // argument.
  const std::string show_items =
      "gdbus|call|--session|--dest|org.freedesktop.FileManager1|--object-path|"
      "/org/freedesktop/FileManager1|--method|org.freedesktop.FileManager1.ShowItems|"
      "['file://" +
      app.string() + "']|''|\n";
  // xdg-open gets the folder that holds the app, since it can open a place but not select an item
  // in it.
  const std::string open_folder = "xdg-open|" + app.parent_path().string() + "|\n";
  struct Case {
    const char* name;
    std::optional<int> gdbus, xdg_open;  // exit status; nullopt: not installed
    std::string answer;
    std::string calls;
  };
  // gdbus is tried first, and xdg-open only when gdbus fails or is missing; the recorded calls
  // prove the order. In the first case xdg-open would work too but must not be called.
  const Case cases[] = {
      {"the file manager selects it", 0, 0, revealed, show_items},
      {"no file manager service: the folder opens", 1, 0, revealed, show_items + open_folder},
      {"no D-Bus tool: the folder opens", std::nullopt, 0, revealed, open_folder},
      {"nothing works", 1, 4, result_text(false, "Could not reveal app in Finder"), show_items + open_folder},
      {"nothing installed", std::nullopt, std::nullopt, result_text(false, "Could not reveal app in Finder"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the tools and the record of the previous case; a gdbus left over would spoil the
    // cases that have none.
    fs::remove_all(bin);
    fs::remove_all(calls);
    fs::create_directories(bin);
    if (c.gdbus) tool("gdbus", *c.gdbus);
    if (c.xdg_open) tool("xdg-open", *c.xdg_open);
    EXPECT_EQ(answer_text("reveal_dev_app_in_finder"), c.answer);
    EXPECT_EQ(vt::read_file(calls), c.calls);
  }
}

}  // namespace
