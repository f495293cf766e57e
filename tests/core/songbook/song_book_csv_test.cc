// Reading the Song Book from CSV files: the header record, quoting, line endings, records of
// any length, byte-order marks, and the files that are refused (setlists, no Song ID column,
// text that is not UTF-8).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "csv_reader.h"
#include "song_book_formats.h"
#include "test_support.h"
#include "velmora/songbook/song_book_reader.h"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::songbook;

namespace {

// The three bytes of the UTF-8 byte-order mark. It is a std::string and not a character array, so
// that cases can put marks together with +, as in kBom + kBom + "Song ID".
const std::string kBom = "\xEF\xBB\xBF";

// Puts one entry on one line for comparison. An empty field still gets its separators, so an entry
// with only an ID, title and path gives "T1 | One |  | one.mp3 |  |  |  | ", with a blank at the
// end that expected strings must keep.
std::string describe(const SongEntry& e) {
  return e.song_id + " | " + e.title + " | " + e.title_en + " | " + e.path.string() + " | " + e.bpm + " | " + e.key +
         " | " + e.show_order + " | " + e.notes;
}

// Sorts the described entries, so the comparison does not rest on the order in which the book is
// iterated. The map's own key is dropped: only the entry's song_id is checked.
std::vector<std::string> lines(const SongBook& book) {
  std::vector<std::string> out;
  for (const auto& [id, entry] : book) out.push_back(describe(entry));
  std::sort(out.begin(), out.end());
  return out;
}

// Brings expected lines into the same order as lines() does. The parameter is a copy because the
// test's own parameters are const.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- files that read ----------------------------------------------------------------------

struct ReadCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  std::string name;
  std::string content;
  // In describe() form and in any order. An empty list means that the file must read without error
  // and give no songs.
  std::vector<std::string> entries;
};

class ReadCsvTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadCsvTest, ReadsEveryRecord) {
  // Set before the read because a leading ~ in an audio path is replaced by the home directory:
  // the TildePaths case expects ~/Music/a.mp3 to become /home/player/Music/a.mp3.
  test::ScopedEnv home("HOME", "/home/player");
  test::TempDir dir;
  fs::path file = dir / "Song Book.csv";
  test::write_file(file, GetParam().content);
  auto book = read_song_book(file);
  // Must stop the test here, since a failed result has no book for the next line to dereference.
  ASSERT_TRUE(book.ok()) << book.error().printed();
  EXPECT_EQ(lines(*book), sorted(GetParam().entries));
}

// An empty title falls back to the song ID. Records with no ID or no path, and those whose ID
// starts with #, are skipped, and a later record replaces an earlier one with the same ID: the
// five records of DuplicateIdsHashRowsAndSkips leave only T7 with the title Lower. In
// UnknownAndRepeatedColumns the header has Title in columns 3 and 5; T2's record has four fields,
// so the later, missing Title counts as empty and the title becomes T2, not First.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadCsvTest,
    testing::Values(
        ReadCase{"AllColumns",
                 "Song ID,Title,Title (EN),Audio Path,BPM,Key,Show Order,Notes\n"
                 "T001,Intro,Opening,Songs/intro.mp3,120,Am,1,count in\n",
                 {"T001 | Intro | Opening | Songs/intro.mp3 | 120 | Am | 1 | count in"}},
        ReadCase{"ByteOrderMarkThenSongId",
                 kBom + "Song ID,Title,Audio Path\r\nT1,One,one.mp3\r\n",
                 {"T1 | One |  | one.mp3 |  |  |  | "}},
        ReadCase{"SeveralByteOrderMarks",
                 kBom + kBom + "Song ID,Audio Path\nT1,one.mp3\n",
                 {"T1 | T1 |  | one.mp3 |  |  |  | "}},
        ReadCase{"ShortAndLongRecords",
                 "Song ID,Title,Audio Path,BPM,Key,Show Order,Notes\n"
                 "T1,One,one.mp3\n"
                 "T2,Two,two.mp3,90,C,2,n,extra,more,\"and more\"\n"
                 "T3\n",
                 {"T1 | One |  | one.mp3 |  |  |  | ", "T2 | Two |  | two.mp3 | 90 | C | 2 | n"}},
        ReadCase{"QuotedCommasLineFeedsAndQuotes",
                 "Song ID,Title,Audio Path,Notes\n"
                 "T1,\"Hello, World\",\"Songs/a, b.mp3\",\"He said \"\"hi\"\"\nsecond line\"\n"
                 "T2,\"\",b.mp3,\"\"\"\"\n",
                 {"T1 | Hello, World |  | Songs/a, b.mp3 |  |  |  | He said \"hi\"\nsecond line",
                  "T2 | T2 |  | b.mp3 |  |  |  | \""}},
        ReadCase{
            "CrLfLoneCrAndNoFinalLineEnd",
            "Song ID,Audio Path\r\nT1,a.mp3\rT2,b.mp3\r\n\r\nT3,c.mp3",
            {"T1 | T1 |  | a.mp3 |  |  |  | ", "T2 | T2 |  | b.mp3 |  |  |  | ", "T3 | T3 |  | c.mp3 |  |  |  | "}},
        ReadCase{"LineBreaksInsideQuotesKeepTheirForm",
                 "Song ID,Audio Path,Notes\nT1,a.mp3,\"one\r\ntwo\rthree\"\n",
                 {"T1 | T1 |  | a.mp3 |  |  |  | one\r\ntwo\rthree"}},
        ReadCase{"BlankLinesAndWhiteSpace",
                 "\n\n \tSong ID , Audio Path\t\n\n  T1 ,  a.mp3  \n   \n\t\nT2,\" b.mp3 \"\n",
                 {"T1 | T1 |  | a.mp3 |  |  |  | ", "T2 | T2 |  | b.mp3 |  |  |  | "}},
        ReadCase{"BlanksBeforeAnOpeningQuote",
                 "Song ID, Title, Audio Path\nT1, \"One, Two\", \"a.mp3\"\n",
                 {"T1 | One, Two |  | a.mp3 |  |  |  | "}},
        ReadCase{"TextAfterAClosingQuoteIsKept",
                 "Song ID,Audio Path\n\"T\"1,\"a\".mp3\n",
                 {"T1 | T1 |  | a.mp3 |  |  |  | "}},
        ReadCase{"QuotesInsideUnquotedTextAreText",
                 "Song ID,Audio Path\nT1,a\"b\".mp3\n",
                 {"T1 | T1 |  | a\"b\".mp3 |  |  |  | "}},
        ReadCase{
            "DuplicateIdsHashRowsAndSkips",
            "Song ID,Title,Audio Path\nT7,Upper,u.mp3\n#T3,Hidden,h.mp3\n,No ID,n.mp3\nT8,No path,\nT7,Lower,l.mp3\n",
            {"T7 | Lower |  | l.mp3 |  |  |  | "}},
        ReadCase{"TildePaths",
                 "Song ID,Audio Path\nT1,~/Music/a.mp3\nT2,~~//b.mp3\nT3,Songs/c.mp3\nT4,Demo.LOGICX\n",
                 {"T1 | T1 |  | /home/player/Music/a.mp3 |  |  |  | ", "T2 | T2 |  | /home/player/b.mp3 |  |  |  | ",
                  "T3 | T3 |  | Songs/c.mp3 |  |  |  | ", "T4 | T4 |  | Demo.LOGICX |  |  |  | "}},
        ReadCase{"ChineseHeaders",
                 "歌曲ID,歌名,英文名,素材路径,调,演出序号,备注\nT1,夜曲,Nocturne,歌/夜曲.mp3,Bm,2,慢\n",
                 {"T1 | 夜曲 | Nocturne | 歌/夜曲.mp3 |  | Bm | 2 | 慢"}},
        ReadCase{"UnknownAndRepeatedColumns",
                 "Tempo,Song ID,Title,Audio Path,Title\nfast,T1,First,a.mp3,Second\nslow,T2,First,b.mp3\n",
                 // A later column with the same key wins, also when the record is too short for it.
                 {"T1 | Second |  | a.mp3 |  |  |  | ", "T2 | T2 |  | b.mp3 |  |  |  | "}},
        ReadCase{"ShowNameInALaterColumnIsNoSetlist",
                 "Song ID,Show Name,Audio Path\nT1,x,a.mp3\n",
                 {"T1 | T1 |  | a.mp3 |  |  |  | "}},
        ReadCase{"HeaderOnly", "Song ID,Title,Audio Path\n", {}},
        ReadCase{"TrailingCommas", "Song ID,Audio Path,\nT1,a.mp3,,\n", {"T1 | T1 |  | a.mp3 |  |  |  | "}}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// ---- files that are refused ---------------------------------------------------------------

struct FailCase {
  std::string name;
  // A hex escape in a literal takes in every hex digit that follows it, so a raw byte before a
  // digit or a letter from a to f needs the literal split in two.
  std::string content;
  // Internal where the file is readable but is the wrong kind or names a Logic project, Io where
  // the CSV text itself is damaged.
  ErrorKind kind;
  std::string detail;  // "{path}" stands for the file's path
};

// Expected when the first line that is not blank starts with an unquoted Show Name or its Chinese
// form, after any byte-order marks. This verdict comes before the UTF-8 check: a setlist
// containing the byte E9 still gets this text and not an encoding error.
const std::string kSetlist =
    "'{path}' is a show setlist CSV, not the Song Book.\n"
    "Edit catalogs/Song Book.xlsx (Show Order column), or click Build Song Book first.";
// Also the answer for files with no header at all: an empty file, one of blank lines only, and one
// holding nothing but a byte-order mark.
const std::string kNoSongId =
    "'{path}' is not a Song Book CSV (missing Song ID column).\nUse catalogs/Song Book.xlsx, or click Build Song Book.";

class FailingCsvTest : public testing::TestWithParam<FailCase> {};

TEST_P(FailingCsvTest, FailsWithTheRightKindAndText) {
  test::ScopedEnv home("HOME", "/home/player");
  test::TempDir dir;
  fs::path file = dir / "Song Book.csv";
  test::write_file(file, GetParam().content);
  auto book = read_song_book(file);
  // The streamed message is evaluated only when the assertion fails, which is when a book exists,
  // so book->size() is valid there.
  ASSERT_FALSE(book.ok()) << "read " << book->size() << " entries";
  EXPECT_EQ(book.error().kind(), GetParam().kind) << book.error().printed();
  std::string expected = GetParam().detail;
  // The directory differs from run to run, so the path is filled in here; 6 is the length of
  // "{path}". Only the first placeholder is replaced, and a detail without one, as in
  // LogicProject, is compared as it stands.
  if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, file.string());
  EXPECT_EQ(book.error().detail(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FailingCsvTest,
    testing::Values(
        FailCase{"SetlistWithByteOrderMark", kBom + "Show Name,Live Show\nIndex,Song ID,Title\n1,T1,One\n",
                 ErrorKind::Internal, kSetlist},
        FailCase{"SetlistInChinese", "场次名称,巡演\n序号,歌曲ID\n", ErrorKind::Internal, kSetlist},
        FailCase{"SetlistAfterBlankLinesAndMarks", "\n \t\r\n" + kBom + kBom + "  Show Name,x\n", ErrorKind::Internal,
                 kSetlist},
        FailCase{"SetlistWithTextThatIsNotUtf8", "Show Name,Caf\xE9\n", ErrorKind::Internal, kSetlist},
        FailCase{"MissingSongIdColumn", "Title,Audio Path\nOne,one.mp3\n", ErrorKind::Internal, kNoSongId},
        FailCase{"EmptyFile", "", ErrorKind::Internal, kNoSongId},
        FailCase{"OnlyBlankLines", "\n\r\n\r", ErrorKind::Internal, kNoSongId},
        FailCase{"OnlyAByteOrderMark", kBom, ErrorKind::Internal, kNoSongId},
        FailCase{"QuotedSetlistHeaderIsNotASetlist", "\"Show Name\",Live Show\n", ErrorKind::Internal, kNoSongId},
        FailCase{"LowerCaseChineseSongIdIsNotRecognised", "歌曲id,素材路径\nT1,a.mp3\n", ErrorKind::Internal,
                 kNoSongId},
        FailCase{"NotUtf8InARecord", "Song ID,Audio Path\nT1,a.mp3\nT2,b\xFF.mp3\n", ErrorKind::Io,
                 "CSV {path}: line 3, field 2: text is not valid UTF-8 (byte 2 of the field)"},
        FailCase{"Latin1Text", "Song ID,Title,Audio Path\n\nT1,Caf\xE9,a.mp3\n", ErrorKind::Io,
                 "CSV {path}: line 3, field 2: text is not valid UTF-8 (byte 4 of the field)"},
        FailCase{"NotUtf8InTheHeader", "Song\xC3 ID,Audio Path\n", ErrorKind::Io,
                 "CSV {path}: line 1, field 1: text is not valid UTF-8 (byte 5 of the field)"},
        FailCase{"NotUtf8InAQuotedMultiLineField", "Song ID,Notes\nT1,\"a\nb\xED\xA0\x80\"\n", ErrorKind::Io,
                 "CSV {path}: line 2, field 2: text is not valid UTF-8 (byte 4 of the field)"},
        FailCase{"UnclosedQuote", "Song ID,Audio Path\nT1,a.mp3\nT2,\"b.mp3\nT3,c.mp3\n", ErrorKind::Io,
                 "CSV {path}: line 3: a quoted field that starts there is never closed"},
        FailCase{"LogicProject", "Song ID,Audio Path\nT1,a.mp3\nT2,~/Logic/Demo.logicx\nT3,c.mp3\n",
                 ErrorKind::Internal,
                 "'/home/player/Logic/Demo.logicx' is a Logic project — desktop edition supports MP3/WAV only"}),
    [](const testing::TestParamInfo<FailCase>& info) { return info.param.name; });

// ---- reader failures and their wording ----------------------------------------------------

TEST(CsvReaderFailureTest, AMessageAboutFieldsIsAColumnMismatch) {
  // The wording alone decides the kind, since the function is given nothing but a message and a
  // path.
  AppError error = csv_reader_failure("found record with 3 fields, but the previous record has 8 fields", "/b/x.csv");
  EXPECT_EQ(error.kind(), ErrorKind::Internal);
  EXPECT_EQ(error.detail(),
            "CSV column mismatch: found record with 3 fields, but the previous record has 8 fields\nFile: /b/x.csv\n"
            "Use catalogs/Song Book.xlsx for the Song Book.");
}

TEST(CsvReaderFailureTest, OtherMessagesAreReadErrors) {
  // This message has the singular "field" twice but never "fields", and so must stay a read error.
  AppError error = csv_reader_failure("line 2, field 1: text is not valid UTF-8 (byte 1 of the field)", "/b/x.csv");
  EXPECT_EQ(error.kind(), ErrorKind::Io);
  EXPECT_EQ(error.detail(), "CSV /b/x.csv: line 2, field 1: text is not valid UTF-8 (byte 1 of the field)");
}

// The reader's own messages must never read as a column mismatch.
TEST(CsvReaderFailureTest, TheReadersMessagesNeverSpeakOfFields) {
  // An unclosed quote, a bad byte in a later field, a lead byte cut off by the end of the input,
  // and a failure that comes only after one good record.
  for (std::string bytes : {"a,\"b", "a,b\xFF", "\xC3", "x\n\"unclosed\n"}) {
    csv::Reader reader(bytes);
    std::vector<std::string> fields;
    // Starts as true to enter the loop. The loop ends on an error or on false at the end of the
    // input, and the value is read only after ok() has held.
    Result<bool> more = true;
    while (more.ok() && *more) more = reader.next(fields);
    ASSERT_FALSE(more.ok()) << bytes;
    EXPECT_EQ(more.error().detail().find("fields"), std::string::npos) << more.error().detail();
  }
}

// ---- the CSV reader itself -----------------------------------------------------------------

struct RecordsCase {
  std::string name;
  std::string bytes;
  // One inner vector per record, one string per field.
  std::vector<std::vector<std::string>> records;
};

class CsvRecordsTest : public testing::TestWithParam<RecordsCase> {};

TEST_P(CsvRecordsTest, SplitsRecordsAndFields) {
  csv::Reader reader(GetParam().bytes);
  std::vector<std::vector<std::string>> records;
  // Reused for each call, so next() must replace what the last record left: in the Mixed case the
  // two fields d"e and f are followed by a record of g alone.
  std::vector<std::string> fields;
  for (;;) {
    // Three outcomes: an error, false when no record is left, or true with the fields filled in.
    auto more = reader.next(fields);
    ASSERT_TRUE(more.ok()) << more.error().detail();
    if (!*more) break;
    records.push_back(fields);
  }
  EXPECT_EQ(records, GetParam().records);
}

// A line with nothing on it gives no record, but a line holding one blank gives a record with one
// empty field. Two commas make three empty fields, and a quoted field of two quotes is a single
// quote character. Byte-order marks are dropped only at the very start; one before a later field
// stays in its text. Trimming takes vertical tab and form feed but leaves the no-break space, C2
// A0.
INSTANTIATE_TEST_SUITE_P(
    Bytes, CsvRecordsTest,
    testing::Values(RecordsCase{"Nothing", "", {}}, RecordsCase{"OnlyLineEnds", "\r\n\n\r", {}},
                    RecordsCase{"OneField", "a", {{"a"}}}, RecordsCase{"EmptyFields", ",,", {{"", "", ""}}},
                    RecordsCase{"BlankLineIsAnEmptyField", " \n", {{""}}},
                    RecordsCase{"Mixed", "a,\"b,c\"\r\n\"d\"\"e\",f\rg", {{"a", "b,c"}, {"d\"e", "f"}, {"g"}}},
                    RecordsCase{"QuotedEmptyAndQuote", "\"\",\"\"\"\"", {{"", "\""}}},
                    RecordsCase{"ByteOrderMarksOnlyAtTheStart", kBom + kBom + "a," + kBom + "b", {{"a", kBom + "b"}}},
                    RecordsCase{"TrimsAsciiWhiteSpaceOnly", " \t\x0B\x0C a\xC2\xA0 \r\n", {{"a\xC2\xA0"}}}),
    [](const testing::TestParamInfo<RecordsCase>& info) { return info.param.name; });

}  // namespace
