// Build Song Book and Build Live Show Setlist on a large library.
//
// Makes N audio files (tiny WAV files of silence, named like songs; the decoder goes by content)
// spread over three folders in a temporary folder, then measures:
//   sync    sync_song_book with an existing Song Book of N rows (the usual re-run);
//   build   build_setlist on a Song Book of N rows of which 300 have a Show Order.
// Each is run for N = 2,500, 5,000 and 10,000 (or the sizes given) to show how it grows. Times
// are the median of 5 runs; peak memory is the process's resident high-water mark afterwards.
//
// Usage: library_bench [N ...]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "velmora/catalog_sync/sync_song_book.h"
#include "velmora/setlist/setlist_builder.h"
#include "velmora/workbook/sheet_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace velmora;

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

template <typename F>
double median_ms(F&& run) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void fail(const AppError& error) {
  std::fprintf(stderr, "library_bench: %s\n", error.printed().c_str());
  std::exit(1);
}

// A WAV file of 64 frames of silence (PCM, 2 channels, 44100 Hz, 16 bits): enough for the
// setlist builder, which decodes the start of every song in the show.
std::string silent_wav() {
  std::string bytes(
      "RIFF\x24\x01\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x44\xAC\0\0\x10\xB1\x02\0\x04\0\x10\0data\0\x01\0\0", 44);
  bytes.append(64 * 4, '\0');
  return bytes;
}

// A Song Book of every file in the library, 300 of them with a Show Order.
void write_song_book_with_show_order(const LibraryLocations& locations, const std::vector<fs::path>& files) {
  auto writer = workbook::SheetWriter::create(locations.catalog_file, "Song Book");
  if (!writer) fail(writer.error());
  const char* headers[] = {"Song ID", "Title", "Title (EN)", "Audio Path", "BPM", "Key", "Show Order", "Notes"};
  for (std::uint16_t c = 0; c < 8; ++c) (void)(*writer)->write_text(0, c, headers[c]);
  const std::size_t step = std::max<std::size_t>(1, files.size() / 300);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto row = static_cast<std::uint32_t>(i + 1);
    (void)(*writer)->write_text(row, 0, "T" + std::to_string(i + 1));
    (void)(*writer)->write_text(row, 1, files[i].stem().string());
    (void)(*writer)->write_text(row, 3, files[i].string());
    (void)(*writer)->write_text(row, 4, "120");
    if (i % step == 0 && i / step < 300) (void)(*writer)->write_text(row, 6, std::to_string(300 - i / step));
  }
  if (Status saved = (*writer)->save(); !saved) fail(saved.error());
}

void measure(std::size_t songs) {
  const fs::path root = fs::temp_directory_path() / ("velmora-library-bench-" + std::to_string(songs));
  fs::remove_all(root);
  LibraryLocations locations;
  locations.song_book_folder = root / "Song Book";
  locations.audio_dirs = {root / "Song Book", root / "Live", root / "Covers"};
  locations.catalog_file = root / "Song Book" / "catalogs" / "Song Book.xlsx";
  locations.show_file = root / "Song Book" / "setlists" / "Live Show.xlsx";
  std::vector<fs::path> files;
  const std::string song = silent_wav();
  for (std::size_t i = 0; i < songs; ++i) {
    const fs::path& folder = locations.audio_dirs[i % 3];
    fs::create_directories(folder);
    files.push_back(folder / ("Song " + std::to_string(i) + (i % 2 ? ".mp3" : ".wav")));
    std::FILE* f = std::fopen(files.back().c_str(), "w");
    if (f) {
      std::fwrite(song.data(), 1, song.size(), f);
      std::fclose(f);
    }
  }

  if (auto first = catalog_sync::sync_song_book(locations); !first) fail(first.error());
  const double sync_ms = median_ms([&] {
    if (auto report = catalog_sync::sync_song_book(locations); !report) fail(report.error());
  });
  write_song_book_with_show_order(locations, files);
  const double build_ms = median_ms([&] {
    if (auto built = setlist::build_setlist(locations); !built) fail(built.error());
  });
  std::printf("%7zu songs   sync %8.1f ms   build (300 in the show) %8.1f ms   peak RSS %6.1f MiB\n", songs, sync_ms,
              build_ms, static_cast<double>(peak_rss_kib()) / 1024.0);
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {2500, 5000, 10000};
  for (std::size_t n : sizes) measure(n);
  return 0;
}
