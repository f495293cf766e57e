#include <signal.h>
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

}  // namespace velmora::test
