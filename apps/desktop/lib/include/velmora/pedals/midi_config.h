// MIDI pedals: which MIDI message is which foot pedal (config.midi.json), what counts as a press,
// and the bindings in words.
//
// Threads: plain functions on values; none takes a lock. MidiPressDetector is owned by the MIDI
// thread alone.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velmora/app_error.h"

namespace velmora::pedals {

enum class PedalAction;

inline constexpr const char* kMidiConfigFileName = "config.midi.json";

enum class MidiKind : std::uint8_t { Note, ControlChange, Program };

// One MIDI message that a pedal sends when it is pressed.
struct MidiBinding {
  MidiKind kind = MidiKind::Note;
  std::optional<int> channel;  // 1-16; none: any channel
  int number = 0;              // note, controller or program number, 0-127
  std::string port;            // text the port's name must contain; empty: any port

  bool operator==(const MidiBinding&) const = default;
};

// The bindings of the MIDI pedals, in the order of kMidiPedalActions. A press acts for the first
// action with a matching binding.
struct MidiConfig {
  std::array<std::vector<MidiBinding>, 5> bindings;

  bool operator==(const MidiConfig&) const = default;
};

// The key of an action in config.midi.json and in midi_learn's argument: "previous", "next",
// "play_pause", "stop", "fade_out".
std::string_view midi_action_key(PedalAction action);
std::optional<PedalAction> midi_action_from_key(std::string_view key);

// Parses the text of config.midi.json: an object whose keys are the action keys (each optional,
// a list of bindings; files from before Fade out have no "fade_out"). Unknown keys, a key given twice, a value of the
// wrong type or out of range, and invalid JSON fail with Internal; the detail names what and where, e.g.
// "`next`[0]: `number` must be an integer from 0 to 127, found 128".
Result<MidiConfig> parse_midi_config(std::string_view text);

// The file's text: the keys in action order, two blanks of indentation; "fade_out" only when it
// has a binding, so that a file without one stays as earlier versions read it.
std::string serialize_midi_config(const MidiConfig& config);

// Creates the data folder if needed and replaces the file whole. Fails with Io "Cannot write
// config {}: {}".
Status save_midi_config(const MidiConfig& config, const std::filesystem::path& file);

struct ResolvedMidiConfig {
  MidiConfig config;
  std::filesystem::path file;                         // data_folder / "config.midi.json"
  std::optional<std::string> problem = std::nullopt;  // why the file could not be used: no bindings are in use
};

// Reads data_folder/config.midi.json, writing one without bindings when there is none. Never
// fails: a file that cannot be read or parsed leaves it as it is and answers no bindings with
// the reason ("config.midi.json rejected (no MIDI bindings are in use): {}").
ResolvedMidiConfig resolve_midi_config(const std::filesystem::path& data_folder);

// A press as the MIDI thread recognised it, before it is matched against the bindings.
struct MidiPress {
  MidiKind kind;
  int channel;  // 1-16
  int number;
  std::string port;  // the port's full name
};

// "CC 64 on channel 1 (FS-1)", "Note 60 on any channel", "Program 5 on channel 10".
std::string midi_binding_words(const MidiBinding& binding);

// Whether `press` is what `binding` describes.
bool midi_binding_matches(const MidiBinding& binding, const MidiPress& press);

// The binding that midi_learn makes of a press: its kind, channel and number, and the port's
// device name (the part of the port name before the first ':').
MidiBinding binding_for_press(const MidiPress& press);

// Turns raw MIDI messages into presses: a Note On with velocity above 0, a Control Change whose
// value crosses from below 64 to 64 or above (the value before the first message of a controller
// counts as below 64), a Program Change. Everything else (releases, running values, clock,
// SysEx) is no press.
class MidiPressDetector {
 public:
  std::optional<MidiPress> feed(const std::string& port, const std::vector<unsigned char>& message);
  // Forgets the controller values of a port that went away.
  void forget_port(const std::string& port);

 private:
  // (port, channel, controller) -> last value
  std::map<std::tuple<std::string, int, int>, int> controller_values_;
};

}  // namespace velmora::pedals
