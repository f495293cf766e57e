// Real-time scheduling on Windows: the Multimedia Class Scheduler (MMCSS), which raises a
// registered thread above every normal one for as long as it keeps to its task, without the
// administrator rights a real-time priority class would take.
#include <windows.h>
// After windows.h, which it needs.
#include <avrt.h>

#include "realtime.h"

namespace velmora::audio {

namespace {

// The output's thread takes the task audio workstations use; a decoder, a second ahead, the
// ordinary audio task below it.
constexpr const wchar_t* kOutputTask = L"Pro Audio";
constexpr const wchar_t* kFeederTask = L"Audio";

// The thread's registration, handed back when the thread ends, as MMCSS asks.
struct TaskRegistration {
  HANDLE handle = nullptr;
  ~TaskRegistration() {
    if (handle != nullptr) AvRevertMmThreadCharacteristics(handle);
  }
};
thread_local TaskRegistration registration;

}  // namespace

bool raise_this_thread_priority(RealtimeRole role) {
  if (registration.handle != nullptr) return true;
  DWORD task_index = 0;
  registration.handle =
      AvSetMmThreadCharacteristicsW(role == RealtimeRole::Output ? kOutputTask : kFeederTask, &task_index);
  return registration.handle != nullptr;
}

}  // namespace velmora::audio
