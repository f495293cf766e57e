// How fast a MIDI pedal is heard: from a MIDI message sent to the first sound, beside the same
// press measured from where Velmora received it (comparable with pedal_latency_bench's key press
// read by the hotkey thread).
//
// A JACK client (tests/midi/jack_midi_sender) sends real Note On messages through a JACK server
// to the running MIDI pedal service, which drives a real show controller playing through the
// sound server. Times, all on std::chrono::steady_clock (CLOCK_MONOTONIC, shared by the two
// processes):
//   - sent: when the sender's JACK process callback wrote the message into its port buffer;
//   - received: when the MIDI library's callback handed it to Velmora (pedal_timings());
//   - heard: when the SDL output's callback handed the first non-silent frame of the new
//     playback to the device (output_timings()).
// Each round: the Stop pedal (note 61), then the Play/Pause pedal (note 60) from a stopped song.
//
// Usage: midi_latency_bench SENDER [presses]   (default 200; needs a JACK server and a sound
//        server: tests/tools/with-jack.sh tests/tools/with-pulse.sh build/bench/midi_latency_bench
//        build/tests/midi/jack_midi_sender)
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pedal_bench_support.h"
#include "velmora/app/show_pedal_actions.h"
#include "velmora/app/startup.h"
#include "velmora/audio/audio_output.h"
#include "velmora/pedals/hotkey_service.h"
#include "velmora/pedals/midi_service.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace velmora;
using bench::CountingSink;
using bench::ms;
using bench::percentile;
using bench::run;

namespace {

// The JACK client that plays the pedal, spoken to through its standard input and output.
class Sender {
 public:
  explicit Sender(const std::string& program) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, in[1]);
    ::posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string name = "Bench pedal";
    char* argv[] = {const_cast<char*>(program.c_str()), name.data(), nullptr};
    const bool spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) == 0;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    ok_ = spawned && line() == "ready";
  }
  ~Sender() {
    if (to_ != nullptr) {
      std::fputs("quit\n", to_);
      std::fclose(to_);
    }
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }
  std::string tell(const std::string& command) {
    std::fputs((command + "\n").c_str(), to_);
    std::fflush(to_);
    return line();
  }

 private:
  std::string line() {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, from_) == nullptr) return "";
    std::string text = buffer;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  bool ok_ = false;
};

// Sends a note and waits for its action; the sending time (ns), or -1 when it did not act.
std::int64_t press(Sender& sender, CountingSink& sink, const std::string& note) {
  const int before = sink.actions();
  const std::string sent = sender.tell("send out 90 " + note + " 64");
  if (sent.rfind("sent ", 0) != 0 || !sink.wait_beyond(before)) return -1;
  (void)pedals::wait_for_pedal_workers(std::chrono::seconds(10));
  return std::stoll(sent.substr(5));
}

void report(const char* what, const std::vector<double>& figures) {
  if (figures.empty()) {
    std::printf("%-44s no figures\n", what);
    return;
  }
  std::printf("%-44s %5zu  %8.3f %8.3f %8.3f %8.3f\n", what, figures.size(), percentile(figures, 0.5),
              percentile(figures, 0.9), percentile(figures, 0.0), percentile(figures, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::getenv("JACK_DEFAULT_SERVER") == nullptr) {
    std::fprintf(stderr, "usage: midi_latency_bench SENDER [presses], under tests/tools/with-jack.sh\n");
    return 1;
  }
  const int presses = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  auto show = bench::start_bench_show(
      {440}, {{"config.midi.json",
               R"({"play_pause": [{"kind": "note", "number": 60}], "stop": [{"kind": "note", "number": 61}]})"}});
  if (!show) return 1;
  const fs::path& data = show->data;
  const auto& state = show->state;
  auto sink = std::make_shared<CountingSink>();
  // The keys need no display here: the start sets up the pedals' road whatever becomes of them.
  (void)pedals::start_hotkeys(sink, data, std::make_shared<app::ShowPedalActions>(state->show, sink));
  Sender sender(argv[1]);
  if (!sender.ok() || sender.tell("port out") != "ok") {
    std::fprintf(stderr, "cannot start the JACK sender %s\n", argv[1]);
    return 1;
  }
  pedals::start_midi_pedals(sink, data);
  if (sender.tell("connected out") != "connected") {
    std::fprintf(stderr, "Velmora did not open the sender's port\n");
    return 1;
  }

  // Warm-up, not counted: the null sink takes up to 2 s to pick up a new stream's latency.
  (void)press(sender, *sink, "3C");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (void)press(sender, *sink, "3D");

  std::vector<double> sent_to_sound, received_to_sound, sent_to_received;
  int lost = 0;
  for (int i = 0; i < presses; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the 80 ms debounce floor
    if (press(sender, *sink, "3D") < 0) {                         // Stop, so that Play/Pause starts a new playback
      ++lost;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::int64_t sent = press(sender, *sink, "3C");
    const auto timings = pedals::pedal_timings();
    std::int64_t heard = 0;
    for (int wait = 0; sent >= 0 && wait < 100000; ++wait) {
      heard = audio::output_timings().first_sound_ns;
      if (heard >= timings.press_received_ns) break;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (sent < 0 || heard < timings.press_received_ns || sink->last() != "✓ Pedal Play/Pause: Play") {
      ++lost;
      continue;
    }
    sent_to_sound.push_back(ms(heard - sent));
    received_to_sound.push_back(ms(heard - timings.press_received_ns));
    sent_to_received.push_back(ms(timings.press_received_ns - sent));
  }

  std::printf("%-44s %5s  %8s %8s %8s %8s   (ms)\n", "Play/Pause MIDI pedal (Note On)", "runs", "median", "p90", "min",
              "max");
  report("message sent -> first sound to the device", sent_to_sound);
  report("message received -> first sound", received_to_sound);
  report("message sent -> received (JACK)", sent_to_received);
  if (lost > 0) std::printf("%d presses lost\n", lost);

  pedals::stop_midi_pedals();
  pedals::stop_hotkeys();
  pedals::close_pedal_presses();
  (void)pedals::wait_for_pedal_workers(std::chrono::seconds(10));
  fs::remove_all(show->dir);
  return 0;
}
