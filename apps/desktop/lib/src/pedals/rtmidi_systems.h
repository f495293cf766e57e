// The MIDI systems RtMidi reaches on this platform, one file per platform, chosen by CMake:
// rtmidi_systems_linux.cc (the ALSA sequencer, JACK), rtmidi_systems_windows.cc (WinMM).
#pragma once

#include <rtmidi/RtMidi.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::pedals {

// What RtMidi does not tell: that the server its clients talk to has gone (its port lists then
// read empty for ever, even once a new server runs), and that a port opened earlier no longer
// feeds this program (unplugged and plugged in again under the same name between two listings).
// Made and asked on the MIDI thread only.
class SystemWatch {
 public:
  virtual ~SystemWatch() = default;
  // True once the server this watch was made on has gone; every client made on it is dead.
  virtual bool server_gone() = 0;
  // Whether the output port `name` (as RtMidi lists it) still delivers to an input of this program
  // whose port is named `input_port`.
  virtual bool still_feeds(const std::string& name, const std::string& input_port) = 0;
};

struct RtMidiSystem {
  std::string name;  // as midi_info names it: "ALSA sequencer", "JACK", "Windows MIDI"
  RtMidi::Api api;
  // Whether the system is there now; asked at every rescan until it is, so it must be quick and
  // quiet (no library writing its failure to standard error).
  std::function<bool()> available;
  // Made each time the system appears; null (or no function) when the system needs no watching.
  std::function<std::unique_ptr<SystemWatch>()> watch = nullptr;
  // For midi_info while a watched server is gone: "JACK server gone; waiting for it".
  std::string gone_text = {};
};

std::vector<RtMidiSystem> rtmidi_systems();

// Why none of them is there, in words for the user.
std::string no_midi_system_reason();

}  // namespace velmora::pedals
