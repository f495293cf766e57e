// Long jobs run beside the show, never in front of it: a Build reads and writes workbooks and
// decodes the start of every song, a MIDI learn waits for a press. Each runs on a thread of its
// own; a job's last step that changes the show is posted to the show runner like any other
// show action.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/thread_annotations.h"

namespace velmora::app {

// Jobs of one lane run one at a time: the library jobs (Build Song Book, Build Live Show Setlist,
// loading a folder) read and write the same files, and there is one MIDI learn at a time.
enum class JobLane { Library, MidiLearn };

class BackgroundJobs {
 public:
  BackgroundJobs() = default;
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // Frees the job's lane before the job has quite ended: a job calls it just before it answers,
  // so that its caller may start the next job of the lane as soon as it has the answer. Calling it
  // again, or after the job ended, changes nothing.
  using FreeLane = std::function<void()>;

  // Starts `job` on a thread of its own, named `label` while it runs ("Build Song Book"). When a
  // job of the same lane is running, starts nothing and answers why. A thread that cannot be
  // created answers the reason too. Any thread.
  struct Refusal {
    std::string text;  // "Build Song Book is still running; try again when it has finished"
    bool busy = true;  // false: the thread could not be created
  };
  std::optional<Refusal> start(JobLane lane, std::string label, std::function<void(FreeLane)> job);

  // Waits until no job runs; false when `timeout` passed first. For an orderly exit and tests.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  struct Lane {
    std::string label;      // of the job that holds it; empty when free
    std::uint64_t job = 0;  // which job holds it
  };
  // Shared with the job threads: a job that holds the last reference to whatever owns this
  // object may end it, and still has its lane to free and its count to take back.
  struct Shared {
    Mutex mutex;
    CondVar idle;
    Lane lanes[2] GUARDED_BY(mutex);
    std::uint64_t jobs_started GUARDED_BY(mutex) = 0;
    int running GUARDED_BY(mutex) = 0;  // job threads not ended yet

    void free_lane(JobLane lane, std::uint64_t job) EXCLUDES(mutex);
    void finished() EXCLUDES(mutex);
  };
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace velmora::app
