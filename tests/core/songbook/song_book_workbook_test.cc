// Reading the Song Book from real workbooks: written by openpyxl as a spreadsheet program
// would (inline strings, typed numbers, dates), written part by part for what openpyxl cannot
// write (shared strings with rich text, rich inline strings, cached formula results, cells
// without references, prefixed elements), saved by LibreOffice (shared strings), and damaged or
// hostile ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "song_book_formats.h"
#include "test_support.h"
#include "velmora/songbook/song_book_reader.h"
#include "workbook_fixtures.h"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::songbook;

namespace {

// Joins every field with " | ", so one expected line also pins the empty ones. The path is written
// with string(), in the system's own form, which agrees with the tables where the separator is
// '/'.
std::string describe(const SongEntry& e) {
  return e.song_id + " | " + e.title + " | " + e.title_en + " | " + e.path.string() + " | " + e.bpm + " | " + e.key +
         " | " + e.show_order + " | " + e.notes;
}

// The book as sorted lines, so that a mismatch shows every field of every entry.
std::vector<std::string> lines(const SongBook& book) {
  // Flattens the book into text, so that two books can be compared with one EXPECT_EQ on vectors
  // and a failure prints whole entries.
  std::vector<std::string> out;
  for (const auto& [id, entry] : book) {
    // The book is keyed by song id, and the key has to agree with the entry stored under it. The
    // lines below show only the entry, so a wrong key would otherwise go unseen.
    EXPECT_EQ(id, entry.song_id);
    out.push_back(describe(entry));
  }
  // Sorting takes the order of the container out of the comparison.
  std::sort(out.begin(), out.end());
  return out;
}

// Takes a copy, because the expected entries belong to a shared table that must not be reordered.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Replaces every occurrence from left to right. The text to look for must not be empty: an empty
// one is found again at each position, and the loop would never end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that itself contains the
  // searched text is not replaced again and cannot loop.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A Song Book header row and rows for the "zip" writer: inline strings, one per cell.
std::string inline_row(int row, const std::vector<std::string>& texts) {
  // The attributes use single quotes because the result is pasted into a JSON string, which double
  // quotes would end. The texts go in unescaped, so they must not contain '<', '&', double quotes
  // or backslashes.
  std::string xml = "<row r='" + std::to_string(row) + "'>";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // An empty text writes no cell, but the column still counts: {"S1", "", "x"} gives the cells A
    // and C, not A and B.
    if (texts[i].empty()) continue;
    // The column is a single letter counted from 'A', so a row can hold at most 26 texts.
    xml += "<c r='" + std::string(1, static_cast<char>('A' + i)) + std::to_string(row) + "' t='inlineStr'><is><t>" +
           texts[i] + "</t></is></c>";
  }
  return xml + "</row>";
}

// The three namespaces are long and appear in many recipes, so the tables write short placeholders
// and expand() puts these in. This one belongs to the elements of workbook, sheet and shared
// string parts.
const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Serves twice: as the namespace of the r:id attribute, and as the beginning of relationship
// types, where "REL/worksheet" stands for this text followed by "/worksheet".
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// The namespace of the .rels parts, which tie the parts of the package together.
const std::string kPkgRel = "http://schemas.openxmlformats.org/package/2006/relationships";

// ---- workbooks that read ------------------------------------------------------------------

struct ReadCase {
  // Both the test's name and the key under which the made workbook is found again, so it must be
  // unique in the table and hold only letters, digits and underscores.
  std::string name;
  // JSON for the workbook writer, before expand() has filled in the placeholders. Without
  // "writer": "zip" it describes cells by value; with it, the XML is given directly.
  std::string recipe;
  std::vector<std::string> entries;  // describe() of each entry, any order
};

// Some expected values follow from how a sheet stores them. Dates are day numbers with the time as
// a fraction: 2024-03-01 is 45352, 18:00 is 18/24 = 0.75, so both together read as 45352.75.
// Numbers too large for an int64, such as 1e20 and 12345678901234567890, read as
// 9223372036854775807. Of two rows with the id T007 the lower one wins, and of two Title columns
// the later one wins, even with an empty cell, after which the title falls back to the song id.
const std::vector<ReadCase>& read_cases() {
  // In the shared strings, _x000D_ and _x000A_ stand for CR and LF, while _x005F_ is an escaped
  // underscore, so "_x005F_x0041_" must give the text "_x0041_" and not the letter A. The <rPh>
  // reading is left out of the title. Where cells and rows carry no reference, they follow the one
  // before: after D1 the next cell is E1, and after row 5 comes row 6. The sparse sheet has a cell
  // at XFD1048576; a full grid up to there would be 1048576 x 16384, about 17 billion cells, so
  // the reader must not lay one out.
  static const std::vector<ReadCase> cases = {
      {"HeaderSpellingsOnSheet1",
       R"({"sheets": [{"title": "Sheet1", "rows": [
            ["song id", "TITLE", "Audio_Path", "Show order"],
            ["T001", "Intro", "Songs/intro.mp3", 1],
            ["T002", "Ballad", "Songs/ballad.wav", 2]]}]})",
       {"T001 | Intro |  | Songs/intro.mp3 |  |  | 1 | ", "T002 | Ballad |  | Songs/ballad.wav |  |  | 2 | "}},
      {"ChineseHeaders",
       R"({"sheets": [{"title": "歌曲", "rows": [
            ["歌曲 ID", "歌名", "英文名", "Logic 工程路径", "BPM", "调", "演出序号", "备注"],
            ["T001", "夜曲", "Nocturne", "歌/夜曲.mp3", 72, "Bm", 2, "慢"]]}]})",
       {"T001 | 夜曲 | Nocturne | 歌/夜曲.mp3 | 72 | Bm | 2 | 慢"}},
      {"TypedNumbersAndText",
       R"({"sheets": [{"title": "Sheet1", "rows": [
            ["Song ID", "Audio Path", "BPM", "Show Order", "Notes"],
            ["T1", "a.mp3", 120, 3, "x"],
            ["T2", "b.mp3", 120.5, 3.5, null],
            ["T3", "c.mp3", {"number": 96, "format": "0.00"}, " 3 ", -2],
            ["T4", "d.mp3", 1e20, 0.1, 1000000],
            ["T5", "e.mp3", 3.0, 1e-7, 12345678901234567890],
            [1001, "f.mp3", -0.5, 2.25e-3, 123456789012]]}]})",
       {"T1 | T1 |  | a.mp3 | 120 |  | 3 | x", "T2 | T2 |  | b.mp3 | 120.5 |  | 3.5 | ",
        "T3 | T3 |  | c.mp3 | 96 |  | 3 | -2", "T4 | T4 |  | d.mp3 | 9223372036854775807 |  | 0.1 | 1000000",
        "T5 | T5 |  | e.mp3 | 3 |  | 0.0000001 | 9223372036854775807",
        // openpyxl writes 1e20 as "1e+20" and 1e-7 as "1e-07": exponent forms read the same.
        // A whole number typed as the Song ID reads as its digits.
        "1001 | 1001 |  | f.mp3 | -0.5 |  | 0.00225 | 123456789012"}},
      {"DatesTimesAndBooleans",
       R"({"sheets": [{"title": "Sheet1", "rows": [
            ["Song ID", "Audio Path", "BPM", "Key", "Show Order", "Notes"],
            ["T1", "a.mp3", {"time": "18:00:00"}, true, {"date": "2024-03-01"}, {"datetime": "2024-03-01T18:00:00"}],
            ["T2", "b.mp3", {"number": 1.5, "format": "[h]:mm"}, false, {"number": 2, "format": "0.00"}, null]]}]})",
       {"T1 | T1 |  | a.mp3 | 0.75 | true | 45352 | 45352.75", "T2 | T2 |  | b.mp3 | 1.5 | false | 2 | "}},
      {"EmptyTitlesAndSkippedRows",
       R"({"sheets": [{"title": "Sheet1", "rows": [
            ["Song ID", "Title", "Audio Path"],
            ["T001", null, "a.mp3"],
            ["T002", "", "b.mp3"],
            ["T003", {"formula": "=A2"}, "c.mp3"],
            ["#T003", "Hidden", "d.mp3"],
            [null, "No ID", "e.mp3"],
            ["T005", "No path", null],
            ["   ", "Blank ID", "f.mp3"],
            ["T006", "  Spaced  ", "  g.mp3  "]]}]})",
       {"T001 | T001 |  | a.mp3 |  |  |  | ", "T002 | T002 |  | b.mp3 |  |  |  | ",
        // openpyxl stores formulas without a cached result: the cell reads as empty.
        "T003 | T003 |  | c.mp3 |  |  |  | ", "T006 | Spaced |  | g.mp3 |  |  |  | "}},
      {"DuplicateSongIds",
       R"({"sheets": [{"title": "Sheet1", "rows": [
            ["Song ID", "Title", "Audio Path"],
            ["T007", "Upper", "upper.mp3"], ["T001", "Other", "o.mp3"], ["T007", "Lower", "lower.mp3"]]}]})",
       {"T001 | Other |  | o.mp3 |  |  |  | ", "T007 | Lower |  | lower.mp3 |  |  |  | "}},
      {"TildePaths",
       R"({"sheets": [{"title": "Sheet1", "rows": [
            ["Song ID", "Audio Path"],
            ["T1", "~/Music/a.mp3"], ["T2", "~~//b.mp3"], ["T3", "Songs/c.mp3"], ["T4", "Demo.LOGICX"]]}]})",
       {"T1 | T1 |  | /home/player/Music/a.mp3 |  |  |  | ", "T2 | T2 |  | /home/player/b.mp3 |  |  |  | ",
        "T3 | T3 |  | Songs/c.mp3 |  |  |  | ", "T4 | T4 |  | Demo.LOGICX |  |  |  | "}},
      {"UsedAreaStartsAtC3",
       R"({"sheets": [{"title": "Sheet1", "start": "C3", "rows": [
            ["Song ID", "Title", "Audio Path"], ["T1", "One", "one.mp3"], [null, null, null], ["T2", "Two", "two.mp3"]]}]})",
       {"T1 | One |  | one.mp3 |  |  |  | ", "T2 | Two |  | two.mp3 |  |  |  | "}},
      {"FirstSheetNamedAnything",
       R"({"sheets": [
            {"title": "Tour 2024", "rows": [["Song ID", "Audio Path"], ["T1", "tour.mp3"]]},
            {"title": "Song Book", "rows": [["Song ID", "Audio Path"], ["X1", "other.mp3"]]}],
           "active": "Song Book"})",
       {"T1 | T1 |  | tour.mp3 |  |  |  | "}},
      {"FirstSheetStoredInAnotherPart",
       R"({"sheets": [
            {"title": "Live", "rows": [["Song ID", "Audio Path"], ["T1", "live.mp3"]]},
            {"title": "Archive", "rows": [["Song ID", "Audio Path"], ["X1", "archive.mp3"]]}],
           "rename": {"xl/worksheets/sheet1.xml": "xl/worksheets/sheet7.xml",
                      "xl/worksheets/sheet2.xml": "xl/worksheets/sheet1.xml"}})",
       {"T1 | T1 |  | live.mp3 |  |  |  | "}},
      {"HeaderWithoutSongIdGivesNothing",
       R"({"sheets": [{"title": "Sheet1", "rows": [["Title", "Audio Path"], ["One", "one.mp3"]]}]})",
       {}},
      {"ExtraColumnsAndRepeatedKeys",
       R"({"sheets": [{"title": "Sheet1", "rows": [
            ["Song ID", "Tempo", "Title", "Audio Path", "Title", " notes "],
            ["T1", "fast", "First", "a.mp3", "Second", "n"],
            ["T2", "", "First", "b.mp3", null, "m"]]}]})",
       // A later column with the same key wins, also when its cell is empty.
       {"T1 | Second |  | a.mp3 |  |  |  | n", "T2 | T2 |  | b.mp3 |  |  |  | m"}},
      {"SharedStringsRichTextAndPhonetics",
       R"({"writer": "zip",
           "shared_strings": ["<t>Song ID</t>", "<r><rPr><b/></rPr><t>Ti</t></r><r><t>tle</t></r>",
             "<t>Audio Path</t>", "<t>Notes</t>", "<t>T001</t>",
             "<r><t xml:space='preserve'>Hello </t></r><r><rPr><i/></rPr><t>World</t></r>",
             "<t>歌</t><rPh sb='0' eb='1'><t>うた</t></rPh><phoneticPr fontId='1'/>", "<t>a.mp3</t>",
             "<t>Line one_x000D__x000A_Line two _x005F_x0041_</t>"],
           "sheet": "<sheetData><row r='1'><c r='A1' t='s'><v>0</v></c><c r='B1' t='s'><v>1</v></c><c r='C1' t='s'><v>2</v></c><c r='D1' t='s'><v>3</v></c></row><row r='2'><c r='A2' t='s'><v>4</v></c><c r='B2' t='s'><v>5</v></c><c r='C2' t='s'><v>7</v></c><c r='D2' t='s'><v>8</v></c></row><row r='3'><c r='A3' t='inlineStr'><is><t>T002</t></is></c><c r='B3' t='s'><v>6</v></c><c r='C3' t='s'><v>7</v></c></row></sheetData>"})",
       {"T001 | Hello World |  | a.mp3 |  |  |  | Line one\r\nLine two _x0041_", "T002 | 歌 |  | a.mp3 |  |  |  | "}},
      {"InlineStringsFormulaResultsAndTypes",
       R"({"writer": "zip",
           "sheet": "<sheetData><row r='1'><c r='A1' t='inlineStr'><is><t>Song ID</t></is></c><c r='B1' t='inlineStr'><is><t>Title</t></is></c><c r='C1' t='inlineStr'><is><t>Audio Path</t></is></c><c r='D1' t='inlineStr'><is><t>BPM</t></is></c><c r='E1' t='inlineStr'><is><t>Key</t></is></c><c r='F1' t='inlineStr'><is><t>Show Order</t></is></c><c r='G1' t='inlineStr'><is><t>Notes</t></is></c></row><row r='2'><c r='A2' t='inlineStr'><is><t>T1</t></is></c><c r='B2' t='str'><f>CONCAT(\"Intro\",\" Live\")</f><v>Intro Live</v></c><c r='C2' t='inlineStr'><is><r><t>Songs/</t></r><r><rPr><b/></rPr><t>a.mp3</t></r></is></c><c r='D2'><f>60*2</f><v>120</v></c><c r='E2' t='b'><v>1</v></c><c r='F2'><v>1.0</v></c><c r='G2' t='e'><f>NA()</f><v>#N/A</v></c></row><row r='3'><c r='A3' t='inlineStr'><is><t>T2</t></is></c><c r='B3' t='str'><f>A99</f><v>  </v></c><c r='C3' t='inlineStr'><is><t>b.mp3</t></is></c><c r='D3' t='n'><v>1E+3</v></c><c r='E3' t='b'><v>0</v></c><c r='F3'><v>-2.50</v></c><c r='G3' t='d'><v>2024-03-01T00:00:00</v></c></row><row r='4'><c r='A4' t='inlineStr'><is><t>T3</t></is></c><c r='C4' t='inlineStr'><is><t>c.mp3</t></is></c><c r='D4'><v> 7 </v></c><c r='E4' t='inlineStr'><is/></c><c r='F4'><v>.5</v></c><c r='G4'><v>12345678901234567890</v></c></row></sheetData>"})",
       {"T1 | Intro Live |  | Songs/a.mp3 | 120 | true | 1 | ",
        "T2 | T2 |  | b.mp3 | 1000 | false | -2.5 | 2024-03-01T00:00:00",
        "T3 | T3 |  | c.mp3 | 7 |  | 0.5 | 9223372036854775807"}},
      {"CellsAndRowsWithoutReferences",
       R"({"writer": "zip",
           "sheet": "<sheetData><row><c t='inlineStr'><is><t>Song ID</t></is></c><c t='inlineStr'><is><t>Audio Path</t></is></c><c r='D1' t='inlineStr'><is><t>Title</t></is></c><c t='inlineStr'><is><t>Notes</t></is></c></row><row><c t='inlineStr'><is><t>T1</t></is></c><c t='inlineStr'><is><t>a.mp3</t></is></c><c r='D2' t='inlineStr'><is><t>First</t></is></c><c><v>5</v></c></row><row r='5'><c r='B5' t='inlineStr'><is><t>b.mp3</t></is></c><c r='A5' t='inlineStr'><is><t>T5</t></is></c></row><row><c t='inlineStr'><is><t>T6</t></is></c><c t='inlineStr'><is><t>c.mp3</t></is></c></row></sheetData>"})",
       {"T1 | First |  | a.mp3 |  |  |  | 5", "T5 | T5 |  | b.mp3 |  |  |  | ", "T6 | T6 |  | c.mp3 |  |  |  | "}},
      {"WorkbookOrderAbsoluteTargetsAndChartSheets",
       R"({"writer": "zip",
           "parts": {
             "xl/workbook.xml": "<workbook xmlns='MAIN' xmlns:r='REL'><sheets><sheet name='Chart' sheetId='3' r:id='rId9'/><sheet name='Songs' sheetId='2' r:id='rId7'/><sheet name='Old' sheetId='1' r:id='rId1'/></sheets></workbook>",
             "xl/_rels/workbook.xml.rels": "<Relationships xmlns='PKGREL'><Relationship Id='rId1' Type='REL/worksheet' Target='worksheets/sheet1.xml'/><Relationship Id='rId7' Type='REL/worksheet' Target='/xl/worksheets/sheet3.xml'/><Relationship Id='rId9' Type='REL/chartsheet' Target='chartsheets/sheet1.xml'/><Relationship Id='rId2' Type='REL/sharedStrings' Target='./sharedStrings.xml'/></Relationships>",
             "xl/worksheets/sheet3.xml": "<worksheet xmlns='MAIN'><sheetData>ROWS</sheetData></worksheet>"},
           "sheet": "<sheetData><row r='1'><c r='A1' t='inlineStr'><is><t>Song ID</t></is></c></row></sheetData>"})",
       {"S1 | Songs first |  | songs.mp3 |  |  |  | "}},
      {"PrefixedElementsAndStrictNamespaces",
       R"({"writer": "zip",
           "parts": {
             "_rels/.rels": "<Relationships xmlns='PKGREL'><Relationship Id='R1' Type='http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument' Target='/book/main.xml'/></Relationships>",
             "book/main.xml": "<x:workbook xmlns:x='http://purl.oclc.org/ooxml/spreadsheetml/main' xmlns:r='http://purl.oclc.org/ooxml/officeDocument/relationships'><x:sheets><x:sheet name='Songs' sheetId='1' r:id='R5'/></x:sheets></x:workbook>",
             "book/_rels/main.xml.rels": "<Relationships xmlns='PKGREL'><Relationship Id='R5' Type='http://purl.oclc.org/ooxml/officeDocument/relationships/worksheet' Target='sheets/songs.xml'/><Relationship Id='R6' Type='http://purl.oclc.org/ooxml/officeDocument/relationships/sharedStrings' Target='strings.xml'/></Relationships>",
             "book/strings.xml": "<x:sst xmlns:x='http://purl.oclc.org/ooxml/spreadsheetml/main'><x:si><x:t>Song ID</x:t></x:si><x:si><x:t>Audio Path</x:t></x:si></x:sst>",
             "book/sheets/songs.xml": "<x:worksheet xmlns:x='http://purl.oclc.org/ooxml/spreadsheetml/main'><x:sheetData><x:row r='1'><x:c r='A1' t='s'><x:v>0</x:v></x:c><x:c r='B1' t='s'><x:v>1</x:v></x:c></x:row><x:row r='2'><x:c r='A2' t='inlineStr'><x:is><x:t>P1</x:t></x:is></x:c><x:c r='B2' t='inlineStr'><x:is><x:t>p.mp3</x:t></x:is></x:c></x:row></x:sheetData></x:worksheet>",
             "xl/workbook.xml": null, "xl/_rels/workbook.xml.rels": null, "xl/worksheets/sheet1.xml": null}})",
       {"P1 | P1 |  | p.mp3 |  |  |  | "}},
      {"HeaderBelowFormattedCells",
       R"({"writer": "zip",
           "sheet": "<dimension ref='A1:B2'/><sheetData><row r='1'><c r='A1' s='0'/><c r='B1' s='0'/></row>HEADER2<row r='3'><c r='A3' t='inlineStr'><is><t>T3</t></is></c><c r='B3' t='inlineStr'><is><t>three.mp3</t></is></c></row><row r='99'><c r='A99'><f>1+1</f></c></row></sheetData>"})",
       {"T3 | T3 |  | three.mp3 |  |  |  | "}},
      {"RowsOutOfOrderAndRepeatedCells",
       R"({"writer": "zip",
           "sheet": "<sheetData>HEADER1<row r='3'><c r='A3' t='inlineStr'><is><t>T3</t></is></c><c r='B3' t='inlineStr'><is><t>three.mp3</t></is></c></row><row r='2'><c r='A2' t='inlineStr'><is><t>T2</t></is></c><c r='B2' t='inlineStr'><is><t>old.mp3</t></is></c><c r='B2' t='inlineStr'><is><t>new.mp3</t></is></c></row></sheetData>"})",
       {"T2 | T2 |  | new.mp3 |  |  |  | ", "T3 | T3 |  | three.mp3 |  |  |  | "}},
      {"SparseAreaUpToTheLastCell",
       R"({"writer": "zip",
           "sheet": "<dimension ref='A1'/><sheetData>HEADER1<row r='2'><c r='A2' t='inlineStr'><is><t>T2</t></is></c><c r='B2' t='inlineStr'><is><t>two.mp3</t></is></c></row><row r='1048576'><c r='XFD1048576' t='inlineStr'><is><t>far away</t></is></c></row></sheetData>"})",
       {"T2 | T2 |  | two.mp3 |  |  |  | "}},
      {"NoPackageRelationshipsNoSharedStringsRelationship",
       R"({"writer": "zip", "shared_strings": ["<t>Song ID</t>", "<t>Audio Path</t>"],
           "parts": {"_rels/.rels": null,
             "xl/_rels/workbook.xml.rels": "<Relationships xmlns='PKGREL'><Relationship Id='rId1' Type='REL/worksheet' Target='worksheets/sheet1.xml'/></Relationships>"},
           "sheet": "<sheetData><row r='1'><c r='A1' t='s'><v>0</v></c><c r='B1' t='s'><v>1</v></c></row><row r='2'><c r='A2' t='inlineStr'><is><t>N1</t></is></c><c r='B2' t='inlineStr'><is><t>n.mp3</t></is></c></row></sheetData>"})",
       {"N1 | N1 |  | n.mp3 |  |  |  | "}},
      {"StoredWithoutCompression",
       R"({"writer": "zip", "method": "store", "sheet": "<sheetData>HEADER1<row r='2'><c r='A2' t='inlineStr'><is><t>T2</t></is></c><c r='B2' t='inlineStr'><is><t>two.mp3</t></is></c></row></sheetData>"})",
       {"T2 | T2 |  | two.mp3 |  |  |  | "}},
  };
  // The list is built on the first call and then kept, so the suite's setup and the instantiation
  // below work on the same cases, and the reference stays valid for the whole run.
  return cases;
}

// Fills the placeholders the tables use for long namespaces and the usual header row.
std::string expand(std::string recipe) {
  // The placeholders are plain text and are replaced wherever they appear, so no title, path or
  // other cell text in a recipe may contain one of these capitalised words. The search minds the
  // case, so the JSON key "rows" is not touched.
  recipe = replace_all(recipe, "HEADER1", inline_row(1, {"Song ID", "Audio Path"}));
  // The same header for sheets whose first row is taken by something else; the row number is part
  // of the XML, so it needs a placeholder of its own.
  recipe = replace_all(recipe, "HEADER2", inline_row(2, {"Song ID", "Audio Path"}));
  // A whole small sheet of a header and one song, for recipes in which the position of the sheet
  // is what counts and not its rows.
  recipe = replace_all(
      recipe, "ROWS",
      inline_row(1, {"Song ID", "Title", "Audio Path"}) + inline_row(2, {"S1", "Songs first", "songs.mp3"}));
  // Replaced without its quotes, since no other placeholder contains this word.
  recipe = replace_all(recipe, "PKGREL", kPkgRel);
  // The quotes limit the match to complete attribute values and are put back around the namespace.
  recipe = replace_all(recipe, "'MAIN'", "'" + kMain + "'");
  // Only the opening quote is part of the match. The type's own ending and the closing quote
  // follow in the recipe, so 'REL/worksheet' and 'REL/chartsheet' are both served.
  recipe = replace_all(recipe, "'REL/", "'" + kRel + "/");
  // Matches only where REL is the whole value. The quotes also keep it apart from 'PKGREL', so
  // these replacements do not depend on their order.
  recipe = replace_all(recipe, "'REL'", "'" + kRel + "'");
  return recipe;
}

// The workbooks of all cases are made together, once for the suite, and each test then picks its
// own by name. The state is static because gtest creates a new fixture object for each test. The
// tests only read the files, so they can run in any order or on their own.
class ReadWorkbookTest : public testing::TestWithParam<ReadCase> {
 public:
  static void SetUpTestSuite() {
    // The folder must exist before the workbooks are written into it.
    folder_ = std::make_unique<test::TempDir>();
    std::vector<test::WorkbookRecipe> recipes;
    // The recipe is expanded here and not in the table, so the table stays readable. The case's
    // name goes along as the key for finding the file later.
    for (const ReadCase& c : read_cases()) recipes.push_back({c.name, expand(c.recipe)});
    // If a workbook was not made, its name is missing from this map, and the test of that case
    // says so.
    files_ = test::make_workbooks(folder_->path(), recipes);
  }
  // Lets go of the folder when the last test of the suite is done, instead of leaving it to the
  // destruction of static objects at the end of the program. The paths in files_ lead nowhere
  // afterwards.
  static void TearDownTestSuite() { folder_.reset(); }

 protected:
  // A pointer, so that the folder is made in the suite's setup and not already when the program
  // loads.
  static inline std::unique_ptr<test::TempDir> folder_;
  // From the case's name to the workbook made for it.
  static inline std::map<std::string, fs::path> files_;
};

// Each case checks the complete book, so an entry too many fails just like a missing one, and a
// case without entries demands a book that reads well but is empty.
TEST_P(ReadWorkbookTest, ReadsTheFirstWorksheet) {
  // The tilde paths in the table are resolved while the book is read, so HOME has to be set before
  // that and must match the /home/player of the expected lines.
  test::ScopedEnv home("HOME", "/home/player");
  // Checked first because operator[] on the next line would add an empty path for an unknown name,
  // and the test would then fail with a misleading message about the file.
  ASSERT_TRUE(files_.count(GetParam().name)) << "workbook not made";
  auto book = read_song_book(files_[GetParam().name]);
  ASSERT_TRUE(book.ok()) << book.error().printed();
  // Both sides are sorted, so the table may list its entries in any order.
  EXPECT_EQ(lines(*book), sorted(GetParam().entries));
}

// The generator names each test after its case, so a single workbook can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Workbooks, ReadWorkbookTest, testing::ValuesIn(read_cases()),
                         [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// ---- workbooks that fail ------------------------------------------------------------------

struct FailCase {
  // Names the test and finds its workbook, under the same rules as in the table of readable
  // workbooks.
  std::string name;
  std::string recipe;
  // Io covers files, parts and cells that cannot be read. Internal covers workbooks that read well
  // but hold nothing to use, such as no worksheet or an empty header row, and the refused Logic
  // project.
  ErrorKind kind;
  // The beginning tells how far the reader came: "Cannot open Excel" for the package, the workbook
  // part and the shared strings, "Cannot read worksheet" once the sheet itself is concerned.
  std::string detail;  // "{path}" stands for the workbook's path; a final "*" for any reason
};

// A valid sheet that the damage below is done to.
constexpr const char* kSongSheet =
    R"("sheet": "<sheetData><row r='1'><c r='A1' t='inlineStr'><is><t>Song ID</t></is></c><c r='B1' t='inlineStr'><is><t>Audio Path</t></is></c></row><row r='2'><c r='A2' t='inlineStr'><is><t>T1</t></is></c><c r='B2' t='inlineStr'><is><t>a.mp3</t></is></c></row></sheetData>")";

std::string zip_recipe(const std::string& extra) {
  // The extra members are pasted directly behind the "sheet" member, so the text passed in must
  // begin with a comma. Replacing the part xl/worksheets/sheet1.xml through "parts" takes the
  // place of the sheet given here.
  return std::string(R"({"writer": "zip", )") + kSongSheet + extra + "}";
}

// The XML is well formed, so only its depth can be the reason for refusing it. At 100000 levels it
// is 700000 characters long, seven for each level, while the reader gives up at 128.
std::string nested(int depth) {
  std::string xml;
  for (int i = 0; i < depth; ++i) xml += "<g>";
  for (int i = 0; i < depth; ++i) xml += "</g>";
  return xml;
}

// Several limits are met as closely as possible. Column XFD is 24 x 676 + 6 x 26 + 4 = 16384, so
// XFE1 is the first cell too far, and row 1048577 the first row. 269484032 bytes are 257 MiB, one
// more than a part may have. A part of 33554432 bytes passes the ratio of 1000 when it is stored
// in fewer than 33555 bytes. Of the shared string, 34 copies make 132600000 bytes, and a 35th
// would go over the 134217728 of 128 MiB.
const std::vector<FailCase>& fail_cases() {
  static const std::vector<FailCase> cases = {
      {"TruncatedZip",
       R"({"sheets": [{"title": "Sheet1", "rows": [["Song ID", "Audio Path"], ["T1", "a.mp3"]]}], "truncate": 3000})",
       ErrorKind::Io, "Cannot open Excel {path}: not a zip archive, so not an Excel workbook"},
      {"ZipWithoutWorkbook", zip_recipe(R"(, "parts": {"xl/workbook.xml": null})"), ErrorKind::Io,
       "Cannot open Excel {path}: the package holds no workbook part (xl/workbook.xml)"},
      {"ZipWithoutWorkbookRelationships", zip_recipe(R"(, "parts": {"xl/_rels/workbook.xml.rels": null})"),
       ErrorKind::Io, "Cannot open Excel {path}: xl/_rels/workbook.xml.rels: part is missing from the workbook"},
      {"MalformedWorkbookPart", zip_recipe(R"(, "parts": {"xl/workbook.xml": "<workbook><sheets></workbook>"})"),
       ErrorKind::Io, "Cannot open Excel {path}: xl/workbook.xml: malformed XML at line 1: mismatched tag"},
      {"WorkbookPartOfAnotherKind", zip_recipe(R"(, "parts": {"xl/workbook.xml": "<html/>"})"), ErrorKind::Io,
       "Cannot open Excel {path}: xl/workbook.xml: not a workbook part (root element <html>) (line 1)"},
      {"MalformedSharedStrings", zip_recipe(R"(, "shared_strings": ["<t>unclosed"])"), ErrorKind::Io,
       "Cannot open Excel {path}: xl/sharedStrings.xml: malformed XML at line 1: mismatched tag"},
      {"NoSheets", zip_recipe(R"(, "parts": {"xl/workbook.xml": "<workbook xmlns='MAIN'><sheets/></workbook>"})"),
       ErrorKind::Internal, "Excel has no worksheets"},
      {"OnlyAChartSheet",
       zip_recipe(
           R"(, "parts": {"xl/_rels/workbook.xml.rels": "<Relationships xmlns='PKGREL'><Relationship Id='rId1' Type='REL/chartsheet' Target='chartsheets/sheet1.xml'/></Relationships>"})"),
       ErrorKind::Internal, "Excel has no worksheets"},
      {"ZipMissingItsSheet", zip_recipe(R"(, "parts": {"xl/worksheets/sheet1.xml": null})"), ErrorKind::Io,
       "Cannot read worksheet: xl/worksheets/sheet1.xml: part is missing from the workbook"},
      {"SheetWithoutRelationship",
       zip_recipe(
           R"(, "parts": {"xl/workbook.xml": "<workbook xmlns='MAIN' xmlns:r='REL'><sheets><sheet name='Lost' sheetId='1' r:id='rId42'/></sheets></workbook>"})"),
       ErrorKind::Io, "Cannot read worksheet: sheet 'Lost' has no part in the workbook's relationships"},
      {"EmptySheet", R"({"writer": "zip", "sheet": "<sheetData/>"})", ErrorKind::Internal, "Excel header row is empty"},
      {"OnlyFormattedCells",
       R"({"writer": "zip", "sheet": "<sheetData><row r='1'><c r='A1' s='0'/></row></sheetData>"})",
       ErrorKind::Internal, "Excel header row is empty"},
      {"MalformedSheet", R"({"writer": "zip", "sheet": "<sheetData><row></sheetData>"})", ErrorKind::Io,
       "Cannot read worksheet: xl/worksheets/sheet1.xml: malformed XML at line 2: mismatched tag"},
      {"SheetPartOfAnotherKind", zip_recipe(R"(, "parts": {"xl/worksheets/sheet1.xml": "<chartsheet xmlns='MAIN'/>"})"),
       ErrorKind::Io,
       "Cannot read worksheet: xl/worksheets/sheet1.xml: not a worksheet (root element <chartsheet>) (line 1)"},
      {"DeeplyNestedXml", std::string(R"({"writer": "zip", "sheet": ")") + nested(100000) + "\"}", ErrorKind::Io,
       "Cannot read worksheet: xl/worksheets/sheet1.xml: elements nested deeper than 128 levels (line 2)"},
      {"EntityExpansion",
       zip_recipe(
           R"(, "parts": {"xl/worksheets/sheet1.xml": "<?xml version='1.0'?><!DOCTYPE w [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>]><worksheet xmlns='MAIN'><sheetData><row><c t='inlineStr'><is><t>&b;</t></is></c></row></sheetData></worksheet>"})"),
       ErrorKind::Io,
       "Cannot read worksheet: xl/worksheets/sheet1.xml: document type declarations are not allowed (line 1)"},
      {"SharedStringOutOfRange",
       R"({"writer": "zip", "shared_strings": ["<t>Song ID</t>"], "sheet": "<sheetData><row r='1'><c r='A1' t='s'><v>0</v></c><c r='B1' t='s'><v>9</v></c></row></sheetData>"})",
       ErrorKind::Io,
       "Cannot read worksheet: xl/worksheets/sheet1.xml: cell B1 refers to shared string 9, but the workbook has 1 "
       "(line 2)"},
      {"CellBeyondTheLastColumn",
       R"({"writer": "zip", "sheet": "<sheetData><row r='1'><c r='XFE1'><v>1</v></c></row></sheetData>"})",
       ErrorKind::Io,
       "Cannot read worksheet: xl/worksheets/sheet1.xml: cell reference 'XFE1' is not a cell of the sheet (A1 to "
       "XFD1048576) (line 2)"},
      {"RowBeyondTheLastRow",
       R"({"writer": "zip", "sheet": "<sheetData><row r='1048577'><c><v>1</v></c></row></sheetData>"})", ErrorKind::Io,
       "Cannot read worksheet: xl/worksheets/sheet1.xml: row number '1048577' is outside the sheet (1 to 1048576) "
       "(line 2)"},
      {"TooManyCellsWithoutReferences",
       std::string(
           R"({"writer": "zip", "sheet": "<sheetData><row r='1'><c r='XFD1'><v>1</v></c><c><v>2</v></c></row></sheetData>"})"),
       ErrorKind::Io, "Cannot read worksheet: xl/worksheets/sheet1.xml: row 1 has more than 16384 columns (line 2)"},
      {"TextInANumberCell",
       R"({"writer": "zip", "sheet": "<sheetData><row r='1'><c r='A1'><v>twelve</v></c></row></sheetData>"})",
       ErrorKind::Io, "Cannot read worksheet: xl/worksheets/sheet1.xml: cell A1 holds 'twelve', not a number (line 2)"},
      {"InfinityInANumberCell",
       R"({"writer": "zip", "sheet": "<sheetData><row r='1'><c r='A1'><v>inf</v></c></row></sheetData>"})",
       ErrorKind::Io, "Cannot read worksheet: xl/worksheets/sheet1.xml: cell A1 holds 'inf', not a number (line 2)"},
      {"UnknownCellType",
       R"({"writer": "zip", "sheet": "<sheetData><row r='1'><c r='A1' t='q'><v>1</v></c></row></sheetData>"})",
       ErrorKind::Io, "Cannot read worksheet: xl/worksheets/sheet1.xml: cell A1 has the unknown type 'q' (line 2)"},
      // Stored uncompressed and changed within a text, so that only the checksum can tell.
      {"DamagedData",
       zip_recipe(
           R"(, "method": "store", "corrupt": {"part": "xl/worksheets/sheet1.xml", "find": "a.mp3", "replace": "b.mp3"})"),
       ErrorKind::Io, "Cannot read worksheet: xl/worksheets/sheet1.xml: damaged data (CRC error)"},
      {"DamagedCompressedData", zip_recipe(R"(, "corrupt": {"part": "xl/worksheets/sheet1.xml"})"), ErrorKind::Io,
       "Cannot read worksheet: xl/worksheets/sheet1.xml: *"},
      {"ZipBombByDeclaredSize", zip_recipe(R"(, "bomb": {"part": "xl/worksheets/sheet1.xml", "size": 269484032})"),
       ErrorKind::Io,
       "Cannot read worksheet: xl/worksheets/sheet1.xml: part declares 269484032 bytes, more than the 256 MiB a "
       "workbook part may have"},
      {"ZipBombLyingAboutItsSize",
       zip_recipe(
           R"(, "bomb": {"part": "xl/worksheets/sheet1.xml", "size": 8388608}, "lie_size": {"part": "xl/worksheets/sheet1.xml", "size": 1000})"),
       ErrorKind::Io,
       "Cannot read worksheet: xl/worksheets/sheet1.xml: part inflates to more than the 1000 bytes it declares"},
      {"ZipBombByRatio",
       zip_recipe(R"(, "bomb": {"part": "xl/worksheets/sheet1.xml", "size": 33554432, "method": "bzip2"})"),
       ErrorKind::Io,
       "Cannot read worksheet: xl/worksheets/sheet1.xml: part inflates more than 1000 times its stored size (a zip "
       "bomb?)"},
      // 4 MB of text in one shared string, used by 100,000 cells: 400 GB if every cell copied it.
      {"OneSharedStringInEveryCell",
       R"({"writer": "zip", "one_string_everywhere": {"bytes": 3900000, "cells": 100000}})", ErrorKind::Io,
       "Cannot read worksheet: xl/worksheets/sheet1.xml: the cells would take more than the 128 MiB of memory a "
       "worksheet may have (at cell E4) (line 2)"},
      {"LogicProjectRow",
       R"({"sheets": [{"title": "Sheet1", "rows": [["Song ID", "Audio Path"], ["T1", "a.mp3"], ["T2", "Projects/Demo.logicx"], ["T3", "c.mp3"]]}]})",
       ErrorKind::Internal, "'Projects/Demo.logicx' is a Logic project — desktop edition supports MP3/WAV only"},
  };
  // Kept for the whole run like the list of readable workbooks, so setup and instantiation share
  // one table.
  return cases;
}

// Has its own folder and map: static members belong to the class, so the two suites cannot mix up
// their files even where two cases have the same name.
class FailingWorkbookTest : public testing::TestWithParam<FailCase> {
 public:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<test::TempDir>();
    std::vector<test::WorkbookRecipe> recipes;
    // The failing recipes use the same placeholders for the namespaces, so they have to be
    // expanded too.
    for (const FailCase& c : fail_cases()) recipes.push_back({c.name, expand(c.recipe)});
    // Damage such as a truncated archive or a wrong declared size is part of the recipe, so the
    // files are complete when this returns and the tests do not alter them.
    files_ = test::make_workbooks(folder_->path(), recipes);
  }
  static void TearDownTestSuite() { folder_.reset(); }

 protected:
  static inline std::unique_ptr<test::TempDir> folder_;
  static inline std::map<std::string, fs::path> files_;
};

// Checks three things for each workbook: the kind of the error, its exact text and the time it
// took. The exact text matters because many of these files would also fail later for another
// reason, and the wording shows which check stopped them.
TEST_P(FailingWorkbookTest, FailsWithTheRightKindAndText) {
  ASSERT_TRUE(files_.count(GetParam().name)) << "workbook not made";
  // Bound to the map's own element, which stays in place; the check before it guarantees that the
  // name is there.
  const fs::path& file = files_[GetParam().name];
  // steady_clock never jumps when the system's time is set, so the measured time cannot be
  // negative or too long because of that.
  auto started = std::chrono::steady_clock::now();
  auto book = read_song_book(file);
  // Taken directly after the read, so that the comparisons below do not count.
  auto took = std::chrono::steady_clock::now() - started;
  // The message asks for the number of entries, which exists only if the read succeeded. gtest
  // evaluates it just in that case.
  ASSERT_FALSE(book.ok()) << "read " << book->size() << " entries";
  EXPECT_EQ(book.error().kind(), GetParam().kind) << book.error().printed();
  // The workbooks lie in a temporary folder, so the table cannot know their paths and the
  // placeholder is filled in here.
  std::string expected = replace_all(GetParam().detail, "{path}", file.string());
  // The star is a mark of the table and not a character of the message. It is understood only at
  // the end of the text.
  if (expected.ends_with('*')) {
    // What zlib makes of damaged data varies with the damage; the part must be named.
    expected.pop_back();
    EXPECT_EQ(book.error().detail().substr(0, expected.size()), expected);
    // Something must follow the fixed beginning, so an error that names the part but gives no
    // reason fails the case.
    EXPECT_GT(book.error().detail().size(), expected.size());
  } else {
    EXPECT_EQ(book.error().detail(), expected);
  }
  // Hostile files are refused quickly, before much is inflated or parsed.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Both tables name their suite's instantiation Workbooks; the fixture's name keeps the full test
// names apart.
INSTANTIATE_TEST_SUITE_P(Workbooks, FailingWorkbookTest, testing::ValuesIn(fail_cases()),
                         [](const testing::TestParamInfo<FailCase>& info) { return info.param.name; });

// ---- files that are not workbooks at all --------------------------------------------------

struct NotAWorkbookCase {
  std::string name;
  // A std::string and not a C string, because the contents may include zero bytes, which would
  // otherwise cut them short.
  std::string bytes;
};

// Each test writes its own small file, so no shared folder or setup for the suite is needed here.
class NotAWorkbookTest : public testing::TestWithParam<NotAWorkbookCase> {};

TEST_P(NotAWorkbookTest, IsRefusedAsNotAZipArchive) {
  test::TempDir dir;
  // The extension is right on purpose: it leads the file to the workbook reader, so the refusal
  // has to come from the contents.
  fs::path file = dir / "Song Book.xlsx";
  test::write_file(file, GetParam().bytes);
  auto book = read_song_book(file);
  ASSERT_FALSE(book.ok());
  EXPECT_EQ(book.error().kind(), ErrorKind::Io);
  EXPECT_EQ(book.error().detail(),
            "Cannot open Excel " + file.string() + ": not a zip archive, so not an Excel workbook");
}

// The old Excel case gives its length of 8 explicitly and adds 504 zero bytes, which makes 512 in
// all. The last case has the four bytes a zip entry starts with but no directory at the end, so a
// reader that only looked at the beginning would take it for an archive.
INSTANTIATE_TEST_SUITE_P(
    Files, NotAWorkbookTest,
    testing::Values(NotAWorkbookCase{"TextFileRenamed", "Song ID,Title,Audio Path\nT1,One,one.mp3\n"},
                    NotAWorkbookCase{"OldExcelFormat",
                                     std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0')},
                    NotAWorkbookCase{"ZipSignatureOnly", "PK\x03\x04"}),
    [](const testing::TestParamInfo<NotAWorkbookCase>& info) { return info.param.name; });

// A plain TEST under the name of the parameterised fixture. gtest registers the cases above as
// Files/NotAWorkbookTest and this one as NotAWorkbookTest, so they are two suites and their
// different base classes do not clash.
TEST(NotAWorkbookTest, AnEmptyFileIsSaidToBeEmpty) {
  test::TempDir dir;
  fs::path file = dir / "Song Book.xlsx";
  test::write_file(file, "");
  auto book = read_song_book(file);
  ASSERT_FALSE(book.ok());
  EXPECT_EQ(book.error().kind(), ErrorKind::Io);
  EXPECT_EQ(book.error().detail(),
            "Cannot open Excel " + file.string() + ": the file is empty, so not an Excel workbook");
}

// ---- LibreOffice --------------------------------------------------------------------------

// Saved by LibreOffice Calc from data/libreoffice_song_book.csv: shared strings, relative
// targets, a typed date, TRUE read as a boolean, a number typed as 1E+3.
TEST(LibreOfficeWorkbookTest, ReadsWhatCalcSaves) {
  // The workbook is a stored file and is not made by the test, so the run has to say through this
  // variable where the fixtures are.
  const char* fixtures = std::getenv("VELMORA_SONGBOOK_FIXTURES");
  // Must stop the test, since a path cannot be built from a null pointer. A run without the
  // variable fails here instead of being skipped, so the case cannot drop out unnoticed.
  ASSERT_NE(fixtures, nullptr);
  // T003 has its path under the home folder, so the expected line depends on this value.
  test::ScopedEnv home("HOME", "/home/player");
  auto book = read_song_book(fs::path(fixtures) / "data" / "libreoffice_song_book.xlsx");
  ASSERT_TRUE(book.ok()) << book.error().printed();
  // The list is the whole book, so any further entry would fail the test too. The date in the
  // notes of T002 comes out as its day number 45352, TRUE in those of T003 as the text "true", and
  // 1E+3 as "1000".
  EXPECT_EQ(lines(*book), sorted({
                              "T001 | 夜曲 | Nocturne | Songs/nocturne.mp3 | 72 | Bm | 2 | ",
                              "T002 | Intro |  | Songs/intro.wav | 120.5 | C | 1 | 45352",
                              "T003 | T003 |  | /home/player/Music/t3.mp3 | 96 | F#m |  | true",
                              "T005 | Encore | Encore | Songs/encore.mp3 | 1000 | Am | 3.5 | long, with comma",
                          }));
}

// ---- the entry point from bytes -----------------------------------------------------------

// read_workbook_bytes is what the fuzz target drives; it must name the given path.
TEST(ReadWorkbookBytesTest, NamesThePathItIsGiven) {
  // The contents come from the first argument and the path serves the message, so it does not have
  // to exist.
  auto book = read_workbook_bytes("not a zip", "/some/where/Song Book.xlsx");
  ASSERT_FALSE(book.ok());
  // The text is the same as for a file read from disk, so both ways into the reader report a bad
  // archive alike.
  EXPECT_EQ(book.error().detail(),
            "Cannot open Excel /some/where/Song Book.xlsx: not a zip archive, so not an Excel workbook");
}

}  // namespace
