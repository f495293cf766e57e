// The UI thread's task queue: tasks from any thread run on the window's thread, in the order they
// were posted. A posted task wakes the window with one message; tasks posted before the window
// exists wait for it, and tasks posted after it is gone are dropped (their captures released on
// the posting thread).
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "page_host.h"
#include "velmora/thread_annotations.h"

namespace velmora::shell::windows {

// The message that tells the window to run the queued tasks.
inline constexpr UINT kRunTasksMessage = WM_APP + 1;

class UiTaskQueue final : public std::enable_shared_from_this<UiTaskQueue> {
 public:
  // Any thread.
  void post(std::function<void()> task);
  // A poster that keeps the queue alive for as long as anyone holds it.
  UiThreadPoster poster();

  // UI thread: the window that runs the tasks now exists; what waited is run soon.
  void attach(HWND window);
  // UI thread, on kRunTasksMessage: runs what was posted so far.
  void run_pending();
  // UI thread: the window is going; queued and later tasks are dropped.
  void close();

 private:
  // Wakes the window unless a wake-up is already on its way. Requires mutex_.
  void wake_locked() REQUIRES(mutex_);

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  HWND window_ GUARDED_BY(mutex_) = nullptr;
  bool closed_ GUARDED_BY(mutex_) = false;
  bool wake_pending_ GUARDED_BY(mutex_) = false;
};

}  // namespace velmora::shell::windows
