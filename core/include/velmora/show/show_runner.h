// The show runner: the one owner of the running show. It owns the ShowController (and so the
// audio player) and carries out every show action on a thread of its own, one at a time, in the
// order the actions were posted, from whatever source: the page's buttons, the key and MIDI
// pedals, velmora-cli, the end of a Build. Nothing else touches the controller, so a press never
// waits for a lock, and two presses act in the order they came.
//
// After each action the runner publishes a snapshot of the show (status text, the list, where
// the song stands, where the sound goes); readers take a copy without queueing behind an action.
//
// Threads:
// - any thread posts actions (post never waits for one to run) and reads the snapshot;
// - the runner thread runs the actions and publishes the snapshots;
// - the audio thread updates the snapshot's playback position and output condition as it reports
//   them.
//
// After a song: when the current song plays to its end (not a Stop, Pause or Fade out), the
// runner may step on by itself, as the AfterSongSetting says. A step waiting out its gap is
// cancelled by any press posted after the end, so a press never fights an automatic step. The
// show listeners are told when such a wait begins and when it ends.
//
// Locks, in this order: the condition relay lock (held while the audio listener is told an
// output condition, so that a newer condition is never overtaken by an older one), the snapshot
// lock (the audio thread tells the runner of a song's end under it), the queue lock; and the
// locations lock, a leaf. Nothing else is taken under them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
  // Where the sound goes, as the audio thread last said; Ok with no names until it has.
  audio::OutputCondition output;
};

// What the show does when the current song plays to its end.
enum class AfterSong {
  Stop,      // nothing: the performer presses on
  Next,      // selects and loads the next song, without starting it
  PlayNext,  // after the gap, selects the next song and plays it
};

struct AfterSongSetting {
  static constexpr std::chrono::seconds kDefaultGap{2};
  static constexpr std::chrono::seconds kLongestGap{10};

  AfterSong choice = AfterSong::Stop;
  std::chrono::seconds gap = kDefaultGap;  // PlayNext only

  bool operator==(const AfterSongSetting&) const = default;
};

class ShowRunner {
 public:
  using Clock = std::chrono::steady_clock;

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
  // thread itself (the action then runs after the current one). Cancels an automatic step that
  // waits out its gap after a song.
  void post(Action action) EXCLUDES(queue_mutex_);
  // The same for what only asks or changes no song (the outputs, the choice of output): it keeps
  // its turn among the presses but never cancels the step after a song, as the page asks such
  // things whenever the sound server has news.
  void post_query(Action action) EXCLUDES(queue_mutex_);

  // What happens after a song from now on (the next song's end). Any thread.
  void set_after_song(AfterSongSetting setting) EXCLUDES(queue_mutex_);
  AfterSongSetting after_song() const EXCLUDES(queue_mutex_);

  // The latest snapshot. Never waits for an action. Any thread.
  ShowSnapshot snapshot() const;
  // Where the song stands now: the latest report, brought forward by the time since it while a
  // song plays (the audio thread reports at least four times a second). Any thread.
  audio::PlaybackPosition playback_now() const;

  // Where show changes (to every listener added, in order) and the audio thread's news go from
  // now on. Add them before posting actions whose news matters. The first audio listener set is
  // first told the log lines from before it (such as why no output could be opened at the
  // start) and the output's condition, on the calling thread. Any thread.
  void add_show_listener(std::shared_ptr<ShowListener> listener);
  void set_audio_listener(const std::shared_ptr<audio::AudioListener>& listener);

  // Marks the show unusable: for an action that failed part-way and answered its caller itself.
  // Runner thread only, from inside an action.
  void mark_unusable();

  // Waits until every action posted before the call (and the runner's look at a song's end
  // queued before it) has been carried out and answered; false when `timeout` passed first. A
  // step that waits out its gap is not waited for. Never call it from the runner thread.
  bool wait_idle(std::chrono::milliseconds timeout) EXCLUDES(queue_mutex_);

  // How many actions were posted and are not carried out and answered yet. Any thread.
  std::uint64_t pending() const EXCLUDES(queue_mutex_);

  // Whether an automatic step after a song waits out its gap. Any thread.
  bool step_waiting() const EXCLUDES(queue_mutex_);

  // A copy of the library locations: a Build keeps the folders it started with while the music
  // folders change. Any thread.
  LibraryLocations locations() const EXCLUDES(locations_mutex_);
  // Replaces the audio folders (the music folders added or removed while the program runs). The
  // Song Book folder and the workbooks never move, so `audio_dirs` must begin with the Song Book
  // folder; false, and nothing changed, when it does not. Any thread.
  bool set_audio_dirs(std::vector<std::filesystem::path> audio_dirs) EXCLUDES(locations_mutex_);

 private:
  class Published;
  // One entry of the queue. Only what was posted (a press) counts for pending() and wait_idle(),
  // and cancels a waiting step; the runner's own work after a song does neither.
  struct Queued {
    Action action;
    bool posted = true;
  };
  // An automatic step after a song that waits out its gap.
  struct Step {
    Clock::time_point due;
    std::uint32_t from_position = 0;  // 1-based song that ended
    std::uint64_t id = 0;             // tells one wait from the next
    GapWait wait;                     // what the listeners are told of it
  };

  void enqueue(Action action, bool press) EXCLUDES(queue_mutex_);
  void run() EXCLUDES(queue_mutex_);
  // The audio thread heard the current song end: queues a look at what to do next.
  void song_ended() EXCLUDES(queue_mutex_);
  // Runner thread: the song ended and every action before the end was carried out.
  Then after_song_ended(ShowController* controller, std::uint64_t presses_at_end) EXCLUDES(queue_mutex_);
  // Runner thread: the automatic step onto the next song, played or not.
  Then step_after_song(ShowController* controller, std::uint32_t from_position, bool play);
  // Reads the controller and publishes what it says; asks the player where the song stands when
  // the action changed the song. Runner thread only.
  void publish(bool ask_player);
  // Tells the show listeners of a wait that began or ended since they were last told. Runner
  // thread only, so that the end of a wait never overtakes its beginning.
  void tell_gap() EXCLUDES(queue_mutex_);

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
  std::deque<Queued> queue_ GUARDED_BY(queue_mutex_);
  std::uint64_t posted_ GUARDED_BY(queue_mutex_) = 0;   // actions posted so far
  std::uint64_t presses_ GUARDED_BY(queue_mutex_) = 0;  // of them, those that cancel a step
  std::uint64_t done_ GUARDED_BY(queue_mutex_) = 0;     // actions carried out and answered
  std::uint64_t queued_ GUARDED_BY(queue_mutex_) = 0;   // everything queued so far, posted or not
  std::uint64_t finished_ GUARDED_BY(queue_mutex_) = 0;
  bool closing_ GUARDED_BY(queue_mutex_) = false;
  AfterSongSetting after_song_ GUARDED_BY(queue_mutex_);
  std::optional<Step> step_ GUARDED_BY(queue_mutex_);
  std::uint64_t steps_ GUARDED_BY(queue_mutex_) = 0;  // waits begun so far
  // The wait the listeners were last told of (its id); runner thread only.
  std::optional<std::uint64_t> gap_told_;

  std::thread thread_;  // last: starts when everything above is ready
};

}  // namespace velmora::show
