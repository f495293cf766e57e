/*
 * Turns the Song Book's Show Order column into a playable setlist and a workbook that records it.
 * The rows that carry a number are sorted, and each song's file is then located, checked and
 * probed. One bad song fails the whole build, but the problems of all songs are gathered first, so
 * one error lists them together. The workbook comes last, and failing to write it leaves only a
 * note beside the finished setlist.
 */
#include "velmora/setlist/setlist_builder.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

#include "velmora/audio/track_decoder.h"
#include "velmora/files.h"
#include "velmora/platform.h"
#include "velmora/songbook/song_book_reader.h"
#include "velmora/text.h"
#include "velmora/workbook/sheet_writer.h"
#include "velmora/workbook/spreadsheet_lock.h"

namespace fs = std::filesystem;

namespace velmora::setlist {

namespace {

constexpr const char* kNoShowOrder =
    "No Show Order values in the Song Book.\nOpen catalogs/Song Book.xlsx, fill Show Order with 1, 2, 3…, then click "
    "Build Live Show Setlist.";

std::string local_date_text() {
  const std::tm local = platform::local_time(std::time(nullptr));
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// Rows and columns count from zero: name and date fill rows 0 and 1, the headings sit in row 4,
// and songs start in row 5.
Status write_setlist_workbook(const fs::path& file, const Setlist& setlist, const std::string& date) {
  using Font = workbook::SheetWriter::Font;
  auto writer = workbook::SheetWriter::create(file, "Setlist");
  if (!writer) return writer.error();
  auto& sheet = **writer;
  // The braced list runs all eight writes before the loop looks at the first result, so a failure
  // does not stop the later writes; the earliest failure is the one returned.
  for (Status s :
       {sheet.write_text(0, 0, "Show Name"), sheet.write_text(0, 1, setlist.name), sheet.write_text(1, 0, "Show Date"),
        sheet.write_text(1, 1, date), sheet.write_text(4, 0, "#", Font::Bold),
        sheet.write_text(4, 1, "Song ID", Font::Bold), sheet.write_text(4, 2, "Title (optional)", Font::Bold),
        sheet.write_text(4, 3, "Notes", Font::Bold)}) {
    if (!s) return s;
  }
  std::uint32_t row = 5;
  for (const SetlistEntry& entry : setlist.entries) {
    if (Status s = sheet.write_number(row, 0, entry.index); !s) return s;
    if (Status s = sheet.write_text(row, 1, entry.song_id); !s) return s;
    ++row;
  }
  return sheet.save();
}

// Why the write of `file` failed, without the "Cannot write {file}: " that the writer puts before it.
std::string write_failure_reason(const AppError& error, const fs::path& file) {
  const std::string prefix = velmora::fill("Cannot write {}: ", display_path(file));
  const std::string& detail = error.detail();
  return detail.starts_with(prefix) ? detail.substr(prefix.size()) : detail;
}

}  // namespace

// Reads the leading digits and ignores what follows: "12b" gives 12 and "3.5" gives 3. A cell that
// is empty or starts with another character, such as "-1", gives nothing; "0" is a valid order.
std::optional<std::uint32_t> show_order_number(std::string_view cell) {
  std::string_view text = trim_white_space(cell);
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked at each digit, so value is at most UINT32_MAX before the next multiplication and the
    // 64-bit sum cannot wrap, however long the cell.
    if (value > UINT32_MAX) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

Result<BuiltSetlist> build_setlist(const LibraryLocations& locations) {
  auto book = songbook::read_song_book(locations.catalog_file);
  if (!book) return book.error();

  struct Candidate {
    std::uint32_t order;
    // Points into the book read above, which must stay alive and unchanged while candidates are in
    // use.
    const SongEntry* entry;
  };
  std::vector<Candidate> candidates;
  for (const auto& [id, entry] : *book) {
    if (auto order = show_order_number(entry.show_order)) candidates.push_back({*order, &entry});
  }
  if (candidates.empty()) return AppError::internal(kNoShowOrder);
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Equal orders are allowed; the song ID settles them, so the result does not depend on how the
    // book stores its rows.
    if (a.order != b.order) return a.order < b.order;
    return a.entry->song_id < b.entry->song_id;  // std::string compares bytes
  });

  // Taken once, so the setlist name and the workbook's Show Date agree even if midnight passes
  // during the build.
  const std::string date = local_date_text();
  Setlist setlist{"Show_" + date, {}};
  std::vector<std::string> problems;
  std::uint32_t position = 0;
  for (const Candidate& candidate : candidates) {
    // Counts places in the sorted list, not the typed numbers: orders 10, 20, 20 become 1, 2, 3.
    // Songs with problems use up a place too, so messages give the place in the running order.
    ++position;
    // A file name that is not valid UTF-8 was stored with U+FFFD; the entry names its real file.
    auto file = find_by_displayed_name(songbook::song_file_path(locations.catalog_file, candidate.entry->path));
    if (!file) {
      problems.push_back(velmora::fill("Song {} file name is ambiguous: {}", position, file.error().detail()));
      continue;
    }
    SongEntry entry = *candidate.entry;
    entry.path = std::move(*file);
    const std::string path_text = platform::path_to_utf8(entry.path);
    if (!velmora::is_regular_file(entry.path)) {
      problems.push_back(velmora::fill("Song {} file missing: {}", position, display_path(entry.path)));
      continue;
    }
    const auto kind = audio_kind_for(path_text);
    if (!kind) {
      problems.push_back(velmora::fill("Song {} is not MP3/WAV: {}", position, display_path(entry.path)));
      continue;
    }
    // The one look that proves the song decodes also measures it.
    const audio::SongProbe probe = audio::probe_song(path_text);
    if (probe.problem) {
      problems.push_back(
          velmora::fill("Song {} cannot be played: {}: {}", position, display_path(entry.path), *probe.problem));
      continue;
    }
    setlist.entries.push_back(SetlistEntry{entry.song_id, entry.title, path_text, position, *kind, entry.key, entry.bpm,
                                           probe.length_ms, entry.notes});
  }
  if (!problems.empty()) {
    std::string joined;
    for (const auto& problem : problems) joined += (joined.empty() ? "" : "\n  - ") + problem;
    return AppError::internal("Setlist validation failed:\n  - " + joined);
  }

  // An error here ends the build, unlike a failed write further down, which only adds a note.
  auto closed = workbook::refuse_if_open_in_spreadsheet(locations.show_file);
  if (!closed) return closed.error();
  BuiltSetlist built{std::move(setlist), std::move(*closed)};
  // Everything the show plays is checked and in memory: a Song Book folder that cannot be written
  // (a USB stick with its write switch on, a full disk) must not keep the show from loading.
  Status written =
      locations.show_file.has_parent_path() ? create_folder_all(locations.show_file.parent_path()) : Status{};
  // The songs were moved into built above, so the workbook must be written from there; the local
  // setlist no longer holds them.
  if (written) written = write_setlist_workbook(locations.show_file, built.setlist, date);
  if (!written) {
    built.notes.push_back(velmora::fill("Could not write {}: {}; the show is loaded", display_path(locations.show_file),
                                        write_failure_reason(written.error(), locations.show_file)));
  }
  return built;
}

std::string build_message(const BuiltSetlist& built, const LibraryLocations& locations) {
  std::string message =
      velmora::fill("Live show setlist: {} songs\n{}", built.setlist.entries.size(), display_path(locations.show_file));
  for (const std::string& note : built.notes) message += "\n" + note;
  return message;
}

}  // namespace velmora::setlist
