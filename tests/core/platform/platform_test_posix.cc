#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform_test_support.h"

namespace velmora::test {

platform::ProcessId ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);  // reaped: no zombie keeps the id
  return static_cast<platform::ProcessId>(child);
}

bool ask_this_process_to_end() { return ::kill(::getpid(), SIGTERM) == 0; }

// POSIX has no sharing modes: an open for reading and writing is all a program can hold.
std::shared_ptr<void> hold_open_without_sharing(const std::filesystem::path& file) {
  std::FILE* handle = std::fopen(file.c_str(), "r+b");
  if (handle == nullptr) return nullptr;
  return std::shared_ptr<void>(handle, [](void* held) { std::fclose(static_cast<std::FILE*>(held)); });
}

}  // namespace velmora::test
