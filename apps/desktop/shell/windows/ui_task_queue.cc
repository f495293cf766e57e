#include "ui_task_queue.h"

#include <utility>

namespace velmora::shell::windows {

void UiTaskQueue::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();  // the task's captures may call back into the queue as they go
    return;
  }
  tasks_.push_back(std::move(task));
  wake_locked();
}

UiThreadPoster UiTaskQueue::poster() {
  return [queue = shared_from_this()](std::function<void()> task) { queue->post(std::move(task)); };
}

void UiTaskQueue::attach(HWND window) {
  std::lock_guard lock(mutex_);
  window_ = window;
  if (!tasks_.empty()) wake_locked();
}

void UiTaskQueue::wake_locked() {
  if (window_ == nullptr || wake_pending_) return;
  // Fails only when the window is being destroyed; close() follows then.
  wake_pending_ = PostMessageW(window_, kRunTasksMessage, 0, 0) != 0;
}

void UiTaskQueue::run_pending() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
    wake_pending_ = false;
  }
  for (auto& task : tasks) task();
}

void UiTaskQueue::close() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  window_ = nullptr;
  dropped.swap(tasks_);
}

}  // namespace velmora::shell::windows
