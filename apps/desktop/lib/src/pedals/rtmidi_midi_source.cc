// MIDI inputs through RtMidi, over the platform's MIDI systems (rtmidi_systems.h): the ALSA
// sequencer and JACK on Linux, the Windows multimedia MIDI service on Windows. Each open port is
// an RtMidiIn of its own, so that one port going away leaves the others as they are.
//
// Threads: everything here runs on the MIDI thread but the message callbacks, which RtMidi calls
// on its own threads (ALSA's readers, JACK's process callback, WinMM's callback thread). They only
// append to the inbox, under its mutex, which the MIDI thread holds just long enough to swap the
// queue out.
#include <rtmidi/RtMidi.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "midi_source.h"
#include "rtmidi_systems.h"

namespace velmora::pedals {
namespace {

constexpr const char* kClientName = "Velmora";
constexpr const char* kInputPortName = "pedal in";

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
    for (const Scanner& scanner : scanners_)
      if (scanner.input) names.push_back(scanner.system.name);
    return names;
  }

  std::vector<std::string> systems_gone() override {
    std::vector<std::string> texts;
    for (const Scanner& scanner : scanners_)
      if (scanner.gone) texts.push_back(scanner.system.gone_text);
    return texts;
  }

  std::string no_system_reason() const override { return no_midi_system_reason(); }

  std::vector<std::string> list_ports() override {
    refresh_scanners();
    known_.clear();
    std::vector<std::string> names;
    for (const Scanner& scanner : scanners_) {
      if (!scanner.input) continue;
      const RtMidi::Api api = scanner.system.api;
      const unsigned count = scanner.input->getPortCount();
      for (unsigned i = 0; i < count; ++i) {
        std::string name = scanner.input->getPortName(i);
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
    port.api = api->second;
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

  bool still_delivers(const std::string& name) override {
    auto port = open_.find(name);
    if (port == open_.end()) return false;  // dropped with its system's server
    for (Scanner& scanner : scanners_)
      if (scanner.system.api == port->second.api && scanner.watch)
        return scanner.watch->still_feeds(name, kInputPortName);
    return true;
  }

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
    RtMidi::Api api = RtMidi::UNSPECIFIED;
    // Destroyed in reverse order: the input (and its callbacks) before what they use.
    std::unique_ptr<PortFeed> feed;
    std::unique_ptr<std::string> error_text;
    std::unique_ptr<RtMidiIn> input;
  };

  // A listing client per MIDI system, made when its system appears.
  struct Scanner {
    RtMidiSystem system;
    std::unique_ptr<std::string> error_text;  // where the input's error callback writes
    std::unique_ptr<RtMidiIn> input;
    std::unique_ptr<SystemWatch> watch;  // made with the input, when the system has one
    bool gone = false;                   // its server went away; not back yet
  };

  // A system whose server went away takes its clients with it: they are dropped here and made
  // again once a server answers. Asking the system first keeps the libraries from writing their
  // failures to standard error at every rescan.
  void refresh_scanners() {
    for (Scanner& scanner : scanners_) {
      if (scanner.input && scanner.watch && scanner.watch->server_gone()) {
        std::erase_if(open_, [&scanner](const auto& port) { return port.second.api == scanner.system.api; });
        scanner.input.reset();
        scanner.watch.reset();
        scanner.gone = true;
      }
      if (scanner.input || !scanner.system.available()) continue;
      scanner.input = make_input(scanner.system.api, *scanner.error_text);
      if (!scanner.input) continue;
      // Made after the input: a server that ends in between is seen by the watch at once.
      if (scanner.system.watch) scanner.watch = scanner.system.watch();
      scanner.gone = false;
    }
  }

  static std::vector<Scanner> scanners_of(std::vector<RtMidiSystem> systems) {
    std::vector<Scanner> scanners;
    scanners.reserve(systems.size());
    for (RtMidiSystem& system : systems)
      scanners.push_back(Scanner{std::move(system), std::make_unique<std::string>(), nullptr, nullptr, false});
    return scanners;
  }

  Inbox inbox_;
  std::vector<Scanner> scanners_ = scanners_of(rtmidi_systems());
  std::map<std::string, RtMidi::Api> known_;  // the ports of the latest listing
  std::map<std::string, OpenPort> open_;
};

}  // namespace

std::unique_ptr<MidiSource> make_midi_source() { return std::make_unique<RtMidiSource>(); }

}  // namespace velmora::pedals
