// The Windows window's UI task queue: tasks from other threads run on the window's thread in the
// order posted, those posted before the window exists wait for it, and once it is gone posting
// is safe and the tasks are dropped. A message-only window stands in for the real one.
#include "ui_task_queue.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace velmora::shell::windows {
namespace {

LRESULT CALLBACK run_tasks(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunTasksMessage) {
    reinterpret_cast<UiTaskQueue*>(GetWindowLongPtrW(window, GWLP_USERDATA))->run_pending();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

class MessageWindow {
 public:
  explicit MessageWindow(UiTaskQueue& queue) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = run_tasks;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"VelmoraTaskQueueTest";
    RegisterClassW(&window_class);
    window_ = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              window_class.hInstance, nullptr);
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&queue));
  }
  ~MessageWindow() { DestroyWindow(window_); }
  HWND handle() const { return window_; }

  // Runs this thread's messages until `done` holds; fails after a generous time.
  template <typename Condition>
  bool pump_until(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    return true;
  }

 private:
  HWND window_ = nullptr;
};

TEST(UiTaskQueueTest, TasksFromOtherThreadsRunOnTheWindowsThreadInOrder) {
  auto queue = std::make_shared<UiTaskQueue>();
  MessageWindow window(*queue);
  ASSERT_NE(window.handle(), nullptr);
  const DWORD ui_thread = GetCurrentThreadId();
  std::vector<int> ran;  // UI thread only
  bool off_thread = false;
  queue->post([&] { ran.push_back(0); });  // before the window is attached: it waits
  queue->attach(window.handle());

  auto poster = queue->poster();
  std::thread worker([&] {
    for (int i = 1; i <= 500; ++i)
      poster([&, i] {
        off_thread = off_thread || GetCurrentThreadId() != ui_thread;
        ran.push_back(i);
      });
  });
  worker.join();
  ASSERT_TRUE(window.pump_until([&] { return ran.size() == 501; }));
  for (int i = 0; i <= 500; ++i) ASSERT_EQ(ran[static_cast<size_t>(i)], i);
  EXPECT_FALSE(off_thread);
}

TEST(UiTaskQueueTest, AfterTheWindowIsGonePostingIsSafeAndTasksAreDropped) {
  auto queue = std::make_shared<UiTaskQueue>();
  auto poster = queue->poster();
  std::atomic<int> ran{0};
  auto captured = std::make_shared<int>(7);
  {
    MessageWindow window(*queue);
    queue->attach(window.handle());
    poster([&, captured] { ++ran; });
    queue->close();  // as the window does while it is destroyed
  }
  std::thread worker([&, captured] {
    for (int i = 0; i < 100; ++i) poster([&, captured] { ++ran; });
  });
  worker.join();
  queue.reset();  // the poster alone keeps the queue
  poster([&] { ++ran; });
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(captured.use_count(), 1) << "dropped tasks release what they hold";
}

}  // namespace
}  // namespace velmora::shell::windows
