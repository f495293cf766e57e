// config.midi.json, the press rules of MIDI messages and the bindings in words.
#include "velmora/pedals/midi_config.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "velmora/files.h"
#include "velmora/pedals/hotkey_service.h"
#include "velmora/strict_json.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora::pedals {
namespace {

using Json = nlohmann::json;

// Indexed by the numeric value of PedalAction in midi_action_key, so the order here must follow
// the enum. The strings are also the top-level keys of the config file: after renaming one, a file
// that still has the old key is refused as a whole.
constexpr std::array<std::string_view, 5> kActionKeys = {"previous", "next", "play_pause", "stop", "fade_out"};
// A controller value of 64 or more counts as down, 63 or less as up.
constexpr int kControllerThreshold = 64;

AppError refused(std::string text) { return AppError::internal(std::move(text)); }

std::string_view kind_key(MidiKind kind) {
  switch (kind) {
    case MidiKind::Note:
      return "note";
    case MidiKind::ControlChange:
      return "cc";
    case MidiKind::Program:
      return "program";
  }
  return "";
}

std::string_view kind_words(MidiKind kind) {
  switch (kind) {
    case MidiKind::Note:
      return "Note";
    case MidiKind::ControlChange:
      return "CC";
    case MidiKind::Program:
      return "Program";
  }
  return "";
}

// A whole number in [low, high], or nothing.
std::optional<int> small_integer(const Json& value, int low, int high) {
  // The JSON library holds non-negative integers as unsigned and negative ones as signed, hence
  // two branches. The range is checked in 64 bits before the cast, so 4294967297 is refused
  // instead of shrinking to 1. `low` must not be negative, or its cast here would wrap. A
  // fraction, even 5.0, matches neither branch.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n >= static_cast<std::uint64_t>(low) && n <= static_cast<std::uint64_t>(high)) return static_cast<int>(n);
  } else if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= low && n <= high) return static_cast<int>(n);
  }
  return std::nullopt;
}

// Fields may come in any order, and the first bad one ends the parse. `kind` and `number` are
// required; without `channel` or `port` the binding accepts any channel or any port. `where` only
// prefixes the error texts.
Result<MidiBinding> parse_binding(const Json& item, const std::string& where) {
  if (!item.is_object())
    return refused(velmora::fill("{}: expected an object, found {}", where, describe_json_value(item)));
  MidiBinding binding;
  bool has_kind = false;
  bool has_number = false;
  for (const auto& [key, value] : item.items()) {
    if (key == "kind") {
      // A value that is not text becomes an empty string and falls through to the refusal below,
      // so get never throws here.
      std::string text = value.is_string() ? value.get<std::string>() : std::string();
      if (text == "note") {
        binding.kind = MidiKind::Note;
      } else if (text == "cc") {
        binding.kind = MidiKind::ControlChange;
      } else if (text == "program") {
        binding.kind = MidiKind::Program;
      } else {
        return refused(velmora::fill("{}: `kind` must be \"note\", \"cc\" or \"program\", found {}", where,
                                     describe_json_value(value)));
      }
      has_kind = true;
    } else if (key == "channel") {
      auto channel = small_integer(value, 1, 16);
      if (!channel)
        return refused(velmora::fill("{}: `channel` must be an integer from 1 to 16, found {}", where,
                                     describe_json_value(value)));
      binding.channel = channel;
    } else if (key == "number") {
      // The same 0 to 127 that MidiPressDetector::feed yields after masking a data byte to seven
      // bits.
      auto number = small_integer(value, 0, 127);
      if (!number)
        return refused(velmora::fill("{}: `number` must be an integer from 0 to 127, found {}", where,
                                     describe_json_value(value)));
      binding.number = *number;
      has_number = true;
    } else if (key == "port") {
      if (!value.is_string())
        return refused(velmora::fill("{}: `port` must be text, found {}", where, describe_json_value(value)));
      binding.port = value.get<std::string>();
    } else {
      // Refusing unknown fields keeps a slip such as `chanel` from quietly giving a binding that
      // matches every channel.
      return refused(velmora::fill("{}: unknown field `{}` (use kind, channel, number, port)", where, key));
    }
  }
  // The flags are needed because a default-built binding cannot show whether the field was given.
  if (!has_kind) return refused(velmora::fill("{}: missing field `kind`", where));
  if (!has_number) return refused(velmora::fill("{}: missing field `number`", where));
  return binding;
}

}  // namespace

// There is no range check, so `action` must be one of the five that have a key.
std::string_view midi_action_key(PedalAction action) { return kActionKeys[static_cast<std::size_t>(action)]; }

// The comparison is exact, case included: `Next` finds nothing.
std::optional<PedalAction> midi_action_from_key(std::string_view key) {
  for (PedalAction action : kMidiPedalActions) {
    if (midi_action_key(action) == key) return action;
  }
  return std::nullopt;
}

// All or nothing: the first error drops what was read so far. An action missing from the text
// keeps an empty list.
Result<MidiConfig> parse_midi_config(std::string_view text) {
  auto root = parse_json_strict(text);
  if (!root) return root.error();
  if (!root->is_object())
    return refused(velmora::fill("invalid type: expected an object, found {}", describe_json_value(*root)));
  MidiConfig config;
  for (const auto& [key, value] : root->items()) {
    auto action = midi_action_from_key(key);
    if (!action)
      return refused(velmora::fill("unknown field `{}` (use previous, next, play_pause, stop, fade_out)", key));
    if (!value.is_array())
      return refused(velmora::fill("`{}` must be a list of bindings, found {}", key, describe_json_value(value)));
    auto& bindings = config.bindings[static_cast<std::size_t>(*action)];
    for (std::size_t i = 0; i < value.size(); ++i) {
      // The index counts from 0, so an error in the second binding of next is reported at
      // `next`[1].
      auto binding = parse_binding(value[i], velmora::fill("`{}`[{}]", key, i));
      if (!binding) return binding.error();
      bindings.push_back(std::move(*binding));
    }
  }
  return config;
}

// ordered_json keeps insertion order, so the keys come out in the order of kMidiPedalActions and
// not alphabetically.
std::string serialize_midi_config(const MidiConfig& config) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (PedalAction action : kMidiPedalActions) {
    // An empty fade_out is left out, while the other actions are written even as empty lists. Both
    // read back the same.
    if (action == PedalAction::FadeOut && config.bindings[static_cast<std::size_t>(action)].empty()) continue;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const MidiBinding& binding : config.bindings[static_cast<std::size_t>(action)]) {
      nlohmann::ordered_json item = nlohmann::ordered_json::object();
      item["kind"] = kind_key(binding.kind);
      // An unset channel, like an empty port below, is omitted, which parse_binding reads back as
      // any.
      if (binding.channel) item["channel"] = *binding.channel;
      item["number"] = binding.number;
      if (!binding.port.empty()) item["port"] = binding.port;
      list.push_back(std::move(item));
    }
    root[std::string(midi_action_key(action))] = std::move(list);
  }
  // Port names come from the MIDI system and may hold invalid UTF-8; write U+FFFD rather than fail.
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Status save_midi_config(const MidiConfig& config, const fs::path& file) {
  // A bare file name has no parent, so there is no folder to create.
  if (file.has_parent_path()) {
    if (Status created = create_folder_all(file.parent_path()); !created) return created;
  }
  return write_file_whole(file, serialize_midi_config(config), "Cannot write config");
}

// Always returns a config that can be used. On failure it has no bindings and `problem` is set,
// which makes midi_learn refuse to save over the user's file.
ResolvedMidiConfig resolve_midi_config(const fs::path& data_folder) {
  const fs::path file = data_folder / kMidiConfigFileName;
  auto reject = [&file](const AppError& why) {
    std::string problem =
        velmora::fill("{} rejected (no MIDI bindings are in use): {}", kMidiConfigFileName, why.detail());
    std::string line = velmora::fill("MIDI config load failed: {}\n", why.detail());
    std::fwrite(line.data(), 1, line.size(), stderr);
    return ResolvedMidiConfig{MidiConfig{}, file, std::move(problem)};
  };
  // A named pipe or a device in the file's place is reported, never read and never replaced.
  if (Status usable = refuse_special_file(file, "Cannot read config"); !usable) return reject(usable.error());
  // With no regular file there, a default config is written first; if that fails, it is reported
  // like a bad file.
  if (!velmora::is_regular_file(file)) {
    if (Status saved = save_midi_config(MidiConfig{}, file); !saved) return reject(saved.error());
    return {MidiConfig{}, file};
  }
  auto text = read_file_whole(file, "Cannot read config");
  if (!text) return reject(text.error());
  auto config = parse_midi_config(*text);
  if (!config) return reject(config.error());
  return {std::move(*config), file};
}

// For example, controller 64 with no channel and port Pedal gives "CC 64 on any channel (Pedal)".
std::string midi_binding_words(const MidiBinding& binding) {
  std::string words = velmora::fill("{} {} on ", kind_words(binding.kind), binding.number);
  words += binding.channel ? velmora::fill("channel {}", *binding.channel) : std::string("any channel");
  if (!binding.port.empty()) words += velmora::fill(" ({})", binding.port);
  return words;
}

bool midi_binding_matches(const MidiBinding& binding, const MidiPress& press) {
  if (binding.kind != press.kind || binding.number != press.number) return false;
  if (binding.channel && *binding.channel != press.channel) return false;
  // The port is matched as a case-sensitive part of the name, so Pedal matches "Pedal:Pedal MIDI 1
  // 20:0".
  return binding.port.empty() || press.port.find(binding.port) != std::string::npos;
}

MidiBinding binding_for_press(const MidiPress& press) {
  // Only the part before the first colon is kept, so the binding still matches if the rest of the
  // name changes. Without a colon, find returns npos and substr keeps the whole name.
  return MidiBinding{press.kind, press.channel, press.number, press.port.substr(0, press.port.find(':'))};
}

std::optional<MidiPress> MidiPressDetector::feed(const std::string& port, const std::vector<unsigned char>& message) {
  if (message.empty()) return std::nullopt;
  const int status = message[0] & 0xF0;
  // The low four bits hold the channel as 0 to 15, shown as 1 to 16: 0x93 is a Note On on channel
  // 4.
  const int channel = (message[0] & 0x0F) + 1;
  // A missing byte gives -1, which keeps a cut-off message apart from a real data value of 0.
  auto data = [&message](std::size_t i) { return i < message.size() ? (message[i] & 0x7F) : -1; };
  switch (status) {
    case 0x90:  // Note On; velocity 0 is a Note Off by another name
      if (data(1) < 0 || data(2) <= 0) return std::nullopt;
      return MidiPress{MidiKind::Note, channel, data(1), port};
    case 0xB0: {
      if (data(1) < 0 || data(2) < 0) return std::nullopt;
      // A controller not seen before starts at 0, so a first value of 127 is already a press.
      // try_emplace leaves a stored value alone.
      auto [it, inserted] = controller_values_.try_emplace({port, channel, data(1)}, 0);
      const int before = it->second;
      // Stored on every message, falling values too, since a new press needs a drop below the
      // threshold first. The values 70, 100, 20, 90 give presses at 70 and 90 only.
      it->second = data(2);
      if (before < kControllerThreshold && data(2) >= kControllerThreshold)
        return MidiPress{MidiKind::ControlChange, channel, data(1), port};
      return std::nullopt;
    }
    case 0xC0:
      // Program changes have no release, so each one is a press, even when the same number
      // repeats.
      if (data(1) < 0) return std::nullopt;
      return MidiPress{MidiKind::Program, channel, data(1), port};
    default:
      return std::nullopt;
  }
}

// Called when a port closes. Otherwise a controller last seen at 127 would still count as down,
// and its first press after the port reopens would be lost.
void MidiPressDetector::forget_port(const std::string& port) {
  std::erase_if(controller_values_, [&port](const auto& entry) { return std::get<0>(entry.first) == port; });
}

}  // namespace velmora::pedals
