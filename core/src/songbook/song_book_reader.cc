// The Song Book reader: chooses the form by extension, turns the header row into canonical
// keys and every further row into a SongEntry.
#include "velmora/songbook/song_book_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "csv_reader.h"
#include "song_book_formats.h"
#include "text_rules.h"
#include "velmora/files.h"
#include "velmora/platform.h"
#include "velmora/text.h"
#include "xlsx_reader.h"

namespace fs = std::filesystem;

namespace velmora::songbook {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A number in the shortest decimal form that reads back to the same value, never in exponent
// form; whole values as integers, clamped to the signed 64-bit range.
std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (std::trunc(value) == value) {
    // 2^63 is the first double beyond the range; every double below it converts exactly.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (value >= kTwoTo63) return std::to_string(std::numeric_limits<std::int64_t>::max());
    if (value < -kTwoTo63) return std::to_string(std::numeric_limits<std::int64_t>::min());
    return std::to_string(static_cast<std::int64_t>(value));
  }
  // Fractional values are below 2^53 in magnitude, so the longest fixed form is that of the
  // smallest subnormal: "0." and 324 more digits.
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

// The keys of the header columns, in column order: (column or field position, key).
template <typename Position>
using HeaderColumns = std::vector<std::pair<Position, HeaderKey>>;

// Makes the entry of `row`, taking its texts, and puts it into `book`.
Status add_row(Row& row, SongBook& book) {
  auto entry = row_to_entry(std::move(row));
  if (!entry) return entry.error();
  if (*entry) {
    std::string id = (*entry)->song_id;
    // A later row with the same Song ID replaces the earlier one.
    book.insert_or_assign(std::move(id), std::move(**entry));
  }
  return {};
}

// Whether trim_white_space would change `text`. Most cells start and end with a visible ASCII
// character, which no white space does; they need no closer look.
bool needs_trimming(std::string_view text) {
  auto visible_ascii = [](char c) { return c > ' ' && c < 0x7F; };
  if (text.empty() || (visible_ascii(text.front()) && visible_ascii(text.back()))) return false;
  return velmora::trim_white_space(text).size() != text.size();
}

// cell_text for a cell that is not needed afterwards: its text moves when it needs no trimming.
std::string take_cell_text(Cell& cell) {
  if (cell.kind == Cell::Kind::Text && !needs_trimming(cell.text)) return std::move(cell.text);
  return cell_text(cell);
}

}  // namespace

std::string_view header_key_name(HeaderKey key) {
  switch (key) {
    case HeaderKey::SongId:
      return "song_id";
    case HeaderKey::Title:
      return "title";
    case HeaderKey::TitleEn:
      return "title_en";
    case HeaderKey::Path:
      return "path";
    case HeaderKey::Bpm:
      return "bpm";
    case HeaderKey::Key:
      return "key";
    case HeaderKey::ShowOrder:
      return "show_order";
    case HeaderKey::Notes:
      return "notes";
  }
  return "";
}

std::optional<HeaderKey> normalize_header(std::string_view header) {
  std::string_view trimmed = velmora::trim_white_space(header);
  std::string name;
  bool ascii = std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    // Only blanks go: the spellings in other scripts are compared as typed, case included.
    for (char c : trimmed) {
      if (c != ' ') name += c;
    }
  } else {
    // Lower case, no parentheses, runs of white space become one "_".
    bool pending_separator = false;
    for (char c : ascii_lower(trimmed)) {
      if (c == '(' || c == ')') continue;
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        pending_separator = true;
        continue;
      }
      if (pending_separator && !name.empty()) name += '_';
      pending_separator = false;
      name += c;
    }
  }
  if (name == "song_id" || name == "歌曲ID") return HeaderKey::SongId;
  if (name == "title" || name == "歌名") return HeaderKey::Title;
  if (name == "title_en" || name == "英文名") return HeaderKey::TitleEn;
  if (name == "audio_path" || name == "project_path" || name == "素材路径" || name == "Logic工程路径")
    return HeaderKey::Path;
  if (name == "bpm") return HeaderKey::Bpm;
  if (name == "key" || name == "调") return HeaderKey::Key;
  if (name == "show_order" || name == "演出序号") return HeaderKey::ShowOrder;
  if (name == "notes" || name == "备注") return HeaderKey::Notes;
  return std::nullopt;
}

namespace {

// row_to_entry for both kinds of row: `take` copies a text out of a const row and moves it out
// of a row given up by the caller.
template <typename RowRef, typename Take>
Result<std::optional<SongEntry>> make_entry(RowRef& row, Take take) {
  auto* song_id = row.find(HeaderKey::SongId);
  if (song_id == nullptr || song_id->empty() || song_id->starts_with('#')) return std::optional<SongEntry>();
  auto* path_text = row.find(HeaderKey::Path);
  if (path_text == nullptr || path_text->empty()) return std::optional<SongEntry>();

  fs::path path;
  if (path_text->starts_with('~')) {
    std::string_view rest = *path_text;
    rest.remove_prefix(std::min(rest.find_first_not_of('~'), rest.size()));
    rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
    path = under_home_folder(rest);
  } else {
    // Used as typed: a relative path is not resolved against the Song Book folder.
    path = platform::path_from_utf8(take(*path_text));
  }
  // Logic projects end the whole reading: a Song Book that points at them needs the user's
  // attention, not a silently shorter show. Exactly lower case, as Logic names them.
  if (file_name_extension(path) == "logicx") {
    return AppError::internal(
        velmora::fill("'{}' is a Logic project — desktop edition supports MP3/WAV only", display_path(path)));
  }

  auto text_of = [&](HeaderKey key) {
    auto* value = row.find(key);
    return value ? take(*value) : std::string();
  };
  SongEntry entry;
  entry.song_id = take(*song_id);
  auto* title = row.find(HeaderKey::Title);
  entry.title = title != nullptr && !title->empty() ? take(*title) : entry.song_id;
  entry.title_en = text_of(HeaderKey::TitleEn);
  entry.path = std::move(path);
  entry.bpm = text_of(HeaderKey::Bpm);
  entry.key = text_of(HeaderKey::Key);
  entry.show_order = text_of(HeaderKey::ShowOrder);
  entry.notes = text_of(HeaderKey::Notes);
  return std::optional<SongEntry>(std::move(entry));
}

}  // namespace

Result<std::optional<SongEntry>> row_to_entry(const Row& row) {
  return make_entry(row, [](const std::string& text) { return text; });
}

Result<std::optional<SongEntry>> row_to_entry(Row&& row) {
  return make_entry(row, [](std::string& text) { return std::move(text); });
}

std::string cell_text(const Cell& cell) {
  switch (cell.kind) {
    case Cell::Kind::Empty:
      return "";
    case Cell::Kind::WholeNumber:
      return std::to_string(cell.whole);
    case Cell::Kind::DecimalNumber:
      return number_text(cell.number);
    case Cell::Kind::Text:
      return std::string(velmora::trim_white_space(cell.text));
    case Cell::Kind::Boolean:
      return cell.boolean ? "true" : "false";
    case Cell::Kind::DateTime:
      return number_text(cell.number);  // the serial day number
    case Cell::Kind::TextDate:
      return cell.text;
    case Cell::Kind::Error:
      return "";
  }
  return "";
}

Result<SongBook> read_workbook_bytes(std::string bytes, const fs::path& path) {
  auto workbook = xlsx::Workbook::open(std::move(bytes));
  if (!workbook) {
    return AppError::io(velmora::fill("Cannot open Excel {}: {}", display_path(path), workbook.error().detail()));
  }
  if (workbook->worksheets().empty()) return AppError::internal("Excel has no worksheets");
  // The first worksheet in workbook order, whatever its name or part name.
  auto sheet = workbook->read_worksheet(0);
  if (!sheet) return AppError::io(velmora::fill("Cannot read worksheet: {}", sheet.error().detail()));
  if (sheet->empty()) return AppError::internal("Excel header row is empty");

  // The used area's first row is the header row, wherever the area starts.
  const std::uint32_t header_row = sheet->first_row();
  std::vector<xlsx::SheetCell> cells = std::move(*sheet).take_cells();
  HeaderColumns<std::uint32_t> columns;
  std::size_t at = 0;
  for (; at < cells.size() && cells[at].row == header_row; ++at) {
    if (auto key = normalize_header(cell_text(cells[at].cell))) columns.emplace_back(cells[at].column, *key);
  }

  // Only rows with stored cells are visited: a row without any has an empty Song ID and would
  // be skipped, so a sparse sheet costs its cells, not its area.
  SongBook book;
  book.reserve(std::min<std::size_t>(cells.size() - at, cells.back().row - header_row));
  Row row;
  while (at < cells.size()) {
    const std::uint32_t row_number = cells[at].row;
    std::size_t end = at;
    while (end < cells.size() && cells[end].row == row_number) ++end;
    row.clear();
    // Both lists are in column order; a later column with the same key overwrites, also with
    // an empty cell.
    std::size_t cell = at;
    for (const auto& [column, key] : columns) {
      while (cell < end && cells[cell].column < column) ++cell;
      row.set(key, cell < end && cells[cell].column == column ? take_cell_text(cells[cell].cell) : std::string());
    }
    if (auto status = add_row(row, book); !status) return status.error();
    at = end;
  }
  return book;
}

AppError csv_reader_failure(std::string_view why, const fs::path& path) {
  if (why.find("fields") != std::string_view::npos) {
    return AppError::internal(velmora::fill(
        "CSV column mismatch: {}\nFile: {}\nUse catalogs/Song Book.xlsx for the Song Book.", why, display_path(path)));
  }
  return AppError::io(velmora::fill("CSV {}: {}", display_path(path), why));
}

Result<SongBook> read_csv_bytes(std::string_view bytes, const fs::path& path) {
  // A setlist CSV in place of the Song Book: recognised by its first non-blank line.
  for (std::string_view rest = bytes; !rest.empty();) {
    std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string text = valid_utf8(line);
    if (velmora::trim_white_space(text).empty()) continue;
    std::string_view first = velmora::trim_white_space(text);
    while (first.starts_with(kByteOrderMark)) first.remove_prefix(kByteOrderMark.size());
    first = velmora::trim_white_space(first);
    if (first.starts_with("Show Name") || first.starts_with("场次名称")) {
      return AppError::internal(
          velmora::fill("'{}' is a show setlist CSV, not the Song Book.\n"
                        "Edit catalogs/Song Book.xlsx (Show Order column), or click Build Song Book first.",
                        display_path(path)));
    }
    break;
  }

  csv::Reader reader(bytes);
  std::vector<std::string> fields;
  auto header = reader.next(fields);
  if (!header) return csv_reader_failure(header.error().detail(), path);
  HeaderColumns<std::size_t> columns;
  bool has_song_id = false;
  if (*header) {
    for (std::size_t position = 0; position < fields.size(); ++position) {
      if (auto key = normalize_header(fields[position])) {
        columns.emplace_back(position, *key);
        has_song_id = has_song_id || *key == HeaderKey::SongId;
      }
    }
  }
  if (!has_song_id) {
    return AppError::internal(velmora::fill(
        "'{}' is not a Song Book CSV (missing Song ID column).\nUse catalogs/Song Book.xlsx, or click Build Song Book.",
        display_path(path)));
  }

  SongBook book;
  Row row;
  for (;;) {
    auto more = reader.next(fields);
    if (!more) return csv_reader_failure(more.error().detail(), path);
    if (!*more) break;
    row.clear();
    for (const auto& [position, key] : columns) {
      row.set(key, position < fields.size() ? fields[position] : std::string());
    }
    if (auto status = add_row(row, book); !status) return status.error();
  }
  return book;
}

Result<SongBook> read_song_book(const fs::path& path) {
  try {
    std::optional<std::string> extension = file_name_extension(path);
    std::string format;
    if (extension && !first_invalid_utf8(*extension)) format = ascii_lower(*extension);

    if (format == "xlsx" || format == "xlsm") {
      auto bytes = read_file_whole(path, "Cannot open Excel");
      if (!bytes) return bytes.error();
      return read_workbook_bytes(std::move(bytes).value(), path);
    }
    if (format == "csv") {
      auto bytes = read_file_whole(path, "Cannot read CSV");
      if (!bytes) return bytes.error();
      return read_csv_bytes(*bytes, path);
    }
    return AppError::internal(velmora::fill("Unsupported catalog format: {}", display_path(path)));
  } catch (const std::bad_alloc&) {
    // Only a Song Book far beyond any real one gets here; the show must go on all the same.
    return AppError::io(velmora::fill("Cannot read {}: out of memory", display_path(path)));
  } catch (const std::exception& error) {
    return AppError::internal(velmora::fill("Cannot read {}: {}", display_path(path), valid_utf8(error.what())));
  }
}

fs::path song_file_path(const fs::path& song_book, const fs::path& written) {
  if (written.empty() || written.is_absolute()) return written;
  std::error_code ec;
  fs::path from_book = (song_book.has_parent_path() ? song_book.parent_path() : fs::path(".")) / written;
  fs::path absolute = fs::absolute(from_book, ec);
  // ".." taken as the user reads it, the folder above as the file browser shows it.
  return (ec ? from_book : absolute).lexically_normal();
}

}  // namespace velmora::songbook
