// The Song Book reader's rules on their own: header spellings, what a row becomes, how a cell
// reads as text, and which file names go to which reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "velmora/files.h"
#include "velmora/platform.h"
#include "velmora/songbook/song_book_reader.h"
#include "velmora/text.h"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::songbook;

namespace {

std::string key_text(std::optional<HeaderKey> key) {
  return key ? std::string(header_key_name(*key)) : std::string("(ignored)");
}

}  // namespace

// ---- normalize_header --------------------------------------------------------------------

struct HeaderCase {
  // The header exactly as a cell could hold it, with its blanks, tabs and line ends; nothing is
  // tidied before it reaches normalize_header.
  std::string header;
  std::string key;  // canonical key name, or "(ignored)"
};

// Adds nothing of its own: TEST_P needs a class that carries the parameter type.
class NormalizeHeaderTest : public testing::TestWithParam<HeaderCase> {};

// The cases of this suite have no names, only running numbers, so the header in the message is
// what tells which case failed. The quotes make blanks at its ends visible.
TEST_P(NormalizeHeaderTest, MapsTheHeaderToItsKey) {
  EXPECT_EQ(key_text(normalize_header(GetParam().header)), GetParam().key) << "header: '" << GetParam().header << "'";
}

// The near misses fix the limits of the rules. "Title (EN)" matches but "Title(EN)" does not, so a
// parenthesis cannot count as a blank between words. "歌曲 ID" matches but "歌曲\tID" does not, so
// inside a header in another script only the plain blank is dropped, while "  Song\tID \r\n" shows
// an ASCII header taking any of these as a word gap. A new spelling accepted by the reader belongs
// in this table with its canonical key name.
INSTANTIATE_TEST_SUITE_P(
    Spellings, NormalizeHeaderTest,
    testing::Values(
        // The spellings the Song Book and older catalogs use, as written.
        HeaderCase{"Song ID", "song_id"}, HeaderCase{"song_id", "song_id"}, HeaderCase{"歌曲ID", "song_id"},
        HeaderCase{"Title", "title"}, HeaderCase{"歌名", "title"}, HeaderCase{"Title (EN)", "title_en"},
        HeaderCase{"Title EN", "title_en"}, HeaderCase{"title_en", "title_en"}, HeaderCase{"英文名", "title_en"},
        HeaderCase{"Audio Path", "path"}, HeaderCase{"audio_path", "path"}, HeaderCase{"Project Path", "path"},
        HeaderCase{"project_path", "path"}, HeaderCase{"素材路径", "path"}, HeaderCase{"Logic工程路径", "path"},
        HeaderCase{"BPM", "bpm"}, HeaderCase{"Key", "key"}, HeaderCase{"调", "key"},
        HeaderCase{"Show Order", "show_order"}, HeaderCase{"show_order", "show_order"},
        HeaderCase{"演出序号", "show_order"}, HeaderCase{"Notes", "notes"}, HeaderCase{"备注", "notes"},
        // ASCII headers: case, parentheses, blanks versus underscores and runs of white space.
        HeaderCase{"song id", "song_id"}, HeaderCase{"SONG  ID", "song_id"}, HeaderCase{"  Song\tID \r\n", "song_id"},
        HeaderCase{"Song_Id", "song_id"}, HeaderCase{"(Song ID)", "song_id"}, HeaderCase{"TITLE", "title"},
        HeaderCase{"Audio_Path", "path"}, HeaderCase{"Show order", "show_order"}, HeaderCase{"bpm", "bpm"},
        HeaderCase{"title (en)", "title_en"}, HeaderCase{"Title ( EN )", "title_en"},
        // Unicode white space at the ends is trimmed, also for ASCII text inside.
        HeaderCase{"\u3000Song ID\u00A0", "song_id"},
        // Headers in other scripts only lose their blanks, and keep their case.
        HeaderCase{"歌曲 ID", "song_id"}, HeaderCase{"Logic 工程路径", "path"}, HeaderCase{" 歌 名 ", "title"},
        HeaderCase{"歌曲id", "(ignored)"}, HeaderCase{"歌曲\tID", "(ignored)"},
        // Near misses and other columns.
        HeaderCase{"Title(EN)", "(ignored)"}, HeaderCase{"SongID", "(ignored)"}, HeaderCase{"Song-ID", "(ignored)"},
        HeaderCase{"Path", "(ignored)"}, HeaderCase{"Tempo", "(ignored)"}, HeaderCase{"Song ID 2", "(ignored)"},
        HeaderCase{"", "(ignored)"}, HeaderCase{"   ", "(ignored)"}, HeaderCase{"Titel", "(ignored)"}));

// ---- row_to_entry ------------------------------------------------------------------------

// A row given as key name -> text; "" values are present-but-empty cells.
using RowTexts = std::map<std::string, std::string>;

// Builds the row through normalize_header, so recipes are written with header spellings instead of
// enum values. The map hands them over sorted by name, not in the order written, so a recipe
// should hold at most one spelling for each key.
Row make_row(const RowTexts& recipe) {
  Row row;
  for (const auto& [name, text] : recipe) {
    auto key = normalize_header(name);
    // A misspelled header has to fail the test here. Without this check the row would just lack
    // that cell, and a case that expects a skip could pass for the wrong reason. It is EXPECT
    // because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(key) << name;
    // The check above does not stop the function, so the key must be tested again before it is
    // dereferenced.
    if (key) row.set(*key, text);
  }
  return row;
}

// The path in its generic form ('/' between names), so that one table holds for every system.
std::string describe(const SongEntry& e) {
  // All eight fields go into one line, so an expected text also pins the fields that should be
  // empty. An empty field leaves two blanks between its bars, and empty notes leave the line
  // ending in a blank, as in "T002 | T002 |  | b.wav |  |  |  | ".
  return e.song_id + " | " + e.title + " | " + e.title_en + " | " + e.path.generic_string() + " | " + e.bpm + " | " +
         e.key + " | " + e.show_order + " | " + e.notes;
}

// A path as messages show it: '/' written as the system's separator.
std::string shown(std::string text) {
  // Works on its own copy of the text. The cast is needed because preferred_separator is a wchar_t
  // on Windows, and std::replace wants the old and the new value to have one type.
  std::replace(text.begin(), text.end(), '/', static_cast<char>(fs::path::preferred_separator));
  return text;
}

// "~" is HOME on Linux and USERPROFILE on Windows.
struct HomeFolder {
  // Sets both variables to the same folder, so the expected paths do not depend on which of them
  // the system looks at. Both settings are members and so last as long as the HomeFolder object,
  // which therefore has to be a named local, not a temporary.
  explicit HomeFolder(const char* folder) : home("HOME", folder), profile("USERPROFILE", folder) {}
  test::ScopedEnv home;
  test::ScopedEnv profile;
};

struct RowCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in the table.
  std::string name;
  // A key left out means the row has no such cell at all, which the table tests apart from a cell
  // that is there but empty.
  RowTexts row;
  std::optional<std::string> entry;  // describe() of the entry, or nothing when the row is skipped
};

class RowToEntryTest : public testing::TestWithParam<RowCase> {};

// The result has two layers: the outer one says whether the row could be processed, the inner
// optional whether it gave an entry. A skipped row is therefore a success that holds nothing, not
// an error.
TEST_P(RowToEntryTest, MakesTheEntryOrSkipsTheRow) {
  // Has to be in place before row_to_entry runs, since that call is where a leading "~" is turned
  // into the home folder.
  HomeFolder home("/home/player");
  auto entry = row_to_entry(make_row(GetParam().row));
  // Stops the test here, because everything below looks inside the result, which only a successful
  // one has.
  ASSERT_TRUE(entry.ok()) << entry.error().printed();
  if (GetParam().entry) {
    ASSERT_TRUE(entry->has_value()) << "the row was skipped";
    // The first star unwraps the result, the second the optional.
    EXPECT_EQ(describe(**entry), *GetParam().entry);
  } else {
    // The message dereferences the optional, which is sound only because gtest evaluates a
    // streamed message when the check fails, and here that means an entry is present.
    EXPECT_FALSE(entry->has_value()) << "expected a skip, got " << describe(**entry);
  }
}

// The path cases show how far a leading "~" reaches: for "~~//a.mp3" the whole run of tildes and
// then slashes goes, and the rest, "a.mp3", lands in /home/player. A "~" further inside is
// ordinary text. "x/.logicx" passes because std::filesystem gives a name that only starts with a
// dot no extension. The last case fixes an order: "#T1" with "Demo.logicx" is a skip, so the id
// must be judged before the path, or a commented-out row would fail the whole book.
INSTANTIATE_TEST_SUITE_P(
    Rows, RowToEntryTest,
    testing::Values(
        RowCase{"AllColumns",
                {{"Song ID", "T001"},
                 {"Title", "Intro"},
                 {"Title (EN)", "Opening"},
                 {"Audio Path", "Songs/a.mp3"},
                 {"BPM", "120"},
                 {"Key", "Am"},
                 {"Show Order", "1"},
                 {"Notes", "count in"}},
                "T001 | Intro | Opening | Songs/a.mp3 | 120 | Am | 1 | count in"},
        RowCase{"OnlyIdAndPath", {{"Song ID", "T002"}, {"Audio Path", "b.wav"}}, "T002 | T002 |  | b.wav |  |  |  | "},
        RowCase{"EmptyTitleTakesTheSongId",
                {{"Song ID", "T003"}, {"Title", ""}, {"Audio Path", "c.mp3"}},
                "T003 | T003 |  | c.mp3 |  |  |  | "},
        RowCase{"HashIdIsSkipped", {{"Song ID", "#T003"}, {"Audio Path", "c.mp3"}}, std::nullopt},
        RowCase{"EmptyIdIsSkipped", {{"Song ID", ""}, {"Audio Path", "c.mp3"}}, std::nullopt},
        RowCase{"MissingIdIsSkipped", {{"Title", "x"}, {"Audio Path", "c.mp3"}}, std::nullopt},
        RowCase{"EmptyPathIsSkipped", {{"Song ID", "T004"}, {"Audio Path", ""}}, std::nullopt},
        RowCase{"MissingPathIsSkipped", {{"Song ID", "T004"}, {"Title", "x"}}, std::nullopt},
        RowCase{
            "HashInsideTheIdIsKept", {{"Song ID", "T#5"}, {"Audio Path", "e.mp3"}}, "T#5 | T#5 |  | e.mp3 |  |  |  | "},
        RowCase{"TildeSlashIsUnderHome",
                {{"Song ID", "T1"}, {"Audio Path", "~/Music/a.mp3"}},
                "T1 | T1 |  | /home/player/Music/a.mp3 |  |  |  | "},
        RowCase{"ManyTildesAndSlashes",
                {{"Song ID", "T1"}, {"Audio Path", "~~//a.mp3"}},
                "T1 | T1 |  | /home/player/a.mp3 |  |  |  | "},
        RowCase{"TildeWithoutSlash",
                {{"Song ID", "T1"}, {"Audio Path", "~Music/a.mp3"}},
                "T1 | T1 |  | /home/player/Music/a.mp3 |  |  |  | "},
        RowCase{"RelativeStaysRelative",
                {{"Song ID", "T1"}, {"Audio Path", "Songs/a.mp3"}},
                "T1 | T1 |  | Songs/a.mp3 |  |  |  | "},
        RowCase{"TildeInsideIsText",
                {{"Song ID", "T1"}, {"Audio Path", "Songs/~a.mp3"}},
                "T1 | T1 |  | Songs/~a.mp3 |  |  |  | "},
        RowCase{"UpperCaseLogicIsAnOrdinaryPath",
                {{"Song ID", "T1"}, {"Audio Path", "Demo.LOGICX"}},
                "T1 | T1 |  | Demo.LOGICX |  |  |  | "},
        RowCase{"HiddenLogicNameHasNoExtension",
                {{"Song ID", "T1"}, {"Audio Path", "x/.logicx"}},
                "T1 | T1 |  | x/.logicx |  |  |  | "},
        RowCase{"LogicProjectOfASkippedRowIsNotLookedAt",
                {{"Song ID", "#T1"}, {"Audio Path", "Demo.logicx"}},
                std::nullopt}),
    [](const testing::TestParamInfo<RowCase>& info) { return info.param.name; });

struct LogicCase {
  // The text of the Audio Path cell.
  std::string typed;
  // The path the message must name, written with '/'; the test changes it to the system's
  // separator before comparing.
  std::string shown;
};

class LogicProjectTest : public testing::TestWithParam<LogicCase> {};

// Unlike a skipped row, a Logic project is an error of the row, so the outer result must fail.
TEST_P(LogicProjectTest, IsRefusedNamingThePath) {
  HomeFolder home("/home/player");
  auto entry = row_to_entry(make_row({{"Song ID", "T9"}, {"Audio Path", GetParam().typed}}));
  ASSERT_FALSE(entry.ok());
  EXPECT_EQ(entry.error().kind(), ErrorKind::Internal);
  // The message names the path after "~" was replaced, not the text of the cell:
  // "~/Music/Demo.logicx" is reported as "/home/player/Music/Demo.logicx".
  EXPECT_EQ(entry.error().detail(),
            "'" + shown(GetParam().shown) + "' is a Logic project — desktop edition supports MP3/WAV only");
}

// The trailing slash needs its own case because std::filesystem sees an empty file name after it,
// and with that an empty extension. The message still keeps the slash as typed. In "a.b.logicx"
// only the part after the last dot decides.
INSTANTIATE_TEST_SUITE_P(Paths, LogicProjectTest,
                         testing::Values(LogicCase{"Demo.logicx", "Demo.logicx"},
                                         LogicCase{"Projects/Demo.logicx", "Projects/Demo.logicx"},
                                         LogicCase{"~/Music/Demo.logicx", "/home/player/Music/Demo.logicx"},
                                         // Logic projects are folders; a trailing slash still names one.
                                         LogicCase{"/Users/me/Demo.logicx/", "/Users/me/Demo.logicx/"},
                                         LogicCase{"a.b.logicx", "a.b.logicx"}));

// The reader hands its rows over (Row&&); callers holding on to a row get the same entry and
// keep their row.
TEST(RowToEntryTest, AKeptRowGivesTheSameEntryAndStaysAsItWas) {
  // Long texts matter here: moving a heap string hands its buffer over and leaves the source
  // changed, so a text wrongly moved out of the kept row would show up below.
  Row row = make_row({{"Song ID", "T001"},
                      {"Title", "A title long enough to live on the heap"},
                      {"Audio Path", "Songs/a rather long folder name/intro.mp3"},
                      {"Notes", "n"}});
  // The cast picks the call that must leave the row alone. It has to come before the moving call,
  // which may empty the row.
  auto kept = row_to_entry(static_cast<const Row&>(row));
  ASSERT_TRUE(kept.ok() && kept->has_value());
  // Checked first because the next line dereferences the pointer.
  ASSERT_NE(row.find(HeaderKey::Title), nullptr);
  EXPECT_EQ(*row.find(HeaderKey::Title), "A title long enough to live on the heap");
  EXPECT_EQ(*row.find(HeaderKey::Path), "Songs/a rather long folder name/intro.mp3");
  // The row must not be read after this, as its contents are unspecified once moved from.
  auto taken = row_to_entry(std::move(row));
  ASSERT_TRUE(taken.ok() && taken->has_value());
  EXPECT_EQ(describe(**kept), describe(**taken));
  // Comparing the two entries alone would also pass if both were wrong in the same way, so the
  // full text is pinned as well.
  EXPECT_EQ(
      describe(**kept),
      "T001 | A title long enough to live on the heap |  | Songs/a rather long folder name/intro.mp3 |  |  |  | n");
}

// The skip stands first because GTEST_SKIP returns from the test at once, before any variable is
// touched.
TEST(RowToEntryTest, HomeFallsBackToUserProfileThenTheCurrentFolder) {
  // Windows takes USERPROFILE first, then the Profile known folder: there is always a home.
  if (platform::platform_id() == "windows") GTEST_SKIP() << "HOME is a Unix variable";
  // Stays in force for both halves of the test, so neither can find a home through HOME.
  test::ScopedEnv home("HOME", std::nullopt);
  {
    // The inner block ends this setting before the same variable is set again below.
    test::ScopedEnv profile("USERPROFILE", "/profiles/me");
    auto entry = row_to_entry(make_row({{"Song ID", "T1"}, {"Audio Path", "~/a.mp3"}}));
    ASSERT_TRUE(entry.ok() && entry->has_value());
    EXPECT_EQ((*entry)->path, fs::path("/profiles/me/a.mp3"));
  }
  // With both variables gone, "~" becomes "." and "~/a.mp3" becomes "./a.mp3".
  test::ScopedEnv profile("USERPROFILE", std::nullopt);
  auto entry = row_to_entry(make_row({{"Song ID", "T1"}, {"Audio Path", "~/a.mp3"}}));
  ASSERT_TRUE(entry.ok() && entry->has_value());
  // Paths compare name by name, so "./a.mp3" is not equal to "a.mp3": the leading "." has to be
  // there.
  EXPECT_EQ((*entry)->path, fs::path("./a.mp3"));
}

// ---- cell_text ---------------------------------------------------------------------------

struct CellCase {
  std::string name;
  Cell cell;
  std::string text;
};

class CellTextTest : public testing::TestWithParam<CellCase> {};

TEST_P(CellTextTest, ShowsTheCellAsText) { EXPECT_EQ(cell_text(GetParam().cell), GetParam().text); }

// Negated in the table for the minus case.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The large numbers sit on the edges of double and int64. 4503599627370495.5 is 2^52 - 0.5, the
// largest double that still has a fraction. 9223372036854774784 is 2^63 - 1024, the last double
// below 2^63, and prints exactly; 2^63 itself does not fit an int64 and becomes 2^63 - 1. On the
// negative side -2^63 fits, so only values below it are clamped. Minus zero loses its sign. 0.1 +
// 0.2 keeps 17 digits because fewer would read back as another double.
INSTANTIATE_TEST_SUITE_P(
    Cells, CellTextTest,
    testing::Values(
        CellCase{"Empty", Cell::empty(), ""}, CellCase{"Whole", Cell::whole_number(120), "120"},
        CellCase{"NegativeWhole", Cell::whole_number(-7), "-7"},
        CellCase{"WholeMax", Cell::whole_number(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        CellCase{"DecimalWithoutFraction", Cell::decimal_number(120.0), "120"},
        CellCase{"DecimalThree", Cell::decimal_number(3.0), "3"},
        CellCase{"NegativeZero", Cell::decimal_number(-0.0), "0"},
        CellCase{"Fraction", Cell::decimal_number(120.5), "120.5"},
        CellCase{"ThreeAndAHalf", Cell::decimal_number(3.5), "3.5"},
        CellCase{"NegativeFraction", Cell::decimal_number(-0.25), "-0.25"},
        CellCase{"ShortestRoundTrip", Cell::decimal_number(0.1 + 0.2), "0.30000000000000004"},
        CellCase{"OneTenth", Cell::decimal_number(0.1), "0.1"},
        CellCase{"SmallNeverInExponentForm", Cell::decimal_number(1e-7), "0.0000001"},
        CellCase{"SmallestSubnormal", Cell::decimal_number(5e-324), "0." + std::string(323, '0') + "5"},
        CellCase{"LargestFraction", Cell::decimal_number(4503599627370495.5), "4503599627370495.5"},
        CellCase{"LargeWholeNeverInExponentForm", Cell::decimal_number(1e15), "1000000000000000"},
        CellCase{"WholeBelowTheLimit", Cell::decimal_number(9223372036854774784.0), "9223372036854774784"},
        CellCase{"TwoTo63IsClamped", Cell::decimal_number(9223372036854775808.0), "9223372036854775807"},
        CellCase{"HugeIsClamped", Cell::decimal_number(1e300), "9223372036854775807"},
        CellCase{"MinusTwoTo63IsExact", Cell::decimal_number(-9223372036854775808.0), "-9223372036854775808"},
        CellCase{"HugeNegativeIsClamped", Cell::decimal_number(-1e300), "-9223372036854775808"},
        CellCase{"NotANumber", Cell::decimal_number(std::nan("")), "NaN"},
        CellCase{"Infinity", Cell::decimal_number(kInfinity), "inf"},
        CellCase{"MinusInfinity", Cell::decimal_number(-kInfinity), "-inf"},
        CellCase{"Text", Cell::of_text("Intro"), "Intro"}, CellCase{"TextIsTrimmed", Cell::of_text(" \t 3 \r\n"), "3"},
        CellCase{"TextLosesUnicodeSpaceAtTheEnds", Cell::of_text("\u3000歌 名\u00A0"), "歌 名"},
        CellCase{"EmptyText", Cell::of_text(""), ""}, CellCase{"True", Cell::of_boolean(true), "true"},
        CellCase{"False", Cell::of_boolean(false), "false"},
        CellCase{"DateAtMidnight", Cell::date_time(45352.0), "45352"},
        CellCase{"DateWithTimeOfDay", Cell::date_time(45352.5), "45352.5"},
        CellCase{"TimeOnly", Cell::date_time(0.75), "0.75"},
        CellCase{"TextDateAsStored", Cell::text_date("2024-03-01T18:30:00"), "2024-03-01T18:30:00"},
        CellCase{"Duration", Cell::text_date("PT1H30M"), "PT1H30M"}, CellCase{"Error", Cell::error("#DIV/0!"), ""}),
    [](const testing::TestParamInfo<CellCase>& info) { return info.param.name; });

// ---- read_song_book: which reader a file name chooses ------------------------------------

struct FormatCase {
  std::string name;
  std::string file;
  // Io means that a reader was chosen and could not open the file; Internal means that no reader
  // takes the name.
  ErrorKind kind;
  std::string prefix;  // the error's detail starts with this, then the path (or the OS text)
};

class FileFormatTest : public testing::TestWithParam<FormatCase> {};

// The files do not exist: which error comes back tells which reader the name chose.
TEST_P(FileFormatTest, ChoosesTheReaderByExtension) {
  // The folder starts empty, so no case can find a file of its name.
  test::TempDir dir;
  fs::path file = dir / GetParam().file;
  auto book = read_song_book(file);
  ASSERT_FALSE(book.ok());
  EXPECT_EQ(book.error().kind(), GetParam().kind);
  // Built by display_path and not from the raw name, because one case has a byte that is not valid
  // UTF-8 and the message shows the path in its display form.
  std::string shown = display_path(file);
  // Compares only the fixed text and the path, since an Io error goes on with the system's reason.
  // If the detail is shorter than that, substr returns what there is, and the comparison fails
  // without an exception.
  EXPECT_EQ(book.error().detail().substr(0, GetParam().prefix.size() + shown.size()), GetParam().prefix + shown);
}

// In "book.\xFFxlsx" the escape ends after FF because 'x' is no hex digit, so the extension is one
// invalid byte followed by "xlsx". It must be refused like any unknown extension, neither taken
// for "xlsx" nor failing on the conversion. ".xlsx" is a hidden name without an extension, and of
// "book.csv.xlsx" only the last part counts.
INSTANTIATE_TEST_SUITE_P(
    Names, FileFormatTest,
    testing::Values(FormatCase{"Xlsx", "Song Book.xlsx", ErrorKind::Io, "Cannot open Excel "},
                    FormatCase{"XlsxUpperCase", "Song Book.XLSX", ErrorKind::Io, "Cannot open Excel "},
                    FormatCase{"Xlsm", "book.xlsm", ErrorKind::Io, "Cannot open Excel "},
                    FormatCase{"XlsmMixedCase", "book.XlSm", ErrorKind::Io, "Cannot open Excel "},
                    FormatCase{"Csv", "book.csv", ErrorKind::Io, "Cannot read CSV "},
                    FormatCase{"CsvUpperCase", "book.CSV", ErrorKind::Io, "Cannot read CSV "},
                    FormatCase{"LastDotCounts", "book.csv.xlsx", ErrorKind::Io, "Cannot open Excel "},
                    FormatCase{"Xls", "book.xls", ErrorKind::Internal, "Unsupported catalog format: "},
                    FormatCase{"Ods", "book.ods", ErrorKind::Internal, "Unsupported catalog format: "},
                    FormatCase{"NoExtension", "Song Book", ErrorKind::Internal, "Unsupported catalog format: "},
                    FormatCase{"DotFileIsNoExtension", ".xlsx", ErrorKind::Internal, "Unsupported catalog format: "},
                    FormatCase{"TrailingDot", "book.", ErrorKind::Internal, "Unsupported catalog format: "},
                    FormatCase{"TsvIsNotCsv", "book.tsv", ErrorKind::Internal, "Unsupported catalog format: "},
                    FormatCase{"InvalidTextExtension", "book.\xFFxlsx", ErrorKind::Internal,
                               "Unsupported catalog format: "}),
    [](const testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

// Nothing is created at this path: the extension alone decides. printed() puts the kind in front
// of the detail, which the other tests compare without it.
TEST(ReadSongBookTest, UnsupportedFormatNamesTheWholePathExactly) {
  auto book = read_song_book("/srv/show/catalogs/Song Book.ods");
  ASSERT_FALSE(book.ok());
  EXPECT_EQ(book.error().printed(), "Internal: Unsupported catalog format: /srv/show/catalogs/Song Book.ods");
}

TEST(ReadSongBookTest, InvalidCharactersInThePathAreReplacedInMessages) {
  if (platform::platform_id() == "windows") GTEST_SKIP() << "Windows file names are UTF-16: never invalid UTF-8";
  auto book = read_song_book("/srv/b\xFF/book.ods");
  ASSERT_FALSE(book.ok());
  // FF can never occur in UTF-8, so the one byte is replaced by the three bytes EF BF BD, the
  // encoding of U+FFFD. The rest of the path stays as it was.
  EXPECT_EQ(book.error().detail(), "Unsupported catalog format: /srv/b\xEF\xBF\xBD/book.ods");
}

// The reason is worded by the operating system, so the expected text is fetched at run time for
// the same path instead of being written down here.
TEST(ReadSongBookTest, MissingFilesGiveTheSystemsText) {
  test::TempDir dir;
  auto workbook = read_song_book(dir / "none.xlsx");
  ASSERT_FALSE(workbook.ok());
  EXPECT_EQ(workbook.error().detail(),
            "Cannot open Excel " + display_path(dir / "none.xlsx") + ": " + test::read_failure_text(dir / "none.xlsx"));
  auto csv = read_song_book(dir / "none.csv");
  ASSERT_FALSE(csv.ok());
  EXPECT_EQ(csv.error().detail(),
            "Cannot read CSV " + display_path(dir / "none.csv") + ": " + test::read_failure_text(dir / "none.csv"));
}

TEST(ReadSongBookTest, AFolderNamedLikeACatalogCannotBeRead) {
  test::TempDir dir;
  // The names pass the check of the extension, so each folder gets as far as its reader and fails
  // there, with the same wording as a missing file but the system's reason for a folder.
  fs::create_directories(dir / "book.csv");
  fs::create_directories(dir / "book.xlsx");
  auto csv = read_song_book(dir / "book.csv");
  ASSERT_FALSE(csv.ok());
  EXPECT_EQ(csv.error().kind(), ErrorKind::Io);
  EXPECT_EQ(csv.error().detail(),
            "Cannot read CSV " + display_path(dir / "book.csv") + ": " + test::read_failure_text(dir / "book.csv"));
  auto workbook = read_song_book(dir / "book.xlsx");
  ASSERT_FALSE(workbook.ok());
  EXPECT_EQ(workbook.error().detail(),
            "Cannot open Excel " + display_path(dir / "book.xlsx") + ": " + test::read_failure_text(dir / "book.xlsx"));
}
