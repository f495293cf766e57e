// The hotkey service's rules that need no keyboard: the debounce, the status texts, the pedal
// names and the binding identifiers.
#include <gtest/gtest.h>

#include <set>

#include "velmora/pedals/hotkey_service.h"

using namespace velmora::pedals;
using std::chrono::milliseconds;

namespace {

TEST(DebounceTest, ValuesBelowEightyMillisecondsBecomeEighty) {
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

// Presses at these times (ms after the filter was made), and which of them are accepted.
struct PressCase {
  std::uint64_t debounce_ms;
  std::vector<int> presses;
  std::vector<bool> accepted;
};

TEST(DebounceTest, OneIntervalAfterEachAcceptedPressDropsWhatComesWithinIt) {
  const PressCase cases[] = {
      {0, {0, 100, 150, 230}, {true, true, false, true}},  // the 80 ms floor
      {0, {0, 50, 79, 80}, {true, false, false, true}},
      {1200, {0, 500, 1199, 1200}, {true, false, false, true}},  // a dropped press is not remembered
      {1200, {0, 700, 1300, 1900, 2500}, {true, false, true, false, true}},
      {10000, {0}, {true}},                // the first press, whatever the interval
      {10001, {0, 10000}, {false, true}},  // beyond 10 s even the first may wait
  };
  for (const PressCase& c : cases) {
    const auto start = PressFilter::Clock::now();
    PressFilter filter(effective_debounce(c.debounce_ms), start);
    for (std::size_t i = 0; i < c.presses.size(); ++i) {
      EXPECT_EQ(filter.accept(start + milliseconds(c.presses[i])), c.accepted[i])
          << "debounce " << c.debounce_ms << ", press at " << c.presses[i] << " ms";
    }
  }
}

TEST(StatusTextTest, HintConfigAndOneOfThreeStatusLines) {
  HotkeyConfig config;
  const std::string hint = "Alt+4 Previous · Alt+5 Next · Alt+2 Play/Pause · Alt+3 Stop";
  const std::filesystem::path file = "/data/config.hotkey.json";
  EXPECT_EQ(
      hotkey_status_text(config, file, {ServiceOutcome::Kind::Running, ""}),
      hint + "\nConfig: /data/config.hotkey.json\nStatus: foot pedal hotkeys running (" + hint + ", keep app open)");
  EXPECT_EQ(hotkey_status_text(config, file, {ServiceOutcome::Kind::NotRunning, "Unsupported key: f12"}),
            hint + "\nConfig: /data/config.hotkey.json\nStatus: not running — Unsupported key: f12");
  EXPECT_EQ(hotkey_status_text(config, file, {ServiceOutcome::Kind::Disabled, ""}),
            hint + "\nConfig: /data/config.hotkey.json\nStatus: foot pedal hotkeys disabled");
  config.require_modifier = false;
  EXPECT_EQ(hotkey_status_text(config, file, {ServiceOutcome::Kind::Disabled, ""}),
            "4 Previous · 5 Next · 2 Play/Pause · 3 Stop\nConfig: /data/config.hotkey.json\n"
            "Status: foot pedal hotkeys disabled");
}

TEST(PedalActionTest, NamesLabelsAndLogNames) {
  struct Case {
    PedalAction action;
    const char* binding;
    const char* label;
    const char* log;
  };
  const Case cases[] = {
      {PedalAction::Prev, "Previous", "Previous", "Prev"},
      {PedalAction::Next, "Next", "Next", "Next"},
      {PedalAction::PlayPause, "Play", "Play/Pause", "PlayPause"},
      {PedalAction::Stop, "Stop", "Stop", "Stop"},
  };
  ASSERT_EQ(std::size(cases), kPedalActions.size());
  for (std::size_t i = 0; i < kPedalActions.size(); ++i) {
    EXPECT_EQ(kPedalActions[i], cases[i].action) << "table order";
    EXPECT_EQ(binding_name(cases[i].action), cases[i].binding);
    EXPECT_EQ(pedal_label(cases[i].action), cases[i].label);
    EXPECT_EQ(log_name(cases[i].action), cases[i].log);
  }
}

TEST(BindingTest, TheIdentifierDependsOnlyOnModifiersAndKey) {
  const ModifierSet alt(Modifier::Alt);
  const ModifierSet ctrl(Modifier::Ctrl);
  EXPECT_EQ(hotkey_id(alt, PedalKey::Digit5), hotkey_id(alt, PedalKey::Digit5));
  std::set<std::uint32_t> ids;
  for (ModifierSet modifiers : {ModifierSet(), alt, ctrl, ModifierSet(Modifier::Shift), ModifierSet(Modifier::Win)}) {
    for (int key = 0; key <= static_cast<int>(PedalKey::F16); ++key) {
      const std::uint32_t id = hotkey_id(modifiers, static_cast<PedalKey>(key));
      EXPECT_TRUE(ids.insert(id).second) << "identifiers of different keystrokes differ";
      EXPECT_LE(id, 0xBFFFu) << "RegisterHotKey takes application identifiers up to 0xBFFF";
    }
  }
}

TEST(MissingKeysTest, KeysAreNamedWithTheirPedalAndGroupedByReason) {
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
