// Windows: the multimedia MIDI service (WinMM), which every Windows has; a device plugged in
// later shows up in its list at the next rescan.
#include "rtmidi_systems.h"

namespace velmora::pedals {

std::vector<RtMidiSystem> rtmidi_systems() {
  return {{"Windows MIDI", RtMidi::WINDOWS_MM, [] { return true; }}};
}

std::string no_midi_system_reason() { return "the Windows MIDI service is not there"; }

}  // namespace velmora::pedals
