// Records shared by the subsystems: library locations, Song Book rows and the live show setlist.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Where the library files are, resolved once at start-up and never changed afterwards.
// Invariants: audio_dirs is never empty and audio_dirs.front() == song_book_folder.
struct LibraryLocations {
  std::filesystem::path data_folder;       // the configuration folder
  std::filesystem::path song_book_folder;  // first audio folder
  std::vector<std::filesystem::path> audio_dirs;
  std::filesystem::path catalog_file;  // the Song Book workbook (or CSV)
  std::filesystem::path show_file;     // the live show setlist workbook
  std::string id_prefix = "T";
  std::uint32_t id_digits = 3;
  bool dedupe_by_title = true;
};

// One Song Book row as read into memory; every field is text as the user typed it.
struct SongEntry {
  std::string song_id;
  std::string title;
  std::string title_en;
  std::filesystem::path path;
  std::string bpm;
  std::string key;
  std::string show_order;
  std::string notes;
};

enum class AudioKind { Mp3, Wav };

// The kind of an audio file by the end of its path: ".mp3" or ".wav" in any letter case;
// nothing for any other file.
std::optional<AudioKind> audio_kind_for(std::string_view path);

struct SetlistEntry {
  std::string song_id;      // empty for songs loaded straight from a folder
  std::string title;        // may be empty
  std::string path;         // the audio file, as text
  std::uint32_t index = 0;  // 1-based position in the show
  AudioKind kind = AudioKind::Mp3;
  std::string key{};  // the Song Book's Key and BPM cells as typed; empty for folder shows
  std::string bpm{};
  std::int64_t length_ms = 0;  // the song's length as its file states it; 0 when unknown
  std::string notes{};         // the Song Book's Notes cell; empty for folder shows
};

struct Setlist {
  std::string name;
  std::vector<SetlistEntry> entries;
};

}  // namespace velmora
