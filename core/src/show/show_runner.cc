#include "velmora/show/show_runner.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::show {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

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

  // On the runner thread, in the middle of an action.
  void show_changed(const ShowList& show) override {
    std::vector<std::shared_ptr<ShowListener>> listeners;
    {
      MutexLock hold(mutex);
      ++show_changes;
      listeners = show_listeners;
    }
    for (const auto& listener : listeners) listener->show_changed(show);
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
    }
    if (listener) listener->audio_position(position);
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

void ShowRunner::post(Action action) {
  {
    MutexLock hold(queue_mutex_);
    queue_.push_back(std::move(action));
    ++posted_;
  }
  queue_changed_.notify_all();
}

void ShowRunner::run() {
  for (;;) {
    Action action;
    {
      MutexLock hold(queue_mutex_);
      while (queue_.empty() && !closing_) queue_changed_.wait(queue_mutex_);
      if (queue_.empty()) return;  // closing, and nothing is left to do
      action = std::move(queue_.front());
      queue_.pop_front();
    }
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
      ++done_;
    }
    queue_changed_.notify_all();
  }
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
}

void ShowRunner::mark_unusable() { usable_ = false; }

std::uint64_t ShowRunner::pending() const {
  MutexLock hold(queue_mutex_);
  return posted_ - done_;
}

bool ShowRunner::wait_idle(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  MutexLock hold(queue_mutex_);
  const std::uint64_t target = posted_;
  while (done_ < target) {
    if (!queue_changed_.wait_until(queue_mutex_, deadline) && done_ < target) return false;
  }
  return true;
}

}  // namespace velmora::show
