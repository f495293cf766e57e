// Linux: the ALSA sequencer when its device can be opened, and JACK's MIDI ports while a JACK
// server (or PipeWire's JACK interface) runs.
#include <jack/jack.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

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

// A client of its own on the JACK server the pedal inputs were made on. RtMidi sets no shutdown
// callback on its clients, so this one's is the only word that the server has gone.
class JackWatch final : public SystemWatch {
 public:
  static std::unique_ptr<SystemWatch> make() {
    auto watch = std::make_unique<JackWatch>();
    jack_status_t status{};
    watch->client_ = jack_client_open("Velmora watch", JackNoStartServer, &status);
    if (watch->client_ == nullptr) {
      watch->gone_.store(true);  // gone again already: the next rescan starts over
      return watch;
    }
    jack_on_shutdown(watch->client_, on_shutdown, &watch->gone_);
    // Only an active client hears of the server's end.
    if (jack_activate(watch->client_) != 0) watch->gone_.store(true);
    return watch;
  }

  ~JackWatch() override {
    if (client_ != nullptr) jack_client_close(client_);
  }

  bool server_gone() override { return gone_.load(); }

  bool still_feeds(const std::string& name, const std::string& input_port) override {
    if (gone_.load()) return false;
    jack_port_t* port = jack_port_by_name(client_, name.c_str());
    if (port == nullptr) return false;
    const char** connections = jack_port_get_all_connections(client_, port);
    if (connections == nullptr) return false;
    bool ours = false;
    for (const char** other = connections; *other != nullptr && !ours; ++other) {
      const std::string destination = *other;
      const auto colon = destination.find(':');
      if (colon == std::string::npos || destination.compare(colon + 1, std::string::npos, input_port) != 0) continue;
      // Another Velmora on the same server has an input of that name too.
      const int pid = jack_get_client_pid(destination.substr(0, colon).c_str());
      ours = pid <= 0 || pid == ::getpid();
    }
    jack_free(static_cast<void*>(connections));
    return ours;
  }

 private:
  // On a thread of libjack's.
  static void on_shutdown(void* gone) { static_cast<std::atomic<bool>*>(gone)->store(true); }

  jack_client_t* client_ = nullptr;
  std::atomic<bool> gone_{false};
};

}  // namespace

std::vector<RtMidiSystem> rtmidi_systems() {
  return {
      // A device plugged in again gets a new client number, which is part of RtMidi's port name.
      {"ALSA sequencer", RtMidi::LINUX_ALSA, [] { return ::access(kAlsaSequencerDevice, R_OK | W_OK) == 0; }},
      {"JACK", RtMidi::UNIX_JACK, jack_server_running, JackWatch::make, "JACK server gone; waiting for it"},
  };
}

std::string no_midi_system_reason() { return "neither the ALSA sequencer nor a JACK server is there"; }

}  // namespace velmora::pedals
