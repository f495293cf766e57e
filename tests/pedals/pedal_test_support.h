// Helpers for the foot pedal tests: an event sink that records, real key presses through the X
// server (xdotool), the hotkey log read back, another X client that grabs a keystroke, and
// standard error captured.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/pedals/event_sink.h"

namespace velmora::pedals::test {

// Deadlines for things that happen "soon": generous, so a loaded machine never fails a test.
inline constexpr std::chrono::seconds kPatience{30};

// The service's texts for the default pedals on this platform.
inline constexpr const char* kHint = "Alt+4 Previous · Alt+5 Next · Alt+2 Play/Pause · Alt+3 Stop";
inline constexpr const char* kStarted = "Linux foot pedal thread started (dedicated message loop)";
inline constexpr const char* kStopped = "Linux foot pedal thread stopped";

struct Event {
  std::string name;
  std::string payload;
  bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Event& event);

// Records every event; any thread may emit.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const std::string& payload) override;
  // Waits until at least `count` events arrived; false after kPatience.
  bool wait_for_count(std::size_t count);
  std::vector<Event> events() const;
  std::vector<std::string> payloads(std::string_view event) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Event> events_;  // guarded by mutex_
};

// Runs xdotool with `args` (a real keystroke through the X server); fails the test if it fails.
void xdotool(const std::vector<std::string>& args);
// xdotool key KEYS, e.g. press("alt+5").
void press(const std::string& keys);

// The messages of the hotkey log, each line without its "[seconds] " prefix. Fails the test for
// a line of another form. Empty when the file is missing.
std::vector<std::string> log_messages(const std::filesystem::path& log);
// Waits until `message` stands in the log at least `times` times; false after kPatience.
bool wait_for_log(const std::filesystem::path& log, std::string_view message, int times = 1);
int count_of(const std::vector<std::string>& lines, std::string_view line);

// Another X client (tests/pedals/grab_key_helper) that grabs KEY with MODIFIER on the root
// window; VELMORA_GRAB_HELPER names the program. Ends when the object goes.
class OtherClientGrab {
 public:
  OtherClientGrab(const std::string& key, const std::string& modifier);
  ~OtherClientGrab();
  OtherClientGrab(const OtherClientGrab&) = delete;
  OtherClientGrab& operator=(const OtherClientGrab&) = delete;

  // "ready" when it holds the keystroke, "busy" when someone else does.
  const std::string& outcome() const { return outcome_; }
  // The next line the client printed ("press KEYCODE TIME", …); "" after kPatience.
  std::string next_line();

 private:
  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
  std::string outcome_;
};

// Sends everything written to standard error (fd 2) into a file until finish().
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string finish();

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// Changes the working folder for the life of the object.
class ScopedCurrentPath {
 public:
  explicit ScopedCurrentPath(const std::filesystem::path& folder);
  ~ScopedCurrentPath();

 private:
  std::filesystem::path previous_;
};

}  // namespace velmora::pedals::test
