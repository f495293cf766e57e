// The XLSX reader under the Song Book reader: typed cells (dates by their cell format), the
// used area, the order of worksheets, and its small parsers.
#include "xlsx_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "workbook_fixtures.h"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::songbook;
using namespace velmora::songbook::xlsx;

namespace {

Result<Workbook> open_file(const fs::path& file) { return Workbook::open(test::read_file(file)); }

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind; until it gets a case here it prints as "?".
std::string kind_name(Cell::Kind kind) {
  switch (kind) {
    case Cell::Kind::Empty:
      return "empty";
    case Cell::Kind::WholeNumber:
      return "whole";
    case Cell::Kind::DecimalNumber:
      return "decimal";
    case Cell::Kind::Text:
      return "text";
    case Cell::Kind::Boolean:
      return "boolean";
    case Cell::Kind::DateTime:
      return "date-time";
    case Cell::Kind::TextDate:
      return "text-date";
    case Cell::Kind::Error:
      return "error";
  }
  return "?";
}

// "B2 date-time 45352" for each stored cell.
std::vector<std::string> describe(const Worksheet& sheet) {
  // Lines come out in the order of sheet.cells(), so comparing the whole vector checks the cell
  // order as well as the contents.
  std::vector<std::string> out;
  for (const SheetCell& c : sheet.cells()) {
    // The space before the text is added even when the text is empty, which is why some expected
    // lines end in a blank, as in "H3 text ".
    out.push_back(cell_reference(c.row, c.column) + " " + kind_name(c.cell.kind) + " " + cell_text(c.cell));
  }
  return out;
}

// The text passes through two unescapings, C++ and then JSON, so four backslashes here leave one
// in the XML: yyyy\-mm\-dd. XML attributes are in single quotes because a bare double quote would
// end the JSON string. A cell's s attribute is a zero-based index into cellXfs, not a format id:
// s='1' picks the second xf, whose numFmtId 164 leads to the yyyy\-mm\-dd code. Inserting an xf in
// the middle would shift the format of the cells that point past it.
constexpr const char* kStyles =
    "<styleSheet xmlns='http://schemas.openxmlformats.org/spreadsheetml/2006/main'>"
    "<numFmts count='6'><numFmt numFmtId='164' formatCode='yyyy\\\\-mm\\\\-dd'/><numFmt numFmtId='165' "
    "formatCode='[h]:mm:ss'/><numFmt numFmtId='166' formatCode='0.00'/><numFmt numFmtId='167' "
    "formatCode='[Red]#,##0;[Blue]-#,##0'/><numFmt numFmtId='168' formatCode='\\\"d\\\"0'/>"
    "<numFmt numFmtId='14' formatCode='0.0'/></numFmts>"
    "<cellXfs count='9'><xf numFmtId='0'/><xf numFmtId='164'/><xf numFmtId='165'/><xf numFmtId='166'/>"
    "<xf numFmtId='167'/><xf numFmtId='168'/><xf numFmtId='22'/><xf numFmtId='49'/><xf numFmtId='14'/></cellXfs>"
    "</styleSheet>";

class XlsxReaderTest : public testing::Test {
 public:
  // Runs once before the first test of the suite, so the tests share one run of python. The folder
  // has to exist first, since the workbooks are written into it.
  static void SetUpTestSuite() {
    folder_ = std::make_unique<test::TempDir>();
    files_ = test::make_workbooks(
        folder_->path(),
        {
            {"Typed", std::string(R"({"writer": "zip", "styles": ")") + kStyles + R"(",
               "sheet": "<sheetData><row r='2'><c r='C2' s='1'><v>45352</v></c><c r='D2' s='2'><v>1.5</v></c><c r='E2' s='3'><v>2</v></c><c r='F2' s='4'><v>-3</v></c><c r='G2' s='5'><v>4</v></c><c r='H2' s='6'><v>45352.75</v></c><c r='I2' s='7'><v>5</v></c><c r='J2' s='8'><v>6</v></c><c r='K2' s='99'><v>7</v></c></row><row r='3'><c r='C3'><v>1.0</v></c><c r='D3' t='b'><v>1</v></c><c r='E3' t='e'><v>#REF!</v></c><c r='F3' t='d'><v>2024-03-01</v></c><c r='G3' t='str'><v> x </v></c><c r='H3' t='inlineStr'><is><t/></is></c><c r='I3'><v>-12</v></c></row></sheetData>"})"},
            {"Sheets",
             R"({"sheets": [{"title": "B first", "start": "B2", "rows": [["x"]]}, {"title": "A second", "rows": [["y"]]}, {"title": "C third", "rows": [["z"]]}]})"},
        });
  }
  static void TearDownTestSuite() { folder_.reset(); }

 protected:
  // Static because googletest builds a new fixture object for each test, while SetUpTestSuite has
  // no object at all to store into.
  static inline std::unique_ptr<test::TempDir> folder_;
  // Keyed by recipe name without the extension. If make_workbooks returned nothing, operator[] in
  // a test inserts an empty path instead of failing at the lookup.
  static inline std::map<std::string, fs::path> files_;
};

// Row 2 varies the cell format over plain numbers, row 3 varies the t attribute. Whole or decimal
// follows the stored value and not the format: 2 shown as 0.00 stays whole, while a stored 1.0 is
// decimal although it prints as 1. K2 has s='99' with nine xf entries and falls back to a plain
// number. F3 holds its date as text, so it is a text-date and not a date-time serial.
TEST_F(XlsxReaderTest, TypesCellsByValueTypeAndCellFormat) {
  auto workbook = open_file(files_["Typed"]);
  ASSERT_TRUE(workbook.ok()) << workbook.error().printed();
  auto sheet = workbook->read_worksheet(0);
  ASSERT_TRUE(sheet.ok()) << sheet.error().printed();
  EXPECT_EQ(describe(*sheet), (std::vector<std::string>{
                                  "C2 date-time 45352",     // yyyy\-mm\-dd
                                  "D2 date-time 1.5",       // [h]:mm:ss, a duration
                                  "E2 whole 2",             // 0.00
                                  "F2 whole -3",            // [Red]... colours are not dates
                                  "G2 whole 4",             // "d"0: a quoted d is not a day
                                  "H2 date-time 45352.75",  // built-in 22, m/d/yy h:mm
                                  "I2 whole 5",             // built-in 49, text
                                  "J2 whole 6",             // 14 redefined by the workbook as 0.0
                                  "K2 whole 7",             // a format index beyond the list
                                  "C3 decimal 1",
                                  "D3 boolean true",
                                  "E3 error ",
                                  "F3 text-date 2024-03-01",
                                  "G3 text x",
                                  "H3 text ",
                                  "I3 whole -12",
                              }));
  // Rows and columns count from 1. The used area is the box around the stored cells, here C2 to
  // K3: row 3 ends at column I (9), but K2 carries the last column to 11.
  EXPECT_EQ(sheet->first_row(), 2u);
  EXPECT_EQ(sheet->last_row(), 3u);
  EXPECT_EQ(sheet->first_column(), 3u);
  EXPECT_EQ(sheet->last_column(), 11u);
  // find takes the row first, so (3, 5) is E3. Its error code sits in the text field although
  // cell_text prints nothing for it above. The ASSERT stops the test before a null result would be
  // dereferenced.
  ASSERT_NE(sheet->find(3, 5), nullptr);
  EXPECT_EQ(sheet->find(3, 5)->text, "#REF!");
  // B2 lies in a used row but left of the first stored cell, and a place without a cell gives
  // null.
  EXPECT_EQ(sheet->find(2, 2), nullptr);
}

// The titles are out of alphabetical order on purpose of the check: a reader that sorted by name
// would put "A second" first.
TEST_F(XlsxReaderTest, ListsWorksheetsInWorkbookOrder) {
  auto workbook = open_file(files_["Sheets"]);
  ASSERT_TRUE(workbook.ok()) << workbook.error().printed();
  // Fatal on a wrong count, because the indexing below would otherwise run past the end.
  ASSERT_EQ(workbook->worksheets().size(), 3u);
  EXPECT_EQ(workbook->worksheets()[0].name, "B first");
  EXPECT_EQ(workbook->worksheets()[1].name, "A second");
  EXPECT_EQ(workbook->worksheets()[2].name, "C third");
  auto first = workbook->read_worksheet(0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(describe(*first), std::vector<std::string>{"B2 text x"});
  // Three sheets have indexes 0 to 2, so 3 is the first one outside, and it must come back as an
  // error result.
  auto beyond = workbook->read_worksheet(3);
  EXPECT_FALSE(beyond.ok());
}

// Cells are given as row, column, value and end up sorted by row, then by column. Of the two at
// row 5, column 1, the one later in the input wins, so five inputs leave four cells.
TEST(WorksheetTest, SortsCellsAndKeepsTheLaterOfTwoAtOnePlace) {
  Worksheet sheet({{5, 2, Cell::of_text("b5")},
                   {1, 3, Cell::of_text("c1")},
                   {5, 1, Cell::of_text("a5 old")},
                   {5, 1, Cell::of_text("a5 new")},
                   {3, 7, Cell::whole_number(7)}});
  EXPECT_EQ(describe(sheet), (std::vector<std::string>{"C1 text c1", "G3 whole 7", "A5 text a5 new", "B5 text b5"}));
  // The bounds are taken separately and need not meet in one cell: the first row comes from C1,
  // the first column from A5 and the last column from G3.
  EXPECT_EQ(sheet.first_row(), 1u);
  EXPECT_EQ(sheet.last_row(), 5u);
  EXPECT_EQ(sheet.first_column(), 1u);
  EXPECT_EQ(sheet.last_column(), 7u);
  EXPECT_TRUE(Worksheet({}).empty());
}

// ---- small parsers ------------------------------------------------------------------------

struct ReferenceCase {
  std::string text;
  // Empty means the text must be refused.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> position;  // (row, column)
};

class CellReferenceTest : public testing::TestWithParam<ReferenceCase> {};

TEST_P(CellReferenceTest, ParsesReferencesInsideTheGrid) {
  auto position = parse_cell_reference(GetParam().text);
  // Once this holds, both optionals are filled or both are empty, so testing position alone is
  // enough to read the expected pair below.
  ASSERT_EQ(position.has_value(), GetParam().position.has_value()) << GetParam().text;
  if (position) {
    EXPECT_EQ(position->row, GetParam().position->first);
    EXPECT_EQ(position->column, GetParam().position->second);
    // Written back, an upper-case reference reads the same.
    if (GetParam().text.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos) {
      // Lower case is left out because cell_reference writes capitals: "c3" parses to (3, 3) and
      // would come back as "C3".
      EXPECT_EQ(cell_reference(position->row, position->column), GetParam().text);
    }
  }
}

// Column letters count in base 26 with A as 1 and no zero: AZ is 1*26 + 26 = 52, and XFD is 24*676
// + 6*26 + 4 = 16384, the last column. XFE1 and A1048577 are one step outside the grid.
// A99999999999 has a row too large for 32 bits and must be refused too, as must the $ marks of
// absolute references.
INSTANTIATE_TEST_SUITE_P(
    References, CellReferenceTest,
    testing::Values(ReferenceCase{"A1", std::pair(1u, 1u)}, ReferenceCase{"B12", std::pair(12u, 2u)},
                    ReferenceCase{"Z9", std::pair(9u, 26u)}, ReferenceCase{"AA1", std::pair(1u, 27u)},
                    ReferenceCase{"AZ3", std::pair(3u, 52u)}, ReferenceCase{"XFD1048576", std::pair(1048576u, 16384u)},
                    ReferenceCase{"c3", std::pair(3u, 3u)}, ReferenceCase{"XFE1", std::nullopt},
                    ReferenceCase{"A1048577", std::nullopt}, ReferenceCase{"A0", std::nullopt},
                    ReferenceCase{"AAAA1", std::nullopt}, ReferenceCase{"A", std::nullopt},
                    ReferenceCase{"1", std::nullopt}, ReferenceCase{"", std::nullopt},
                    ReferenceCase{"A1B", std::nullopt}, ReferenceCase{"$A$1", std::nullopt},
                    ReferenceCase{"A99999999999", std::nullopt}, ReferenceCase{"A-1", std::nullopt}));

struct FormatCase {
  std::uint32_t id;
  // Empty stands for an id without a code of its own, which is then judged by its number alone.
  std::optional<std::string> code;
  bool date;
};

class DateFormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(DateFormatTest, TellsDateFormatsFromOthers) {
  // is_date_format takes a pointer, with null for no code. It points into the test parameter,
  // which outlives the call.
  const std::string* code = GetParam().code ? &*GetParam().code : nullptr;
  EXPECT_EQ(is_date_format(GetParam().id, code), GetParam().date)
      << GetParam().id << " " << GetParam().code.value_or("(built-in)");
}

// A given code outranks the id: 14 alone is a date, 14 with "0.0" is not. In a code, a date letter
// does not count inside quotes, after a backslash, _ or *, or in a bracket such as [Red], yet the
// elapsed-time brackets [h], [mm] and [ss] do count. An unclosed quote or bracket hides the rest,
// so the d in "[Red" makes no date.
INSTANTIATE_TEST_SUITE_P(
    Formats, DateFormatTest,
    testing::Values(
        FormatCase{0, std::nullopt, false}, FormatCase{2, std::nullopt, false}, FormatCase{13, std::nullopt, false},
        FormatCase{14, std::nullopt, true}, FormatCase{22, std::nullopt, true}, FormatCase{23, std::nullopt, false},
        FormatCase{31, std::nullopt, true}, FormatCase{46, std::nullopt, true}, FormatCase{49, std::nullopt, false},
        FormatCase{57, std::nullopt, true}, FormatCase{164, std::nullopt, false}, FormatCase{164, "General", false},
        FormatCase{164, "yyyy-mm-dd", true}, FormatCase{164, "YYYY/MM/DD", true}, FormatCase{164, "h:mm AM/PM", true},
        FormatCase{164, "[h]:mm", true}, FormatCase{164, "[mm]:ss", true}, FormatCase{164, "[ss]", true},
        FormatCase{164, "0.00", false}, FormatCase{164, "0.00E+00", false}, FormatCase{164, "#,##0;[Red]-#,##0", false},
        FormatCase{164, "[$-409]0", false}, FormatCase{164, "[$-F800]dddd\\, mmmm dd\\, yyyy", true},
        FormatCase{164, "\"days\" 0", false}, FormatCase{164, "0\\d", false}, FormatCase{164, "0_d", false},
        FormatCase{164, "0*s", false}, FormatCase{164, "@", false}, FormatCase{164, "\"unclosed", false},
        FormatCase{164, "[Red", false}, FormatCase{14, "0.0", false}));

struct PartNameCase {
  // The part that holds the relationship; empty stands for the package itself.
  std::string source;
  std::string target;
  std::optional<std::string> part;
};

class PartNameTest : public testing::TestWithParam<PartNameCase> {};

TEST_P(PartNameTest, ResolvesRelationshipTargets) {
  EXPECT_EQ(resolve_part_name(GetParam().source, GetParam().target), GetParam().part)
      << GetParam().source << " -> " << GetParam().target;
}

// A target is resolved from the folder of its source, or from the package root if it starts with a
// slash, and the result has no leading slash. From xl/workbook.xml, "../other/sheet.xml" leaves xl
// and gives other/sheet.xml, while a second ".." has no folder left to leave and gives nothing.
// "./" and doubled slashes vanish, a fragment is cut off, and a target that names no part is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Targets, PartNameTest,
    testing::Values(PartNameCase{"", "xl/workbook.xml", "xl/workbook.xml"},
                    PartNameCase{"", "/xl/workbook.xml", "xl/workbook.xml"},
                    PartNameCase{"xl/workbook.xml", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
                    PartNameCase{"xl/workbook.xml", "/xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
                    PartNameCase{"xl/workbook.xml", "./worksheets//sheet1.xml", "xl/worksheets/sheet1.xml"},
                    PartNameCase{"xl/workbook.xml", "../other/sheet.xml", "other/sheet.xml"},
                    PartNameCase{"xl/workbook.xml", "../../escape.xml", std::nullopt},
                    PartNameCase{"xl/workbook.xml", "", std::nullopt},
                    PartNameCase{"xl/workbook.xml", "/", std::nullopt},
                    PartNameCase{"xl/workbook.xml", "sheet.xml#frag", "xl/sheet.xml"}));

// "_rels/" goes in before the last segment and ".rels" after it. With an empty name both
// surroundings are empty, which leaves "_rels/.rels", the relationships of the package itself.
TEST(RelationshipsPartTest, SitsInTheRelsFolderBesideThePart) {
  EXPECT_EQ(relationships_part_of("xl/workbook.xml"), "xl/_rels/workbook.xml.rels");
  EXPECT_EQ(relationships_part_of("book.xml"), "_rels/book.xml.rels");
  EXPECT_EQ(relationships_part_of(""), "_rels/.rels");
}

}  // namespace
