// The Song Book reader: reads the Song Book workbook (XLSX, XLSM) or a Song Book CSV into
// SongEntry records keyed by Song ID.
//
// It is the only reader of the Song Book; the synchronisation reads the existing Song Book
// through it before rewriting it, and the setlist builder reads the Show Order with it.
// Forgiving about layout (any column order, several spellings of each header, extra columns),
// strict about kind (other extensions, a setlist CSV and Logic projects are refused).
//
// Every function here is a plain function of its arguments (and of the file and $HOME); none
// takes a lock, none throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "velmora/app_error.h"
#include "velmora/types.h"

namespace velmora::songbook {

// The Song Book as read: one entry per Song ID, the lowest row winning when a Song ID is
// given twice. Unordered: users must not rely on row order.
using SongBook = std::unordered_map<std::string, SongEntry>;

// The eight canonical column keys a header can name.
enum class HeaderKey : std::uint8_t { SongId, Title, TitleEn, Path, Bpm, Key, ShowOrder, Notes };
inline constexpr std::size_t kHeaderKeyCount = 8;

// The canonical key's own name, e.g. "song_id" or "show_order"; for messages and tests.
std::string_view header_key_name(HeaderKey key);

// One Song Book row as a map from canonical key to text. A key is either missing (the sheet
// has no such column) or present, possibly with empty text (the column is there, the cell is
// empty); row_to_entry treats the two alike except where noted.
class Row {
 public:
  // Sets (or overwrites) the text of `key`.
  void set(HeaderKey key, std::string text) { values_[index(key)] = std::move(text); }
  // The text of `key`, or nullptr when the key is missing.
  const std::string* find(HeaderKey key) const {
    const auto& value = values_[index(key)];
    return value ? &*value : nullptr;
  }
  // The text of `key`, or nullptr when the key is missing; for taking the text out.
  std::string* find(HeaderKey key) {
    auto& value = values_[index(key)];
    return value ? &*value : nullptr;
  }
  void clear() { values_.fill(std::nullopt); }

 private:
  static std::size_t index(HeaderKey key) { return static_cast<std::size_t>(key); }
  std::array<std::optional<std::string>, kHeaderKeyCount> values_;
};

// One worksheet cell as the workbook stores it.
struct Cell {
  enum class Kind : std::uint8_t {
    Empty,
    WholeNumber,    // `whole`
    DecimalNumber,  // `number`
    Text,           // `text`
    Boolean,        // `boolean`
    DateTime,       // `number`: the serial day number of a date, time or duration
    TextDate,       // `text`: a date or duration stored as text (ISO 8601)
    Error,          // `text`: the error code as stored, e.g. "#DIV/0!"
  };

  Kind kind = Kind::Empty;
  bool boolean = false;
  std::int64_t whole = 0;
  double number = 0;
  std::string text;

  Cell() = default;
  explicit Cell(Kind kind) : kind(kind) {}

  static Cell empty() { return {}; }
  static Cell whole_number(std::int64_t value) {
    Cell cell(Kind::WholeNumber);
    cell.whole = value;
    return cell;
  }
  static Cell decimal_number(double value) {
    Cell cell(Kind::DecimalNumber);
    cell.number = value;
    return cell;
  }
  static Cell of_text(std::string value) {
    Cell cell(Kind::Text);
    cell.text = std::move(value);
    return cell;
  }
  static Cell of_boolean(bool value) {
    Cell cell(Kind::Boolean);
    cell.boolean = value;
    return cell;
  }
  static Cell date_time(double serial) {
    Cell cell(Kind::DateTime);
    cell.number = serial;
    return cell;
  }
  static Cell text_date(std::string value) {
    Cell cell(Kind::TextDate);
    cell.text = std::move(value);
    return cell;
  }
  static Cell error(std::string code) {
    Cell cell(Kind::Error);
    cell.text = std::move(code);
    return cell;
  }

  bool operator==(const Cell&) const = default;
};

// Reads the Song Book at `path` (normally LibraryLocations::catalog_file). The file name's
// extension, ASCII case ignored, chooses the reader: "xlsx" and "xlsm" read the first
// worksheet in workbook order, "csv" reads comma-separated UTF-8. Creates, changes and locks
// nothing. Fails, returning no partial result, with:
//   Internal "Unsupported catalog format: {path}"
//   Io       "Cannot open Excel {path}: {why}"      (missing file, not a workbook, damaged)
//   Internal "Excel has no worksheets"
//   Io       "Cannot read worksheet: {why}"
//   Internal "Excel header row is empty"
//   Io       "Cannot read CSV {path}: {system text}"
//   Internal "'{path}' is a show setlist CSV, not the Song Book.\n..."
//   Internal "'{path}' is not a Song Book CSV (missing Song ID column).\n..."
//   Io       "CSV {path}: {why}"                    (e.g. text that is not UTF-8)
//   or the Logic project refusal of row_to_entry.
Result<SongBook> read_song_book(const std::filesystem::path& path);

// The file that an Audio Path of the Song Book `song_book` names, whatever the working folder:
// an absolute path as written; a relative one from the Song Book's own folder (a Song Book on a
// USB stick names its songs beside it), made absolute. The reader keeps paths as written; every
// use of a song's file goes through this.
std::filesystem::path song_file_path(const std::filesystem::path& song_book, const std::filesystem::path& written);

// Turns one header text into its canonical key, or nothing when the column is to be ignored.
// ASCII headers ignore case, "(" and ")", and blanks versus underscores ("Title (EN)" and
// "title_en" are the same); headers with other characters only lose their blanks
// ("歌曲 ID" is "歌曲ID"; "歌曲id" is not recognised).
std::optional<HeaderKey> normalize_header(std::string_view header);

// Makes a SongEntry of one row. Nothing (the row is skipped) when the Song ID is missing, empty
// or starts with "#", or the path is missing or empty. A path starting with "~" is taken under
// the home folder (under_home_folder: "~/Desktop/…" is on the desktop the user sees); other paths
// are used as typed, relative ones staying relative. Fails with
// Internal "'{path}' is a Logic project — desktop edition supports MP3/WAV only" when the
// path's file name ends in ".logicx"; that failure ends the whole reading.
Result<std::optional<SongEntry>> row_to_entry(const Row& row);
// The same, taking the texts out of `row` instead of copying them.
Result<std::optional<SongEntry>> row_to_entry(Row&& row);

// The text a cell shows in the Song Book: numbers in the shortest decimal form that reads back
// to the same value, never in exponent form, whole values as integers clamped to the signed
// 64-bit range; dates as their serial day number; text trimmed of white space; booleans as
// "true" / "false"; errors and empty cells as empty text.
std::string cell_text(const Cell& cell);

}  // namespace velmora::songbook
