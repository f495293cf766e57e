// The MIDI systems RtMidi reaches on this platform, one file per platform, chosen by CMake:
// rtmidi_systems_linux.cc (the ALSA sequencer, JACK), rtmidi_systems_windows.cc (WinMM).
#pragma once

#include <rtmidi/RtMidi.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::pedals {

struct RtMidiSystem {
  std::string name;  // as midi_info names it: "ALSA sequencer", "JACK", "Windows MIDI"
  RtMidi::Api api;
  // Whether the system is there now; asked at every rescan until it is, so it must be quick and
  // quiet (no library writing its failure to standard error).
  std::function<bool()> available;
};

std::vector<RtMidiSystem> rtmidi_systems();

// Why none of them is there, in words for the user.
std::string no_midi_system_reason();

}  // namespace velmora::pedals
