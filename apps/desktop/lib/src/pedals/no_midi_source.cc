// A platform without a MIDI library built in: no MIDI system, so MIDI pedals are simply absent
// and the key pedals work as before.
#include <thread>

#include "midi_source.h"

namespace velmora::pedals {
namespace {

class NoMidiSource final : public MidiSource {
 public:
  std::vector<std::string> systems() override { return {}; }
  std::string no_system_reason() const override { return "this build of Velmora has no MIDI library"; }
  std::vector<std::string> list_ports() override { return {}; }
  std::optional<std::string> open_port(const std::string&) override { return "no MIDI system"; }
  void close_port(const std::string&) override {}
  void take_messages(std::vector<MidiMessage>&, std::chrono::milliseconds limit) override {
    std::this_thread::sleep_for(limit);
  }
};

}  // namespace

std::unique_ptr<MidiSource> make_midi_source() { return std::make_unique<NoMidiSource>(); }

}  // namespace velmora::pedals
