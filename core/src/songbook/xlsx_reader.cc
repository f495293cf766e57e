/*
 * Turns the bytes of an xlsx package into worksheets of typed cells. Workbook::open follows
 * relationships from the package root to the workbook part, and from there to the sheets, shared
 * strings and styles; read_worksheet later parses one sheet, using the strings and date flags that
 * open gathered. The handlers share one pattern: enter() maps an element to a state from its
 * parent's state, or to kSkip, and the results go through references into containers the caller
 * owns, which must outlive the parse. Worksheet then puts the cells in row and column order
 * without duplicates, which its find() needs for a binary search.
 */
#include "xlsx_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include "text_rules.h"
#include "velmora/text.h"

namespace velmora::songbook::xlsx {
namespace {

// Where writers put these parts when a package does not say (the usual names).
constexpr std::string_view kDefaultWorkbookPart = "xl/workbook.xml";
constexpr std::string_view kDefaultSharedStringsPart = "xl/sharedStrings.xml";
constexpr std::string_view kDefaultStylesPart = "xl/styles.xml";

// Relationship types end in these names, in the transitional and in the strict namespace alike.
bool has_type(std::string_view type, std::string_view name) {
  // The "/" before the name must match too, so a type ending in "/worksheet" fits "worksheet" but
  // one ending in "/myworksheet" does not. The strict size comparison comes first because it keeps
  // the index of that "/" in range.
  return type.size() > name.size() && type.ends_with(name) && type[type.size() - name.size() - 1] == '/';
}

bool is_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Strict apart from white space at the ends: "+5", "-1", "3.0" and an empty text give nothing, and
// so does a number too large for Unsigned, which from_chars reports as out of range.
template <typename Unsigned>
std::optional<Unsigned> parse_unsigned(std::string_view text) {
  text = trim_ascii_space(text);
  if (!is_ascii_digits(text)) return std::nullopt;
  Unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Declared ahead because both overloads below hand over to it once they have seen "_x".
std::string unescape_ooxml_escapes(std::string_view text);

// Texts in OOXML escape characters that XML cannot carry as "_xHHHH_" (UTF-16 code units),
// e.g. a carriage return as "_x000D_"; "_x005F_" escapes a literal underscore.
std::string unescape_ooxml(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  return unescape_ooxml_escapes(text);
}

// The same for a text that is not needed afterwards: moved when there is nothing to unescape.
std::string unescape_ooxml(std::string&& text) {
  if (text.find("_x") == std::string::npos) return std::move(text);
  return unescape_ooxml_escapes(text);
}

// Scans once from left to right and never looks again at what it has put out. That is what makes
// "_x005F_x000D_" come out as the literal text "_x000D_": the first 7 characters give "_", and the
// remaining "x000D_" no longer starts with an underscore, so it is copied as it stands.
std::string unescape_ooxml_escapes(std::string_view text) {
  auto code_unit_at = [&](std::size_t at) -> std::optional<char32_t> {
    // An escape is 7 characters long. The length test must stay first: it keeps the reads below in
    // range, also when the caller asks about a position at or past the end while looking for a
    // second surrogate.
    if (at + 7 > text.size() || text[at] != '_' || (text[at + 1] != 'x' && text[at + 1] != 'X') || text[at + 6] != '_')
      return std::nullopt;
    char32_t value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      char c = text[i];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<char32_t>(digit);
    }
    return value;
  };
  // Writes one code point as 1 to 4 bytes, e.g. 0x20AC as E2 82 AC. It does not check for
  // surrogates; the loop below must keep them away, or the output would not be valid UTF-8.
  auto append_utf8 = [](std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    auto unit = code_unit_at(at);
    if (!unit) {
      out += text[at++];
      continue;
    }
    // Characters above 0xFFFF are written as two escapes in a row, 14 characters together.
    // "_xD83D__xDE00_" gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high half without a low
    // half right after it falls through to the lone surrogate case.
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      auto low = code_unit_at(at + 7);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
        at += 14;
        continue;
      }
    }
    if (*unit >= 0xD800 && *unit <= 0xDFFF) {
      // A lone surrogate cannot be text; keep the escape as it was written.
      out.append(text.substr(at, 7));
    } else {
      append_utf8(out, *unit);
    }
    at += 7;
  }
  return out;
}

// ---- relationships (*.rels) -------------------------------------------------------------

struct Relationship {
  std::string type;
  std::string part;  // resolved part name
};

// Collects the relationships of one part, keyed by Id. `source` names the part they belong to,
// since targets are resolved against it; it is held as a view, so its text must live as long as
// the handler.
class RelationshipsHandler : public TreeHandler {
 public:
  RelationshipsHandler(std::string_view source, std::map<std::string, Relationship>& out)
      : source_(source), out_(out) {}

 private:
  enum State { kRoot = 1, kRelationship };
  int enter(int parent, std::string_view name, const XmlAttributes& attributes) override {
    if (parent == kDocument) {
      if (name != "Relationships") fail(velmora::fill("not a relationships part (root element <{}>)", name));
      return kRoot;
    }
    if (parent != kRoot || name != "Relationship") return kSkip;
    auto id = attributes.find("Id");
    auto type = attributes.find("Type");
    auto target = attributes.find("Target");
    auto mode = attributes.find("TargetMode");
    // External targets lie outside the package, so there is no part to name. Incomplete entries
    // are dropped without an error here; a sheet that refers to one is noticed in Workbook::open,
    // where its id is not found.
    if (!id || !type || !target || (mode && *mode == "External")) return kSkip;
    auto part = resolve_part_name(source_, *target);
    if (!part) return kSkip;
    // When an Id occurs twice, the later entry wins.
    out_.insert_or_assign(std::string(*id), Relationship{std::string(*type), std::move(*part)});
    return kRelationship;
  }

  std::string_view source_;
  std::map<std::string, Relationship>& out_;
};

// ---- workbook part ------------------------------------------------------------------------

struct SheetEntry {
  std::string name;
  std::string relationship_id;
};

class WorkbookHandler : public TreeHandler {
 public:
  // Sheets are listed in document order, which decides the index read_worksheet takes. Missing
  // attributes become empty texts instead of dropping the sheet, so that Workbook::open can judge
  // the entry.
  explicit WorkbookHandler(std::vector<SheetEntry>& sheets) : sheets_(sheets) {}

 private:
  enum State { kRoot = 1, kSheets, kSheet };
  int enter(int parent, std::string_view name, const XmlAttributes& attributes) override {
    if (parent == kDocument) {
      if (name != "workbook") fail(velmora::fill("not a workbook part (root element <{}>)", name));
      return kRoot;
    }
    if (parent == kRoot && name == "sheets") return kSheets;
    if (parent == kSheets && name == "sheet") {
      // The relationship id is r:id, the one attribute whose local name is "id".
      sheets_.push_back(
          {std::string(attributes.find("name").value_or("")), std::string(attributes.find("id").value_or(""))});
      return kSheet;
    }
    return kSkip;
  }

  std::vector<SheetEntry>& sheets_;
};

// ---- shared strings -----------------------------------------------------------------------

class SharedStringsHandler : public TreeHandler {
 public:
  // Cells refer to these strings by position, so the list must hold one entry for each item of the
  // table, in order.
  explicit SharedStringsHandler(std::vector<std::string>& strings) : strings_(strings) {}

 private:
  enum State { kRoot = 1, kItem, kRun, kText };
  int enter(int parent, std::string_view name, const XmlAttributes&) override {
    if (parent == kDocument) {
      if (name != "sst") fail(velmora::fill("not a shared strings part (root element <{}>)", name));
      return kRoot;
    }
    if (parent == kRoot && name == "si") {
      current_.clear();
      return kItem;
    }
    // Text directly in the item or in its rich text runs; phonetic guides (rPh) are skipped.
    if ((parent == kItem || parent == kRun) && name == "t") return kText;
    if (parent == kItem && name == "r") return kRun;
    return kSkip;
  }
  void leave(int state) override {
    // An empty item is pushed as well; leaving it out would shift the number of every later
    // string. Unescaping waits until the item's runs are joined, and current_ is passed as an
    // lvalue, so it is copied and keeps its buffer for the next item.
    if (state == kItem) strings_.push_back(unescape_ooxml(current_));
  }
  void characters(int state, std::string_view text) override {
    if (state == kText) current_.append(text);
  }

  std::vector<std::string>& strings_;
  std::string current_;
};

// ---- styles -------------------------------------------------------------------------------

class StylesHandler : public TreeHandler {
 public:
  // Fills two separate tables: format codes by id, and the format id of each cell style by
  // position. They are joined in Workbook::open after the parse, so it does not matter which of
  // the two lists comes first.
  StylesHandler(std::unordered_map<std::uint32_t, std::string>& formats, std::vector<std::uint32_t>& cell_formats)
      : formats_(formats), cell_formats_(cell_formats) {}

 private:
  enum State { kRoot = 1, kNumberFormats, kNumberFormat, kCellFormats, kCellFormat };
  int enter(int parent, std::string_view name, const XmlAttributes& attributes) override {
    if (parent == kDocument) {
      if (name != "styleSheet") fail(velmora::fill("not a styles part (root element <{}>)", name));
      return kRoot;
    }
    if (parent == kRoot && name == "numFmts") return kNumberFormats;
    if (parent == kRoot && name == "cellXfs") return kCellFormats;
    if (parent == kNumberFormats && name == "numFmt") {
      auto id = parse_unsigned<std::uint32_t>(attributes.find("numFmtId").value_or(""));
      if (id) formats_.insert_or_assign(*id, std::string(attributes.find("formatCode").value_or("")));
      return kNumberFormat;
    }
    // Only entries of cellXfs count; other lists of "xf" elements have a skipped parent and would
    // spoil the positions. An unreadable numFmtId is stored as 0 rather than left out, for the
    // same reason.
    if (parent == kCellFormats && name == "xf") {
      // Index matters: cells refer to their format by position in cellXfs.
      cell_formats_.push_back(parse_unsigned<std::uint32_t>(attributes.find("numFmtId").value_or("")).value_or(0));
      return kCellFormat;
    }
    return kSkip;
  }

  std::unordered_map<std::uint32_t, std::string>& formats_;
  std::vector<std::uint32_t>& cell_formats_;
};

// ---- worksheet ----------------------------------------------------------------------------

// The value types of a cell's "t" attribute.
enum class CellType { Number, SharedString, InlineString, FormulaString, Boolean, Error, Date, Unknown };

// The comparison is exact, case included. Unknown is no error yet: make_cell reports it when the
// cell ends, while start_cell treats a missing type as "n".
CellType cell_type(std::string_view t) {
  if (t == "n") return CellType::Number;
  if (t == "s") return CellType::SharedString;
  if (t == "inlineStr") return CellType::InlineString;
  if (t == "str") return CellType::FormulaString;
  if (t == "b") return CellType::Boolean;
  if (t == "e") return CellType::Error;
  if (t == "d") return CellType::Date;
  return CellType::Unknown;
}

// Builds the cells one at a time: start_row sets the row, start_cell sets the position and type
// and resets the buffers, characters() fills them, and finish_cell converts and stores the result
// when the element ends. Row and column carry over between cells, because elements without a
// position continue from the previous one.
class WorksheetHandler : public TreeHandler {
 public:
  WorksheetHandler(const std::vector<std::string>& shared_strings, const std::vector<bool>& date_styles,
                   std::vector<SheetCell>& cells)
      : shared_strings_(shared_strings), date_styles_(date_styles), cells_(cells) {}

 private:
  enum State { kRoot = 1, kSheetData, kRow, kCell, kValue, kInline, kInlineRun, kInlineText };

  int enter(int parent, std::string_view name, const XmlAttributes& attributes) override {
    switch (parent) {
      case kDocument:
        if (name != "worksheet") fail(velmora::fill("not a worksheet (root element <{}>)", name));
        return kRoot;
      case kRoot:
        // The format places the dimension before the sheet data, so the space is reserved before
        // the first cell is stored. The element itself is then skipped like any other.
        if (name == "dimension") reserve_for(attributes.find("ref").value_or(""));
        return name == "sheetData" ? kSheetData : kSkip;
      case kSheetData:
        if (name != "row") return kSkip;
        start_row(attributes);
        return kRow;
      case kRow:
        if (name != "c") return kSkip;
        start_cell(attributes);
        return kCell;
      case kCell:
        if (name == "v") {
          // Noted apart from the text, since an empty value and a missing one differ: for a
          // formula string the first gives an empty text cell, the second no cell.
          has_value_ = true;
          return kValue;
        }
        if (name == "is") {
          has_inline_ = true;
          return kInline;
        }
        return kSkip;  // formulas, extensions
      case kInline:
        if (name == "t") return kInlineText;
        return name == "r" ? kInlineRun : kSkip;  // phonetic guides skipped
      case kInlineRun:
        return name == "t" ? kInlineText : kSkip;
      default:
        return kSkip;
    }
  }

  void leave(int state) override {
    if (state == kCell) finish_cell();
  }

  // Appending joins the runs of a rich inline text into one string.
  void characters(int state, std::string_view text) override {
    if (state == kValue) value_.append(text);
    if (state == kInlineText) inline_text_.append(text);
  }

  // The dimension a writer declares is only a hint (it may be missing or wrong): it sizes the
  // cell list up front, within a bound that a false one cannot make expensive.
  void reserve_for(std::string_view reference) {
    // 131072 cells. A larger sheet still loads; its list simply grows as cells arrive.
    constexpr std::uint64_t kMostReserved = 1 << 17;
    std::size_t colon = reference.find(':');
    auto first = parse_cell_reference(reference.substr(0, colon));
    // A reference without a colon, such as "A1", is an area of one cell.
    auto last = colon == std::string_view::npos ? first : parse_cell_reference(reference.substr(colon + 1));
    // A reversed area must be turned away here: the unsigned subtractions below would wrap to huge
    // numbers.
    if (!first || !last || last->row < first->row || last->column < first->column) return;
    // Widened before multiplying, as a full sheet of 1048576 rows by 16384 columns is 2^34 cells,
    // more than 32 bits hold. "A1:H200" gives 200 * 8 = 1600.
    std::uint64_t area = std::uint64_t{last->row - first->row + 1} * (last->column - first->column + 1);
    cells_.reserve(static_cast<std::size_t>(std::min(area, kMostReserved)));
  }

  // Row numbers need not ascend; Worksheet sorts afterwards. After row 5, a row without a number
  // becomes 6.
  void start_row(const XmlAttributes& attributes) {
    if (auto r = attributes.find("r")) {
      auto row = parse_unsigned<std::uint32_t>(*r);
      if (!row || *row < 1 || *row > kMaxRows) {
        fail(velmora::fill("row number '{}' is outside the sheet (1 to {})", valid_utf8(*r), kMaxRows));
        return;
      }
      row_ = *row;
    } else {
      // A row without a number follows the previous one.
      if (row_ >= kMaxRows) {
        fail(velmora::fill("more than {} rows", kMaxRows));
        return;
      }
      ++row_;
    }
    // Lets the first cell without a reference land in column 1.
    column_ = 0;
  }

  void start_cell(const XmlAttributes& attributes) {
    // One pass over the attributes: this runs for every cell of the sheet.
    std::optional<std::string_view> reference, type, style;
    attributes.each([&](std::string_view name, const char* value) {
      if (name == "r") {
        reference = value;
      } else if (name == "t") {
        type = value;
      } else if (name == "s") {
        style = value;
      }
    });
    // A reference wins over the enclosing row, but leaves row_ alone. In row 3, a cell "B7" is
    // stored at row 7, column 2, and a following cell without a reference at row 3, column 3.
    if (reference) {
      auto position = parse_cell_reference(*reference);
      if (!position) {
        fail(
            velmora::fill("cell reference '{}' is not a cell of the sheet (A1 to XFD1048576)", valid_utf8(*reference)));
        return;
      }
      cell_row_ = position->row;
      column_ = position->column;
    } else {
      // A cell without a reference follows the previous cell of its row.
      if (column_ >= kMaxColumns) {
        fail(velmora::fill("row {} has more than {} columns", row_, kMaxColumns));
        return;
      }
      cell_row_ = row_;
      ++column_;
    }
    type_ = cell_type(type.value_or("n"));
    // Copied because the attribute text is needed again only when the cell ends. `type` surely has
    // a value here, since the default "n" is a known type.
    if (type_ == CellType::Unknown) unknown_type_ = *type;
    date_ = false;
    // The style is a position in cellXfs. One that is unreadable or out of range leaves the cell
    // an ordinary number instead of failing the sheet.
    if (style && !date_styles_.empty()) {
      auto index = parse_unsigned<std::uint32_t>(*style);
      date_ = index && *index < date_styles_.size() && date_styles_[*index];
    }
    has_value_ = false;
    has_inline_ = false;
    // make_cell may have moved these buffers away, which leaves their content unspecified; clear()
    // gives them a known state again.
    value_.clear();
    inline_text_.clear();
  }

  void finish_cell() {
    // After a failure start_cell may have returned early, with the fields still describing the
    // previous cell, so nothing must be built from them.
    if (failure()) return;
    std::optional<Cell> cell = make_cell();
    // A cell without a value, such as one that only carries a style, is not stored and does not
    // count towards the limit.
    if (!cell) return;
    // Text is counted per cell, since a shared string is copied into each cell that refers to it:
    // a small file can repeat one long string many times.
    sheet_bytes_ += sizeof(SheetCell) + cell->text.size();
    if (sheet_bytes_ > kMaxSheetBytes) {
      fail(velmora::fill("the cells would take more than the {} MiB of memory a worksheet may have (at cell {})",
                         kMaxSheetBytes >> 20, cell_reference(cell_row_, column_)));
      return;
    }
    cells_.push_back({cell_row_, column_, std::move(*cell)});
  }

  // Reads value_, so it may only be called while that buffer has not been moved out. The cut at 40
  // bytes can split a multi-byte character, hence valid_utf8 runs after it.
  void bad_value(std::string_view what) {
    fail(velmora::fill("cell {} holds '{}', {}", cell_reference(cell_row_, column_), valid_utf8(value_.substr(0, 40)),
                       what));
  }

  // The cell's value by its type, or nothing when it has none.
  std::optional<Cell> make_cell() {
    // A view into value_: branches that move the buffer must return without using it again. Texts
    // are taken untrimmed from the buffers, while the other types use this trimmed form.
    std::string_view value = trim_ascii_space(value_);
    // These types are settled first because blank content is not the same as no value for them.
    // The rest go on to the blank check below.
    switch (type_) {
      case CellType::InlineString:
        // Taken, not copied: the buffers are cleared for the next cell anyway.
        if (has_inline_) return Cell::of_text(unescape_ooxml(std::move(inline_text_)));
        // An inline string may carry its text in a plain value element instead; that is accepted
        // when there is no inline part.
        if (has_value_) return Cell::of_text(unescape_ooxml(std::move(value_)));
        return std::nullopt;
      case CellType::FormulaString:  // a formula's text result
        return has_value_ ? std::optional(Cell::of_text(unescape_ooxml(std::move(value_)))) : std::nullopt;
      case CellType::Error:
        return has_value_ ? std::optional(Cell::error(std::string(value))) : std::nullopt;
      case CellType::Unknown:
        fail(velmora::fill("cell {} has the unknown type '{}'", cell_reference(cell_row_, column_),
                           valid_utf8(unknown_type_)));
        return std::nullopt;
      default:
        break;
    }
    // For shared strings, booleans, dates and numbers a blank value means no cell, not an error.
    if (!has_value_ || value.empty()) return std::nullopt;
    switch (type_) {
      case CellType::SharedString: {
        // Parsed as 64 bits so that a number like 5000000000 reaches the range check and its
        // clearer message.
        auto index = parse_unsigned<std::uint64_t>(value);
        if (!index) {
          bad_value("not a shared string number");
          return std::nullopt;
        }
        // Numbers count from 0: with 3 strings, 0 to 2 are valid and 3 fails.
        if (*index >= shared_strings_.size()) {
          fail(velmora::fill("cell {} refers to shared string {}, but the workbook has {}",
                             cell_reference(cell_row_, column_), *index, shared_strings_.size()));
          return std::nullopt;
        }
        // Copied, not moved, since other cells may refer to the same string.
        return Cell::of_text(shared_strings_[*index]);
      }
      case CellType::Boolean:
        if (value == "1" || ascii_lower(value) == "true") return Cell::of_boolean(true);
        if (value == "0" || ascii_lower(value) == "false") return Cell::of_boolean(false);
        bad_value("not a boolean");
        return std::nullopt;
      case CellType::Date:
        return Cell::text_date(std::string(value));
      default:
        return number_cell(value);
    }
  }

  // Chooses the kind by how the number is written: "42" becomes a whole number, "42.0" a decimal
  // one, and digits too long for 64 bits fall through to a decimal as well. With a date style the
  // result is a date in either form.
  std::optional<Cell> number_cell(std::string_view value) {
    // from_chars does not accept a leading "+", so it is removed first.
    std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
    std::string_view unsigned_part = digits.starts_with('-') ? digits.substr(1) : digits;
    // A date's serial day is often a plain integer; without the date_ test it would be kept as a
    // whole number and lose its meaning as a date.
    if (is_ascii_digits(unsigned_part) && !date_) {
      std::int64_t whole = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
      if (error == std::errc() && end == digits.data() + digits.size()) return Cell::whole_number(whole);
    }
    // from_chars would also take "inf" and "nan", which no workbook stores as a number.
    bool lexical_ok = !unsigned_part.empty() &&
                      (std::isdigit(static_cast<unsigned char>(unsigned_part[0])) || unsigned_part[0] == '.');
    double number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The end check refuses trailing characters, as in "12abc". A number beyond the range of
    // double, such as "1e999", makes from_chars report an error, and the reading of the sheet
    // fails with it.
    if (!lexical_ok || error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(number)) {
      bad_value("not a number");
      return std::nullopt;
    }
    return date_ ? Cell::date_time(number) : Cell::decimal_number(number);
  }

  const std::vector<std::string>& shared_strings_;
  const std::vector<bool>& date_styles_;
  std::vector<SheetCell>& cells_;

  std::uint32_t row_ = 0;       // the current row element's number
  std::uint32_t column_ = 0;    // the column of the current (or previous) cell in the row
  std::uint32_t cell_row_ = 0;  // the current cell's row (its reference may name another)
  CellType type_ = CellType::Number;
  std::string unknown_type_;
  std::uint64_t sheet_bytes_ = 0;  // what the cells kept so far take
  bool date_ = false;
  bool has_value_ = false;
  bool has_inline_ = false;
  std::string value_;
  std::string inline_text_;
};

// The part named by the relationship of type `type`, else `fallback` when the package has it.
std::optional<std::string> related_part(const Package& package,
                                        const std::map<std::string, Relationship>& relationships, std::string_view type,
                                        std::string_view fallback) {
  // The map runs in text order of the ids, so "rId10" comes before "rId2"; the first match whose
  // part exists wins. A relationship to an absent part is passed over.
  for (const auto& [id, relationship] : relationships) {
    if (has_type(relationship.type, type)) {
      if (auto stored = package.locate(relationship.part)) return stored;
    }
  }
  return package.locate(fallback);
}

// A source without a relationships part is no error and leaves `out` as it was. A caller that
// cannot do without one has to check beforehand, as Workbook::open does for the workbook part.
Status read_relationships(const Package& package, std::string_view source, std::map<std::string, Relationship>& out) {
  auto part = package.locate(relationships_part_of(source));
  if (!part) return {};
  RelationshipsHandler handler(source, out);
  return package.parse_xml(*part, handler);
}

}  // namespace

// The sort must be stable: cells at the same position have to stay in the order they arrived, or
// the rule that the later one wins would pick at random.
Worksheet::Worksheet(std::vector<SheetCell> cells) : cells_(std::move(cells)) {
  auto before = [](const SheetCell& a, const SheetCell& b) {
    return a.row != b.row ? a.row < b.row : a.column < b.column;
  };
  // Writers store rows and cells in order; sort only when one did not.
  if (!std::is_sorted(cells_.begin(), cells_.end(), before)) std::stable_sort(cells_.begin(), cells_.end(), before);
  // Of cells at one position the later one wins, as a later write would overwrite.
  std::size_t kept = 0;
  // Compacts in place, with `kept` as the length of the finished front. For A1=x, A1=y, B1=z, y
  // replaces x in slot 0, z moves from slot 2 to slot 1, and 2 cells remain.
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (kept > 0 && cells_[kept - 1].row == cells_[i].row && cells_[kept - 1].column == cells_[i].column) {
      cells_[kept - 1] = std::move(cells_[i]);
    } else {
      // The test avoids moving a cell onto itself, which could lose its text.
      if (kept != i) cells_[kept] = std::move(cells_[i]);
      ++kept;
    }
  }
  cells_.resize(kept);
  if (cells_.empty()) return;
  // Rows can be read off the ends because the list is sorted by row. Columns need the scan below,
  // as any row may hold the leftmost or rightmost cell.
  first_row_ = cells_.front().row;
  last_row_ = cells_.back().row;
  first_column_ = kMaxColumns;
  last_column_ = 0;
  for (const SheetCell& cell : cells_) {
    first_column_ = std::min(first_column_, cell.column);
    last_column_ = std::max(last_column_, cell.column);
  }
}

// Gives null where no cell is stored. The comparison must match the constructor's sort order, and
// the pointer refers into cells_, so it ends with this list.
const Cell* Worksheet::find(std::uint32_t row, std::uint32_t column) const {
  auto at = std::lower_bound(cells_.begin(), cells_.end(), std::pair(row, column), [](const SheetCell& cell, auto key) {
    return cell.row != key.first ? cell.row < key.first : cell.column < key.second;
  });
  if (at == cells_.end() || at->row != row || at->column != column) return nullptr;
  return &at->cell;
}

Result<Workbook> Workbook::open(std::string bytes) {
  auto package = Package::open(std::move(bytes));
  if (!package) return package.error();
  Workbook workbook(std::move(package).value());
  // Refers to the package the workbook now owns; it is kept there because read_worksheet reads the
  // sheet parts from it later.
  const Package& zip = workbook.package_;

  // The package's own relationships name the workbook part; xl/workbook.xml when they don't.
  std::map<std::string, Relationship> root;
  // The empty source stands for the package itself.
  if (auto status = read_relationships(zip, "", root); !status) return status.error();
  std::optional<std::string> workbook_part = related_part(zip, root, "officeDocument", kDefaultWorkbookPart);
  if (!workbook_part) return AppError::io("the package holds no workbook part (xl/workbook.xml)");

  std::vector<SheetEntry> entries;
  WorkbookHandler workbook_handler(entries);
  if (auto status = zip.parse_xml(*workbook_part, workbook_handler); !status) return status.error();

  std::map<std::string, Relationship> relationships;
  std::string relationships_part = relationships_part_of(*workbook_part);
  // Checked here since read_relationships would pass over the absence, and sheets can be found
  // only through this part.
  if (!zip.locate(relationships_part)) {
    return AppError::io(velmora::fill("{}: part is missing from the workbook", relationships_part));
  }
  if (auto status = read_relationships(zip, *workbook_part, relationships); !status) return status.error();

  for (SheetEntry& entry : entries) {
    auto relationship = relationships.find(entry.relationship_id);
    if (relationship == relationships.end()) {
      // Listed as a sheet but not found: kept, so that reading it says what is wrong.
      workbook.sheets_.push_back({std::move(entry.name), ""});
    } else if (has_type(relationship->second.type, "worksheet")) {
      // Dropping the other kinds of sheet closes the gaps: with a chart sheet listed first and a
      // worksheet second, the worksheet gets index 0.
      workbook.sheets_.push_back({std::move(entry.name), relationship->second.part});
    }
    // Chart sheets, dialog sheets and macro sheets hold no cells.
  }

  // Optional: a workbook without the part leaves the list empty, and a cell that still refers to a
  // shared string then fails in make_cell.
  if (auto part = related_part(zip, relationships, "sharedStrings", kDefaultSharedStringsPart)) {
    SharedStringsHandler handler(workbook.shared_strings_);
    if (auto status = zip.parse_xml(*part, handler); !status) return status.error();
  }
  if (auto part = related_part(zip, relationships, "styles", kDefaultStylesPart)) {
    std::unordered_map<std::uint32_t, std::string> formats;
    std::vector<std::uint32_t> cell_formats;
    StylesHandler handler(formats, cell_formats);
    if (auto status = zip.parse_xml(*part, handler); !status) return status.error();
    workbook.date_styles_.reserve(cell_formats.size());
    // Keeps one flag per cellXfs entry, in the same order, so a cell's style number can index
    // date_styles_ directly. A code declared in the workbook takes precedence over the built-in
    // meaning of its id.
    for (std::uint32_t id : cell_formats) {
      auto code = formats.find(id);
      workbook.date_styles_.push_back(is_date_format(id, code == formats.end() ? nullptr : &code->second));
    }
  }
  return workbook;
}

// Parses the part anew on each call and keeps nothing in the workbook. The index counts the sheets
// that open kept, not all those listed in the file.
Result<Worksheet> Workbook::read_worksheet(std::size_t index) const {
  if (index >= sheets_.size()) return AppError::io("no such worksheet");
  const SheetInfo& sheet = sheets_[index];
  if (sheet.part.empty()) {
    return AppError::io(
        velmora::fill("sheet '{}' has no part in the workbook's relationships", valid_utf8(sheet.name)));
  }
  auto part = package_.locate(sheet.part);
  if (!part) return AppError::io(velmora::fill("{}: part is missing from the workbook", valid_utf8(sheet.part)));
  std::vector<SheetCell> cells;
  WorksheetHandler handler(shared_strings_, date_styles_, cells);
  if (auto status = package_.parse_xml(*part, handler); !status) return status.error();
  return Worksheet(std::move(cells));
}

// Without a code the id alone decides, e.g. 14 is a date and 2 is not. With one, the id is ignored
// and the code is searched for a date or time letter outside literal text and brackets:
// "yyyy-mm-dd" is a date at its first "y", while "General" and "0.00_)" have no such letter.
bool is_date_format(std::uint32_t id, const std::string* code) {
  if (code == nullptr) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
  }
  std::string_view text = *code;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '"': {  // literal text
        std::size_t close = text.find('"', i + 1);
        // A quote or bracket that is never closed ends the search with "not a date".
        if (close == std::string_view::npos) return false;
        i = close;
        break;
      }
      case '\\':  // the next character is literal
      case '_':   // the next character's width as a blank
      case '*':   // the next character repeated to fill the cell
        // Together with the loop's own step this passes over the next character, so the "d" in
        // "0\d" does not count.
        ++i;
        break;
      case '[': {
        std::size_t close = text.find(']', i + 1);
        if (close == std::string_view::npos) return false;
        std::string bracket = ascii_lower(text.substr(i + 1, close - i - 1));
        // Elapsed time, "[h]:mm" and the like, is a duration; colours, conditions and locales
        // ("[Red]", "[>100]", "[$-409]") say nothing about dates.
        if (!bracket.empty() && bracket.find_first_not_of(bracket[0]) == std::string::npos &&
            (bracket[0] == 'h' || bracket[0] == 'm' || bracket[0] == 's')) {
          return true;
        }
        i = close;
        break;
      }
      default:
        switch (c) {
          case 'y':
          case 'Y':
          case 'm':
          case 'M':
          case 'd':
          case 'D':
          case 'h':
          case 'H':
          case 's':
          case 'S':
            return true;
          default:
            break;
        }
    }
  }
  return false;
}

std::optional<CellPosition> parse_cell_reference(std::string_view reference) {
  // Runs for every cell: a plain loop over at most 3 letters and 7 digits.
  std::size_t at = 0;
  std::uint32_t column = 0;
  // Columns are base 26 with digits 1 to 26: "BC12" gives 2 * 26 + 3 = 55 and row 12. A fourth
  // letter is let in only to be refused, as even "AAAA" is 18279, above the 16384 of "XFD". The
  // bound also keeps the column from overflowing.
  for (; at < reference.size() && at < 4; ++at) {
    char c = reference[at];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    column = column * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
  }
  if (at == 0 || column > kMaxColumns) return std::nullopt;
  std::size_t digits = reference.size() - at;
  // At most 7 digits keep the row below 10000000, so the sum cannot overflow before the range
  // check.
  if (digits == 0 || digits > 7) return std::nullopt;
  std::uint32_t row = 0;
  for (; at < reference.size(); ++at) {
    char c = reference[at];
    if (c < '0' || c > '9') return std::nullopt;
    row = row * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (row < 1 || row > kMaxRows) return std::nullopt;
  return CellPosition{row, column};
}

std::string cell_reference(std::uint32_t row, std::uint32_t column) {
  std::string letters;
  // The inverse of parse_cell_reference. There is no digit for zero, hence the n - 1: 55 gives 54
  // % 26 = 2, "C", then n = 2 gives "B", which goes in front, and n = 0 ends the loop with "BC".
  for (std::uint32_t n = column; n > 0; n = (n - 1) / 26)
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  return letters + std::to_string(row);
}

}  // namespace velmora::songbook::xlsx
