// The hotkey service's rules that need no keyboard: the debounce, the status texts, the pedal
// names and the binding identifiers.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "velmora/pedals/hotkey_service.h"

using namespace velmora::pedals;
using std::chrono::milliseconds;

namespace {

// Checks the functions that decide and describe without a keyboard, mostly from tables of inputs
// and exact expected results. A configured debounce goes through effective_debounce to a
// PressFilter; a press it refuses yields a DroppedPress, which the two text functions turn into a
// log line and an alert. Times are handed to the filter as time points, so the tests never sleep.
// The rest pins status texts, action names and their table order, keystroke identifiers and the
// wording for keys that could not be taken. These texts are compared character by character, so a
// change of wording must be made here too.
TEST(DebounceTest, ValuesBelowEightyMillisecondsBecomeEighty) {
  // Both ends are clamped: 79 rises to 80 while 81 stays as it is, and the largest integer falls
  // to 10^12 ms. In nanoseconds that cap is 10^18, which still fits a signed 64-bit count, so
  // comparing it with clock differences does not overflow.
  const std::pair<std::uint64_t, milliseconds> cases[] = {
      {0, milliseconds(80)},
      {1, milliseconds(80)},
      {79, milliseconds(80)},
      {80, milliseconds(80)},
      {81, milliseconds(81)},
      {1200, milliseconds(1200)},
      {UINT64_MAX, milliseconds(1'000'000'000'000)},
  };
  for (const auto& [configured, interval] : cases) EXPECT_EQ(effective_debounce(configured), interval) << configured;
}

// Presses of these pedals at these times (ms after the first), and which of them are accepted.
struct Press {
  PedalAction action;
  int at_ms;
  bool accepted;
};
struct PressCase {
  // The configured value, before effective_debounce is applied: a row with 0 here runs with an 80
  // ms interval.
  std::uint64_t debounce_ms;
  std::vector<Press> presses;
};

constexpr PedalAction kPrev = PedalAction::Prev;
constexpr PedalAction kNext = PedalAction::Next;
constexpr PedalAction kPlay = PedalAction::PlayPause;
constexpr PedalAction kStop = PedalAction::Stop;
constexpr PedalAction kFade = PedalAction::FadeOut;

// The interval runs from the last accepted press, and a gap equal to the interval is accepted.
// With 1200 ms and presses at 0, 700, 1300, 1900 and 2500, the one at 700 is dropped, 1300 is
// measured from 0 and accepted, 1900 is only 600 after that and dropped, and 2500 is exactly 1200
// after 1300 and accepted.
TEST(DebounceTest, OneIntervalAfterEachAcceptedPressDropsWhatComesWithinItButStop) {
  const PressCase cases[] = {
      {0, {{kNext, 0, true}, {kNext, 100, true}, {kNext, 150, false}, {kNext, 230, true}}},  // the 80 ms floor
      {0, {{kPlay, 0, true}, {kPlay, 50, false}, {kPlay, 79, false}, {kPlay, 80, true}}},
      // A dropped press is not remembered.
      {1200, {{kNext, 0, true}, {kNext, 500, false}, {kNext, 1199, false}, {kNext, 1200, true}}},
      {1200, {{kNext, 0, true}, {kNext, 700, false}, {kNext, 1300, true}, {kNext, 1900, false}, {kNext, 2500, true}}},
      // One interval across Previous, Next and Play/Pause: a foot sliding onto the next pedal.
      {1200, {{kNext, 0, true}, {kPlay, 600, false}, {kPrev, 1000, false}, {kPlay, 1200, true}}},
      {1200, {{kPlay, 0, true}, {kPrev, 300, false}, {kNext, 1199, false}}},
      // Stop acts whatever came before it, a Stop included, and starts the interval for the others.
      {1200, {{kPlay, 0, true}, {kStop, 500, true}, {kPlay, 900, false}, {kStop, 950, true}, {kStop, 960, true}}},
      {1200, {{kNext, 0, true}, {kPlay, 100, false}, {kStop, 200, true}, {kNext, 1399, false}, {kNext, 1400, true}}},
      {0, {{kStop, 0, true}, {kStop, 1, true}, {kPrev, 2, false}, {kPrev, 81, true}}},
      // Fade out (a MIDI pedal) is debounced as the others: a foot sliding onto it from Next would
      // fade the song just started. Stop still acts at once after it.
      {1200, {{kNext, 0, true}, {kFade, 600, false}, {kStop, 700, true}, {kFade, 1899, false}, {kFade, 1900, true}}},
      {1200, {{kFade, 0, true}, {kFade, 300, false}, {kNext, 1199, false}, {kStop, 1199, true}}},
      // The first press, whatever the interval.
      {10000, {{kPlay, 0, true}, {kNext, 9999, false}, {kNext, 10000, true}}},
      {UINT64_MAX, {{kPrev, 0, true}, {kPrev, 3'600'000, false}, {kStop, 3'600'001, true}}},
  };
  for (const PressCase& c : cases) {
    // Only differences between time points count, so one reading of the clock serves as zero for
    // the whole row.
    const auto start = PressFilter::Clock::now();
    // The filter keeps the last accepted press, so each row needs its own; a shared one would
    // judge a row's first press by the row before.
    PressFilter filter(effective_debounce(c.debounce_ms));
    for (const Press& press : c.presses) {
      // An empty result means the press is accepted, hence the negation. The same call also
      // records an accepted press, so it must be made exactly once per press and in order of time.
      const bool accepted = !filter.reason_to_drop(press.action, start + milliseconds(press.at_ms));
      EXPECT_EQ(accepted, press.accepted)
          << "debounce " << c.debounce_ms << ", " << pedal_label(press.action) << " at " << press.at_ms << " ms";
    }
  }
}

TEST(DebounceTest, ADroppedPressNamesThePressBeforeTheGapAndTheInterval) {
  const auto start = PressFilter::Clock::now();
  PressFilter filter(milliseconds(1200));
  // This accepted press is what the next call is measured against.
  ASSERT_FALSE(filter.reason_to_drop(kNext, start));
  const std::optional<DroppedPress> dropped = filter.reason_to_drop(kPlay, start + milliseconds(600));
  // Stops the test here, because reading an empty optional below would be undefined.
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->after, kNext);
  EXPECT_EQ(dropped->gap, milliseconds(600));
  EXPECT_EQ(dropped->interval, milliseconds(1200));
  EXPECT_EQ(dropped_press_text(kPlay, *dropped),
            "Pedal Play/Pause ignored: 0.6 s after Next; presses closer than 1.2 s are ignored");
  EXPECT_EQ(dropped_press_alert(kPlay, *dropped), "Play/Pause ignored: 0.6 s after Next") << "the alert line's words";
}

// Keeps the two texts in step: the long line must be "Pedal ", then the alert, then the part about
// the interval. A change to only one of them fails here.
TEST(DebounceTest, TheAlertSaysWhatTheLineSaysWithoutTheInterval) {
  using std::chrono::microseconds;
  // The gap is cut, not rounded: 4999 ms reads 4.9 s, 650 ms reads 0.6 s and 70.5 ms reads 0.0 s.
  const std::tuple<PedalAction, DroppedPress, std::string> cases[] = {
      {kPrev, {kPlay, milliseconds(1199), milliseconds(1200)}, "Previous ignored: 1.1 s after Play/Pause"},
      {kNext, {kStop, microseconds(70'500), milliseconds(80)}, "Next ignored: 0.0 s after Stop"},
      {kFade, {kNext, milliseconds(650), milliseconds(5000)}, "Fade out ignored: 0.6 s after Next"},
      {kPlay, {kFade, milliseconds(4999), milliseconds(5000)}, "Play/Pause ignored: 4.9 s after Fade out"},
  };
  for (const auto& [action, dropped, alert] : cases) {
    EXPECT_EQ(dropped_press_alert(action, dropped), alert);
    EXPECT_TRUE(dropped_press_text(action, dropped).starts_with("Pedal " + alert + "; presses closer than "))
        << dropped_press_text(action, dropped);
  }
}

// The gap has exactly one decimal, while the interval loses its trailing zeros: 1200 ms reads 1.2,
// 80 ms 0.08, 3000 ms 3 and 1025 ms 1.025. Cutting keeps the sentence true: 2950 ms rounded up
// would read 3.0 s after a press when only presses closer than 3 s are ignored.
TEST(DebounceTest, TheLineCutsTheGapToTenthsAndTrimsTheInterval) {
  using std::chrono::microseconds;
  const std::tuple<PedalAction, DroppedPress, std::string> cases[] = {
      {kPrev,
       {kPlay, milliseconds(1199), milliseconds(1200)},
       "Pedal Previous ignored: 1.1 s after Play/Pause; presses closer than 1.2 s are ignored"},
      {kNext,
       {kStop, microseconds(70'500), milliseconds(80)},
       "Pedal Next ignored: 0.0 s after Stop; presses closer than 0.08 s are ignored"},
      {kNext,
       {kNext, milliseconds(2950), milliseconds(3000)},
       "Pedal Next ignored: 2.9 s after Next; presses closer than 3 s are ignored"},
      {kPlay,
       {kPrev, milliseconds(100), milliseconds(10000)},
       "Pedal Play/Pause ignored: 0.1 s after Previous; presses closer than 10 s are ignored"},
      {kPlay,
       {kPrev, milliseconds(1024), milliseconds(1025)},
       "Pedal Play/Pause ignored: 1.0 s after Previous; presses closer than 1.025 s are ignored"},
  };
  for (const auto& [action, dropped, line] : cases) EXPECT_EQ(dropped_press_text(action, dropped), line);
}

TEST(StatusTextTest, HintConfigAndOneOfThreeStatusLines) {
  // The defaults are Alt with 4, 5, 2 and 3, and the expected hint below rests on them.
  HotkeyConfig config;
  const std::string hint = "Alt+4 Previous · Alt+5 Next · Alt+2 Play/Pause · Alt+3 Stop";
  const std::filesystem::path file = "/data/config.hotkey.json";
  EXPECT_EQ(
      hotkey_status_text(config, file, {ServiceOutcome::Kind::Running, ""}),
      hint + "\nConfig: /data/config.hotkey.json\nStatus: foot pedal hotkeys running (" + hint + ", keep app open)");
  // The reason stands only after the dash; the hint and the config path are shown even when
  // nothing runs.
  EXPECT_EQ(hotkey_status_text(config, file, {ServiceOutcome::Kind::NotRunning, "Unsupported key: f12"}),
            hint + "\nConfig: /data/config.hotkey.json\nStatus: not running — Unsupported key: f12");
  EXPECT_EQ(hotkey_status_text(config, file, {ServiceOutcome::Kind::Disabled, ""}),
            hint + "\nConfig: /data/config.hotkey.json\nStatus: foot pedal hotkeys disabled");
  // Without the modifier the hint names the bare keys, with no leading plus sign.
  config.require_modifier = false;
  EXPECT_EQ(hotkey_status_text(config, file, {ServiceOutcome::Kind::Disabled, ""}),
            "4 Previous · 5 Next · 2 Play/Pause · 3 Stop\nConfig: /data/config.hotkey.json\n"
            "Status: foot pedal hotkeys disabled");
}

// Each action has three names that must not be swapped: one for its binding, one for people and
// one for the log. Play/Pause is "Play", "Play/Pause" and "PlayPause" in that order.
TEST(PedalActionTest, NamesLabelsAndLogNames) {
  struct Case {
    PedalAction action;
    const char* binding;
    const char* label;
    const char* log;
  };
  const Case cases[] = {
      {PedalAction::Prev, "Previous", "Previous", "Prev"},         {PedalAction::Next, "Next", "Next", "Next"},
      {PedalAction::PlayPause, "Play", "Play/Pause", "PlayPause"}, {PedalAction::Stop, "Stop", "Stop", "Stop"},
      {PedalAction::FadeOut, "FadeOut", "Fade out", "FadeOut"},
  };
  // The loop indexes `cases` by the table's length, so the sizes must agree before it starts.
  ASSERT_EQ(std::size(cases), kMidiPedalActions.size());
  ASSERT_EQ(kPedalActions.size(), 4u) << "the key pedals stay four";
  for (std::size_t i = 0; i < kMidiPedalActions.size(); ++i) {
    EXPECT_EQ(kMidiPedalActions[i], cases[i].action) << "table order";
    // The key table is the first four entries of the MIDI table; Fade out, at index 4, has no key
    // and must not be looked up there.
    if (i < kPedalActions.size()) {
      EXPECT_EQ(kPedalActions[i], cases[i].action) << "table order";
    }
    EXPECT_EQ(binding_name(cases[i].action), cases[i].binding);
    EXPECT_EQ(pedal_label(cases[i].action), cases[i].label);
    EXPECT_EQ(log_name(cases[i].action), cases[i].log);
  }
}

TEST(BindingTest, TheIdentifierDependsOnlyOnModifiersAndKey) {
  const ModifierSet alt(Modifier::Alt);
  const ModifierSet ctrl(Modifier::Ctrl);
  EXPECT_EQ(hotkey_id(alt, PedalKey::Digit5), hotkey_id(alt, PedalKey::Digit5));
  // One set spans both loops, so a clash between two modifiers is found as well as one between two
  // keys.
  std::set<std::uint32_t> ids;
  for (ModifierSet modifiers : {ModifierSet(), alt, ctrl, ModifierSet(Modifier::Shift), ModifierSet(Modifier::Win)}) {
    // Walks the enumerators by number from 0 to F16, so a key numbered after F16 would escape this
    // check until the bound is moved.
    for (int key = 0; key <= static_cast<int>(PedalKey::F16); ++key) {
      const std::uint32_t id = hotkey_id(modifiers, static_cast<PedalKey>(key));
      EXPECT_TRUE(ids.insert(id).second) << "identifiers of different keystrokes differ";
      EXPECT_LE(id, 0xBFFFu) << "RegisterHotKey takes application identifiers up to 0xBFFF";
    }
  }
}

// The reason is printed only for keys that could not be taken otherwise; taken keys get fixed
// words and the retry note. The verb follows the count, and keys of one group keep their given
// order.
TEST(MissingKeysTest, KeysAreNamedWithTheirPedalAndGroupedByReason) {
  // The last member picks the group: true means another program holds the key.
  const MissingPedalKey taken_next{"Alt+5", "Next", "BadAccess (attempt to access private resource denied)", true};
  const MissingPedalKey taken_play{"Alt+2", "Play/Pause", "BadAccess (attempt to access private resource denied)",
                                   true};
  const MissingPedalKey no_key{"F13", "Stop", "no key of this keyboard sends F13", false};
  const std::pair<std::vector<MissingPedalKey>, std::string> cases[] = {
      {{taken_next}, "1 of 4 keys is taken by another program: Alt+5 (Next) — retrying every 3 s"},
      {{taken_next, taken_play},
       "2 of 4 keys are taken by another program: Alt+5 (Next), Alt+2 (Play/Pause) — retrying every 3 s"},
      {{no_key, taken_next},
       "1 of 4 keys could not be taken (no key of this keyboard sends F13): F13 (Stop); "
       "1 of 4 keys is taken by another program: Alt+5 (Next) — retrying every 3 s"},
  };
  for (const auto& [missing, text] : cases) EXPECT_EQ(missing_keys_text(missing), text);
}

TEST(MissingKeysTest, KeystrokeNamesReadAsTyped) {
  EXPECT_EQ(keystroke_name(ModifierSet(Modifier::Alt), PedalKey::Digit4), "Alt+4");
  EXPECT_EQ(keystroke_name(ModifierSet(Modifier::Ctrl), PedalKey::Keypad5), "Ctrl+KP5");
  EXPECT_EQ(keystroke_name(ModifierSet(Modifier::Win), PedalKey::F16), "Win+F16");
  EXPECT_EQ(keystroke_name(ModifierSet(), PedalKey::F13), "F13");
  EXPECT_EQ(keystroke_name(ModifierSet(Modifier::Shift), PedalKey::Digit0), "Shift+0");
}

// One problem or more changes "running" to "running with problems", and each then gets a line of
// its own in the given order.
TEST(StatusTextTest, ProblemsFollowTheStatusLine) {
  HotkeyConfig config;
  const std::string text =
      hotkey_status_text(config, "/data/config.hotkey.json", {ServiceOutcome::Kind::Running, "", {"first", "second"}});
  EXPECT_EQ(text,
            "Alt+4 Previous · Alt+5 Next · Alt+2 Play/Pause · Alt+3 Stop\nConfig: /data/config.hotkey.json\n"
            "Status: foot pedal hotkeys running with problems (Alt+4 Previous · Alt+5 Next · Alt+2 Play/Pause · "
            "Alt+3 Stop, keep app open)\nProblem: first\nProblem: second");
}

}  // namespace
