// MIDI inputs through RtMidi: the ALSA sequencer's ports when the sequencer device exists, and
// JACK's MIDI ports while a JACK server (or PipeWire's JACK interface) runs. Each open port is an
// RtMidiIn of its own, so that one port going away leaves the others as they are.
//
// Threads: everything here runs on the MIDI thread but the message callbacks, which RtMidi calls
// on its ALSA reader threads and in JACK's process callback. They only append to the inbox,
// under its mutex, which the MIDI thread holds just long enough to swap the queue out.
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "midi_source.h"

namespace velmora::pedals {
namespace {

constexpr const char* kClientName = "Velmora";
constexpr const char* kInputPortName = "pedal in";
constexpr const char* kAlsaSequencerDevice = "/dev/snd/seq";

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<MidiMessage> waiting;  // guarded by mutex
};

// What a port's callback needs; lives as long as the port's RtMidiIn.
struct PortFeed {
  Inbox* inbox;
  std::string name;
};

void on_message(double, std::vector<unsigned char>* bytes, void* user) {
  if (bytes == nullptr || bytes->empty()) return;
  auto* feed = static_cast<PortFeed*>(user);
  MidiMessage message{feed->name, *bytes, now_ns()};
  std::lock_guard<std::mutex> hold(feed->inbox->mutex);
  feed->inbox->waiting.push_back(std::move(message));
  feed->inbox->arrived.notify_one();
}

// RtMidi calls this instead of throwing once it is set; the caller reads the text afterwards.
void on_error(RtMidiError::Type, const std::string& text, void* user) { *static_cast<std::string*>(user) = text; }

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

std::unique_ptr<RtMidiIn> make_input(RtMidi::Api api, std::string& error_text) {
  try {
    auto input = std::make_unique<RtMidiIn>(api, kClientName);
    input->setErrorCallback(on_error, &error_text);
    return input;
  } catch (const RtMidiError& error) {
    error_text = error.getMessage();
    return nullptr;
  }
}

class RtMidiSource final : public MidiSource {
 public:
  // As the latest list_ports found them.
  std::vector<std::string> systems() override {
    std::vector<std::string> names;
    if (alsa_scanner_) names.emplace_back("ALSA sequencer");
    if (jack_scanner_) names.emplace_back("JACK");
    return names;
  }

  std::string no_system_reason() const override { return "neither the ALSA sequencer nor a JACK server is there"; }

  std::vector<std::string> list_ports() override {
    refresh_scanners();
    known_.clear();
    std::vector<std::string> names;
    for (auto [api, scanner] :
         {std::pair{RtMidi::LINUX_ALSA, alsa_scanner_.get()}, std::pair{RtMidi::UNIX_JACK, jack_scanner_.get()}}) {
      if (scanner == nullptr) continue;
      const unsigned count = scanner->getPortCount();
      for (unsigned i = 0; i < count; ++i) {
        std::string name = scanner->getPortName(i);
        if (name.empty() || !known_.emplace(name, api).second) continue;
        names.push_back(std::move(name));
      }
    }
    return names;
  }

  std::optional<std::string> open_port(const std::string& name) override {
    auto api = known_.find(name);
    if (api == known_.end()) return std::string("no such port");
    OpenPort port;
    port.feed = std::make_unique<PortFeed>(PortFeed{&inbox_, name});
    port.error_text = std::make_unique<std::string>();
    port.input = make_input(api->second, *port.error_text);
    if (!port.input) return *port.error_text;
    // Port numbers are per client: find the port again in the new client's own list.
    const unsigned count = port.input->getPortCount();
    for (unsigned i = 0; i < count; ++i) {
      if (port.input->getPortName(i) != name) continue;
      port.input->setCallback(on_message, port.feed.get());
      port.input->openPort(i, kInputPortName);
      if (!port.input->isPortOpen()) return port.error_text->empty() ? std::string("cannot open") : *port.error_text;
      open_[name] = std::move(port);
      return std::nullopt;
    }
    return std::string("the port went away");
  }

  void close_port(const std::string& name) override { open_.erase(name); }

  void take_messages(std::vector<MidiMessage>& messages, std::chrono::milliseconds limit) override {
    std::unique_lock<std::mutex> hold(inbox_.mutex);
    inbox_.arrived.wait_for(hold, limit, [this] { return !inbox_.waiting.empty(); });
    for (MidiMessage& message : inbox_.waiting) messages.push_back(std::move(message));
    inbox_.waiting.clear();
  }

  ~RtMidiSource() override {
    open_.clear();  // the callbacks end before the inbox goes
  }

 private:
  struct OpenPort {
    // Destroyed in reverse order: the input (and its callbacks) before what they use.
    std::unique_ptr<PortFeed> feed;
    std::unique_ptr<std::string> error_text;
    std::unique_ptr<RtMidiIn> input;
  };

  // The listing clients: made when their system appears. Checking first keeps the libraries
  // from writing their failures to standard error at every rescan.
  void refresh_scanners() {
    if (!alsa_scanner_ && ::access(kAlsaSequencerDevice, R_OK | W_OK) == 0)
      alsa_scanner_ = make_input(RtMidi::LINUX_ALSA, alsa_error_);
    if (!jack_scanner_ && jack_server_running()) jack_scanner_ = make_input(RtMidi::UNIX_JACK, jack_error_);
  }

  Inbox inbox_;
  std::string alsa_error_;
  std::string jack_error_;
  std::unique_ptr<RtMidiIn> alsa_scanner_;
  std::unique_ptr<RtMidiIn> jack_scanner_;
  std::map<std::string, RtMidi::Api> known_;  // the ports of the latest listing
  std::map<std::string, OpenPort> open_;
};

}  // namespace

std::unique_ptr<MidiSource> make_midi_source() { return std::make_unique<RtMidiSource>(); }

}  // namespace velmora::pedals
