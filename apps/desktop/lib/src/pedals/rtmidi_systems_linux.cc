// Linux: the ALSA sequencer when its device can be opened, and JACK's MIDI ports while a JACK
// server (or PipeWire's JACK interface) runs.
#include <jack/jack.h>
#include <unistd.h>

#include <mutex>

#include "rtmidi_systems.h"

namespace velmora::pedals {
namespace {

constexpr const char* kAlsaSequencerDevice = "/dev/snd/seq";

// libjack writes every failed connection to standard error; without a server that would be a
// line every rescan. The pedal service reports what matters in its own words.
void quiet_jack(const char*) {}

// Whether a JACK server answers, without starting one.
bool jack_server_running() {
  static std::once_flag quieted;
  std::call_once(quieted, [] {
    jack_set_error_function(quiet_jack);
    jack_set_info_function(quiet_jack);
  });
  jack_status_t status{};
  jack_client_t* probe = jack_client_open("Velmora probe", JackNoStartServer, &status);
  if (probe == nullptr) return false;
  jack_client_close(probe);
  return true;
}

}  // namespace

std::vector<RtMidiSystem> rtmidi_systems() {
  return {
      {"ALSA sequencer", RtMidi::LINUX_ALSA, [] { return ::access(kAlsaSequencerDevice, R_OK | W_OK) == 0; }},
      {"JACK", RtMidi::UNIX_JACK, jack_server_running},
  };
}

std::string no_midi_system_reason() { return "neither the ALSA sequencer nor a JACK server is there"; }

}  // namespace velmora::pedals
