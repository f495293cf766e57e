#include "velmora/app/background_jobs.h"

#include <system_error>
#include <thread>

#include "velmora/text.h"

namespace velmora::app {

std::optional<BackgroundJobs::Refusal> BackgroundJobs::start(JobLane lane, std::string label,
                                                             std::function<void(FreeLane)> job) {
  Lane& slot = lanes_[static_cast<std::size_t>(lane)];
  std::uint64_t id = 0;
  {
    MutexLock hold(mutex_);
    if (!slot.label.empty())
      return Refusal{velmora::fill("{} is still running; try again when it has finished", slot.label)};
    id = ++jobs_started_;
    slot = Lane{label, id};
    ++running_;
  }
  try {
    // Detached: a job answers through its reply; the count lets an exit wait for it.
    std::thread([this, lane, id, job = std::move(job)]() mutable {
      try {
        job([this, lane, id] { free_lane(lane, id); });
      } catch (...) {  // a job answers its own failures; nothing may end the process here
      }
      // What the job held (the application state, say) goes before an exit waiting for the jobs
      // can go on, so that it never ends here, on the job's own thread.
      job = nullptr;
      free_lane(lane, id);
      finished();
    }).detach();
  } catch (const std::system_error& error) {
    free_lane(lane, id);
    finished();
    return Refusal{velmora::fill("Cannot start {}: {}", label, os_error_text(error.code())), false};
  }
  return std::nullopt;
}

void BackgroundJobs::free_lane(JobLane lane, std::uint64_t job) {
  MutexLock hold(mutex_);
  Lane& slot = lanes_[static_cast<std::size_t>(lane)];
  if (slot.job == job) slot = Lane{};
}

void BackgroundJobs::finished() {
  {
    MutexLock hold(mutex_);
    --running_;
  }
  idle_.notify_all();
}

bool BackgroundJobs::wait_idle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock hold(mutex_);
  while (running_ > 0) {
    if (!idle_.wait_until(mutex_, deadline) && running_ > 0) return false;
  }
  return true;
}

}  // namespace velmora::app
