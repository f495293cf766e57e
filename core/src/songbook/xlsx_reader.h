// The XLSX reader: opens a workbook, lists its worksheets in workbook order and reads a
// worksheet's used area as typed cells.
//
// It understands what real spreadsheet programs write: shared strings (rich text runs
// included, phonetic guides left out), inline strings, cached values of formulas, numbers in
// any lexical form, booleans, error values, dates (number cells with a date or time format),
// ISO dates stored as text, cells and rows without a reference, prefixed element names, and
// worksheets whose part names do not follow the order of the sheets.
//
// Cells are kept sparsely, so a worksheet whose used area spans the whole grid costs what its
// stored cells cost, not the area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ooxml_package.h"
#include "velmora/app_error.h"
#include "velmora/songbook/song_book_reader.h"

namespace velmora::songbook::xlsx {

// The grid of a worksheet, as in Excel: A1 to XFD1048576.
inline constexpr std::uint32_t kMaxRows = 1048576;
inline constexpr std::uint32_t kMaxColumns = 16384;

// The memory a worksheet's cells may take in all: each cell and its text. A shared string is
// stored once but copied into every cell that uses it, and a part of 256 MiB could hold 17
// million tiny cells, so a small workbook could otherwise ask for gigabytes; a Song Book of
// thousands of songs takes a few MiB.
inline constexpr std::uint64_t kMaxSheetBytes = 128ull << 20;

// A stored cell and where it is (1-based row and column).
struct SheetCell {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  Cell cell;
};

// A worksheet's used area: the smallest rectangle that holds every stored cell. A cell counts
// as stored when it holds a value (a number, text, boolean, date or error, also an empty text);
// cells that only carry formatting, and formulas without a cached value, do not.
class Worksheet {
 public:
  // Takes cells in any order; when two share a position, the later one is kept.
  explicit Worksheet(std::vector<SheetCell> cells);

  bool empty() const { return cells_.empty(); }
  // The used area's bounds; only meaningful when !empty().
  std::uint32_t first_row() const { return first_row_; }
  std::uint32_t last_row() const { return last_row_; }
  std::uint32_t first_column() const { return first_column_; }
  std::uint32_t last_column() const { return last_column_; }

  // The stored cells, sorted by row, then column.
  const std::vector<SheetCell>& cells() const { return cells_; }
  // The same, handed over to a caller that consumes them (the bounds stay).
  std::vector<SheetCell> take_cells() && { return std::move(cells_); }
  // The cell at a position, or nullptr when none is stored there.
  const Cell* find(std::uint32_t row, std::uint32_t column) const;

 private:
  std::vector<SheetCell> cells_;
  std::uint32_t first_row_ = 0, last_row_ = 0, first_column_ = 0, last_column_ = 0;
};

struct SheetInfo {
  std::string name;
  std::string part;  // the worksheet's part name; empty when the workbook does not say
};

class Workbook {
 public:
  // Opens the workbook held in `bytes`: the zip package, the workbook part and its
  // relationships, the shared strings and the cell formats. Fails with Io and a message that
  // says what is wrong ("not a zip archive, ...", "xl/workbook.xml: malformed XML at line 3:
  // ...").
  static Result<Workbook> open(std::string bytes);

  // The worksheets in workbook order; chart sheets and other kinds of sheet are not listed.
  const std::vector<SheetInfo>& worksheets() const { return sheets_; }

  // Reads the used area of worksheets()[index]. Fails with Io and a message naming the part
  // and what is wrong with it.
  Result<Worksheet> read_worksheet(std::size_t index) const;

 private:
  explicit Workbook(Package package) : package_(std::move(package)) {}

  Package package_;
  std::vector<SheetInfo> sheets_;
  std::vector<std::string> shared_strings_;
  std::vector<bool> date_styles_;  // by cell format index: does it show a date, time or duration?
};

// Whether a number format shows a date, time or duration: the built-in formats 14-22, 27-36,
// 45-47 and 50-58, or a format code with y, m, d, h or s outside quotes, escapes and
// bracketed colours or conditions ("[h]:mm" counts, "[Red]0.0" does not).
bool is_date_format(std::uint32_t id, const std::string* code);

// "B12" as (row 12, column 2). Nothing when the text is not a cell reference inside the grid.
struct CellPosition {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
};
std::optional<CellPosition> parse_cell_reference(std::string_view reference);
// "B12" for (12, 2).
std::string cell_reference(std::uint32_t row, std::uint32_t column);

}  // namespace velmora::songbook::xlsx
