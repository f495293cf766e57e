/*
 * Prepares and measures a pedal benchmark. The set-up writes configuration and sox-made sine songs
 * into a fresh folder, starts the app on it, then posts the loading and starting of the show to
 * the show's runner and waits for the outcome. The counting sink receives events under a mutex, so
 * a benchmark thread can read the count, trigger an action and block until the count grows.
 */
#include "pedal_bench_support.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <variant>

#include "velmora/app/startup.h"

extern char** environ;

namespace fs = std::filesystem;

namespace velmora::bench {

double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

bool run(std::vector<std::string> argv) {
  std::vector<char*> args;
  // These pointers reach into the strings of `argv`, which must stay unchanged until the spawn.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void CountingSink::emit(std::string_view event, const std::string& payload) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (event == pedals::kHotkeyLogEvent) {
    ++actions_;
    last_ = payload;
  }
  changed_.notify_all();
}

int CountingSink::actions() {
  std::lock_guard<std::mutex> hold(mutex_);
  return actions_;
}

bool CountingSink::wait_beyond(int count) {
  std::unique_lock<std::mutex> hold(mutex_);
  // The count is tested before sleeping, so an action that arrived since the caller read `count`
  // is not missed, and wake-ups from other events don't end the wait.
  return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return actions_ > count; });
}

std::string CountingSink::last() {
  std::lock_guard<std::mutex> hold(mutex_);
  return last_;
}

std::optional<BenchShow> start_bench_show(const std::vector<int>& tones_hz,
                                          const std::vector<std::pair<std::string, std::string>>& data_files) {
  std::string dir_pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so from here the string holds the real path.
  if (::mkdtemp(dir_pattern.data()) == nullptr) return std::nullopt;
  BenchShow show{dir_pattern, fs::path(dir_pattern) / "data", nullptr};
  ::setenv("HOME", show.dir.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): before any thread starts
  fs::create_directories(show.data);
  std::ofstream(show.data / "config.hotkey.json") << R"({"debounce_ms": 0})";
  for (const auto& [name, contents] : data_files) std::ofstream(show.data / name) << contents;
  const fs::path set = show.dir / "Set";
  fs::create_directories(set);
  for (std::size_t i = 0; i < tones_hz.size(); ++i) {
    const fs::path song = set / (std::to_string(i + 1) + " Song.wav");
    if (!run({"sox", "-q", "-n", "-r", "44100", "-c", "2", song.string(), "synth", "10", "sine",
              std::to_string(tones_hz[i])})) {
      std::fprintf(stderr, "cannot make the test songs (sox)\n");
      return std::nullopt;
    }
  }

  auto started = app::start_app(show.data);
  if (!std::holds_alternative<std::shared_ptr<app::AppState>>(started)) return std::nullopt;
  show.state = std::get<std::shared_ptr<app::AppState>>(started);
  // Shared with the posted work, which could still write it after a timed-out wait has returned.
  auto ready = std::make_shared<bool>(false);
  show.state->show->post([set, ready](show::ShowController* c) -> show::ShowRunner::Then {
    *ready = c != nullptr && c->load_folder(set.string()).ok() && c->start().ok();
    return {};
  });
  // The flag is read only once the runner is idle.
  if (!show.state->show->wait_idle(std::chrono::seconds(30)) || !*ready) {
    std::fprintf(stderr, "no audio output: run under tests/tools/with-pulse.sh\n");
    return std::nullopt;
  }
  return show;
}

}  // namespace velmora::bench
