#include "velmora/app/background_jobs.h"

#include <system_error>
#include <thread>

#include "velmora/text.h"

namespace velmora::app {

std::optional<BackgroundJobs::Refusal> BackgroundJobs::start(JobLane lane, std::string label,
                                                             std::function<void(FreeLane)> job) {
  std::uint64_t id = 0;
  {
    MutexLock hold(shared_->mutex);
    Lane& slot = shared_->lanes[static_cast<std::size_t>(lane)];
    if (!slot.label.empty())
      return Refusal{velmora::fill("{} is still running; try again when it has finished", slot.label)};
    id = ++shared_->jobs_started;
    slot = Lane{std::move(label), id};
    ++shared_->running;
  }
  try {
    // Detached: a job answers through its reply; the count lets an exit wait for it.
    std::thread([shared = shared_, lane, id, job = std::move(job)]() mutable {
      try {
        job([shared, lane, id] { shared->free_lane(lane, id); });
      } catch (...) {  // a job answers its own failures; nothing may end the process here
      }
      // What the job held (the application state, say) goes before an exit waiting for the jobs
      // can go on, so that it is not ended later, here, on the job's own thread.
      job = nullptr;
      shared->free_lane(lane, id);
      shared->finished();
    }).detach();
  } catch (const std::system_error& error) {
    shared_->free_lane(lane, id);
    shared_->finished();
    return Refusal{velmora::fill("Cannot start {}: {}", label, os_error_text(error.code())), false};
  }
  return std::nullopt;
}

void BackgroundJobs::Shared::free_lane(JobLane lane, std::uint64_t job) {
  MutexLock hold(mutex);
  Lane& slot = lanes[static_cast<std::size_t>(lane)];
  if (slot.job == job) slot = Lane{};
}

void BackgroundJobs::Shared::finished() {
  MutexLock hold(mutex);
  --running;
  idle.notify_all();
}

bool BackgroundJobs::wait_idle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock hold(shared_->mutex);
  while (shared_->running > 0) {
    if (!shared_->idle.wait_until(shared_->mutex, deadline) && shared_->running > 0) return false;
  }
  return true;
}

}  // namespace velmora::app
