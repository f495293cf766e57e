#include <sched.h>

#include "realtime.h"

namespace velmora::audio {

namespace {

// Below PulseAudio's and PipeWire's own real-time threads (priority 5 and up by default), so the
// server always comes first; above every normal thread.
constexpr int kOutputPriority = 4;
constexpr int kFeederPriority = 3;

}  // namespace

bool raise_this_thread_priority(RealtimeRole role) {
  sched_param param{};
  param.sched_priority = role == RealtimeRole::Output ? kOutputPriority : kFeederPriority;
  // On Linux, pid 0 names the calling thread, not the whole process.
  return ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

}  // namespace velmora::audio
