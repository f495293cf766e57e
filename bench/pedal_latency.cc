// How fast a foot pedal acts, and what an idle pedal service costs.
//
// A real press goes through the X server (xdotool, as a pedal's keystroke would) to the running
// hotkey service, which drives a real show controller playing through the sound server. Times
// start when the hotkey thread has read the press from its X connection (XNextEvent returned;
// HotkeyEvent::received_ns) and end:
//   - for an action, when the show controller's operation returned (pedal_timings());
//   - for Play/Pause from a stopped song, when the SDL output's callback handed the first
//     non-silent frame of the new playback to the device (output_timings()).
// The press's own trip from xdotool through the server is left out: xdotool's send time is not
// known to this process, and the key event's server timestamp counts whole milliseconds on
// another clock. On a local socket that trip is a fraction of a millisecond.
//
// Idle cost: the hotkey thread's CPU time (from /proc) over 10 s without presses.
//
// Usage: pedal_latency_bench [presses]   (default 200 per figure; needs an X server and a sound
//        server: tests/tools/with-xvfb.sh tests/tools/with-pulse.sh build/bench/pedal_latency_bench)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pedal_bench_support.h"
#include "velmora/app/show_pedal_actions.h"
#include "velmora/app/startup.h"
#include "velmora/audio/audio_output.h"
#include "velmora/pedals/hotkey_service.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace velmora;
using bench::CountingSink;
using bench::ms;
using bench::percentile;
using bench::run;

namespace {

// Presses `keys` and waits for the action. The time from reading the press to the operation's
// return, or -1 when the press did not act.
double press(CountingSink& sink, const std::string& keys) {
  const int before = sink.actions();
  if (!run({"xdotool", "key", keys}) || !sink.wait_beyond(before)) return -1;
  (void)pedals::wait_for_pedal_workers(std::chrono::seconds(10));
  const auto timings = pedals::pedal_timings();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the 80 ms debounce floor
  return ms(timings.action_done_ns - timings.press_received_ns);
}

// The hotkey thread's CPU time in nanoseconds (the first field of its schedstat), found by its
// name; -1 when it is not running.
std::int64_t hotkey_thread_cpu_ns() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "velmora-hotkey") continue;
    std::ifstream schedstat(task.path() / "schedstat");
    std::int64_t on_cpu_ns = -1;
    schedstat >> on_cpu_ns;
    return on_cpu_ns;
  }
  return -1;
}

void report(const char* what, const std::vector<double>& figures, int lost) {
  if (figures.empty()) {
    std::printf("%-44s no figures\n", what);
    return;
  }
  std::printf("%-44s %5zu  %8.3f %8.3f %8.3f %8.3f%s\n", what, figures.size(), percentile(figures, 0.5),
              percentile(figures, 0.9), percentile(figures, 0.0), percentile(figures, 1.0),
              lost > 0 ? "  (some presses lost)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "no X server: run under tests/tools/with-xvfb.sh\n");
    return 1;
  }
  auto show = bench::start_bench_show({440, 330}, {});
  if (!show) return 1;
  const fs::path& data = show->data;
  const auto& state = show->state;
  auto sink = std::make_shared<CountingSink>();
  const auto status = pedals::start_hotkeys(sink, data, std::make_shared<app::ShowPedalActions>(state->show, sink));
  if (!status.running) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the thread grabs its keys

  // Warm-up, not counted: the null sink takes up to 2 s to pick up a new stream's latency.
  press(*sink, "alt+2");
  for (int i = 0; i < 300 && audio::output_timings().first_sound_ns < pedals::pedal_timings().press_received_ns; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  press(*sink, "alt+3");

  std::vector<double> stop_ms, step_ms, sound_ms, play_reply_ms;
  int lost = 0;
  for (int i = 0; i < presses; ++i) {
    const double stop = press(*sink, "alt+3");
    if (stop < 0)
      ++lost;
    else
      stop_ms.push_back(stop);
    const double step = press(*sink, i % 2 == 0 ? "alt+5" : "alt+4");  // Next, then Previous back
    if (step < 0)
      ++lost;
    else
      step_ms.push_back(step);
  }
  for (int i = 0; i < presses; ++i) {
    if (press(*sink, "alt+3") < 0) {  // stopped, so that Play/Pause starts a new playback
      ++lost;
      continue;
    }
    const double reply = press(*sink, "alt+2");
    const auto timings = pedals::pedal_timings();
    std::int64_t heard = 0;
    for (int wait = 0; reply >= 0 && wait < 100000; ++wait) {
      heard = audio::output_timings().first_sound_ns;
      if (heard >= timings.press_received_ns) break;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (reply < 0 || heard < timings.press_received_ns || sink->last() != "✓ Pedal Play/Pause: Play") {
      ++lost;
      continue;
    }
    play_reply_ms.push_back(reply);
    sound_ms.push_back(ms(heard - timings.press_received_ns));
  }
  (void)press(*sink, "alt+3");

  std::printf("%-44s %5s  %8s %8s %8s %8s   (ms)\n", "from the press read by the hotkey thread to", "runs", "median",
              "p90", "min", "max");
  report("Stop pedal: controller stop() returned", stop_ms, 0);
  report("Next/Previous pedal: song selected and loaded", step_ms, 0);
  report("Play/Pause pedal: toggle_play_pause() returned", play_reply_ms, 0);
  report("Play/Pause pedal: first sound to the device", sound_ms, lost);

  const std::int64_t before = hotkey_thread_cpu_ns();
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const std::int64_t after = hotkey_thread_cpu_ns();
  const double idle_seconds = std::chrono::duration<double>(Clock::now() - idle_start).count();
  if (before >= 0 && after >= 0) {
    const double cpu_ms = ms(after - before);
    std::printf("idle hotkey thread: %.2f ms CPU in %.1f s = %.4f %% of one core\n", cpu_ms, idle_seconds,
                cpu_ms / 10.0 / idle_seconds);
  }
  const double median_sound = sound_ms.empty() ? 1e9 : percentile(sound_ms, 0.5);
  std::printf("press to sound, median %.2f ms: %s the 10 ms target\n", median_sound,
              median_sound < 10 ? "within" : "NOT within");

  pedals::stop_hotkeys();
  (void)pedals::wait_for_pedal_workers(std::chrono::seconds(10));
  fs::remove_all(show->dir);
  return 0;
}
