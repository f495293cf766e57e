#include "velmora/show/show_controller.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "velmora/audio/track_decoder.h"
#include "velmora/files.h"
#include "velmora/platform.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora::show {

namespace {

constexpr const char* kEmptySetlistText =
    "Setlist is empty. Fill Show Order in Song Book.xlsx, click Build Live Show Setlist, then Start.";
constexpr const char* kLoadedSuffix = " · Loaded (press Play or foot pedal B)";

// The setlist name for a folder: its last path component ("Songs/" and "Songs/." name Songs),
// or "Live Show" when it has none (a root, ".", "..").
std::string show_name_for(fs::path folder) {
  while (folder.has_relative_path() && (folder.filename().empty() || folder.filename() == "."))
    folder = folder.parent_path();
  std::string name = folder.has_relative_path() ? platform::path_to_utf8(folder.filename()) : std::string();
  if (name.empty() || name == "..") return "Live Show";
  return valid_utf8(name);
}

// What a performer can press after landing on song `index` (0-based) of `n` that cannot be
// loaded: on in the direction of travel, or back where the show ends.
std::string skip_hint(std::size_t index, std::size_t n, bool forward) {
  const bool first = index == 0;
  const bool last = index + 1 >= n;
  if (first && last) return "fix the file, then press Start";
  if (forward) return last ? "press Previous to go back" : "press Next to skip it";
  return first ? "press Next to skip it" : "press Previous to skip it";
}

}  // namespace

Result<FolderShow> read_folder_show(std::string_view folder_text) {
  const fs::path folder = platform::path_from_utf8(folder_text);
  // An entry that cannot be read ends the listing; what was read is kept.
  std::vector<fs::path> paths;
  if (const std::error_code ec = platform::list_folder(folder, paths); ec && paths.empty())
    return AppError::io(os_error_text(ec));
  // Component by component; within one folder that is the file names in byte order.
  std::sort(paths.begin(), paths.end());

  FolderShow show{Setlist{show_name_for(folder), {}}, {}};
  std::uint32_t k = 0;
  for (const auto& path : paths) {
    std::error_code status_error;
    auto status = fs::status(path, status_error);
    if (status_error || fs::is_directory(status)) continue;
    // A named pipe named *.mp3 is listed, and marked as a song that cannot be decoded: the
    // decode check refuses it without opening it.
    // The path keeps its bytes so that any file name can be opened; messages show it repaired.
    std::string text = platform::path_to_utf8(path);
    const auto kind = audio_kind_for(text);
    if (!kind) continue;
    ++k;
    std::string title = valid_utf8(platform::path_to_utf8(path.stem()));
    if (title.empty()) title = fill("Track {}", k);
    // Nothing checked these files yet: a song that will not decode is marked before the show.
    const audio::SongProbe probe = audio::probe_song(text);
    show.undecodable.push_back(probe.problem.has_value());
    show.setlist.entries.push_back(
        SetlistEntry{"", std::move(title), std::move(text), k, *kind, "", "", probe.length_ms});
  }
  return show;
}

ShowList look_at_files(KnownShow known) {
  for (std::size_t i = 0; i < known.list.entries.size() && i < known.paths.size(); ++i) {
    // A named pipe or device where the song was is not missing, but no song the show can play.
    const fs::path file = platform::path_from_utf8(known.paths[i]);
    if (platform::special_file_at(file)) {
      known.list.entries[i].problem = kCannotBeDecoded;
    } else if (!velmora::is_regular_file(file)) {
      known.list.entries[i].problem = kFileMissing;
    }
  }
  return std::move(known.list);
}

ShowController::ShowController(LibraryLocations locations, std::unique_ptr<audio::AudioPlayer> player)
    : locations_(std::move(locations)), setlist_(Setlist{"Demo Show", {}}), player_(std::move(player)) {}

Result<std::string> ShowController::status_text() { return status_line(); }

std::string ShowController::status_line() const {
  const auto& entries = setlist_.entries;
  const std::size_t n = entries.size();
  const std::int32_t at = position_;
  if (n == 0) return "No setlist loaded yet (build live show setlist first)";
  if (at < 0) return fill("{} songs · show not started", n);
  if (static_cast<std::size_t>(at) < n) {
    const std::string& title = entries[static_cast<std::size_t>(at)].title;
    if (selected_song_unloaded_) return fill("Cannot load {}/{}: {}", at + 1, n, title);
    return fill("Now playing {}/{}: {}", at + 1, n, title);
  }
  return fill("{} songs · show finished", n);
}

Result<Outcome> ShowController::outcome_with_status(std::string message) {
  auto status = status_text();
  if (!status) return status.error();
  return Outcome{std::move(message), std::move(*status)};
}

Result<Outcome> ShowController::status_outcome() { return outcome_with_status(""); }

void ShowController::load_setlist(Setlist setlist) {
  // A built setlist was proven to decode; a file that goes missing later is found by show_list().
  std::vector<SongProblem> problems(setlist.entries.size(), SongProblem::None);
  install(std::move(setlist), std::move(problems));
}

void ShowController::install(Setlist setlist, std::vector<SongProblem> problems) {
  setlist_ = std::move(setlist);
  position_ = -1;
  problems_ = std::move(problems);
  (void)player_->stop();
  notify_show_changed();
}

Result<Outcome> ShowController::select_song(std::size_t index) { return select(index, Travel::Forward); }

Result<Outcome> ShowController::select(std::size_t index, Travel travel) {
  const auto& entries = setlist_.entries;
  const std::size_t n = entries.size();
  if (entries.empty()) return AppError::internal(kEmptySetlistText);
  if (index >= n) return AppError::out_of_range(fill("{} / {}", index + 1, n));
  const SetlistEntry entry = entries[index];

  const fs::path file = platform::path_from_utf8(entry.path);
  std::optional<std::string> cannot_load;  // why the song cannot be loaded, when it cannot
  // A named pipe (or device, socket) named like a song is never opened: it could block for ever.
  const auto special = platform::special_file_at(file);
  if (special) {
    cannot_load = fill("Cannot open file: {}", special_file_reason(*special));
  } else if (!velmora::is_regular_file(file)) {
    cannot_load = "File missing: " + valid_utf8(entry.path);
  } else if (Status loaded = player_->load(entry.path, entry.title); !loaded) {
    // Probing the file here tells a song that cannot be decoded (or whose file does not answer)
    // from a player that cannot load anything (its thread gone, no answer); only the song is
    // stepped over. The probe waits a bounded time, as the player does.
    auto reason = audio::undecodable_reason(entry.path);
    if (!reason) return loaded.error();
    cannot_load = std::move(*reason);
  }
  if (cannot_load) {
    // The song before keeps sounding and stays loaded in the audio thread; silence it, and keep
    // Play from starting it under this song's name.
    (void)player_->stop();
  } else if (Status stopped = player_->stop(); !stopped) {
    return stopped.error();
  }
  position_ = static_cast<std::int32_t>(index);
  selected_song_unloaded_ = cannot_load.has_value();
  if (index < problems_.size()) {
    problems_[index] = !cannot_load                                ? SongProblem::None
                       : special || velmora::is_regular_file(file) ? SongProblem::Undecodable
                                                                   : SongProblem::Missing;
  }
  notify_show_changed();
  if (cannot_load) {
    auto status = status_text();
    if (!status) return status.error();
    return Outcome{fill("Cannot load {}. {}: {} — {}", index + 1, entry.title, *cannot_load,
                        skip_hint(index, n, travel == Travel::Forward)),
                   std::move(*status), false};
  }
  return outcome_with_status("Selected: " + entry.title + kLoadedSuffix);
}

Result<Outcome> ShowController::start() { return select_song(0); }

Result<Outcome> ShowController::next() {
  const auto n = static_cast<std::int64_t>(setlist_.entries.size());
  const std::int64_t at = position_;
  if (at + 1 < n) return select(static_cast<std::size_t>(at + 1), Travel::Forward);
  return outcome_with_status("Already on last song");
}

Result<Outcome> ShowController::previous() {
  const std::int32_t at = position_;
  if (at > 0) return select(static_cast<std::size_t>(at - 1), Travel::Backward);
  return outcome_with_status("Already on first song");
}

Status ShowController::refuse_unloaded_song() const {
  if (!selected_song_unloaded_) return {};
  // Worded as the audio player words it when it has no song.
  return AppError::audio(AppError::audio("No track loaded yet").printed());
}

Result<Outcome> ShowController::transport(Status (audio::AudioPlayer::*operation)(), const char* message,
                                          bool needs_loaded_song) {
  if (needs_loaded_song) {
    if (Status refused = refuse_unloaded_song(); !refused) return refused.error();
  }
  if (Status done = (player_.get()->*operation)(); !done) return done.error();
  return outcome_with_status(message);
}

Result<Outcome> ShowController::play() { return transport(&audio::AudioPlayer::play, "Play", true); }
Result<Outcome> ShowController::pause() { return transport(&audio::AudioPlayer::pause, "Pause"); }
Result<Outcome> ShowController::stop() { return transport(&audio::AudioPlayer::stop, "Stop"); }

Result<Outcome> ShowController::fade_out(std::chrono::milliseconds length) {
  if (Status done = player_->fade_out(length); !done) return done.error();
  return outcome_with_status("Fade out");
}

Result<audio::PlaybackPosition> ShowController::playback_position() {
  if (Status refused = refuse_unloaded_song(); !refused) return audio::PlaybackPosition{};
  return player_->position();
}

Result<std::vector<audio::OutputChoice>> ShowController::audio_outputs() { return player_->outputs(); }

Result<Outcome> ShowController::set_audio_output(const std::string& name) {
  auto chosen = player_->set_output(name);
  if (!chosen) return chosen.error();
  return outcome_with_status("Audio output: " + *chosen);
}

void ShowController::set_audio_listener(std::shared_ptr<audio::AudioListener> listener) {
  player_->set_listener(std::move(listener));
}

Result<Outcome> ShowController::toggle_play_pause() {
  if (Status refused = refuse_unloaded_song(); !refused) return refused.error();
  if (Status done = player_->toggle(); !done) return done.error();
  return outcome_with_status(player_->query_playing() ? "Play" : "Pause");
}

Result<Outcome> ShowController::load_folder(std::string_view folder) {
  auto show = read_folder_show(folder);
  if (!show) return show.error();
  return install_folder_show(std::move(*show));
}

Result<Outcome> ShowController::install_folder_show(FolderShow show) {
  std::vector<SongProblem> problems;
  for (bool undecodable : show.undecodable)
    problems.push_back(undecodable ? SongProblem::Undecodable : SongProblem::None);
  problems.resize(show.setlist.entries.size(), SongProblem::None);
  const std::size_t loaded = show.setlist.entries.size();
  install(std::move(show.setlist), std::move(problems));
  return outcome_with_status(fill("Loaded {} songs", loaded));
}

KnownShow ShowController::known_show() const {
  KnownShow known;
  const auto& entries = setlist_.entries;
  const auto n = static_cast<std::int64_t>(entries.size());
  const std::int64_t at = position_;
  known.list.name = setlist_.name;
  if (at >= 0 && at < n) known.list.position = static_cast<std::uint32_t>(at + 1);
  if (at + 1 < n) known.list.next = static_cast<std::uint32_t>(at + 2);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SetlistEntry& entry = entries[i];
    const bool undecodable = i < problems_.size() && problems_[i] == SongProblem::Undecodable;
    known.list.entries.push_back({static_cast<std::uint32_t>(i + 1), entry.title, entry.key, entry.bpm,
                                  undecodable ? kCannotBeDecoded : "", entry.length_ms, entry.notes});
    known.paths.push_back(entry.path);
  }
  // Read after the change it goes with: a list handed on tells the status that change left.
  known.list.status = status_line();
  return known;
}

Result<ShowList> ShowController::show_list() { return look_at_files(known_show()); }

void ShowController::set_show_listener(std::shared_ptr<ShowListener> listener) { show_listener_ = std::move(listener); }

void ShowController::notify_show_changed() {
  if (!show_listener_) return;
  if (auto list = show_list()) show_listener_->show_changed(*list);
}

Result<Setlist> ShowController::setlist() const { return Setlist(setlist_); }

Result<std::int32_t> ShowController::position() const { return std::int32_t(position_); }

}  // namespace velmora::show
