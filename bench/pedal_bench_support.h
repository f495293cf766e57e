// What the pedal benchmarks share: a temporary show started through the real start-up, a sink
// that counts the pedal actions, and figures in milliseconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/app/app_state.h"
#include "velmora/pedals/hotkey_service.h"

namespace velmora::bench {

double ms(std::int64_t ns);

// The value below which a share `p` (0 to 1) of `values` lies.
double percentile(std::vector<double> values, double p);

// Runs a program with these arguments; true when it exited with status 0.
bool run(std::vector<std::string> argv);

// Counts the pedal actions' "hotkey-log" events.
class CountingSink final : public pedals::EventSink {
 public:
  void emit(std::string_view event, const std::string& payload) override;
  int actions();
  // Waits up to 10 s for more than `count` actions.
  bool wait_beyond(int count);
  std::string last();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int actions_ = 0;
  std::string last_;
};

struct BenchShow {
  std::filesystem::path dir;   // the temporary folder, also HOME
  std::filesystem::path data;  // the data folder
  std::shared_ptr<app::AppState> state;
};

// Makes a temporary folder (HOME for this process) with a data folder whose config.hotkey.json
// sets no debounce beyond the floor, plus `data_files` (name, contents); a folder show of one
// 10-second sine per frequency in `tones_hz`; starts the app and the show. Says why on standard
// error and returns nothing when it cannot.
std::optional<BenchShow> start_bench_show(const std::vector<int>& tones_hz,
                                          const std::vector<std::pair<std::string, std::string>>& data_files);

}  // namespace velmora::bench
