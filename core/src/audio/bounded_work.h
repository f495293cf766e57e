// Work on files that may never answer (a file on a network share that stopped answering can
// block any system call), done on a thread of its own and awaited for a bounded time.
//
// The thread is detached: a caller that gave up never waits for it, neither then nor at
// shutdown, and a thread stuck for ever keeps nothing else from going on (each piece of work has
// its own thread). What the work yields after its caller gave up is destroyed on that thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "velmora/thread_annotations.h"

namespace velmora::audio {

// How long opening a song and decoding its first sound may take before the song counts as one
// that does not answer. Well inside the player's answer deadline (2 s), and far beyond what a
// local disk, even one spinning up, takes.
inline constexpr std::chrono::milliseconds kFilePatience{1000};

// Runs `work` (a callable answering a T) on a thread of its own and waits for its result until
// `patience` has passed. Nothing when the time ran out or no thread could be started.
template <typename T, typename Work>
std::optional<T> within(std::chrono::steady_clock::duration patience, Work work) {
  struct Shared {
    Mutex mutex;
    CondVar done;
    std::optional<T> result GUARDED_BY(mutex);
    bool abandoned GUARDED_BY(mutex) = false;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work = std::move(work)]() mutable {
      T result = work();
      MutexLock hold(shared->mutex);
      if (shared->abandoned) return;  // `result` goes here, on this thread, after the unlock
      shared->result.emplace(std::move(result));
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  MutexLock hold(shared->mutex);
  while (!shared->result) {
    if (!shared->done.wait_until(shared->mutex, deadline) && !shared->result) {
      shared->abandoned = true;
      return std::nullopt;
    }
  }
  return std::move(shared->result);
}

}  // namespace velmora::audio
