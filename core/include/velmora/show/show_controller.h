// The show controller holds the running show: the setlist, the position of the selected song
// and the audio player that plays it. Every operation answers with a short message and the
// fresh status text, or an AppError.
//
// Thread safety: none of its own. One thread owns it (the show runner's, see show_runner.h) and
// makes every call, so operations never overlap; the show's state needs no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/app_error.h"
#include "velmora/audio/audio_player.h"
#include "velmora/types.h"

namespace velmora::show {

// What an operation that changed or reported the show answers. (Failures that leave the show
// as it was are AppError values.)
struct Outcome {
  std::string message;
  std::string status;  // the status text after the operation
  // False when the show moved but did not get what was asked: a step onto a song that cannot be
  // loaded. The caller reports a failure with this message and status.
  bool ok = true;
};

// The running show as a performer sees it: every song with what the Song Book says of it, which
// one is current, which one Next would select, and which ones cannot be played.
struct ShowListEntry {
  std::uint32_t index = 0;  // 1-based
  std::string title;
  std::string key;
  std::string bpm;
  std::string problem;         // "", kFileMissing or kCannotBeDecoded
  std::int64_t length_ms = 0;  // 0 when unknown
  std::string notes{};         // the Song Book's Notes; empty for folder shows
};

struct ShowList {
  std::string name;
  std::uint32_t position = 0;  // 1-based number of the current song; 0 before the start
  std::uint32_t next = 0;      // 1-based number of the song Next selects; 0 when there is none
  std::vector<ShowListEntry> entries;
  std::string status{};  // the status text as of this list (as status_text() says it)
};

inline constexpr const char* kFileMissing = "File missing";
inline constexpr const char* kCannotBeDecoded = "Cannot be decoded";

// The automatic step after a song waiting out its gap before it plays song `index`.
struct GapWait {
  std::uint32_t index = 0;  // 1-based song it will play
  std::string title;
  std::chrono::seconds gap{0};  // the whole gap
};

// Told of every change of the setlist, of the current song or of a song's problem. Called on the
// thread of the operation, in the middle of it: it must hand the list on and return.
class ShowListener {
 public:
  virtual ~ShowListener() = default;
  // The list carries the status text as it is after the change.
  virtual void show_changed(const ShowList& show) = 0;
  // One line for the user's log about what the show did by itself ("After a song: playing 4.
  // Title"). Called on the show runner's thread after the step's snapshot is out.
  virtual void show_log(const std::string& /*line*/) {}
  // An automatic step started waiting out its gap (`wait`), or the wait ended for whatever reason
  // (nothing): the step ran, a press cancelled it, the runner closed. Show runner's thread.
  virtual void gap_changed(const std::optional<GapWait>& /*wait*/) {}
};

// A show made of the MP3 and WAV files of one folder, read and probed but not yet running. Reading
// it touches every file, so it is done away from the show's thread (read_folder_show).
struct FolderShow {
  Setlist setlist;
  std::vector<bool> undecodable;  // one per entry: the start of the file does not decode
};

// Makes a show of the MP3 and WAV files of one folder (not its sub-folders), in file name byte
// order, named after the folder, and probes the start of each. Fails when the folder cannot be
// listed. Any thread.
Result<FolderShow> read_folder_show(std::string_view folder);

// What the show controller knows of the show without looking at any file: the list with the
// problems found so far, and each entry's file.
struct KnownShow {
  ShowList list;
  std::vector<std::string> paths;  // one per entry
};

// The list with the files looked at now: a song whose file is gone is "File missing". Any thread.
ShowList look_at_files(KnownShow known);

class ShowController {
 public:
  // An empty setlist named "Demo Show", no song selected, and the given audio player (by default
  // a new one, whose audio thread starts now).
  explicit ShowController(LibraryLocations locations,
                          std::unique_ptr<audio::AudioPlayer> player = audio::AudioPlayer::create());

  ShowController(const ShowController&) = delete;
  ShowController& operator=(const ShowController&) = delete;

  const LibraryLocations& locations() const { return locations_; }

  // "No setlist loaded yet (build live show setlist first)", "{} songs · show not started",
  // "Now playing {}/{}: {}" or "{} songs · show finished".
  Result<std::string> status_text();

  // The answer of get_status: an empty message and the status text.
  Result<Outcome> status_outcome();

  // Replaces the setlist, returns to "not started" and silences the audio. The audio thread
  // keeps its loaded track.
  void load_setlist(Setlist setlist);

  // Loads song `index` (0-based) into the audio thread without starting the sound.
  //
  // A song whose file is missing or cannot be opened and decoded is selected all the same, so
  // that a broken song never blocks the rest of the show: the sound stops, nothing stays
  // loaded, and the answer has ok false with "Cannot load {}. {}: {} — {}" (position, title,
  // reason, a hint such as "press Next to skip it"); the status reads "Cannot load {}/{}: {}".
  // Fails (position unchanged) when the setlist is empty, the index is beyond it, or the audio
  // player cannot load a song that decodes.
  Result<Outcome> select_song(std::size_t index);

  Result<Outcome> start();  // select the first song
  Result<Outcome> next();   // the first song before the start
  Result<Outcome> previous();
  // The selected song from its beginning; "Audio: Audio: No track loaded yet" when it could not
  // be loaded.
  Result<Outcome> play();
  Result<Outcome> pause();
  Result<Outcome> stop();
  Result<Outcome> toggle_play_pause();  // the Play/Pause pedal; refuses as play() does
  // Fades the playing song out over `length` and stops it: "Fade out".
  Result<Outcome> fade_out(std::chrono::milliseconds length);

  // Where the loaded song stands: state, elapsed and total time, title. Nothing is loaded (an
  // empty title) while the selected song is one that could not be loaded.
  Result<audio::PlaybackPosition> playback_position();
  // The outputs there are, and choosing one (empty: the system default); the answer names the
  // output now in use: "Audio output: {}".
  Result<std::vector<audio::OutputChoice>> audio_outputs();
  Result<Outcome> set_audio_output(const std::string& name);
  // Where the audio thread's unasked news goes (log lines, positions).
  void set_audio_listener(std::shared_ptr<audio::AudioListener> listener);

  // read_folder_show, then install_folder_show: "Loaded {} songs".
  Result<Outcome> load_folder(std::string_view folder);
  // Makes a folder's show the running show, as load_setlist does, with the songs that will not
  // decode marked.
  Result<Outcome> install_folder_show(FolderShow show);

  // The show as a list. A song's file is looked at again (a file deleted since the setlist was
  // loaded counts as missing); a song that cannot be decoded is known from the folder load or
  // from the last time it was selected.
  Result<ShowList> show_list();
  // The same without looking at the files.
  KnownShow known_show() const;
  // Where show changes go from now on (nothing by default).
  void set_show_listener(std::shared_ptr<ShowListener> listener);

  // For callers that show the setlist (and for tests): copies.
  Result<Setlist> setlist() const;
  Result<std::int32_t> position() const;
  // True when the selected song could not be loaded.
  bool selected_song_unloaded() const { return selected_song_unloaded_; }

 private:
  // Which way the show was stepping when a song was selected: the hint for a song that cannot
  // be loaded points on in that direction.
  enum class Travel { Forward, Backward };

  enum class SongProblem { None, Missing, Undecodable };

  Result<Outcome> select(std::size_t index, Travel travel);
  // Replaces the setlist with its songs' known problems (one per entry).
  void install(Setlist setlist, std::vector<SongProblem> problems);
  // Hands the fresh list to the listener, if any.
  void notify_show_changed();
  Result<Outcome> outcome_with_status(std::string message);
  Result<Outcome> transport(Status (audio::AudioPlayer::*operation)(), const char* message,
                            bool needs_loaded_song = false);
  // Refuses to sound while the selected song is unloaded.
  Status refuse_unloaded_song() const;
  // The status text of the show as it stands.
  std::string status_line() const;

  const LibraryLocations locations_;
  Setlist setlist_;
  std::int32_t position_ = -1;  // -1: show not started; else an index into the setlist
  // True when the selected song could not be loaded: the audio thread may still hold the song
  // before it, which must not sound in its place. Written together with the position.
  bool selected_song_unloaded_ = false;
  // One per setlist entry: what is known to keep the song from playing.
  std::vector<SongProblem> problems_;
  std::shared_ptr<ShowListener> show_listener_;
  std::unique_ptr<audio::AudioPlayer> player_;  // never null
};

}  // namespace velmora::show
