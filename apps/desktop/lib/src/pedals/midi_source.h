// MidiSource: the system's MIDI inputs, behind one small interface. The MIDI thread
// (midi_service.cc) holds the press rules, the bindings, learning and the rescans; a source only
// lists the input ports there are, opens and closes them, and hands over what they received.
//
// Implemented by rtmidi_midi_source.cc, over the platform's MIDI systems (rtmidi_systems.h).
//
// Threads: a source is created, used and destroyed on the MIDI thread only. Messages may arrive
// on the MIDI library's own threads; the source queues them for take_messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::pedals {

struct MidiMessage {
  std::string port;                  // the full name of the port it came in on
  std::vector<unsigned char> bytes;  // one whole message
  std::int64_t received_ns = 0;      // steady_clock, when the source got it from the system
};

class MidiSource {
 public:
  // Destroying the source closes every port it opened.
  virtual ~MidiSource() = default;

  // The MIDI systems the latest list_ports reached ("ALSA sequencer", "JACK", "Windows MIDI");
  // empty: none.
  virtual std::vector<std::string> systems() = 0;

  // For each system whose server went away and has not come back: "JACK server gone; waiting for
  // it". The ports it had are no longer listed nor open.
  virtual std::vector<std::string> systems_gone() = 0;

  // Why there is no MIDI system, in words for the user, when systems() is empty.
  virtual std::string no_system_reason() const = 0;

  // The names of the input ports there are now (other programs' and devices' outputs), each
  // once. Never blocks for long.
  virtual std::vector<std::string> list_ports() = 0;

  // Opens a port that list_ports named. On failure, the system's text.
  virtual std::optional<std::string> open_port(const std::string& name) = 0;

  // Closes a port this source opened; anything else is ignored.
  virtual void close_port(const std::string& name) = 0;

  // Whether a port opened earlier still delivers: false when it was closed with its system's
  // server, or unplugged and plugged in again under the same name, which a listing cannot tell.
  // The MIDI thread then closes it and opens it again.
  virtual bool still_delivers(const std::string& name) = 0;

  // Appends the messages waiting, in the order they came; waits for one at most `limit`.
  virtual void take_messages(std::vector<MidiMessage>& messages, std::chrono::milliseconds limit) = 0;
};

std::unique_ptr<MidiSource> make_midi_source();

}  // namespace velmora::pedals
