#include "velmora/show/show_runner.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "velmora/text.h"

namespace velmora::show {

// What readers see, and the road of the controller's and the audio thread's news to the
// listeners. The snapshot lock is a leaf: listeners are called after it is released.
class ShowRunner::Published final : public ShowListener, public audio::AudioListener {
 public:
  mutable Mutex mutex;
  ShowSnapshot snapshot GUARDED_BY(mutex);
  Clock::time_point playback_at GUARDED_BY(mutex) = Clock::now();  // when `snapshot.playback` was true
  std::uint64_t reports GUARDED_BY(mutex) = 0;                     // position reports so far
  bool unloaded GUARDED_BY(mutex) = false;                         // the selected song could not be loaded: no position
  std::uint64_t show_changes GUARDED_BY(mutex) = 0;
  std::vector<std::shared_ptr<ShowListener>> show_listeners GUARDED_BY(mutex);
  std::shared_ptr<audio::AudioListener> audio_listener GUARDED_BY(mutex);
  // The audio thread's log lines from before any audio listener was set (why no output could be
  // opened at the start, said once), for the first one set; a few at most.
  std::vector<std::string> unheard GUARDED_BY(mutex);
  static constexpr std::size_t kUnheardLines = 8;
  // The state of the audio thread's last report: a song's end is the first Ended report after
  // another state.
  audio::PlaybackState heard GUARDED_BY(mutex) = audio::PlaybackState::Stopped;
  // Told of a song's end; null once the runner is going.
  ShowRunner* runner GUARDED_BY(mutex) = nullptr;
  // Taken before `mutex` while a condition is handed on: each hand-over reads the latest one, so
  // a listener never hears an older condition after a newer one.
  Mutex relay_mutex;
  bool condition_heard GUARDED_BY(mutex) = false;  // the audio thread has told a condition

  // On the runner thread, in the middle of an action.
  void show_changed(const ShowList& show) override {
    std::vector<std::shared_ptr<ShowListener>> listeners;
    {
      MutexLock hold(mutex);
      ++show_changes;
      // A status read after the listeners heard of the change never gives the one before it.
      if (!show.status.empty()) snapshot.status = show.status;
      listeners = show_listeners;
    }
    for (const auto& listener : listeners) listener->show_changed(show);
  }

  // On the runner thread.
  void show_log(const std::string& line) override {
    std::vector<std::shared_ptr<ShowListener>> listeners;
    {
      MutexLock hold(mutex);
      listeners = show_listeners;
    }
    for (const auto& listener : listeners) listener->show_log(line);
  }

  // On the runner thread.
  void gap_changed(const std::optional<GapWait>& wait) override {
    std::vector<std::shared_ptr<ShowListener>> listeners;
    {
      MutexLock hold(mutex);
      listeners = show_listeners;
    }
    for (const auto& listener : listeners) listener->gap_changed(wait);
  }

  // On the audio thread.
  void audio_position(const audio::PlaybackPosition& position) override {
    std::shared_ptr<audio::AudioListener> listener;
    {
      MutexLock hold(mutex);
      ++reports;
      if (!unloaded) {
        snapshot.playback = position;
        playback_at = Clock::now();
      }
      listener = audio_listener;
      const bool ended = position.state == audio::PlaybackState::Ended && heard != audio::PlaybackState::Ended;
      heard = position.state;
      // Under the snapshot lock, so that the runner cannot go meanwhile.
      if (ended && runner != nullptr) runner->song_ended();
    }
    if (listener) listener->audio_position(position);
  }

  void output_condition(const audio::OutputCondition& condition) override {
    {
      MutexLock hold(mutex);
      snapshot.output = condition;
      condition_heard = true;
    }
    relay_condition();
  }

  // The latest condition to the audio listener, if there is one.
  void relay_condition() {
    MutexLock relaying(relay_mutex);
    std::shared_ptr<audio::AudioListener> listener;
    audio::OutputCondition latest;
    {
      MutexLock hold(mutex);
      if (!condition_heard) return;
      listener = audio_listener;
      latest = snapshot.output;
    }
    if (listener) listener->output_condition(latest);
  }

  void outputs_changed() override {
    std::shared_ptr<audio::AudioListener> listener;
    {
      MutexLock hold(mutex);
      listener = audio_listener;
    }
    if (listener) listener->outputs_changed();
  }

  void audio_log(const std::string& line) override {
    std::shared_ptr<audio::AudioListener> listener;
    {
      MutexLock hold(mutex);
      listener = audio_listener;
      if (!listener && unheard.size() < kUnheardLines) unheard.push_back(line);
    }
    if (listener) listener->audio_log(line);
  }
};

ShowRunner::ShowRunner(std::unique_ptr<ShowController> controller)
    : locations_(controller->locations()),
      published_(std::make_shared<Published>()),
      controller_(std::move(controller)) {
  controller_->set_show_listener(published_);
  {
    MutexLock hold(published_->mutex);
    published_->runner = this;
  }
  controller_->set_audio_listener(published_);
  publish(true);
  thread_ = std::thread([this] { run(); });
}

LibraryLocations ShowRunner::locations() const {
  MutexLock hold(locations_mutex_);
  return locations_;
}

bool ShowRunner::set_audio_dirs(std::vector<std::filesystem::path> audio_dirs) {
  MutexLock hold(locations_mutex_);
  if (audio_dirs.empty() || audio_dirs.front() != locations_.song_book_folder) return false;
  locations_.audio_dirs = std::move(audio_dirs);
  return true;
}

ShowRunner::~ShowRunner() {
  {
    MutexLock hold(published_->mutex);
    published_->runner = nullptr;
  }
  {
    MutexLock hold(queue_mutex_);
    closing_ = true;
  }
  queue_changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The audio thread may outlive the player by a moment; it finds no listener then.
  MutexLock hold(published_->mutex);
  published_->show_listeners.clear();
  published_->audio_listener.reset();
}

void ShowRunner::post(Action action) { enqueue(std::move(action), true); }

void ShowRunner::post_query(Action action) { enqueue(std::move(action), false); }

void ShowRunner::enqueue(Action action, bool press) {
  {
    MutexLock hold(queue_mutex_);
    queue_.push_back(Queued{std::move(action), true});
    ++posted_;
    ++queued_;
    if (press) {
      ++presses_;
      step_.reset();  // the performer's press wins over the automatic step
    }
  }
  queue_changed_.notify_all();
}

void ShowRunner::set_after_song(AfterSongSetting setting) {
  MutexLock hold(queue_mutex_);
  after_song_ = setting;
}

AfterSongSetting ShowRunner::after_song() const {
  MutexLock hold(queue_mutex_);
  return after_song_;
}

void ShowRunner::song_ended() {
  {
    MutexLock hold(queue_mutex_);
    if (closing_) return;
    // Behind whatever was posted before the end; a press posted after it wins.
    const std::uint64_t presses_at_end = presses_;
    queue_.push_back(Queued{
        [this, presses_at_end](ShowController* controller) { return after_song_ended(controller, presses_at_end); },
        false});
    ++queued_;
  }
  queue_changed_.notify_all();
}

ShowRunner::Then ShowRunner::after_song_ended(ShowController* controller, std::uint64_t presses_at_end) {
  if (controller == nullptr) return {};
  AfterSongSetting setting = after_song();
  if (setting.choice == AfterSong::Stop) return {};
  // A press handled before this look (Next, Play again) left the song that ended.
  auto where = controller->playback_position();
  if (!where || where->state != audio::PlaybackState::Ended) return {};
  const KnownShow show = controller->known_show();
  const std::uint32_t at = show.list.position;
  if (at == 0 || show.list.next == 0) return {};  // the last song: the show is at its end
  const bool play = setting.choice == AfterSong::PlayNext;
  const std::uint32_t next = show.list.next;
  std::string title = next <= show.list.entries.size() ? show.list.entries[next - 1].title : "";
  {
    MutexLock hold(queue_mutex_);
    if (presses_ != presses_at_end) return {};  // pressed after the end
    setting = after_song_;
    if (play && setting.gap.count() > 0) {
      step_ = Step{Clock::now() + setting.gap, at, ++steps_, GapWait{next, std::move(title), setting.gap}};
      return {};
    }
  }
  return step_after_song(controller, at, play);
}

ShowRunner::Then ShowRunner::step_after_song(ShowController* controller, std::uint32_t from_position, bool play) {
  if (controller == nullptr || controller->known_show().list.position != from_position) return {};
  std::string line;
  auto selected = controller->next();
  if (!selected) {
    line = "After a song: " + selected.error().printed();
  } else if (!selected->ok) {
    line = "After a song: " + selected->message;
  } else {
    const KnownShow show = controller->known_show();
    const std::uint32_t at = show.list.position;
    const std::string song =
        at > 0 && at <= show.list.entries.size() ? fill("{}. {}", at, show.list.entries[at - 1].title) : "";
    line = fill("After a song: {} selected", song);
    if (play) {
      auto played = controller->play();
      line = played ? fill("After a song: playing {}", song) : "After a song: " + played.error().printed();
    }
  }
  return [published = published_, line] { published->show_log(line); };
}

void ShowRunner::run() {
  for (;;) {
    Action action;
    bool posted = false;
    bool stepping = false;  // the step after a gap, which was never queued
    bool ending = false;    // closing, and nothing is left to do
    {
      MutexLock hold(queue_mutex_);
      for (;;) {
        if (!queue_.empty() || closing_) break;
        if (step_ && Clock::now() >= step_->due) break;
        if (step_) {
          (void)queue_changed_.wait_until(queue_mutex_, step_->due);
        } else {
          queue_changed_.wait(queue_mutex_);
        }
      }
      if (!queue_.empty()) {
        action = std::move(queue_.front().action);
        posted = queue_.front().posted;
        queue_.pop_front();
      } else if (closing_) {
        step_.reset();  // closing, and nothing is left to do (a step that waits is dropped)
        ending = true;
      } else {
        const std::uint32_t from_position = step_->from_position;
        step_.reset();
        stepping = true;
        action = [this, from_position](ShowController* controller) {
          return step_after_song(controller, from_position, true);
        };
      }
    }
    // A wait that ended (the step is due, a press cancelled it) is told before what follows it.
    tell_gap();
    if (ending) return;
    std::uint64_t changes_before = 0;
    {
      MutexLock hold(published_->mutex);
      changes_before = published_->show_changes;
    }
    Then then;
    try {
      then = action(usable_ ? controller_.get() : nullptr);
    } catch (...) {
      // Whatever the action changed may be half done; no later action may build on it.
      usable_ = false;
    }
    bool song_changed = false;
    {
      MutexLock hold(published_->mutex);
      song_changed = published_->show_changes != changes_before;
    }
    publish(song_changed);
    tell_gap();  // a wait that the action began
    if (then) {
      try {
        then();
      } catch (...) {  // an answer that cannot be delivered is lost; the show goes on
      }
    }
    // What the action held goes before anyone is told it is done: a caller that then lets go of
    // the last owner of the runner must not leave the runner's own thread to end it.
    then = nullptr;
    action = nullptr;
    {
      MutexLock hold(queue_mutex_);
      if (posted) ++done_;
      if (!stepping) ++finished_;
    }
    queue_changed_.notify_all();
  }
}

void ShowRunner::tell_gap() {
  bool ended = false;
  std::optional<GapWait> begun;
  {
    MutexLock hold(queue_mutex_);
    const std::optional<std::uint64_t> waiting = step_ ? std::optional<std::uint64_t>(step_->id) : std::nullopt;
    if (waiting == gap_told_) return;
    ended = gap_told_.has_value();
    gap_told_ = waiting;
    if (step_) begun = step_->wait;
  }
  if (ended) published_->gap_changed(std::nullopt);
  if (begun) published_->gap_changed(begun);
}

void ShowRunner::publish(bool ask_player) {
  ShowSnapshot fresh;
  fresh.usable = usable_;
  bool unloaded = false;
  if (usable_) {
    if (auto status = controller_->status_text()) fresh.status = std::move(*status);
    fresh.show = controller_->known_show();
    unloaded = controller_->selected_song_unloaded();
  }
  std::uint64_t reports_before = 0;
  {
    MutexLock hold(published_->mutex);
    reports_before = published_->reports;
  }
  std::optional<audio::PlaybackPosition> asked;
  if (ask_player && usable_ && !unloaded) {
    if (auto position = controller_->playback_position()) asked = std::move(*position);
  }
  MutexLock hold(published_->mutex);
  published_->unloaded = unloaded;
  if (unloaded) {
    fresh.playback = {};
    published_->playback_at = Clock::now();
  } else if (asked && published_->reports == reports_before) {
    // A report that came while the player was asked is at least as new: it stays.
    fresh.playback = std::move(*asked);
    published_->playback_at = Clock::now();
  } else {
    fresh.playback = published_->snapshot.playback;
  }
  fresh.output = published_->snapshot.output;  // only the audio thread changes it
  published_->snapshot = std::move(fresh);
}

ShowSnapshot ShowRunner::snapshot() const {
  MutexLock hold(published_->mutex);
  return published_->snapshot;
}

audio::PlaybackPosition ShowRunner::playback_now() const {
  MutexLock hold(published_->mutex);
  audio::PlaybackPosition position = published_->snapshot.playback;
  if (position.state == audio::PlaybackState::Playing) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - published_->playback_at);
    position.elapsed_ms += since.count();
    if (position.duration_ms > 0) position.elapsed_ms = std::min(position.elapsed_ms, position.duration_ms);
  }
  return position;
}

void ShowRunner::add_show_listener(std::shared_ptr<ShowListener> listener) {
  MutexLock hold(published_->mutex);
  published_->show_listeners.push_back(std::move(listener));
}

void ShowRunner::set_audio_listener(const std::shared_ptr<audio::AudioListener>& listener) {
  std::vector<std::string> unheard;
  {
    MutexLock hold(published_->mutex);
    published_->audio_listener = listener;
    if (listener) unheard.swap(published_->unheard);
  }
  for (const auto& line : unheard) listener->audio_log(line);
  if (listener) published_->relay_condition();
}

void ShowRunner::mark_unusable() { usable_ = false; }

std::uint64_t ShowRunner::pending() const {
  MutexLock hold(queue_mutex_);
  return posted_ - done_;
}

bool ShowRunner::wait_idle(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  MutexLock hold(queue_mutex_);
  const std::uint64_t target = queued_;
  while (finished_ < target) {
    if (!queue_changed_.wait_until(queue_mutex_, deadline) && finished_ < target) return false;
  }
  return true;
}

bool ShowRunner::step_waiting() const {
  MutexLock hold(queue_mutex_);
  return step_.has_value();
}

}  // namespace velmora::show
