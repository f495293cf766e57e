// Drives the Windows output through the seam the audio player uses, with a 1 kHz tone as its
// source: opens the default output, runs it, stops it, moves it to a second output and back.
// Before each step it prints a marker line and, given an acknowledgement folder, waits until
// wasapi_output_check.sh has noted how far its recordings of the sound server had got (a file
// named after the marker appears there), so that the script knows what must be heard where.
// Checks itself what it can see from inside: the source is pulled while running and not while
// stopped, the list of outputs, the latency.
//
//   wasapi_output_check [--acks FOLDER] [SECOND]
//       SECOND: the description of a second output to move to and back from
//   wasapi_output_check [--acks FOLDER] --lose DESCRIPTION | --lose-idle DESCRIPTION
//       plays on that output (--lose-idle: then stops it), says PLAYING (IDLE), and waits until
//       it is reported lost, the script removing it meanwhile; a stopped output that is not
//       reported lost is started after 3 s, which must find out; says what a new output lists
//
// Exits 0 when every check passed, 1 when one failed, 2 when the output was not reported lost.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "velmora/audio/audio_output.h"

namespace {

using namespace std::chrono_literals;
using velmora::audio::AudioOutput;
using velmora::audio::OutputChoice;
using Clock = std::chrono::steady_clock;

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 44100;

class SineSource final : public velmora::audio::SoundSource {
 public:
  void render(float* out, std::size_t frames) override {
    const double step = 2 * kPi * 1000.0 / kRate;
    for (std::size_t i = 0; i < frames; ++i) {
      const auto sample = static_cast<float>(0.5 * std::sin(phase_));
      phase_ = std::fmod(phase_ + step, 2 * kPi);
      *out++ = sample;
      *out++ = sample;
    }
    frames_.fetch_add(static_cast<std::int64_t>(frames));
  }

  std::int64_t frames() const { return frames_.load(); }

 private:
  double phase_ = 0;  // render side only
  std::atomic<std::int64_t> frames_{0};
};

int failures = 0;
std::filesystem::path acks;  // empty: nobody listens

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void check(bool ok, const std::string& what) {
  say(std::string(ok ? "ok: " : "FAILED: ") + what);
  if (!ok) ++failures;
}

bool wait_until(const std::function<bool()>& done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A step is about to happen: the script notes where its recordings are first.
void mark(const std::string& step) {
  say(step);
  if (acks.empty()) return;
  check(wait_until([&] { return std::filesystem::exists(acks / step); }, 20s), "the script noted " + step);
}

// Waits until the source has not been pulled for `quiet`, within `limit`.
bool stays_unpulled(const SineSource& source, Clock::duration quiet, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  std::int64_t seen = source.frames();
  auto since = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    const std::int64_t now = source.frames();
    if (now != seen) {
      seen = now;
      since = Clock::now();
    } else if (Clock::now() - since >= quiet) {
      return true;
    }
  }
  return false;
}

// Waits until the source has rendered `seconds` more.
bool pulled_for(const SineSource& source, double seconds) {
  const std::int64_t until = source.frames() + static_cast<std::int64_t>(seconds * kRate);
  return wait_until([&] { return source.frames() >= until; }, 10s);
}

std::string describe(const OutputChoice& choice) {
  return choice.description + " [" + choice.name + "]" + (choice.is_default ? " default" : "") +
         (choice.in_use ? " in use" : "");
}

const OutputChoice* find_described(const std::vector<OutputChoice>& outputs, const std::string& description) {
  for (const auto& output : outputs) {
    if (output.description == description) return &output;
  }
  return nullptr;
}

std::string error_text(const velmora::Status& status) { return status.ok() ? "" : ": " + status.error().printed(); }

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Wine starts its audio driver on first use, which can take longer than an open may; the audio
// thread would try again, and so does this.
std::unique_ptr<AudioOutput> open_default(SineSource& source, std::atomic<int>& wakes) {
  velmora::audio::OutputRequest request;
  request.source = &source;
  request.wake = [&wakes] { wakes.fetch_add(1); };
  const auto factory = velmora::audio::output_factory();
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    auto opened = factory(request);
    if (opened.ok()) return std::move(*opened);
    say("open failed: " + opened.error().printed());
    if (Clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(500ms);  // as the audio thread waits before it tries again
  }
}

int lose(const std::string& description, bool idle) {
  SineSource source;
  std::atomic<int> wakes{0};
  auto output = open_default(source, wakes);
  if (!output) return 1;
  const auto outputs = output->outputs();
  const OutputChoice* target = find_described(outputs, description);
  if (target == nullptr) {
    say("FAILED: no output described " + description);
    return 1;
  }
  const std::string target_name = target->name;
  if (const auto moved = output->move_to(target_name); !moved.ok()) {
    say("FAILED: cannot move to " + description + error_text(moved));
    return 1;
  }
  output->set_running(true);
  if (!pulled_for(source, 0.5)) {
    say("FAILED: not pulled on " + description);
    return 1;
  }
  if (idle) {
    output->set_running(false);
    if (!stays_unpulled(source, 200ms, 5s)) {
      say("FAILED: still pulled after the stop");
      return 1;
    }
  }
  const int wakes_before = wakes.load();
  const auto removed_at = Clock::now();  // the script removes the output before it acknowledges
  mark(idle ? "IDLE" : "PLAYING");
  bool lost = wait_until([&] { return output->lost_reason().has_value(); }, idle ? 3s : 15s);
  if (!lost && idle) {
    say("NOT LOST while stopped, after " + std::to_string(ms_since(removed_at)) + " ms; starting");
    output->set_running(true);
    lost = wait_until([&] { return output->lost_reason().has_value(); }, 15s);
  }
  const std::string woken = std::to_string(wakes.load() - wakes_before);
  if (lost) {
    say("LOST after " + std::to_string(ms_since(removed_at)) + " ms: " + *output->lost_reason() + "; woken " + woken +
        " times");
  } else {
    say("NOT LOST after " + std::to_string(ms_since(removed_at)) + " ms; woken " + woken + " times");
  }
  for (const auto& choice : output->outputs()) say("  output: " + describe(choice));
  output.reset();

  // What the audio thread finds when it opens the output again.
  output = open_default(source, wakes);
  if (!output) return 1;
  for (const auto& choice : output->outputs()) say("  output after a new open: " + describe(choice));
  if (find_described(output->outputs(), description) != nullptr) {
    const auto tried_at = Clock::now();
    const auto moved = output->move_to(target_name);
    say("a move to the removed output, still listed: " +
        (moved.ok() ? std::string("done") : "refused" + error_text(moved)) + " after " +
        std::to_string(ms_since(tried_at)) + " ms");
  }
  output.reset();
  return lost ? 0 : 2;
}

int play(const std::string& second_description) {
  SineSource source;
  std::atomic<int> wakes{0};
  auto output = open_default(source, wakes);
  if (!output) {
    say("FAILED: no output opened");
    return 1;
  }
  check(output->rate() == kRate && output->channels() == 2, "renders 44100 Hz stereo");
  check(!output->lost_reason().has_value(), "not lost after the open");

  // What the user would choose from.
  const OutputChoice now = output->current();
  say("current: " + describe(now));
  const auto outputs = output->outputs();
  int defaults = 0;
  int in_use = 0;
  for (const auto& choice : outputs) {
    say("  output: " + describe(choice));
    defaults += choice.is_default ? 1 : 0;
    in_use += choice.in_use ? 1 : 0;
    check(!choice.description.empty(), "output " + choice.name + " has a description");
  }
  check(!now.name.empty() && now.in_use && now.is_default, "the current output is the default one, in use");
  check(defaults == 1 && in_use == 1, "one output is the default and one in use");
  check(find_described(outputs, now.description) != nullptr, "the current output is listed");
  const auto refused = output->move_to("nowhere");
  check(!refused.ok() && refused.error().detail() == "No audio output named nowhere", "an unknown output is refused");
  check(stays_unpulled(source, 500ms, 3s), "the source is not pulled before the start");

  // Heard on the default output for a second, then not at all.
  mark("START");
  output->set_running(true);
  check(pulled_for(source, 1.0), "the source is pulled while running");
  const std::int64_t latency = output->latency_frames();
  say("latency: " + std::to_string(latency) + " frames");
  check(latency > 0 && latency < kRate / 2, "the latency is above 0 and below half a second");
  mark("STOP");
  output->set_running(false);
  check(stays_unpulled(source, 1s, 5s), "the source is not pulled once stopped");
  check(output->latency_frames() == 0, "no latency while stopped");

  if (const OutputChoice* second = find_described(outputs, second_description); !second_description.empty()) {
    check(second != nullptr, "the second output " + second_description + " is listed");
    if (second != nullptr) {
      const std::string second_name = second->name;
      mark("MOVE_SECOND");
      const auto moved = output->move_to(second_name);
      check(moved.ok(), "moved to the second output while stopped" + error_text(moved));
      check(output->current().name == second_name, "the second output is in use");
      mark("START_SECOND");
      output->set_running(true);
      check(pulled_for(source, 0.7), "the source is pulled on the second output");
      // Back to the default while the tone plays: it goes on there.
      mark("MOVE_DEFAULT");
      const auto back = output->move_to("");
      check(back.ok(), "moved back to the default while running" + error_text(back));
      check(output->current().name == now.name, "the default output is in use again");
      check(pulled_for(source, 0.7), "the source is pulled on the default output again");
      mark("STOP_AGAIN");
      output->set_running(false);
      check(stays_unpulled(source, 500ms, 5s), "the source is not pulled once stopped again");
    }
  }

  check(!output->lost_reason().has_value(), "never lost");
  say("woken " + std::to_string(wakes.load()) + " times");
  mark("CLOSE");
  output.reset();
  say(failures == 0 ? "ALL CHECKS PASSED" : std::to_string(failures) + " CHECKS FAILED");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int next = 1;
  if (argc > next + 1 && std::strcmp(argv[next], "--acks") == 0) {
    acks = argv[next + 1];
    next += 2;
  }
  if (argc == next + 2 && std::strcmp(argv[next], "--lose") == 0) return lose(argv[next + 1], false);
  if (argc == next + 2 && std::strcmp(argv[next], "--lose-idle") == 0) return lose(argv[next + 1], true);
  if (argc > next + 1) {
    say("usage: wasapi_output_check [--acks FOLDER] [SECOND | --lose DESCRIPTION | --lose-idle DESCRIPTION]");
    return 1;
  }
  return play(argc == next + 1 ? argv[next] : "");
}
