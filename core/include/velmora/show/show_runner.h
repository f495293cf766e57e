// The show runner: the one owner of the running show. It owns the ShowController (and so the
// audio player) and carries out every show action on a thread of its own, one at a time, in the
// order the actions were posted, from whatever source: the page's buttons, the key and MIDI
// pedals, velmora-cli, the end of a Build. Nothing else touches the controller, so a press never
// waits for a lock, and two presses act in the order they came.
//
// After each action the runner publishes a snapshot of the show (status text, the list, where
// the song stands); readers take a copy without queueing behind an action.
//
// Threads:
// - any thread posts actions (post never waits for one to run) and reads the snapshot;
// - the runner thread runs the actions and publishes the snapshots;
// - the audio thread updates the snapshot's playback position as it reports it.
//
// Locks, all leaves (nothing else is taken under them): the queue lock; the locations lock; the
// snapshot lock (in show_runner.cc).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velmora/audio/audio_player.h"
#include "velmora/show/show_controller.h"
#include "velmora/thread_annotations.h"

namespace velmora::show {

// The show as the last action left it.
struct ShowSnapshot {
  // False once an action failed part-way (it threw): the show may be half-changed, and every
  // later action is refused.
  bool usable = true;
  std::string status;  // the status text
  KnownShow show;      // the list as known, without a look at the files (look_at_files)
  audio::PlaybackPosition playback;
};

class ShowRunner {
 public:
  // Called on the runner thread after the snapshot of its action was published: the action's
  // answer to whoever asked, so that a status read right after it sees the action's effect.
  using Then = std::function<void()>;
  // One show action, run on the runner thread. `controller` is null once an earlier action failed
  // part-way (see ShowSnapshot::usable). Returns what to do once its snapshot is out (may be
  // empty).
  using Action = std::function<Then(ShowController* controller)>;

  // Takes the controller and starts the runner thread. The runner listens to the controller's
  // show changes and audio reports and passes them on to the listeners given below.
  explicit ShowRunner(std::unique_ptr<ShowController> controller);
  // Carries out the actions still queued, then ends the runner thread and the controller.
  ~ShowRunner();
  ShowRunner(const ShowRunner&) = delete;
  ShowRunner& operator=(const ShowRunner&) = delete;

  // Queues `action` behind those posted before it; returns at once. Any thread, also the runner
  // thread itself (the action then runs after the current one).
  void post(Action action) EXCLUDES(queue_mutex_);

  // The latest snapshot. Never waits for an action. Any thread.
  ShowSnapshot snapshot() const;
  // Where the song stands now: the latest report, brought forward by the time since it while a
  // song plays (the audio thread reports at least four times a second). Any thread.
  audio::PlaybackPosition playback_now() const;

  // Where show changes (to every listener added, in order) and the audio thread's news go from
  // now on. Add them before posting actions whose news matters. The first audio listener set is
  // first told the log lines from before it (such as why no output could be opened at the
  // start), on the calling thread. Any thread.
  void add_show_listener(std::shared_ptr<ShowListener> listener);
  void set_audio_listener(const std::shared_ptr<audio::AudioListener>& listener);

  // Marks the show unusable: for an action that failed part-way and answered its caller itself.
  // Runner thread only, from inside an action.
  void mark_unusable();

  // Waits until every action posted before the call has been carried out and answered; false
  // when `timeout` passed first. Never call it from the runner thread.
  bool wait_idle(std::chrono::milliseconds timeout) EXCLUDES(queue_mutex_);

  // How many actions were posted and are not carried out and answered yet. Any thread.
  std::uint64_t pending() const EXCLUDES(queue_mutex_);

  // A copy of the library locations: a Build keeps the folders it started with while the music
  // folders change. Any thread.
  LibraryLocations locations() const EXCLUDES(locations_mutex_);
  // Replaces the audio folders (the music folders added or removed while the program runs). The
  // Song Book folder and the workbooks never move, so `audio_dirs` must begin with the Song Book
  // folder; false, and nothing changed, when it does not. Any thread.
  bool set_audio_dirs(std::vector<std::filesystem::path> audio_dirs) EXCLUDES(locations_mutex_);

 private:
  class Published;
  void run() EXCLUDES(queue_mutex_);
  // Reads the controller and publishes what it says; asks the player where the song stands when
  // the action changed the song. Runner thread only.
  void publish(bool ask_player);

  mutable Mutex locations_mutex_;
  LibraryLocations locations_ GUARDED_BY(locations_mutex_);
  // The snapshot and the listeners, shared with the audio thread, which may report after the
  // runner has gone.
  const std::shared_ptr<Published> published_;

  // Runner thread only.
  std::unique_ptr<ShowController> controller_;
  bool usable_ = true;

  mutable Mutex queue_mutex_;
  CondVar queue_changed_;
  std::deque<Action> queue_ GUARDED_BY(queue_mutex_);
  std::uint64_t posted_ GUARDED_BY(queue_mutex_) = 0;  // actions posted so far
  std::uint64_t done_ GUARDED_BY(queue_mutex_) = 0;    // actions carried out and answered
  bool closing_ GUARDED_BY(queue_mutex_) = false;

  std::thread thread_;  // last: starts when everything above is ready
};

}  // namespace velmora::show
