/*
 * Keeps the current show on disk as JSON, so that the next start can bring back its songs and its
 * position. While the show runs, show_changed turns the show into text and leaves it in a single
 * pending slot, and a writer thread does the disk work. At start-up restore_show takes the way
 * back: a job parses the file and checks the songs, then an action on the show runner loads them
 * and selects the song. mutex_ guards pending_, writing_ and closing_; state_ and
 * written_position_ are used without it, so set_source and show_changed must not run at the same
 * time.
 */
#include "velmora/app/show_state_file.h"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "velmora/app/app_state.h"
#include "velmora/app/command_surface.h"
#include "velmora/audio/track_decoder.h"
#include "velmora/files.h"
#include "velmora/platform.h"
#include "velmora/strict_json.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora::app {
namespace {

// Compared for equality when reading, so a file with a higher or a lower number is refused whole
// rather than read in part.
constexpr int kStateVersion = 1;

AppError not_ours(const std::string& what) {
  return AppError::internal(velmora::fill("{}: {}", kShowStateFileName, what));
}

// The text at `key` of `object`, or why not.
Result<std::string> text_at(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return not_ours(velmora::fill("`{}` must be text", key));
  return it->get<std::string>();
}

// Takes only values held as unsigned integers: -1, 2.5 and "3" are all refused, as is a missing
// key.
Result<std::uint64_t> number_at(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned())
    return not_ours(velmora::fill("`{}` must be a whole number", key));
  return it->get<std::uint64_t>();
}

// What a look at a built setlist's songs found before it comes back.
struct SetlistCheck {
  // The songs whose files are gone or do not decode, named; nothing when every one is fine.
  std::optional<std::string> refused;
  // The Song Book was rebuilt or saved since the setlist was built from it. The setlist holds
  // everything it needs, so this only changes what the restore says.
  bool song_book_changed = false;
};

// Touches every song: run it as a job.
SetlistCheck check_setlist(const ShowState& state, const LibraryLocations& locations) {
  SetlistCheck check;
  const auto stamp = stamp_of(locations.catalog_file);
  // A Song Book whose stamp cannot be taken counts as changed too; either way the restore goes on.
  check.song_book_changed = !stamp || *stamp != state.source.song_book;
  std::string problems;
  for (const SetlistEntry& entry : state.source.setlist.entries) {
    std::string problem;
    // Looked at before decoding, so that a file that is gone is reported as missing and not as a
    // decoding problem.
    if (!velmora::is_regular_file(platform::path_from_utf8(entry.path))) {
      problem = "File missing: " + valid_utf8(entry.path);
    } else if (auto reason = audio::undecodable_reason(entry.path)) {
      problem = velmora::fill("{}: {}", valid_utf8(entry.path), *reason);
    }
    // The loop goes on after a bad song, so one message names them all, as in "File missing:
    // a.mp3; b.wav: reason".
    if (problem.empty()) continue;
    if (!problems.empty()) problems += "; ";
    problems += problem;
  }
  if (!problems.empty()) check.refused = std::move(problems);
  return check;
}

// The position counts from 1, and 0 means that no song was reached. Position 3 of 12 therefore
// takes its title from entries[2]. The index relies on parse_show_state having refused a position
// beyond the list.
std::string restored_line(const ShowState& state, bool song_book_changed) {
  const char* restored =
      song_book_changed ? "Show restored (the Song Book changed since the setlist was built)" : "Show restored";
  const auto& entries = state.source.setlist.entries;
  if (state.position == 0) return velmora::fill("{}: {} songs · show not started", restored, entries.size());
  return velmora::fill("{}: song {}/{}: {}", restored, state.position, entries.size(),
                       entries[state.position - 1].title);
}

void emit_quietly(pedals::EventSink& events, const std::string& line) {
  try {
    events.emit(kShowLogEvent, line);
  } catch (...) {  // the page learns of it from the show itself
  }
}

}  // namespace

// The time is a raw tick count of the file clock, good only for comparing with another stamp taken
// here. If either the size or the time cannot be read there is no stamp at all, rather than half
// of one.
std::optional<SongBookStamp> stamp_of(const fs::path& catalog_file) {
  std::error_code size_error;
  std::error_code time_error;
  const auto size = fs::file_size(catalog_file, size_error);
  const auto modified = fs::last_write_time(catalog_file, time_error);
  if (size_error || time_error) return std::nullopt;
  return SongBookStamp{size, static_cast<std::int64_t>(modified.time_since_epoch().count())};
}

// The keys must stay the ones parse_show_state looks for. An entry's kind and index are left out
// because the parser works them out again from the path and the order.
std::string serialize_show_state(const ShowState& state) {
  Json entries = Json::array();
  for (const SetlistEntry& entry : state.source.setlist.entries) {
    Json item = Json::object();
    item["song_id"] = entry.song_id;
    item["title"] = entry.title;
    item["path"] = entry.path;
    item["key"] = entry.key;
    item["bpm"] = entry.bpm;
    item["length_ms"] = entry.length_ms;
    item["notes"] = entry.notes;
    entries.push_back(std::move(item));
  }
  Json root = Json::object();
  root["version"] = kStateVersion;
  const bool folder = state.source.kind == ShowSource::Kind::Folder;
  root["source"] = folder ? "folder" : "setlist";
  if (folder) {
    root["folder"] = state.source.folder;
  } else {
    root["song_book_size"] = state.source.song_book.size;
    root["song_book_modified"] = state.source.song_book.modified;
  }
  root["name"] = state.source.setlist.name;
  root["position"] = state.position;
  root["entries"] = std::move(entries);
  // Invalid UTF-8 in a title or path is written as the replacement character; the default handler
  // would throw here instead.
  return root.dump(2, ' ', false, Json::error_handler_t::replace);
}

// All or nothing: the first field that does not fit ends the parse with an error naming it, and no
// partly filled state gets out.
Result<ShowState> parse_show_state(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return not_ours(parsed.error().detail());
  const nlohmann::json& root = *parsed;
  if (!root.is_object()) return not_ours("not an object");
  auto version = number_at(root, "version");
  if (!version) return version.error();
  if (*version != kStateVersion) return not_ours(velmora::fill("version {} is not one this Velmora reads", *version));
  ShowState state;
  auto source = text_at(root, "source");
  if (!source) return source.error();
  if (*source == "folder") {
    state.source.kind = ShowSource::Kind::Folder;
    auto folder = text_at(root, "folder");
    if (!folder) return folder.error();
    state.source.folder = std::move(*folder);
  } else if (*source == "setlist") {
    auto size = number_at(root, "song_book_size");
    if (!size) return size.error();
    auto modified = root.find("song_book_modified");
    // Signed, unlike the size: a file clock's tick count is negative for times before its epoch.
    if (modified == root.end() || !modified->is_number_integer())
      return not_ours("`song_book_modified` must be a whole number");
    state.source.song_book = SongBookStamp{*size, modified->get<std::int64_t>()};
  } else {
    return not_ours("`source` must be \"setlist\" or \"folder\"");
  }
  auto name = text_at(root, "name");
  if (!name) return name.error();
  state.source.setlist.name = std::move(*name);
  auto entries = root.find("entries");
  if (entries == root.end() || !entries->is_array()) return not_ours("`entries` must be a list");
  std::uint32_t index = 0;
  for (const auto& item : *entries) {
    if (!item.is_object()) return not_ours("every entry must be an object");
    SetlistEntry entry;
    // Pairs each key with the address of the field it fills, so the five required texts share one
    // check.
    for (auto [key, field] :
         {std::pair{"song_id", &entry.song_id}, std::pair{"title", &entry.title}, std::pair{"path", &entry.path},
          std::pair{"key", &entry.key}, std::pair{"bpm", &entry.bpm}}) {
      auto value = text_at(item, key);
      if (!value) return value.error();
      *field = std::move(*value);
    }
    // Files from before lengths and notes were kept have neither.
    if (auto length = item.find("length_ms"); length != item.end()) {
      if (!length->is_number_unsigned()) return not_ours("`length_ms` must be a whole number");
      // A value above INT64_MAX would turn negative in the cast, so it is cut down first: 2^63
      // becomes 2^63 - 1.
      entry.length_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(length->get<std::uint64_t>(), INT64_MAX));
    }
    // Notes may be absent, but notes that are there and are not text still refuse the file.
    if (item.contains("notes")) {
      auto notes = text_at(item, "notes");
      if (!notes) return notes.error();
      entry.notes = std::move(*notes);
    }
    const auto kind = audio_kind_for(entry.path);
    if (!kind) return not_ours(velmora::fill("{} is not an MP3 or WAV file", valid_utf8(entry.path)));
    entry.kind = *kind;
    // Numbered from 1 in file order, so the first entry gets index 1.
    entry.index = ++index;
    state.source.setlist.entries.push_back(std::move(entry));
  }
  auto position = number_at(root, "position");
  if (!position) return position.error();
  // Equal to the size is allowed, as positions count from 1: with 12 songs, 12 is the last one and
  // 13 is refused.
  if (*position > state.source.setlist.entries.size())
    return not_ours(velmora::fill("song {} of {} does not exist", *position, state.source.setlist.entries.size()));
  state.position = static_cast<std::uint32_t>(*position);
  return state;
}

// file_ is built from the member data_folder_, because the parameter has been moved from by then;
// data_folder_ must therefore stay declared before file_ in the class.
ShowStateFile::ShowStateFile(fs::path data_folder)
    : data_folder_(std::move(data_folder)), file_(data_folder_ / kShowStateFileName) {
  // Started in the body, when every member exists, since write_loop uses the mutex and the pending
  // slot at once.
  writer_ = std::thread([this] { write_loop(); });
}

ShowStateFile::~ShowStateFile() {
  {
    // Set under the mutex, so the writer cannot check closing_, miss the change and then go to
    // sleep. The join waits until a text still pending has been handled.
    MutexLock hold(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void ShowStateFile::set_source(ShowSource source) {
  state_ = ShowState{std::move(source), 0};
  // Forgetting the position makes the next show_changed write even if the number is the same, as
  // when one show at position 0 replaces another at 0.
  written_position_.reset();
}

void ShowStateFile::show_changed(const show::ShowList& show) {
  if (!state_) return;  // a show whose source is not known (none so far) is not remembered
  state_->position = show.position;
  // A song's problem mark changes nothing that a restart needs.
  if (written_position_ == show.position) return;
  // Records what was handed to the writer, not what has reached the disk.
  written_position_ = show.position;
  std::string text = serialize_show_state(*state_);
  {
    MutexLock hold(mutex_);
    // Overwrites a text the writer has not taken yet. If the show moves to songs 3, 4 and 5 during
    // one slow write, only the text for 5 is written after it.
    pending_ = std::move(text);
  }
  changed_.notify_all();
}

void ShowStateFile::write_loop() {
  for (;;) {
    std::string text;
    {
      MutexLock hold(mutex_);
      while (!pending_ && !closing_) changed_.wait(mutex_);
      if (!pending_) return;  // closing, and everything is written
      text = std::move(*pending_);
      pending_.reset();
      // Set in the same hold that empties pending_, so flush cannot find both clear while a text
      // is still on its way to the disk.
      writing_ = true;
    }
    // A failed write leaves the last good file; the next change tries again.
    if (create_folder_all(data_folder_)) (void)write_file_whole(file_, text, "Cannot write show state");
    {
      MutexLock hold(mutex_);
      writing_ = false;
    }
    // Wakes a flush that waits on the same variable as this loop; both check their conditions
    // again after waking.
    changed_.notify_all();
  }
}

// True means that nothing is pending or being written any more, not that the write succeeded. The
// deadline is fixed once, so repeated wake-ups do not lengthen the wait.
bool ShowStateFile::flush(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock hold(mutex_);
  while (pending_ || writing_) {
    // Looks at the state once more after a timeout, so a write that ended at the last moment still
    // counts as done.
    if (!changed_.wait_until(mutex_, deadline) && (pending_ || writing_)) return false;
  }
  return true;
}

// Belongs before restore_show, whose job picks up state.remembered: without it the restored show
// would get no source here, and its later moves would not be saved.
void remember_show(AppState& state) {
  state.remembered = std::make_shared<ShowStateFile>(state.data_folder);
  state.show->add_show_listener(state.remembered);
}

// The calling thread only checks that a file is there. Reading and checking happen in a library
// job, and the show itself is touched only in the action posted at the end, after every check has
// passed.
void restore_show(const std::shared_ptr<AppState>& state, const std::shared_ptr<pedals::EventSink>& events) {
  const fs::path file = state->data_folder / kShowStateFileName;
  std::error_code ec;
  // The link itself is examined, so a dangling link counts as a file and leads to a read error the
  // user hears of, not to silence.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return;
  auto refused = state->jobs.start(
      JobLane::Library, "Restoring the show", [state, events, file](const BackgroundJobs::FreeLane& free_lane) {
        auto text = read_file_whole(file, "Cannot read show state");
        // Carries a read error on as a parse result, so one branch below reports both.
        Result<ShowState> read = text ? parse_show_state(*text) : Result<ShowState>(text.error());
        std::optional<std::string> why;
        std::optional<show::FolderShow> folder;
        bool song_book_changed = false;
        if (!read) {
          why = read.error().printed();
        } else if (read->source.kind == ShowSource::Kind::Setlist) {
          SetlistCheck check = check_setlist(*read, state->show->locations());
          why = std::move(check.refused);
          song_book_changed = check.song_book_changed;
        } else {
          // A folder's show is what loading the folder gives now, if it still has the same songs.
          auto again = show::read_folder_show(read->source.folder);
          std::vector<std::string> now;
          std::vector<std::string> then;
          if (again) {
            for (const auto& entry : again->setlist.entries) now.push_back(entry.path);
          }
          for (const auto& entry : read->source.setlist.entries) then.push_back(entry.path);
          if (!again) {
            // The folder itself could not be read, which is told apart from a folder whose songs
            // differ.
            why = velmora::fill("{}: {}", valid_utf8(read->source.folder), again.error().printed());
          } else if (now != then) {
            why = velmora::fill("the songs of {} changed", valid_utf8(read->source.folder));
          } else {
            // With equal paths the fresh entries replace the saved ones, so anything else that
            // changed in them is current.
            read->source.setlist = again->setlist;
            folder = std::move(*again);
          }
        }
        free_lane();
        if (why) return emit_quietly(*events, "Show not restored: " + *why);
        // Shared pointers let the action be copied without copying the setlist or the folder's
        // show.
        auto restored = std::make_shared<ShowState>(std::move(*read));
        auto probed = std::make_shared<std::optional<show::FolderShow>>(std::move(folder));
        // Weak, so that an action still in the queue does not keep the writer and its thread
        // alive.
        std::weak_ptr<ShowStateFile> remembered = state->remembered;
        state->show->post([restored, probed, remembered, events, song_book_changed](show::ShowController* controller) {
          std::string line = "Show not restored: " + std::string(kControllerLockFailed);
          if (controller != nullptr) {
            // Must come before the show is loaded: show_changed drops changes while there is no
            // source, and would otherwise save them under the old one.
            if (auto file = remembered.lock()) file->set_source(restored->source);
            if (*probed) {
              (void)controller->install_folder_show(std::move(**probed));
            } else {
              controller->load_setlist(restored->source.setlist);
            }
            line = restored_line(*restored, song_book_changed);
            // The saved position counts from 1 and select_song from 0, so 3 selects index 2.
            // Position 0 leaves the show not started.
            if (restored->position > 0) {
              auto selected = controller->select_song(restored->position - 1);
              // Two ways to fail: the call returns an error, or it returns an outcome that is not
              // ok with its own message. Both replace the success line, though the setlist stays
              // loaded.
              if (!selected || !selected->ok)
                line = "Show not restored: " + (selected ? selected->message : selected.error().printed());
            }
          }
          return show::ShowRunner::Then([events, line] { emit_quietly(*events, line); });
        });
      });
  // The job was not taken, so nothing above will run and report; the reason is told from here.
  if (refused) emit_quietly(*events, "Show not restored: " + refused->text);
}

}  // namespace velmora::app
