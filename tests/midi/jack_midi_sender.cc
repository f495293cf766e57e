// A MIDI pedal for the tests: a JACK client whose MIDI output ports send what it is told on
// standard input, one command a line, each answered with one line on standard output:
//
//   port NAME            registers the output port NAME                       -> "ok"
//   drop NAME            unregisters it, as a device unplugged, and waits     -> "ok"
//                        (30 s at most) until the running graph has let go of it
//   connected NAME       waits (30 s at most) until someone reads from NAME   -> "connected" | "timeout"
//                        | "error no port NAME"
//   send NAME B1 B2 ...  sends one message (bytes in hex) in the next cycle   -> "sent NS"
//   quit
//
// NS is std::chrono::steady_clock's nanoseconds when the process callback wrote the message.
// The server is JACK_DEFAULT_SERVER's; argv[1] is the client's name.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr std::size_t kMaxPorts = 8;

struct Pending {
  std::uint32_t port;
  std::uint32_t size;
  unsigned char bytes[3];
};

std::array<std::atomic<jack_port_t*>, kMaxPorts> ports{};
// Messages from the command loop to the process callback: one writer, one reader, and the writer
// waits for each message to go out, so the ring never fills. Plain atomics rather than JACK's
// ring buffer, whose barriers ThreadSanitizer cannot see.
std::array<Pending, 16> queue;
std::atomic<std::uint32_t> queued{0};
std::atomic<std::uint32_t> taken{0};
std::atomic<std::uint64_t> written{0};
std::atomic<std::int64_t> written_ns{0};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int process(jack_nframes_t frames, void*) {
  for (auto& slot : ports) {
    if (jack_port_t* port = slot.load()) jack_midi_clear_buffer(jack_port_get_buffer(port, frames));
  }
  for (std::uint32_t next = taken.load(); next != queued.load(std::memory_order_acquire); ++next) {
    const Pending& pending = queue[next % queue.size()];
    if (jack_port_t* port = ports[pending.port].load())
      jack_midi_event_write(jack_port_get_buffer(port, frames), 0, pending.bytes, pending.size);
    taken.store(next + 1, std::memory_order_release);
    written_ns.store(now_ns());
    written.fetch_add(1);
  }
  return 0;
}

int find(const std::string& name) {
  for (std::size_t i = 0; i < kMaxPorts; ++i) {
    jack_port_t* port = ports[i].load();
    if (port != nullptr && name == jack_port_short_name(port)) return static_cast<int>(i);
  }
  return -1;
}

void answer(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: jack_midi_sender CLIENT_NAME\n";
    return 2;
  }
  jack_status_t status{};
  jack_client_t* client =
      jack_client_open(argv[1], static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
  if (client == nullptr) {
    std::cerr << "jack_midi_sender: cannot open a JACK client (status 0x" << std::hex << status << ")\n";
    return 1;
  }
  jack_set_process_callback(client, process, nullptr);
  if (jack_activate(client) != 0) {
    std::cerr << "jack_midi_sender: cannot activate\n";
    return 1;
  }
  answer("ready");

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, name;
    words >> command >> name;
    if (command == "quit") break;
    if (command == "port") {
      std::size_t free_slot = 0;
      while (free_slot < kMaxPorts && ports[free_slot].load() != nullptr) ++free_slot;
      jack_port_t* port = free_slot < kMaxPorts
                              ? jack_port_register(client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0)
                              : nullptr;
      if (port == nullptr) {
        answer("error cannot register " + name);
        continue;
      }
      ports[free_slot].store(port);
      answer("ok");
    } else if (command == "drop") {
      int at = find(name);
      if (at < 0) {
        answer("error no port " + name);
        continue;
      }
      jack_port_t* port = ports[at].exchange(nullptr);
      jack_port_unregister(client, port);
      // The server takes the port out of the running graph at a later cycle (on a loaded machine,
      // up to its client timeout later), and the next port registered gets the same id: until then
      // that port would read as connected with this one's connections.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (jack_port_connected(port) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      answer("ok");
    } else if (command == "connected") {
      int at = find(name);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // One reading decides: a second one could see a later graph than the loop did.
      int connections = at >= 0 ? jack_port_connected(ports[at].load()) : -1;
      while (connections == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        connections = jack_port_connected(ports[at].load());
      }
      answer(connections > 0 ? "connected" : connections == 0 ? "timeout" : "error no port " + name);
    } else if (command == "send") {
      int at = find(name);
      Pending pending{static_cast<std::uint32_t>(at < 0 ? 0 : at), 0, {}};
      std::string hex;
      while (pending.size < 3 && words >> hex)
        pending.bytes[pending.size++] = static_cast<unsigned char>(std::stoul(hex, nullptr, 16));
      if (at < 0 || pending.size == 0) {
        answer("error bad send");
        continue;
      }
      const std::uint64_t before = written.load();
      const std::uint32_t slot = queued.load();
      queue[slot % queue.size()] = pending;
      queued.store(slot + 1, std::memory_order_release);
      while (written.load() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
      answer("sent " + std::to_string(written_ns.load()));
    } else {
      answer("error unknown command " + command);
    }
  }
  jack_client_close(client);
  return 0;
}
