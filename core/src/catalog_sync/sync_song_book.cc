#include "velmora/catalog_sync/sync_song_book.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "velmora/files.h"
#include "velmora/platform.h"
#include "velmora/songbook/song_book_reader.h"
#include "velmora/text.h"
#include "velmora/workbook/sheet_writer.h"
#include "velmora/workbook/spreadsheet_lock.h"

namespace fs = std::filesystem;

namespace velmora::catalog_sync {

namespace {

constexpr std::array<const char*, 8> kHeaders = {"Song ID", "Title", "Title (EN)", "Audio Path",
                                                 "BPM",     "Key",   "Show Order", "Notes"};

// One audio file taken by the scan.
struct Song {
  fs::path key_path;  // canonical when it could be resolved
  std::string stem;   // file stem of key_path, as text
  std::vector<std::uint64_t> natural;
};

std::string stem_text(const fs::path& path) { return display_path(path.filename().stem()); }

// The path as the matching tables know it: canonical when possible. A Song Book path whose file
// name is not valid UTF-8 is first traced back to that file.
std::string path_key(const fs::path& path) {
  auto file = find_by_displayed_name(path);
  std::error_code ec;
  fs::path canonical = fs::canonical(file ? *file : path, ec);
  return display_path(ec ? path : canonical);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The folder as a key for telling one folder from another: canonical when it can be resolved.
std::string folder_key(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  return display_path(ec ? folder : canonical);
}

// True when `folder` holds an MP3 or WAV file directly.
bool holds_audio_files(const fs::path& folder) {
  std::vector<fs::path> listed;
  (void)platform::list_folder(folder, listed);  // what could be listed counts
  return std::any_of(listed.begin(), listed.end(), [](const fs::path& entry) {
    return audio_kind_for(platform::path_to_utf8(entry)) && velmora::is_regular_file(entry);
  });
}

// The names of the sub-folders among `listed` that hold songs and are no audio folder of their
// own (`audio_folders`, as folder_key gives them), in the order of their UTF-8 bytes.
std::vector<std::string> subfolders_with_songs(const std::vector<fs::path>& listed,
                                               const std::unordered_set<std::string>& audio_folders) {
  std::vector<std::string> names;
  for (const fs::path& entry : listed) {
    if (!is_folder(entry) || audio_folders.contains(folder_key(entry)) || !holds_audio_files(entry)) continue;
    names.push_back(display_path(entry.filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Scans the audio folders in configuration order, each one level deep in file name order,
// skipping files already taken by path (and by title, when asked to). Folders that hold no MP3
// or WAV file of their own go to `without_audio`: a repertoire kept in sub-folders looks empty.
// Sub-folders are not scanned; those that hold songs are named in `unscanned`.
std::vector<Song> scan(const LibraryLocations& locations, std::vector<fs::path>& without_audio,
                       std::vector<SyncReport::UnscannedSubfolders>& unscanned) {
  std::vector<Song> songs;
  std::unordered_set<std::string> taken_paths;
  std::unordered_set<std::string> taken_titles;
  std::unordered_set<std::string> audio_folders;
  for (const fs::path& folder : locations.audio_dirs) audio_folders.insert(folder_key(folder));
  for (const fs::path& folder : locations.audio_dirs) {
    if (!is_folder(folder)) continue;
    std::vector<fs::path> listed;
    if (platform::list_folder(folder, listed) && listed.empty()) continue;
    if (auto names = subfolders_with_songs(listed, audio_folders); !names.empty())
      unscanned.push_back({folder, std::move(names)});
    std::vector<fs::path> entries;
    for (fs::path& path : listed) {
      if (audio_kind_for(platform::path_to_utf8(path))) entries.push_back(std::move(path));
    }
    const bool holds_audio = std::any_of(entries.begin(), entries.end(),
                                         [](const fs::path& entry) { return velmora::is_regular_file(entry); });
    if (!holds_audio) without_audio.push_back(folder);
    // By the names' UTF-8 bytes (their bytes on POSIX), the same order on every platform.
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
      return platform::path_to_utf8(a.filename()) < platform::path_to_utf8(b.filename());
    });
    for (const fs::path& entry : entries) {
      if (!velmora::is_regular_file(entry)) continue;
      std::error_code canonical_error;
      fs::path key_path = fs::canonical(entry, canonical_error);
      if (canonical_error) key_path = entry;
      std::string key_text = display_path(key_path);
      if (taken_paths.contains(key_text)) continue;
      std::string stem = stem_text(key_path);
      std::string title_key = ascii_lower(stem);
      if (locations.dedupe_by_title && taken_titles.contains(title_key)) continue;
      taken_paths.insert(std::move(key_text));
      taken_titles.insert(std::move(title_key));
      songs.push_back(Song{std::move(key_path), stem, natural_key(stem)});
    }
  }
  return songs;
}

// A Song Book row that a rewrite would lose carries the user's own work when any value is
// more than the scan itself would have produced.
bool holds_typed_values(const SongEntry& entry) {
  bool own_title = !entry.title.empty() && entry.title != entry.song_id && entry.title != stem_text(entry.path);
  return own_title || !entry.title_en.empty() || !entry.bpm.empty() || !entry.key.empty() ||
         !entry.show_order.empty() || !entry.notes.empty();
}

std::array<std::string, 8> row_values(const SongEntry& row) {
  return {row.song_id, row.title, row.title_en, display_path(row.path), row.bpm, row.key, row.show_order, row.notes};
}

std::string csv_field(const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos && value == trim_white_space(value)) return value;
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// A Song Book kept as CSV stays CSV, so that it can be read back; everything else is written
// as a workbook.
Status write_rows(const fs::path& file, const std::vector<SongEntry>& rows) {
  if (ascii_lower(platform::path_to_utf8(file.extension())) == ".csv") {
    std::string text;
    auto append_record = [&text](const auto& values) {
      bool first = true;
      for (const auto& value : values) {
        if (!first) text += ',';
        text += csv_field(valid_utf8(value));
        first = false;
      }
      text += "\r\n";
    };
    append_record(kHeaders);
    for (const SongEntry& row : rows) append_record(row_values(row));
    return write_file_whole(file, text, "Cannot write");
  }

  auto writer = workbook::SheetWriter::create(file, "Song Book");
  if (!writer) return writer.error();
  // Eight columns: a sheet's column number (16 bits) holds every index.
  for (std::size_t column = 0; column < kHeaders.size(); ++column) {
    if (Status s = (*writer)->write_text(0, static_cast<std::uint16_t>(column), kHeaders[column],
                                         workbook::SheetWriter::Font::Bold);
        !s)
      return s;
  }
  std::uint32_t row_number = 1;
  for (const SongEntry& row : rows) {
    const auto values = row_values(row);
    for (std::size_t column = 0; column < values.size(); ++column) {
      if (Status s = (*writer)->write_text(row_number, static_cast<std::uint16_t>(column), values[column]); !s)
        return s;
    }
    ++row_number;
  }
  return (*writer)->save();
}

// "Song Book.backup-2026-12-15_210455.xlsx" beside the Song Book; a number is added when a
// backup of the same second exists.
fs::path backup_path_for(const fs::path& file) {
  const std::tm local = platform::local_time(std::time(nullptr));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &local);
  const fs::path folder = file.parent_path();
  // Joined as paths: the Song Book's own name keeps every character on every platform.
  auto named = [&](const std::string& mark) {
    fs::path name = file.stem();
    name += platform::path_from_utf8(".backup-" + std::string(stamp) + mark);
    name += file.extension();
    return folder / name;
  };
  fs::path candidate = named("");
  for (int n = 2; fs::exists(candidate); ++n) candidate = named("-" + std::to_string(n));
  return candidate;
}

}  // namespace

std::vector<std::uint64_t> natural_key(std::string_view stem) {
  std::vector<std::uint64_t> key;
  std::size_t i = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < stem.size()) {
    if (is_digit(stem[i])) {
      std::uint64_t value = 0;
      bool overflow = false;
      for (; i < stem.size() && is_digit(stem[i]); ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(stem[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) overflow = true;
        if (!overflow) value = value * 10 + digit;
      }
      key.push_back(overflow ? 0 : value);
    } else {
      while (i < stem.size() && !is_digit(stem[i])) ++i;
      key.push_back(kNaturalKeyText);
    }
  }
  return key;
}

bool natural_key_before(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return a.size() < b.size();
}

std::string format_song_id(std::string_view prefix, std::uint32_t digits, std::size_t number) {
  std::string text = std::to_string(number);
  if (text.size() < digits) text.insert(0, digits - text.size(), '0');
  return std::string(prefix) + text;
}

Result<SyncReport> sync_song_book(const LibraryLocations& locations) {
  // First: a workbook held open without sharing cannot even be read, and the user is told why.
  auto closed = workbook::refuse_if_open_in_spreadsheet(locations.catalog_file);
  if (!closed) return closed.error();
  std::vector<fs::path> without_audio;
  std::vector<SyncReport::UnscannedSubfolders> unscanned;
  std::vector<Song> songs = scan(locations, without_audio, unscanned);
  std::stable_sort(songs.begin(), songs.end(), [](const Song& a, const Song& b) { return a.stem < b.stem; });
  std::stable_sort(songs.begin(), songs.end(),
                   [](const Song& a, const Song& b) { return natural_key_before(a.natural, b.natural); });

  songbook::SongBook existing;
  if (velmora::is_regular_file(locations.catalog_file)) {
    auto read = songbook::read_song_book(locations.catalog_file);
    if (!read) {
      return AppError::internal(velmora::fill("Cannot read existing Song Book {}:\n{}",
                                              display_path(locations.catalog_file), read.error().printed()));
    }
    existing = std::move(*read);
  }
  std::unordered_map<std::string, const SongEntry*> by_path;
  std::unordered_map<std::string, const SongEntry*> by_title;
  for (const auto& [id, entry] : existing) {
    by_path.emplace(path_key(songbook::song_file_path(locations.catalog_file, entry.path)), &entry);
    by_title.emplace(entry.title, &entry);
  }

  std::vector<SongEntry> rows;
  rows.reserve(songs.size());
  std::unordered_set<const SongEntry*> matched;
  for (const Song& song : songs) {
    SongEntry row;
    row.song_id = format_song_id(locations.id_prefix, locations.id_digits, rows.size() + 1);
    const SongEntry* match = nullptr;
    if (auto hit = by_path.find(path_key(song.key_path)); hit != by_path.end()) {
      match = hit->second;
    } else if (auto title_hit = by_title.find(song.stem); title_hit != by_title.end()) {
      match = title_hit->second;
    }
    if (match != nullptr) {
      matched.insert(match);
      row.title = match->title.empty() ? song.stem : match->title;
      row.title_en = match->title_en;
      row.bpm = match->bpm;
      row.key = match->key;
      row.show_order = match->show_order;
      row.notes = match->notes;
    } else {
      row.title = song.stem;
    }
    row.path = song.key_path;
    rows.push_back(std::move(row));
  }

  SyncReport report;
  report.song_count = rows.size();
  report.catalog_file = locations.catalog_file;
  report.ignored_locks = std::move(*closed);
  report.folders_without_audio = std::move(without_audio);
  report.unscanned_subfolders = std::move(unscanned);
  for (const auto& [id, entry] : existing) {
    if (!matched.contains(&entry) && holds_typed_values(entry)) ++report.dropped_rows_with_values;
  }

  if (locations.catalog_file.has_parent_path()) {
    if (Status created = create_folder_all(locations.catalog_file.parent_path()); !created) return created.error();
  }
  // Rows about to disappear may hold hours of the user's work (an unplugged drive makes a whole
  // folder vanish); keep the previous file before replacing it. The copy is written whole, so a
  // failed one leaves no truncated backup that looks like the real thing.
  if (report.dropped_rows_with_values > 0) {
    fs::path backup = backup_path_for(locations.catalog_file);
    if (Status kept =
            copy_file_whole(locations.catalog_file, backup,
                            velmora::fill("Cannot keep a backup of {} as", display_path(locations.catalog_file)));
        !kept)
      return kept.error();
    report.backup_file = backup;
  }
  if (Status written = write_rows(locations.catalog_file, rows); !written) return written.error();

  for (const fs::path& folder : locations.audio_dirs) {
    if (!is_folder(folder)) report.missing_dirs.push_back(folder);
  }
  return report;
}

std::string sync_message(const SyncReport& report) {
  std::string message = velmora::fill("Song Book: {} songs\n{}", report.song_count, display_path(report.catalog_file));
  message += "\n\nNext: open the Excel file → fill Show Order (1, 2, 3…) → Build Live Show Setlist → Start.";
  if (!report.missing_dirs.empty()) {
    message += "\n\nThese audio folders were not found — check config.catalog.json:";
    for (const fs::path& folder : report.missing_dirs) message += "\n  - " + display_path(folder);
  }
  if (!report.folders_without_audio.empty() || !report.unscanned_subfolders.empty()) message += "\n";
  for (const fs::path& folder : report.folders_without_audio) {
    message +=
        velmora::fill("\nNo MP3 or WAV files directly in {}; sub-folders are not scanned: add them under Music folders",
                      display_path(folder));
  }
  for (const auto& [folder, names] : report.unscanned_subfolders) {
    std::string listed;
    for (const std::string& name : names) {
      if (!listed.empty()) listed += ", ";
      listed += name;
    }
    message += velmora::fill("\nNot scanned: sub-folders {} of {}; add them under Music folders", listed,
                             display_path(folder));
  }
  if (report.backup_file) {
    message += velmora::fill(
        "\n\n{} rows with your values (Show Order, notes, titles…) had no audio file any more and were left "
        "out. The previous Song Book is kept as:\n  {}",
        report.dropped_rows_with_values, display_path(*report.backup_file));
  }
  for (const std::string& line : report.ignored_locks) message += "\n\n" + line;
  return message;
}

}  // namespace velmora::catalog_sync
