// An unbounded first-in first-out channel between threads, private to the audio player.
//
// Sending never blocks and never drops a message. Receiving blocks until a message arrives or
// every sender is gone (or a deadline passes). A send fails once the receiver is gone; a receive
// fails once the queue is empty and every sender is gone. Each end closes when it is destroyed
// (or by close()). One Sender may be used from several threads at once; close() and the
// destructor must not race with a send.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "velmora/thread_annotations.h"

namespace velmora::audio {

namespace channel_detail {
template <typename T>
struct Shared {
  Mutex mutex;
  CondVar arrived;
  std::deque<T> queue GUARDED_BY(mutex);
  int senders GUARDED_BY(mutex) = 1;
  bool receiver_alive GUARDED_BY(mutex) = true;

  bool ready() const REQUIRES(mutex) { return !queue.empty() || senders == 0; }
};
}  // namespace channel_detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Another sending end of the same channel; the channel counts it as one more sender.
  Sender another() const {
    if (!shared_) return Sender();
    {
      MutexLock hold(shared_->mutex);
      ++shared_->senders;
    }
    return Sender(shared_);
  }

  // False when the receiving end is gone (the message is dropped then).
  bool send(T message) {
    if (!shared_) return false;
    {
      MutexLock hold(shared_->mutex);
      if (!shared_->receiver_alive) return false;
      shared_->queue.push_back(std::move(message));
    }
    shared_->arrived.notify_one();
    return true;
  }

  void close() {
    if (!shared_) return;
    {
      MutexLock hold(shared_->mutex);
      --shared_->senders;
    }
    shared_->arrived.notify_all();
    shared_.reset();
  }

 private:
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next message, or nothing once the queue is empty and every sender is gone.
  std::optional<T> receive() {
    if (!shared_) return std::nullopt;
    MutexLock hold(shared_->mutex);
    while (!shared_->ready()) shared_->arrived.wait(shared_->mutex);
    if (shared_->queue.empty()) return std::nullopt;
    T message = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return message;
  }

  // What receive_until() found.
  enum class Wait { Message, Closed, TimedOut };

  // The next message, waiting until `deadline` at the most. `out` is set only for Message.
  Wait receive_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    out.reset();
    if (!shared_) return Wait::Closed;
    MutexLock hold(shared_->mutex);
    while (!shared_->ready()) {
      if (!shared_->arrived.wait_until(shared_->mutex, deadline) && !shared_->ready()) return Wait::TimedOut;
    }
    if (shared_->queue.empty()) return Wait::Closed;
    out.emplace(std::move(shared_->queue.front()));
    shared_->queue.pop_front();
    return Wait::Message;
  }

  void close() {
    if (!shared_) return;
    {
      MutexLock hold(shared_->mutex);
      shared_->receiver_alive = false;
      shared_->queue.clear();
    }
    shared_.reset();
  }

 private:
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace velmora::audio
