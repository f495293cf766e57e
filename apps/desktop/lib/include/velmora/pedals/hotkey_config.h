// Which keystroke is which foot pedal: the configuration HotkeyConfig and its file
// config.hotkey.json, the names of pedal keys and modifiers, the one-line pedal hint, and the
// hotkey log file hotkey.log.
//
// Threads: plain functions on values; none takes a lock. The lookup runs on the thread that
// starts the hotkey service (holding the hotkey lock during a restart); hotkey_log runs on that
// thread and on the hotkey thread, each call appending its whole line with one write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/app_error.h"

namespace velmora::pedals {

inline constexpr const char* kHotkeyConfigFileName = "config.hotkey.json";
inline constexpr const char* kHotkeyLogFileName = "hotkey.log";

// The pedal configuration. Every key of the file is optional; a missing key keeps the default
// below, so with no file at all the pedals are Alt+4, Alt+5, Alt+2 and Alt+3.
// The longest debounce_ms a file may give: longer, and a press would wait for ages to act.
inline constexpr std::uint64_t kLongestDebounceMs = 10'000;

struct HotkeyConfig {
  bool enabled = true;         // false: no pedal hotkeys at all
  std::string prev_key = "4";  // key names exactly as the user wrote them; parse_pedal_key reads them
  std::string next_key = "5";
  std::string play_key = "2";
  std::string stop_key = "3";
  bool require_modifier = true;  // false: the bare keys are registered
  std::string modifier = "alt";
  std::uint64_t debounce_ms = 1200;  // the service raises values below 80 to 80
  bool swallow_keys = true;          // kept and written back; nothing depends on it
  bool debug = false;                // kept and written back; nothing depends on it

  bool operator==(const HotkeyConfig&) const = default;
};

// The keys a pedal may send: the main row's digits, keypad 4 and 5, F13 to F16.
enum class PedalKey : std::uint8_t {
  Digit0,
  Digit1,
  Digit2,
  Digit3,
  Digit4,
  Digit5,
  Digit6,
  Digit7,
  Digit8,
  Digit9,
  Keypad4,
  Keypad5,
  F13,
  F14,
  F15,
  F16,
};

enum class Modifier : std::uint8_t { Alt = 1, Ctrl = 2, Shift = 4, Win = 8 };

// The modifiers registered together with a pedal key (Win is the Windows logo / Super key).
class ModifierSet {
 public:
  constexpr ModifierSet() = default;
  constexpr explicit ModifierSet(Modifier only) : bits_(static_cast<std::uint8_t>(only)) {}
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool has(Modifier m) const { return (bits_ & static_cast<std::uint8_t>(m)) != 0; }
  constexpr std::uint8_t bits() const { return bits_; }
  constexpr bool operator==(const ModifierSet&) const = default;

 private:
  std::uint8_t bits_ = 0;
};

// Parses the text of config.hotkey.json. Keys outside the table are ignored; a key given twice,
// a value of the wrong JSON type, a debounce_ms that is negative, fractional or longer than
// kLongestDebounceMs, invalid JSON or anything
// but white space after the object fails with Internal whose detail is the reader's text
// (naming the line and column for syntax errors).
Result<HotkeyConfig> parse_hotkey_config(std::string_view text);

// The file's text: all ten keys in table order, two blanks of indentation, no final line feed.
std::string serialize_hotkey_config(const HotkeyConfig& config);

// Reads and parses a whole file. Fails with Io "Cannot read config {}: {}" or as
// parse_hotkey_config does. The error's detail is the text to show.
Result<HotkeyConfig> load_hotkey_config(const std::filesystem::path& file);

// Creates the file's folder with its missing ancestors, then replaces the file whole. Fails with
// Io "Cannot create directory {}: {}" or "Cannot write config {}: {}".
Status save_hotkey_config(const HotkeyConfig& config, const std::filesystem::path& file);

struct ResolvedHotkeyConfig {
  HotkeyConfig config;
  std::filesystem::path file;  // always data_folder / "config.hotkey.json"
  // Set when the defaults stand in for a file that could not be used: the error's detail.
  std::optional<std::string> fallback_reason = std::nullopt;
};

// Finds the configuration to use for `data_folder`: the file there; else the first of
// ./scripts/config.hotkey.json and ~/Desktop/velmora-en/scripts/config.hotkey.json, copied into
// the data folder; else the defaults, written there. A modifier "option" (any case) becomes
// "alt" and the file is rewritten. Never fails: any failure writes "Hotkey config load failed:
// {}" to standard error and answers the defaults with the reason, leaving the files as they
// were; so does a named pipe, device or socket in a file's place ("Cannot read config {}: it is
// a named pipe (FIFO), not a regular file"), which is never read. A linked file is rewritten
// through its link.
ResolvedHotkeyConfig resolve_hotkey_config(const std::filesystem::path& data_folder);

// Trims Unicode white space (trim_white_space), lower-cases, and looks the name up: "0"-"9",
// "kp4", "kp5", "f13"-"f16". Fails with Internal "Unsupported key: {}" (the trimmed,
// lower-cased name) as detail.
Result<PedalKey> parse_pedal_key(std::string_view name);

// Empty when require_modifier is false; otherwise the one modifier that `modifier` names
// ("alt"; "ctrl"/"control"; "shift"; "win"/"super"/"windows"), Alt for any other text.
ModifierSet modifier_flags(const HotkeyConfig& config);

// A name outside the modifier table is no error: files carried over from another computer say
// "Cmd", and pedals on Alt serve a show better than none. But the hint shows that name while
// Alt is grabbed, so the service says so: "Modifier \"{}\" is not one of alt, ctrl, shift, win:
// the keys use Alt" with the lower-cased name. nullopt for the table's names and when
// require_modifier is false (no modifier is registered, so its name does not matter).
std::optional<std::string> modifier_warning(const HotkeyConfig& config);

// "Alt+4 Previous · Alt+5 Next · Alt+2 Play/Pause · Alt+3 Stop" for the defaults: the
// modifier's hint form and "+" before each key (nothing when require_modifier is false), the
// key strings as stored.
std::string hotkey_hint(const HotkeyConfig& config);

// $VELMORA_DATA/hotkey.log when VELMORA_DATA is set, else <home>/.velmora/hotkey.log (home:
// HOME, else USERPROFILE, else ".").
std::filesystem::path hotkey_log_path();

// Writes `message` and a line feed to standard error, then appends "[<seconds since 1970>] "
// + message + line feed to hotkey_log_path(), creating its folder. Never blocks and never fails:
// a log that cannot be written (a named pipe in its place, a folder, a full disk) loses the line,
// and the reason, "Cannot write log {path}: {why}; the pedals go on without it", goes to standard
// error once until a line is written again.
void hotkey_log(std::string_view message);

// The reason the latest line did not reach the log (as hotkey_log reports it), or nothing when
// it did.
std::optional<std::string> hotkey_log_failure();

// The log line for `message` at `seconds_since_1970` (negative counts as 0).
std::string hotkey_log_line(std::string_view message, std::int64_t seconds_since_1970);

// Lower case of key and modifier names: the Latin, Greek and Cyrillic letters (and the Kelvin
// and Ångström signs); other characters are kept as they are.
std::string unicode_lower(std::string_view text);

}  // namespace velmora::pedals
