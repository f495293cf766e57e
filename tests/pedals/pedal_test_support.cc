/*
 * Lets pedal tests observe and drive things outside the code under test: emitted events, key
 * presses sent through xdotool, the hotkey log, and a second process that the tests talk to over
 * pipes. Waiting is bounded by `kPatience`, whether it sleeps on a condition variable, rereads the
 * log or polls a pipe. Two scoped classes swap stderr and the current folder; both belong to the
 * whole process, so other threads see the change too.
 */
#include "pedal_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string_view>
#include <thread>

#include "test_support.h"

extern char** environ;

namespace fs = std::filesystem;

namespace velmora::pedals::test {

std::ostream& operator<<(std::ostream& out, const Event& event) {
  return out << "{" << event.name << ", \"" << event.payload << "\"}";
}

// Appends under the lock and then wakes the waiters, which check their count again before they
// return.
void RecordingSink::emit(std::string_view event, const std::string& payload) {
  std::lock_guard<std::mutex> hold(mutex_);
  events_.push_back(Event{std::string(event), payload});
  arrived_.notify_all();
}

// `count` is the total since the last `clear()`, not the number of new events, so events that came
// before the call count as well.
bool RecordingSink::wait_for_count(std::size_t count) {
  std::unique_lock<std::mutex> hold(mutex_);
  return arrived_.wait_for(hold, kPatience, [&] { return events_.size() >= count; });
}

std::vector<Event> RecordingSink::events() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return events_;
}

// Works on the copy from `events()` and takes no lock here: `events()` locks the same mutex, which
// can't be locked twice by one thread.
std::vector<std::string> RecordingSink::payloads(std::string_view event) const {
  std::vector<std::string> found;
  for (const Event& e : events()) {
    if (e.name == event) found.push_back(e.payload);
  }
  return found;
}

void RecordingSink::clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  events_.clear();
}

// ASSERT leaves only this function; the calling test is marked failed but runs on.
void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(velmora::test::run_program(argv), 0) << "xdotool failed";
}

void press(const std::string& keys) { xdotool({"key", keys}); }

namespace {

// The message of a hotkey log line "[N] message" (N decimal, no leading zero); nothing for any
// other line. Parsed by hand: std::regex trips GCC's maybe-uninitialized warning in optimised
// sanitizer builds.
std::optional<std::string> hotkey_log_message(const std::string& line) {
  if (line.empty() || line[0] != '[') return std::nullopt;
  // The first "] " ends the number, so the message may contain another. In "[12] a] b", `close` is
  // 3, the number is "12" and the message "a] b" starts at 5.
  const std::size_t close = line.find("] ");
  if (close == std::string::npos || close == 1) return std::nullopt;
  const std::string_view number(line.data() + 1, close - 1);
  // "0" itself passes, "07" does not.
  if (number.size() > 1 && number[0] == '0') return std::nullopt;
  if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return line.substr(close + 2);
}

}  // namespace

std::vector<std::string> log_messages(const fs::path& log) {
  std::vector<std::string> messages;
  std::istringstream lines(velmora::test::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    auto message = hotkey_log_message(line);
    if (!message) {
      ADD_FAILURE() << "not a hotkey log line: " << line;
      continue;
    }
    messages.push_back(std::move(*message));
  }
  return messages;
}

int count_of(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// `times` is a minimum: three matching lines satisfy a wait for two.
bool wait_for_log(const fs::path& log, std::string_view message, int times) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_of(log_messages(log), message) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

OtherClientGrab::OtherClientGrab(const std::string& key, const std::string& modifier) {
  const char* program = std::getenv("VELMORA_GRAB_HELPER");
  if (program == nullptr) {
    ADD_FAILURE() << "VELMORA_GRAB_HELPER is not set";
    return;
  }
  int in[2];
  int out[2];
  // Close-on-exec keeps the helper from inheriting the test's own pipe ends; the copies made by
  // dup2 lose the flag and stay open. A helper holding the write end of its own input would never
  // see it close, and the destructor would wait forever.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> argv = {program, key, modifier};
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // These pointers lead into the strings of `argv`, which must stay unchanged until the spawn
  // returns.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Stored before the check so that the destructor closes both ends even if the start failed.
  // `pid_` is set only after success, so only a real child is waited for.
  to_child_ = in[1];
  from_child_ = out[0];
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return;
  }
  pid_ = pid;
  outcome_ = next_line();
}

OtherClientGrab::~OtherClientGrab() {
  if (to_child_ >= 0) ::close(to_child_);  // the helper ends when its input closes
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (from_child_ >= 0) ::close(from_child_);
}

// Returns one line without its newline, or "" on timeout, end of output or a read error. If one
// read brings "a\nb\n", this call returns "a" and the next takes "b" from the buffer.
std::string OtherClientGrab::next_line() {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    if (auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || from_child_ < 0) return "";
    pollfd readable{from_child_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the loop's top, where the deadline decides.
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t got = ::read(from_child_, chunk, sizeof chunk);
    if (got <= 0) return "";
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

StderrCapture::StderrCapture() {
  std::string pattern = (fs::temp_directory_path() / "velmora-stderr-XXXXXX").string();
  // mkstemp writes the real name over the X's in place, so `pattern` is the file's path only after
  // this call.
  const int fd = ::mkstemp(pattern.data());
  file_ = pattern;
  // Text buffered earlier must go to the old stderr, not into the capture.
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  if (saved_ >= 0) (void)finish();
}

// Flushing comes before the descriptor is switched back, or late output would miss the file.
// Setting `saved_` to -1 keeps the destructor from finishing a second time.
std::string StderrCapture::finish() {
  std::fflush(stderr);
  std::cerr.flush();
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
  std::string captured = velmora::test::read_file(file_);
  std::error_code ec;
  fs::remove(file_, ec);
  return captured;
}

ScopedCurrentPath::ScopedCurrentPath(const fs::path& folder) : previous_(fs::current_path()) {
  fs::current_path(folder);
}

// The error code overload keeps the destructor from throwing if the previous folder is gone.
ScopedCurrentPath::~ScopedCurrentPath() {
  std::error_code ec;
  fs::current_path(previous_, ec);
}

}  // namespace velmora::pedals::test
