// Work on a file that may never answer, awaited for a bounded time: the caller goes on when the
// time runs out, a worker stuck for ever keeps later work from nothing, and what a late worker
// yields goes with that worker.
#include "bounded_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using velmora::audio::within;

namespace {

// A gate the test opens: work waiting at it stands for a read from a share that stopped
// answering.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Counts its destructions, so that the test can wait until a late result has gone.
struct Counted {
  explicit Counted(std::shared_ptr<std::atomic<int>> gone) : gone_(std::move(gone)) {}
  Counted(Counted&& other) noexcept : gone_(std::move(other.gone_)) {}
  ~Counted() {
    if (gone_) gone_->fetch_add(1);
  }
  std::shared_ptr<std::atomic<int>> gone_;
};

TEST(BoundedWorkTest, AnswersWhatTheWorkYields) {
  EXPECT_EQ(within<int>(10s, [] { return 42; }), 42);
}

TEST(BoundedWorkTest, WorkThatDoesNotAnswerIsGivenUpAndLaterWorkStillAnswers) {
  auto gate = std::make_shared<Gate>();
  auto gone = std::make_shared<std::atomic<int>>(0);
  const auto start = std::chrono::steady_clock::now();
  auto stuck = within<Counted>(100ms, [gate, gone] {
    gate->wait();
    return Counted(gone);
  });
  EXPECT_FALSE(stuck.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // The stuck worker holds up nothing: other work answers while it still waits.
  EXPECT_EQ(within<int>(10s, [] { return 7; }), 7);

  // Once the stuck work comes back, its result is let go on its own thread, with no caller.
  gate->open();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (gone->load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(gone->load(), 1);
}

}  // namespace
