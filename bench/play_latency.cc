// How soon a Play request is heard.
//
// For each run: Stop, a short rest, then the time from calling play() to the moment the output
// renders the first non-silent frame of the new song for the sound server (the renderer's own
// probe, see output_timings()). What the sound server's buffer adds after that is measured at
// the sink by bench/stage_audio_bench.py.
//
// Usage: play_latency_bench [runs]   (default 200 per format; needs a sound server)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "velmora/audio/audio_player.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmora::audio::AudioPlayer;

namespace {

double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

struct Figures {
  std::vector<double> heard_ms;  // play() called -> first non-silent frame rendered
  std::vector<double> reply_ms;  // play() called -> its answer
  int lost = 0;                  // runs where no sound came within 5 s
};

Figures measure(AudioPlayer& player, const fs::path& song, int runs) {
  Figures figures;
  if (!player.load(song.string(), "Tone").ok()) return figures;
  for (int i = 0; i < runs; ++i) {
    (void)player.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::int64_t start = now_ns();
    const bool played = player.play().ok();
    const std::int64_t replied = now_ns();
    std::int64_t heard = 0;
    while (played && now_ns() - start < 5'000'000'000) {
      heard = velmora::audio::output_timings().first_sound_ns;
      if (heard >= start) break;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (!played || heard < start) {
      ++figures.lost;
      continue;
    }
    figures.heard_ms.push_back(ms(heard - start));
    figures.reply_ms.push_back(ms(replied - start));
  }
  (void)player.stop();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

  std::string dir_pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
  if (::mkdtemp(dir_pattern.data()) == nullptr) return 1;
  const fs::path dir = dir_pattern;
  const fs::path wav = dir / "tone.wav";
  const fs::path mp3 = dir / "tone.mp3";
  if (!run("sox -q -n -r 44100 -c 2 " + wav.string() + " synth 10 sine 440") ||
      !run("lame --quiet " + wav.string() + " " + mp3.string())) {
    std::fprintf(stderr, "cannot make the test songs (sox, lame)\n");
    fs::remove_all(dir);
    return 1;
  }

  auto player = AudioPlayer::create();
  if (!player->stop().ok()) {
    std::fprintf(stderr, "no audio output: run under tests/tools/with-pulse.sh\n");
    fs::remove_all(dir);
    return 1;
  }
  // Warm-up: PulseAudio's null sink sleeps in blocks of up to 2 s and only picks up the short
  // latency of a newly connected stream at its next wake-up, so the first sound after the device
  // opened can take that long. A real sound card has no such pause; leave it out of the figures.
  const Figures warm_up = measure(*player, wav, 1);
  std::printf("warm-up: first Play after the device opened heard after %.0f ms\n",
              warm_up.heard_ms.empty() ? -1.0 : warm_up.heard_ms[0]);
  // The output renders as soon as the stream is started; what follows is the server's buffer.
  const double period_ms = 2;
  std::printf("target: first sound rendered within %.2f ms of play()\n", period_ms + 2);
  std::printf("%-5s %5s  %-38s  %s\n", "file", "runs", "Play -> first sound to device (ms)", "Play reply (ms)");
  std::printf("%-5s %5s  %8s %8s %8s %8s  %8s\n", "", "", "median", "p90", "min", "max", "median");

  bool within = true;
  for (const auto& [name, song] : {std::pair{"WAV", wav}, std::pair{"MP3", mp3}}) {
    const Figures f = measure(*player, song, runs);
    if (f.heard_ms.empty()) {
      std::printf("%-5s no sound heard\n", name);
      within = false;
      continue;
    }
    const double median = percentile(f.heard_ms, 0.5);
    std::printf("%-5s %5zu  %8.2f %8.2f %8.2f %8.2f  %8.2f%s\n", name, f.heard_ms.size(), median,
                percentile(f.heard_ms, 0.9), percentile(f.heard_ms, 0.0), percentile(f.heard_ms, 1.0),
                percentile(f.reply_ms, 0.5), f.lost > 0 ? "  (some runs never sounded)" : "");
    within = within && median <= period_ms + 2;
  }
  std::printf("median %s the target\n", within ? "within" : "NOT within");

  player.reset();
  fs::remove_all(dir);
  return 0;
}
