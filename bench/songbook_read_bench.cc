// How fast the Song Book workbook is read, next to python3-openpyxl reading the same file.
//
// openpyxl writes Song Books of the given sizes (every value text, as the Song Book is
// written). Then, `runs` times in turn, read_song_book reads the file and openpyxl reads it in
// its normal and its read-only mode (in a python process kept running, so that only the reading
// is timed). Turns alternate so that a busy machine slows both alike; the figures are medians
// of CPU time, with wall time beside them. The peak memory of one reading is measured in a
// fresh process (its peak resident set after reading, minus before), to show what reading
// costs and how it grows with the sheet.
//
// Usage: songbook_read_bench [runs] [rows...]   (default 15 runs of 10000 and 40000 rows)
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velmora/songbook/song_book_reader.h"

namespace fs = std::filesystem;

namespace {

const char* const kPython = "/usr/bin/python3";
const std::string kScript = VELMORA_BENCH_DIR "/songbook_read_bench.py";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_of(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The peak resident set of this process so far, in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The python reader, kept running: one line asks for one reading.
class OpenpyxlReader {
 public:
  explicit OpenpyxlReader(const fs::path& file) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execl(kPython, kPython, kScript.c_str(), "serve", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = ::fdopen(to_child[1], "w");
    from_ = ::fdopen(from_child[0], "r");
  }
  ~OpenpyxlReader() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // One reading: false when python failed.
  bool read(const char* mode, double& wall, double& cpu, std::size_t& entries) {
    if (!to_ || !from_) return false;
    std::fprintf(to_, "%s\n", mode);
    std::fflush(to_);
    return std::fscanf(from_, "%lf %lf %zu", &wall, &cpu, &entries) == 3;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// In a fresh process: prints the growth of the peak resident set over one reading, in KiB.
int peak_mode(const char* file) {
  long before = peak_rss_kib();
  auto book = velmora::songbook::read_song_book(file);
  if (!book.ok()) return 1;
  std::printf("%ld\n", peak_rss_kib() - before);
  return 0;
}

long reading_peak_kib(const char* self, const fs::path& file) {
  std::string command = std::string("'") + self + "' --peak '" + file.string() + "'";
  long kib = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%ld", &kib) != 1) kib = -1;
    ::pclose(pipe);
  }
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--peak") return peak_mode(argv[2]);
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 40000};

  fs::path folder = fs::temp_directory_path() / ("velmora-songbook-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::printf("CPU time per reading, median of %d (wall time in brackets)\n", runs);
  std::printf("%7s %9s %10s | %18s | %18s %18s | %9s %9s\n", "rows", "file KiB", "peak KiB", "velmora ms",
              "openpyxl ms", "read-only ms", "ratio", "ratio r/o");
  int status = 0;
  for (int rows : sizes) {
    fs::path file = folder / ("Song Book " + std::to_string(rows) + ".xlsx");
    std::string make = std::string(kPython) + " '" + kScript + "' make '" + file.string() + "' " + std::to_string(rows);
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "openpyxl could not write the workbook (is python3-openpyxl installed?)\n");
      status = 1;
      break;
    }
    OpenpyxlReader openpyxl(file);
    std::vector<double> ours_cpu, ours_wall, normal_cpu, normal_wall, read_only_cpu, read_only_wall;
    std::size_t entries = 0, python_entries = 0;
    // Turn 0 warms caches on both sides and is not counted.
    for (int turn = 0; turn <= runs; ++turn) {
      double wall = seconds_of(CLOCK_MONOTONIC), cpu = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
      auto book = velmora::songbook::read_song_book(file);
      double took_wall = seconds_of(CLOCK_MONOTONIC) - wall, took_cpu = seconds_of(CLOCK_PROCESS_CPUTIME_ID) - cpu;
      if (!book.ok()) {
        std::fprintf(stderr, "%s\n", book.error().printed().c_str());
        return 1;
      }
      entries = book->size();
      double py_wall = 0, py_cpu = 0, ro_wall = 0, ro_cpu = 0;
      if (!openpyxl.read("normal", py_wall, py_cpu, python_entries) ||
          !openpyxl.read("read-only", ro_wall, ro_cpu, python_entries)) {
        std::fprintf(stderr, "openpyxl could not read the workbook\n");
        return 1;
      }
      if (turn == 0) continue;
      ours_wall.push_back(took_wall * 1000);
      ours_cpu.push_back(took_cpu * 1000);
      normal_wall.push_back(py_wall * 1000);
      normal_cpu.push_back(py_cpu * 1000);
      read_only_wall.push_back(ro_wall * 1000);
      read_only_cpu.push_back(ro_cpu * 1000);
    }
    if (python_entries != entries) {
      std::fprintf(stderr, "entries differ: %zu here, %zu by openpyxl\n", entries, python_entries);
      status = 1;
    }
    long peak = reading_peak_kib(argv[0], file);
    std::printf("%7d %9ju %10ld | %7.1f (%7.1f) | %7.1f (%7.1f) %7.1f (%7.1f) | %8.1fx %8.1fx\n", rows,
                static_cast<std::uintmax_t>(fs::file_size(file) / 1024), peak, median(ours_cpu), median(ours_wall),
                median(normal_cpu), median(normal_wall), median(read_only_cpu), median(read_only_wall),
                median(normal_cpu) / median(ours_cpu), median(read_only_cpu) / median(ours_cpu));
    std::fflush(stdout);
  }
  fs::remove_all(folder);
  return status;
}
