// The pedal configuration against real files: config.hotkey.json found, created, copied from
// earlier locations, corrected and refused; key and modifier names; the hint; the hotkey log.
#include "velmora/pedals/hotkey_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>

#include "pedal_test_support.h"
#include "test_support.h"
#include "velmora/files.h"

namespace fs = std::filesystem;
namespace vt = velmora::test;
namespace pt = velmora::pedals::test;
using namespace velmora;
using namespace velmora::pedals;

namespace {

// The whole file as it is saved, compared as text: key order, two-space indentation and the
// absence of a final newline all count. A new or reordered field must be changed here and in the
// other full texts below.
constexpr const char* kDefaultFile = R"({
  "enabled": true,
  "prev_key": "4",
  "next_key": "5",
  "play_key": "2",
  "stop_key": "3",
  "require_modifier": true,
  "modifier": "alt",
  "debounce_ms": 1200,
  "swallow_keys": true,
  "debug": false
})";

// Gives each test its own temporary folder for the data folder, the home folder and the current
// folder. Member order matters: `dir_` comes first because the members after it are built from its
// path, and it is destroyed last, after the current folder and the environment variables have been
// put back.
class HotkeyConfigTest : public ::testing::Test {
 protected:
  fs::path primary() const { return data_ / kHotkeyConfigFileName; }

  // Runs the lookup with standard error captured.
  ResolvedHotkeyConfig resolve() {
    // The capture covers the lookup alone, and `stderr_` is overwritten on every call, so a test
    // that loops sees only the output of its latest lookup.
    pt::StderrCapture capture;
    ResolvedHotkeyConfig resolved = resolve_hotkey_config(data_);
    stderr_ = capture.finish();
    return resolved;
  }

  vt::TempDir dir_;
  // Only the path is set here. The folder does not exist until a test or the lookup creates it, so
  // a test that makes a pipe or a link inside it has to create it first.
  fs::path data_ = dir_ / "data";
  // Without this the lookup could find a file on the real desktop of whoever runs the tests.
  vt::ScopedEnv home_{"HOME", (dir_ / "home").string()};
  vt::ScopedEnv profile_{"USERPROFILE", std::nullopt};
  vt::ScopedEnv velmora_data_{"VELMORA_DATA", std::nullopt};
  // The lookup also looks in ./scripts: work in a folder of our own.
  pt::ScopedCurrentPath cwd_{dir_.path()};
  std::string stderr_;
};

TEST_F(HotkeyConfigTest, NoFileAnywhereWritesTheDefaults) {
  ResolvedHotkeyConfig resolved = resolve();
  EXPECT_EQ(resolved.config, HotkeyConfig{});
  EXPECT_EQ(resolved.file, primary());
  // The defaults are not only returned but also written, so that the user has a file to edit.
  EXPECT_EQ(vt::read_file(primary()), kDefaultFile);
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(hotkey_hint(resolved.config), "Alt+4 Previous · Alt+5 Next · Alt+2 Play/Pause · Alt+3 Stop");
}

TEST_F(HotkeyConfigTest, FilesThatNeedNoChangeAreUsedAndLeftAlone) {
  struct Case {
    const char* text;
    HotkeyConfig expected;
  };
  HotkeyConfig edited;
  // The spaces must survive loading: the configuration keeps key names as typed, and trimming is
  // left to `parse_pedal_key`.
  edited.next_key = " F13 ";
  edited.require_modifier = false;
  edited.debounce_ms = 0;
  edited.swallow_keys = false;
  edited.debug = true;
  HotkeyConfig disabled;
  disabled.enabled = false;
  const Case cases[] = {
      {"{}", HotkeyConfig{}},
      {"  {\n}\n\n", HotkeyConfig{}},
      {R"({"colour": "red", "nested": {"next_key": 1}, "debounce_ms": 1200})", HotkeyConfig{}},
      {R"({"debug": true, "swallow_keys": false, "debounce_ms": 0, "require_modifier": false, "next_key": " F13 "})",
       edited},
      {R"({"enabled": false})", disabled},
      {R"({"debounce_ms": -0})",
       [] {
         // Minus zero counts as 0 and is accepted, whereas -5 is refused as not unsigned.
         HotkeyConfig c;
         c.debounce_ms = 0;
         return c;
       }()},
      {R"({"debounce_ms": 10000})",  // the longest
       [] {
         HotkeyConfig c;
         // The upper limit is inclusive: 10000 passes here, and 10001 is refused in the test of
         // refused files.
         c.debounce_ms = 10000;
         return c;
       }()},
  };
  for (const Case& c : cases) {
    vt::write_file(primary(), c.text);
    ResolvedHotkeyConfig resolved = resolve();
    EXPECT_EQ(resolved.config, c.expected) << c.text;
    // Comparing the text, not just the values, shows that odd spacing, missing keys and unknown
    // keys such as `colour` do not count as a reason to rewrite. A rewrite would drop `colour` and
    // fill in the defaults.
    EXPECT_EQ(vt::read_file(primary()), c.text) << "a file that needs no change is not rewritten";
    EXPECT_EQ(stderr_, "") << c.text;
  }
}

// The one correction that leads to a rewrite: any letter case of "option" becomes "alt". The new
// file has every known key, with defaults for the missing ones, and loses the unknown `colour`.
TEST_F(HotkeyConfigTest, OptionBecomesAltAndTheFileIsRewrittenInFull) {
  for (const char* option : {"Option", "OPTION", "option"}) {
    vt::write_file(primary(), std::string(R"({"colour": "red", "next_key": "7", "modifier": ")") + option + R"("})");
    ResolvedHotkeyConfig resolved = resolve();
    EXPECT_EQ(resolved.config.modifier, "alt");
    EXPECT_EQ(resolved.config.next_key, "7");
    EXPECT_EQ(vt::read_file(primary()), R"({
  "enabled": true,
  "prev_key": "4",
  "next_key": "7",
  "play_key": "2",
  "stop_key": "3",
  "require_modifier": true,
  "modifier": "alt",
  "debounce_ms": 1200,
  "swallow_keys": true,
  "debug": false
})") << option;
    EXPECT_EQ(stderr_, "");
  }
}

// One bad field refuses the whole file: none of its values are used, and the result equals a
// default configuration. The file is still named in the result and keeps its text.
TEST_F(HotkeyConfigTest, RefusedFilesFallBackToTheDefaultsAndStayUnchanged) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A whole number that does not fit is an invalid value, anything else an invalid type.
  // 18446744073709551615 is the largest unsigned 64-bit integer, so it is only out of range; one
  // more is read as a floating-point number and reported as the wrong type. Duplicate keys are
  // refused even inside the unknown `colour`. Columns count characters, not bytes: in the last row
  // é takes two bytes but one column, which puts the bad byte at 16, and that byte is shown as the
  // replacement character.
  const Case cases[] = {
      {R"({"debounce_ms": -5})", "invalid value for `debounce_ms`: expected an unsigned 64-bit integer, found -5"},
      {R"({"debounce_ms": 10001})", "invalid value for `debounce_ms`: expected 0 to 10000 milliseconds, found 10001"},
      {R"({"debounce_ms": 99999999999})",
       "invalid value for `debounce_ms`: expected 0 to 10000 milliseconds, found 99999999999"},
      {R"({"debounce_ms": 18446744073709551615})",
       "invalid value for `debounce_ms`: expected 0 to 10000 milliseconds, found 18446744073709551615"},
      {R"({"debounce_ms": 1.5})", "invalid type for `debounce_ms`: expected an unsigned 64-bit integer, found 1.5"},
      {R"({"debounce_ms": 18446744073709551616})",
       "invalid type for `debounce_ms`: expected an unsigned 64-bit integer, found 1.8446744073709552e+19"},
      {R"({"debounce_ms": "100"})",
       R"(invalid type for `debounce_ms`: expected an unsigned 64-bit integer, found "100")"},
      {R"({"enabled": "yes"})", R"(invalid type for `enabled`: expected true or false, found "yes")"},
      {R"({"next_key": 5})", "invalid type for `next_key`: expected text, found 5"},
      {R"({"modifier": null})", "invalid type for `modifier`: expected text, found null"},
      {R"({"prev_key": ["4"]})", "invalid type for `prev_key`: expected text, found a list"},
      {R"({"next_key": "5", "next_key": "6"})", "duplicate field `next_key`"},
      {R"({"colour": {"a": 1, "a": 2}})", "duplicate field `a`"},
      {"[]", "invalid type: expected an object, found a list"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
       "column 1"},
      {"{} x",
       "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input at "
       "line 1 column 4"},
      {"{\n  \"enabled\": tru\n}",
       "syntax error while parsing value - invalid literal; last read: '\"enabled\": tru<U+000A>' at line 2 column 17"},
      {"{\"next_key\": \"\xC3\xA9\xff\"}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xC3\xA9\xEF\xBF\xBD' "
       "at line 1 column 16"},
  };
  for (const Case& c : cases) {
    vt::write_file(primary(), c.text);
    ResolvedHotkeyConfig resolved = resolve();
    EXPECT_EQ(resolved.config, HotkeyConfig{}) << c.text;
    EXPECT_EQ(resolved.file, primary());
    EXPECT_EQ(stderr_, "Hotkey config load failed: " + c.error + "\n") << c.text;
    EXPECT_EQ(vt::read_file(primary()), c.text) << "a refused file is left for the user to mend";
  }
}

// Someone may keep the file elsewhere and link to it. Replacing the path itself would turn the
// link into a plain file and leave the kept one out of date.
TEST_F(HotkeyConfigTest, ALinkedFileIsRewrittenThroughItsLink) {
  const fs::path kept = dir_ / "dotfiles" / kHotkeyConfigFileName;
  vt::write_file(kept, R"({"modifier": "option", "next_key": "7"})");
  // Creating a link does not create its parent folder, so the data folder has to exist first.
  fs::create_directories(data_);
  fs::create_symlink(kept, primary());
  ResolvedHotkeyConfig resolved = resolve();
  EXPECT_EQ(resolved.config.modifier, "alt");
  EXPECT_TRUE(fs::is_symlink(primary())) << "the link stays a link";
  // Reads the target rather than the link, which proves that the correction reached the kept file.
  auto reread = parse_hotkey_config(vt::read_file(kept));
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->modifier, "alt");
  EXPECT_EQ(reread->next_key, "7");
  EXPECT_EQ(stderr_, "");
}

TEST_F(HotkeyConfigTest, ANamedPipeInPlaceOfTheFileIsReportedAndKept) {
  // Ends with the newline that standard error gets; `fallback_reason` holds the same text without
  // it, hence the `substr` below.
  const std::string kind = ": it is a named pipe (FIFO), not a regular file\n";
  fs::create_directories(data_);
  ASSERT_EQ(::mkfifo(primary().c_str(), 0600), 0);  // nobody writes into it: reading would wait
  ResolvedHotkeyConfig resolved = resolve();
  EXPECT_EQ(resolved.config, HotkeyConfig{});
  EXPECT_EQ(stderr_, "Hotkey config load failed: Cannot read config " + primary().string() + kind);
  EXPECT_EQ(resolved.fallback_reason, "Cannot read config " + primary().string() + kind.substr(0, kind.size() - 1));
  EXPECT_TRUE(fs::is_fifo(primary())) << "not replaced by the defaults";

  // The same for an earlier location, which is never copied then.
  fs::remove(primary());
  const fs::path earlier = dir_ / "scripts" / kHotkeyConfigFileName;
  fs::create_directories(earlier.parent_path());
  ASSERT_EQ(::mkfifo(earlier.c_str(), 0600), 0);
  resolved = resolve();
  EXPECT_EQ(resolved.config, HotkeyConfig{});
  // The path is shown relative, as the lookup searches `scripts` under the current folder, while
  // the primary path above is shown in full.
  EXPECT_EQ(stderr_,
            "Hotkey config load failed: Cannot read config " + fs::path("scripts/config.hotkey.json").string() + kind);
  // Unlike the case where no file exists at all, an unreadable earlier file does not lead to the
  // defaults being written. Written defaults would be found first from then on and would hide the
  // earlier file.
  EXPECT_FALSE(fs::exists(primary()));
}

TEST_F(HotkeyConfigTest, ARefusedFileLeavesItsReasonWithTheDefaults) {
  vt::write_file(primary(), R"({"debounce_ms": "100"})");
  EXPECT_EQ(resolve().fallback_reason,
            R"(invalid type for `debounce_ms`: expected an unsigned 64-bit integer, found "100")");
  vt::write_file(primary(), R"({"debounce_ms": 100})");
  // The reason is present only when the defaults stand in for a refused file; once the file is
  // mended, the next lookup leaves it empty.
  EXPECT_EQ(resolve().fallback_reason, std::nullopt);
}

// With no primary file, the lookup tries `scripts` in the current folder, then the desktop folder
// under the home folder. The first one found is loaded and saved to the primary path, and the
// earlier file stays as it was.
TEST_F(HotkeyConfigTest, AnEarlierFileIsCopiedIntoTheDataFolder) {
  struct Case {
    const char* name;
    std::vector<fs::path> earlier;  // files written, in the order of the lookup
    std::optional<std::string> profile;
    bool unset_home;
    const char* expected_next_key;
  };
  const fs::path scripts = dir_ / "scripts" / kHotkeyConfigFileName;
  const fs::path desktop = dir_ / "home" / "Desktop" / "velmora-en" / "scripts" / kHotkeyConfigFileName;
  const fs::path profile_desktop = dir_ / "profile" / "Desktop" / "velmora-en" / "scripts" / kHotkeyConfigFileName;
  const Case cases[] = {
      {"scripts in the current folder", {scripts}, std::nullopt, false, "scripts"},
      {"the desktop copy", {desktop}, std::nullopt, false, "desktop"},
      {"scripts first", {scripts, desktop}, std::nullopt, false, "scripts"},
      {"USERPROFILE without HOME", {profile_desktop}, (dir_ / "profile").string(), true, "profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from nothing. The primary file copied by the previous row would otherwise be
    // found first, and the earlier locations would not be tried.
    fs::remove_all(dir_ / "scripts");
    fs::remove_all(dir_ / "home");
    fs::remove_all(dir_ / "profile");
    fs::remove_all(data_);
    std::vector<std::string> originals;
    for (const fs::path& file : c.earlier) {
      // Each file carries the name of its location as its `next_key`, so the loaded value tells
      // which file was used. With both `scripts` and the desktop present, "scripts" must come out.
      const std::string which = file == scripts ? "scripts" : file == desktop ? "desktop" : "profile";
      originals.push_back(R"({"next_key": ")" + which + R"(", "debug": true})");
      vt::write_file(file, originals.back());
    }
    vt::ScopedEnv profile("USERPROFILE", c.profile);
    // Optional, because only the USERPROFILE row has to run without HOME. When it goes out of
    // scope at the end of the row, the fixture's HOME is back for the next one.
    std::optional<vt::ScopedEnv> no_home;
    if (c.unset_home) no_home.emplace("HOME", std::nullopt);

    ResolvedHotkeyConfig resolved = resolve();
    EXPECT_EQ(resolved.config.next_key, c.expected_next_key);
    EXPECT_TRUE(resolved.config.debug);
    HotkeyConfig copied;
    copied.next_key = c.expected_next_key;
    copied.debug = true;
    // The copy is the full serialized form, not the bytes of the earlier file: the original has
    // two keys, the copy has all of them.
    EXPECT_EQ(vt::read_file(primary()), serialize_hotkey_config(copied));
    for (std::size_t i = 0; i < c.earlier.size(); ++i)
      EXPECT_EQ(vt::read_file(c.earlier[i]), originals[i]) << "the earlier file stays where it was";
    EXPECT_EQ(stderr_, "");
  }
}

TEST_F(HotkeyConfigTest, FailuresToReadOrWriteFallBackWithoutWritingAnything) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Only the start of the message is compared where the rest is the system's own reason.
    std::string error_start;
  };
  const fs::path scripts = dir_ / "scripts" / kHotkeyConfigFileName;
  // A folder where a file is expected counts as no file, so the lookup moves on. In the second row
  // it passes over the `scripts` folder and fails only when it tries to create the data folder to
  // hold the defaults; in the third it fails on writing, not on reading.
  const Case cases[] = {
      {"a broken earlier file", [&] { vt::write_file(scripts, "{"); },
       "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 2"},
      {"an earlier path that is a folder, and a data folder that is a file",
       [&] {
         fs::create_directories(scripts);
         fs::remove_all(data_);
         vt::write_file(data_, "not a folder");
       },
       "Cannot create directory " + data_.string() + ": "},
      {"a primary path that is a folder", [&] { fs::create_directories(primary()); },
       "Cannot write config " + primary().string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "scripts");
    fs::remove_all(data_);
    c.arrange();
    ResolvedHotkeyConfig resolved = resolve();
    EXPECT_EQ(resolved.config, HotkeyConfig{});
    EXPECT_TRUE(stderr_.starts_with("Hotkey config load failed: " + c.error_start)) << stderr_;
    EXPECT_TRUE(stderr_.ends_with("\n")) << stderr_;
    EXPECT_EQ(std::count(stderr_.begin(), stderr_.end(), '\n'), 1) << "one line: " << stderr_;
    // Tests for a regular file rather than for existence, because the last row leaves a folder at
    // this path.
    EXPECT_FALSE(velmora::is_regular_file(primary())) << "nothing was written";
  }
}

TEST(HotkeyConfigFileTest, SavesEveryKeyInOrderAndTextBeyondAsciiAsUtf8) {
  vt::TempDir dir;
  HotkeyConfig config;
  config.modifier = "Ålt \"quoted\"";
  config.prev_key = "kp4";
  config.debounce_ms = 10000;
  // Neither `new` nor `folders` exists: saving creates the missing parents.
  const fs::path file = dir / "new" / "folders" / kHotkeyConfigFileName;
  ASSERT_TRUE(save_hotkey_config(config, file).ok());
  EXPECT_EQ(vt::read_file(file), R"({
  "enabled": true,
  "prev_key": "kp4",
  "next_key": "5",
  "play_key": "2",
  "stop_key": "3",
  "require_modifier": true,
  "modifier": "Ålt \"quoted\"",
  "debounce_ms": 10000,
  "swallow_keys": true,
  "debug": false
})");
  auto loaded = load_hotkey_config(file);
  ASSERT_TRUE(loaded.ok());
  // Reading the file back must give an equal configuration, which covers the escaped quotes and
  // the non-ASCII letter in both directions.
  EXPECT_EQ(*loaded, config);

  auto missing = load_hotkey_config(dir / "missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().detail(),
            "Cannot read config " + (dir / "missing.json").string() + ": No such file or directory (os error 2)");
}

TEST(PedalKeyTest, AcceptsDigitsKeypadFourAndFiveAndF13ToF16) {
  // Names are trimmed and lower-cased before they are matched, so " F13 " and "KP4" are accepted.
  // Both steps follow Unicode, not just ASCII, as the last two rows show.
  const std::pair<const char*, PedalKey> accepted[] = {
      {"0", PedalKey::Digit0},
      {"1", PedalKey::Digit1},
      {"2", PedalKey::Digit2},
      {"3", PedalKey::Digit3},
      {"4", PedalKey::Digit4},
      {"5", PedalKey::Digit5},
      {"6", PedalKey::Digit6},
      {"7", PedalKey::Digit7},
      {"8", PedalKey::Digit8},
      {"9", PedalKey::Digit9},
      {" F13 ", PedalKey::F13},
      {"KP4", PedalKey::Keypad4},
      {"kp5", PedalKey::Keypad5},
      {"\tf14\n", PedalKey::F14},
      {"F15", PedalKey::F15},
      {"f16", PedalKey::F16},
      {"\u00A0\u3000F13\u2028", PedalKey::F13},  // Unicode white space
      {"\u212Ap4", PedalKey::Keypad4},           // the Kelvin sign lower-cases to k
  };
  for (const auto& [name, key] : accepted) {
    auto parsed = parse_pedal_key(name);
    ASSERT_TRUE(parsed.ok()) << name;
    EXPECT_EQ(*parsed, key) << name;
  }
}

TEST(PedalKeyTest, RefusesEverythingElseNamingTheTrimmedLowerCasedName) {
  // Only the ends are trimmed, so " Kp 4 " keeps its inner space and is refused. Lower-casing may
  // lengthen a name: İ becomes i followed by a combining dot. A byte that is not valid UTF-8
  // passes through unchanged.
  const std::pair<const char*, const char*> refused[] = {
      {"A", "Unsupported key: a"},       {"F12", "Unsupported key: f12"},
      {"kp6", "Unsupported key: kp6"},   {"numpad4", "Unsupported key: numpad4"},
      {"", "Unsupported key: "},         {" \t ", "Unsupported key: "},
      {"10", "Unsupported key: 10"},     {" Kp 4 ", "Unsupported key: kp 4"},
      {"ÄÖ", "Unsupported key: äö"},     {"ΣΩ", "Unsupported key: σω"},
      {"Ж", "Unsupported key: ж"},       {"İ", "Unsupported key: i\u0307"},
      {"\xff", "Unsupported key: \xff"},
  };
  for (const auto& [name, text] : refused) {
    auto parsed = parse_pedal_key(name);
    ASSERT_FALSE(parsed.ok()) << name;
    EXPECT_EQ(parsed.error().detail(), text) << name;
  }
}

// Checks three functions on the same configuration: the modifier to register, the hint to show and
// the warning. They can differ: "cmd" registers Alt but appears as "cmd+4" in the hint, and the
// warning tells the user which key really works.
TEST(ModifierTest, NamesRegisterAndShowAsTheTableSays) {
  struct Case {
    const char* modifier;
    bool require;
    ModifierSet registered;
    const char* hint;
    std::optional<std::string> warning = std::nullopt;
  };
  const ModifierSet alt(Modifier::Alt);
  // Builds the expected warning, which quotes the name lower-cased, as the hint shows it.
  const auto outside = [](const std::string& lower) {
    return "Modifier \"" + lower + "\" is not one of alt, ctrl, shift, win: the keys use Alt";
  };
  const Case cases[] = {
      {"alt", true, alt, "Alt+4 Previous · Alt+5 Next · Alt+2 Play/Pause · Alt+3 Stop"},
      {"ALT", true, alt, "Alt+4 Previous · Alt+5 Next · Alt+2 Play/Pause · Alt+3 Stop"},
      {"ctrl", true, ModifierSet(Modifier::Ctrl), "Ctrl+4 Previous · Ctrl+5 Next · Ctrl+2 Play/Pause · Ctrl+3 Stop"},
      {"Control", true, ModifierSet(Modifier::Ctrl), "Ctrl+4 Previous · Ctrl+5 Next · Ctrl+2 Play/Pause · Ctrl+3 Stop"},
      {"Shift", true, ModifierSet(Modifier::Shift),
       "Shift+4 Previous · Shift+5 Next · Shift+2 Play/Pause · Shift+3 Stop"},
      {"win", true, ModifierSet(Modifier::Win), "Win+4 Previous · Win+5 Next · Win+2 Play/Pause · Win+3 Stop"},
      {"SUPER", true, ModifierSet(Modifier::Win), "Win+4 Previous · Win+5 Next · Win+2 Play/Pause · Win+3 Stop"},
      {"Windows", true, ModifierSet(Modifier::Win), "Win+4 Previous · Win+5 Next · Win+2 Play/Pause · Win+3 Stop"},
      // Any other text registers Alt, shows lower-cased in the hint, and is warned about.
      {"Cmd", true, alt, "cmd+4 Previous · cmd+5 Next · cmd+2 Play/Pause · cmd+3 Stop", outside("cmd")},
      {"cmd", true, alt, "cmd+4 Previous · cmd+5 Next · cmd+2 Play/Pause · cmd+3 Stop", outside("cmd")},
      {"ctlr", true, alt, "ctlr+4 Previous · ctlr+5 Next · ctlr+2 Play/Pause · ctlr+3 Stop", outside("ctlr")},
      {"", true, alt, "+4 Previous · +5 Next · +2 Play/Pause · +3 Stop", outside("")},
      {" Alt", true, alt, " alt+4 Previous ·  alt+5 Next ·  alt+2 Play/Pause ·  alt+3 Stop",
       outside(" alt")},  // no trimming
      {"ÄLT", true, alt, "ält+4 Previous · ält+5 Next · ält+2 Play/Pause · ält+3 Stop", outside("ält")},
      // No modifier is registered, so its name does not matter.
      {"ctrl", false, ModifierSet(), "4 Previous · 5 Next · 2 Play/Pause · 3 Stop"},
      {"alt", false, ModifierSet(), "4 Previous · 5 Next · 2 Play/Pause · 3 Stop"},
      {"Cmd", false, ModifierSet(), "4 Previous · 5 Next · 2 Play/Pause · 3 Stop"},
  };
  for (const Case& c : cases) {
    HotkeyConfig config;
    config.modifier = c.modifier;
    config.require_modifier = c.require;
    EXPECT_EQ(modifier_flags(config), c.registered) << c.modifier << " " << c.require;
    EXPECT_EQ(hotkey_hint(config), c.hint) << c.modifier << " " << c.require;
    EXPECT_EQ(modifier_warning(config), c.warning) << c.modifier << " " << c.require;
  }
}

// The hint neither trims nor validates. "F13 " leaves two spaces before "Next", and "x" and an
// empty name appear although `parse_pedal_key` refuses both.
TEST(HintTest, ShowsTheKeysExactlyAsStored) {
  HotkeyConfig config;
  config.prev_key = " KP4";
  config.next_key = "F13 ";
  config.play_key = "x";
  config.stop_key = "";
  EXPECT_EQ(hotkey_hint(config), "Alt+ KP4 Previous · Alt+F13  Next · Alt+x Play/Pause · Alt+ Stop");
}

TEST(HotkeyLogTest, PathFollowsVelmoraDataThenHomeThenUserProfile) {
  struct Case {
    std::optional<std::string> data, home, profile;
    fs::path expected;
  };
  // VELMORA_DATA names the folder itself, while HOME and USERPROFILE get `.velmora` added. An
  // empty VELMORA_DATA still wins over HOME and gives a bare relative file name; with none of the
  // three set, the current folder stands in for the home folder.
  const Case cases[] = {
      {"/data/here", "/home/me", "/profile", "/data/here/hotkey.log"},
      {"", "/home/me", "/profile", "hotkey.log"},  // set, even if empty
      {std::nullopt, "/home/me", "/profile", "/home/me/.velmora/hotkey.log"},
      {std::nullopt, std::nullopt, "/profile", "/profile/.velmora/hotkey.log"},
      {std::nullopt, std::nullopt, std::nullopt, "./.velmora/hotkey.log"},
  };
  for (const Case& c : cases) {
    vt::ScopedEnv data("VELMORA_DATA", c.data);
    vt::ScopedEnv home("HOME", c.home);
    vt::ScopedEnv profile("USERPROFILE", c.profile);
    EXPECT_EQ(hotkey_log_path(), c.expected);
  }
}

TEST(HotkeyLogTest, AppendsTimestampedLinesAndEchoesToStandardError) {
  vt::TempDir dir;
  // Neither folder exists yet, so the first logged line has to create both.
  vt::ScopedEnv data("VELMORA_DATA", (dir / "not" / "yet").string());
  const auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Taken before and after the calls in whole seconds, so the stamp can be checked against a range
  // without a fixed clock.
  const auto before = seconds();
  pt::StderrCapture capture;
  hotkey_log("Foot pedal fired: Next");
  hotkey_log("✓ second · line");
  const std::string echoed = capture.finish();
  const auto after = seconds();
  EXPECT_EQ(echoed, "Foot pedal fired: Next\n✓ second · line\n");

  const std::string log = vt::read_file(dir / "not" / "yet" / "hotkey.log");
  EXPECT_EQ(pt::log_messages(dir / "not" / "yet" / "hotkey.log"),
            (std::vector<std::string>{"Foot pedal fired: Next", "✓ second · line"}));
  // Takes the digits between the brackets. For "[1700000000] x" the closing bracket is at index
  // 11, so ten characters are read from index 1.
  const auto stamp = std::stoll(log.substr(1, log.find(']') - 1));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(log.substr(log.find(']')), "] Foot pedal fired: Next\n[" + std::to_string(stamp) + "] ✓ second · line\n")
      << "the same second, or the test straddled one: " << log;

  // A time before 1970 is written as 0, never as a negative number.
  EXPECT_EQ(hotkey_log_line("before 1970", -5), "[0] before 1970\n");
  EXPECT_EQ(hotkey_log_line("x", 1700000000), "[1700000000] x\n");
}

// A log that cannot be written loses its lines without blocking, and says why once, by name.
TEST(HotkeyLogTest, ALogThatCannotBeWrittenIsReportedOnceAndNeverBlocks) {
  vt::TempDir dir;
  const fs::path log = dir / "hotkey.log";
  struct Case {
    const char* kind;
    std::function<void()> make;
    fs::path data;
    fs::path named;  // the path the report names
    std::string why;
  };
  // Each row blocks the log in another way and gives the system's reason for it. The link to
  // itself uses a relative target, which is resolved from the link's own folder and so leads back
  // to the link. The error numbers are those of Linux; 40 for too many links differs on other
  // systems.
  const Case cases[] = {
      {"a named pipe nobody reads", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, dir.path(), log,
       "it is a named pipe (FIFO), not a regular file"},
      {"a folder", [&] { fs::create_directories(log / "inside"); }, dir.path(), log, "Is a directory (os error 21)"},
      {"a link to itself", [&] { fs::create_symlink("hotkey.log", log); }, dir.path(), log,
       "Too many levels of symbolic links (os error 40)"},
      {"a link into a missing folder", [&] { fs::create_symlink(dir / "gone" / "hotkey.log", log); }, dir.path(), log,
       "No such file or directory (os error 2)"},
      {"a file in place of the data folder", [&] { vt::write_file(dir / "file", "a file, not a folder"); },
       dir / "file", dir / "file" / "hotkey.log", "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    c.make();
    vt::ScopedEnv data("VELMORA_DATA", c.data.string());
    const std::string report = "Cannot write log " + c.named.string() + ": " + c.why + "; the pedals go on without it";
    pt::StderrCapture capture;
    hotkey_log("first");
    hotkey_log("second");
    // Both messages are still echoed. The report follows the first one, where the write failed,
    // and is not repeated after the second.
    EXPECT_EQ(capture.finish(), "first\n" + report + "\nsecond\n");
    EXPECT_EQ(hotkey_log_failure(), report);

    std::error_code ignored;
    // Clears whatever blocked the log. For a link this removes the link, not what it points to.
    // The error code overload keeps a failed removal from throwing.
    fs::remove_all(log, ignored);
    fs::remove_all(dir / "file", ignored);
    hotkey_log("written again");
    // A successful write clears the stored failure, and the next row then expects a report of its
    // own.
    EXPECT_EQ(hotkey_log_failure(), std::nullopt);
    // Only the new line is there: "first" and "second" were dropped, not kept for later.
    EXPECT_EQ(pt::log_messages(c.named), std::vector<std::string>{"written again"});
    // The rows share these paths, and making a pipe or a link fails if something is already there,
    // so the log just written has to go too. In the last row `file` is by now a folder.
    fs::remove_all(log, ignored);
    fs::remove_all(dir / "file", ignored);
  }
}

}  // namespace
