// config.hotkey.json, the key and modifier names, the pedal hint and the hotkey log.
#include "velmora/pedals/hotkey_config.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "velmora/files.h"
#include "velmora/platform.h"
#include "velmora/strict_json.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora::pedals {
namespace {

using Json = nlohmann::json;

// ---- UTF-8 code points -------------------------------------------------------------------

// The code point that starts at `at` and its length in bytes; nullopt for an invalid sequence.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

std::optional<CodePoint> decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80             ? 1
                       : (lead & 0xE0) == 0xC0 ? 2
                       : (lead & 0xF0) == 0xE0 ? 3
                       : (lead & 0xF8) == 0xF0 ? 4
                                               : 0;
  if (length == 0 || at + length > text.size()) return std::nullopt;
  // valid_utf8 already knows every rule (overlong forms, surrogates); ask it.
  std::string_view sequence = text.substr(at, length);
  if (valid_utf8(sequence) != sequence) return std::nullopt;
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return CodePoint{value, length};
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Lower case of the alphabets a key or modifier name might plausibly be typed in.
void append_lower(std::string& out, char32_t cp) {
  auto in = [cp](char32_t first, char32_t last) { return cp >= first && cp <= last; };
  if (in(U'A', U'Z') || (in(0xC0, 0xDE) && cp != 0xD7) || (in(0x391, 0x3AB) && cp != 0x3A2) || in(0x410, 0x42F)) {
    cp += 0x20;
  } else if (in(0x400, 0x40F)) {
    cp += 0x50;
  } else if (cp == 0x130) {  // İ lower-cases to i followed by a combining dot above
    out += 'i';
    cp = 0x307;
  } else if (((in(0x100, 0x12F) || in(0x132, 0x137) || in(0x14A, 0x177)) && cp % 2 == 0) ||
             ((in(0x139, 0x148) || in(0x179, 0x17E)) && cp % 2 == 1)) {
    cp += 1;  // capital and small letter in pairs: the capital first
  } else if (cp == 0x178) {
    cp = 0xFF;
  } else if (cp == 0x212A) {  // Kelvin sign
    cp = U'k';
  } else if (cp == 0x212B) {  // Ångström sign
    cp = 0xE5;
  } else if (cp == 0x1E9E) {  // capital sharp s
    cp = 0xDF;
  }
  encode(out, cp);
}

// ---- the file -----------------------------------------------------------------------------

AppError reader_error(std::string text) { return AppError::internal(std::move(text)); }

AppError wrong_type(std::string_view key, std::string_view expected, const Json& found) {
  return reader_error(velmora::fill("invalid type for `{}`: expected {}, found {}", key, expected,
                                    velmora::describe_json_value(found)));
}

Status read_bool(const Json& root, const char* key, bool& field) {
  auto it = root.find(key);
  if (it == root.end()) return {};
  if (!it->is_boolean()) return wrong_type(key, "true or false", *it);
  field = it->get<bool>();
  return {};
}

Status read_string(const Json& root, const char* key, std::string& field) {
  auto it = root.find(key);
  if (it == root.end()) return {};
  if (!it->is_string()) return wrong_type(key, "text", *it);
  field = it->get<std::string>();
  return {};
}

Status read_debounce(const Json& root, std::uint64_t& field) {
  constexpr const char* kKey = "debounce_ms";
  constexpr const char* kExpected = "an unsigned 64-bit integer";
  auto it = root.find(kKey);
  if (it == root.end()) return {};
  // nlohmann keeps non-negative integers unsigned and negative ones signed; fractions, exponents
  // and integers beyond 64 bits are floats.
  if (it->is_number_unsigned()) {
    // Far longer, and the pedals would look running while no press after the first could act.
    if (it->get<std::uint64_t>() > kLongestDebounceMs)
      return reader_error(velmora::fill("invalid value for `{}`: expected 0 to {} milliseconds, found {}", kKey,
                                        kLongestDebounceMs, velmora::describe_json_value(*it)));
    field = it->get<std::uint64_t>();
    return {};
  }
  if (it->is_number_integer()) {
    if (it->get<std::int64_t>() == 0) {  // "-0"
      field = 0;
      return {};
    }
    return reader_error(velmora::fill("invalid value for `{}`: expected {}, found {}", kKey, kExpected,
                                      velmora::describe_json_value(*it)));
  }
  return wrong_type(kKey, kExpected, *it);
}

std::string config_text(const HotkeyConfig& config) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();  // keeps the table order
  object["enabled"] = config.enabled;
  object["prev_key"] = config.prev_key;
  object["next_key"] = config.next_key;
  object["play_key"] = config.play_key;
  object["stop_key"] = config.stop_key;
  object["require_modifier"] = config.require_modifier;
  object["modifier"] = config.modifier;
  object["debounce_ms"] = config.debounce_ms;
  object["swallow_keys"] = config.swallow_keys;
  object["debug"] = config.debug;
  // A configuration made in code may hold invalid UTF-8; write U+FFFD rather than fail.
  return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The lookup's fallback: one line on standard error (not the hotkey log), then the defaults.
ResolvedHotkeyConfig fall_back(fs::path file, const AppError& why) {
  std::string line = velmora::fill("Hotkey config load failed: {}\n", why.detail());
  std::fwrite(line.data(), 1, line.size(), stderr);
  return {HotkeyConfig{}, std::move(file), why.detail()};
}

// The places where earlier installations kept the file, in the order they are tried.
std::array<fs::path, 2> earlier_locations() {
  return {fs::path("scripts") / kHotkeyConfigFileName,
          platform::desktop_folder() / "velmora-en" / "scripts" / kHotkeyConfigFileName};
}

const char* modifier_hint(const std::string& lower) {
  if (lower == "alt") return "Alt";
  if (lower == "ctrl" || lower == "control") return "Ctrl";
  if (lower == "shift") return "Shift";
  if (lower == "win" || lower == "super" || lower == "windows") return "Win";
  return nullptr;
}

// Why the log's latest line was lost, so that the same reason is reported once. Taken by every
// thread that logs; a leaf lock.
struct LogFailure {
  std::mutex mutex;
  std::optional<std::string> text;  // guarded by mutex
};
LogFailure& log_failure() {
  static auto* failure = new LogFailure;  // a worker may still log at exit
  return *failure;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (auto cp = decode_at(text, at)) {
      append_lower(out, cp->value);
      at += cp->length;
    } else {
      out += text[at++];  // not UTF-8: kept byte for byte
    }
  }
  return out;
}

Result<HotkeyConfig> parse_hotkey_config(std::string_view text) {
  auto root = velmora::parse_json_strict(text);
  if (!root) return root.error();
  if (!root->is_object())
    return reader_error(
        velmora::fill("invalid type: expected an object, found {}", velmora::describe_json_value(*root)));
  HotkeyConfig config;
  for (const Status& read :
       {read_bool(*root, "enabled", config.enabled), read_string(*root, "prev_key", config.prev_key),
        read_string(*root, "next_key", config.next_key), read_string(*root, "play_key", config.play_key),
        read_string(*root, "stop_key", config.stop_key), read_bool(*root, "require_modifier", config.require_modifier),
        read_string(*root, "modifier", config.modifier), read_debounce(*root, config.debounce_ms),
        read_bool(*root, "swallow_keys", config.swallow_keys), read_bool(*root, "debug", config.debug)}) {
    if (!read) return read.error();  // the first wrong key in table order
  }
  return config;
}

std::string serialize_hotkey_config(const HotkeyConfig& config) { return config_text(config); }

Result<HotkeyConfig> load_hotkey_config(const fs::path& file) {
  auto text = read_file_whole(file, "Cannot read config");
  if (!text) return text.error();
  return parse_hotkey_config(*text);
}

Status save_hotkey_config(const HotkeyConfig& config, const fs::path& file) {
  if (file.has_parent_path()) {
    if (Status created = create_folder_all(file.parent_path()); !created) return created;
  }
  return write_file_whole(file, config_text(config), "Cannot write config");
}

ResolvedHotkeyConfig resolve_hotkey_config(const fs::path& data_folder) {
  const fs::path primary = data_folder / kHotkeyConfigFileName;
  HotkeyConfig config;
  // A named pipe or a device in a file's place is reported, never read (it could block) and
  // never replaced by the defaults.
  if (Status usable = refuse_special_file(primary, "Cannot read config"); !usable)
    return fall_back(primary, usable.error());
  if (velmora::is_regular_file(primary)) {
    auto loaded = load_hotkey_config(primary);
    if (!loaded) return fall_back(primary, loaded.error());
    config = std::move(*loaded);
  } else {
    std::optional<fs::path> earlier;
    for (const fs::path& candidate : earlier_locations()) {
      if (Status usable = refuse_special_file(candidate, "Cannot read config"); !usable)
        return fall_back(primary, usable.error());
      if (velmora::is_regular_file(candidate)) {
        earlier = candidate;
        break;
      }
    }
    if (earlier) {
      auto loaded = load_hotkey_config(*earlier);
      if (!loaded) return fall_back(primary, loaded.error());
      config = std::move(*loaded);
    }
    // An earlier file is copied (as its configuration); otherwise the defaults are written.
    if (Status saved = save_hotkey_config(config, primary); !saved) return fall_back(primary, saved.error());
  }
  // "option" is the Mac name of Alt; the file is corrected once so that it says what is used.
  if (ascii_lower(config.modifier) == "option") {
    config.modifier = "alt";
    if (Status saved = save_hotkey_config(config, primary); !saved) return fall_back(primary, saved.error());
  }
  return {std::move(config), primary};
}

Result<PedalKey> parse_pedal_key(std::string_view name) {
  const std::string key = unicode_lower(trim_white_space(name));
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9')
    return static_cast<PedalKey>(static_cast<int>(PedalKey::Digit0) + (key[0] - '0'));
  static constexpr std::pair<std::string_view, PedalKey> kNamed[] = {
      {"kp4", PedalKey::Keypad4}, {"kp5", PedalKey::Keypad5}, {"f13", PedalKey::F13},
      {"f14", PedalKey::F14},     {"f15", PedalKey::F15},     {"f16", PedalKey::F16},
  };
  for (const auto& [known, pedal_key] : kNamed) {
    if (key == known) return pedal_key;
  }
  return AppError::internal(velmora::fill("Unsupported key: {}", key));
}

ModifierSet modifier_flags(const HotkeyConfig& config) {
  if (!config.require_modifier) return ModifierSet();
  const std::string lower = unicode_lower(config.modifier);
  if (lower == "ctrl" || lower == "control") return ModifierSet(Modifier::Ctrl);
  if (lower == "shift") return ModifierSet(Modifier::Shift);
  if (lower == "win" || lower == "super" || lower == "windows") return ModifierSet(Modifier::Win);
  return ModifierSet(Modifier::Alt);  // "alt", and any name outside the table
}

std::optional<std::string> modifier_warning(const HotkeyConfig& config) {
  if (!config.require_modifier) return std::nullopt;
  const std::string lower = unicode_lower(config.modifier);
  if (modifier_hint(lower) != nullptr) return std::nullopt;
  return velmora::fill("Modifier \"{}\" is not one of alt, ctrl, shift, win: the keys use Alt", lower);
}

std::string hotkey_hint(const HotkeyConfig& config) {
  std::string prefix;
  if (config.require_modifier) {
    const std::string lower = unicode_lower(config.modifier);
    const char* shown = modifier_hint(lower);
    prefix = (shown != nullptr ? std::string(shown) : lower) + "+";
  }
  return velmora::fill("{}{} Previous · {}{} Next · {}{} Play/Pause · {}{} Stop", prefix, config.prev_key, prefix,
                       config.next_key, prefix, config.play_key, prefix, config.stop_key);
}

fs::path hotkey_log_path() {
  if (auto data = platform::environment_path("VELMORA_DATA")) return *data / kHotkeyLogFileName;
  return platform::home_folder() / ".velmora" / kHotkeyLogFileName;
}

std::string hotkey_log_line(std::string_view message, std::int64_t seconds_since_1970) {
  return velmora::fill("[{}] {}\n", seconds_since_1970 < 0 ? 0 : seconds_since_1970, message);
}

void hotkey_log(std::string_view message) {
  std::string echo = velmora::fill("{}\n", message);
  std::fwrite(echo.data(), 1, echo.size(), stderr);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string line = hotkey_log_line(message, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const fs::path file = hotkey_log_path();
  if (file.has_parent_path()) (void)create_folder_all(file.parent_path());
  // A lost line must never disturb the pedals; the reason is said once, not at every press.
  Status written = append_to_file(file, line, "Cannot write log");
  LogFailure& failure = log_failure();
  std::lock_guard<std::mutex> hold(failure.mutex);
  if (written) {
    failure.text.reset();
    return;
  }
  std::string text = velmora::fill("{}; the pedals go on without it", written.error().detail());
  if (failure.text == text) return;
  const std::string report = text + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  failure.text = std::move(text);
}

std::optional<std::string> hotkey_log_failure() {
  LogFailure& failure = log_failure();
  std::lock_guard<std::mutex> hold(failure.mutex);
  return failure.text;
}

}  // namespace velmora::pedals
