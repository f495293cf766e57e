// The show survives a restart: what a restart needs (where the setlist came from, its songs, the
// current song) is kept in show.state.json in the data folder, written whole after each change of
// song or setlist; the next start loads that setlist again and selects the song it was on,
// without playing. The output needs nothing here: config.audio.json remembers it already.
//
// A state file that cannot be used (a song gone or broken, a folder whose songs changed, a file
// that is not ours) costs one log line and the start goes on with an empty show. A Song Book
// rebuilt since the setlist was built is no reason: the setlist keeps its songs' files, and comes
// back while every one of them is there and decodes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "velmora/app/command_result.h"
#include "velmora/pedals/event_sink.h"
#include "velmora/show/show_controller.h"
#include "velmora/thread_annotations.h"

namespace velmora::app {

struct AppState;

inline constexpr const char* kShowStateFileName = "show.state.json";
// A line for the page's log about the show itself ("Show restored: song 7/15: Ballad").
inline constexpr const char* kShowLogEvent = "show-log";

// Where a Song Book stood when a setlist was built from it: a changed one is told by its size
// and modification time.
struct SongBookStamp {
  std::uintmax_t size = 0;
  std::int64_t modified = 0;  // the file clock's ticks
  bool operator==(const SongBookStamp&) const = default;
};
// The stamp of `catalog_file`; nothing when it cannot be read.
std::optional<SongBookStamp> stamp_of(const std::filesystem::path& catalog_file);

// Where the running show came from.
struct ShowSource {
  enum class Kind { Setlist, Folder };
  Kind kind = Kind::Setlist;
  SongBookStamp song_book;  // Setlist: the Song Book it was built from
  std::string folder;       // Folder: the folder, as given
  Setlist setlist;          // its songs, in order
};

// What show.state.json holds.
struct ShowState {
  ShowSource source;
  std::uint32_t position = 0;  // 1-based current song; 0 before the start
};

// The file's text (pretty-printed JSON) and back. Reading fails with Internal naming what is wrong.
std::string serialize_show_state(const ShowState& state);
Result<ShowState> parse_show_state(std::string_view text);

// Keeps show.state.json up to date. The show runner's thread tells it of new sources and show
// changes; a thread of its own writes the file, the latest state only, so an action never waits
// for the disk.
class ShowStateFile final : public show::ShowListener {
 public:
  explicit ShowStateFile(std::filesystem::path data_folder);
  // Writes what is still pending, then ends its thread.
  ~ShowStateFile() override;
  ShowStateFile(const ShowStateFile&) = delete;
  ShowStateFile& operator=(const ShowStateFile&) = delete;

  // The show about to be installed came from `source`. Show runner thread, in the action that
  // installs it.
  void set_source(ShowSource source);
  // Show runner thread: a new setlist or a new current song is written.
  void show_changed(const show::ShowList& show) override;

  // Waits until what was handed over is written; false when `timeout` passed first.
  bool flush(std::chrono::milliseconds timeout) EXCLUDES(mutex_);

  const std::filesystem::path& file() const { return file_; }

 private:
  void write_loop() EXCLUDES(mutex_);

  const std::filesystem::path data_folder_;
  const std::filesystem::path file_;

  // Show runner thread only.
  std::optional<ShowState> state_;
  std::optional<std::uint32_t> written_position_;  // of the source last handed over

  Mutex mutex_;
  CondVar changed_;
  std::optional<std::string> pending_ GUARDED_BY(mutex_);  // text to write
  bool writing_ GUARDED_BY(mutex_) = false;
  bool closing_ GUARDED_BY(mutex_) = false;
  std::thread writer_;  // last: starts when everything above is ready
};

// Starts remembering the show in the state's data folder (AppState::remembered).
void remember_show(AppState& state);

// Loads the show that show.state.json describes, as a library job, and selects its song without
// playing; says how it went in one "show-log" event ("Show restored: song 7/15: Ballad", "Show
// restored (the Song Book changed since the setlist was built): song 7/15: Ballad", "Show not
// restored: …", which names every song that is missing or does not decode). Nothing when there is
// no file. Returns at once.
void restore_show(const std::shared_ptr<AppState>& state, const std::shared_ptr<pedals::EventSink>& events);

}  // namespace velmora::app
