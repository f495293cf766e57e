// Build Song Book against real audio folders in a temporary home, with every written workbook
// read back by openpyxl.
#include "velmora/catalog_sync/sync_song_book.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "test_support.h"
#include "velmora/files.h"
#include "velmora/platform.h"
#include "velmora/songbook/song_book_reader.h"
#include "velmora/text.h"
#include "xlsx_tool.h"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::catalog_sync::natural_key;
using velmora::catalog_sync::sync_song_book;
using velmora::catalog_sync::SyncReport;
using Json = nlohmann::json;

namespace {

// Stands for a whole run of text in a key, whatever its letters, so "a1b22c" becomes text, 1,
// text, 22, text.
constexpr std::uint64_t M = catalog_sync::kNaturalKeyText;

TEST(NaturalKeyTest, CutsStemsIntoNumberAndTextRuns) {
  // Spaces belong to the text run beside them, leading zeros vanish with the conversion to a
  // number ("007" is 7), and bytes outside ASCII count as text. The largest 64-bit number is kept
  // as it is; one more no longer fits and gives 0 instead of an error.
  struct Case {
    const char* stem;
    std::vector<std::uint64_t> key;
  } cases[] = {
      {"", {}},
      {"01 Intro", {1, M}},
      {"Encore 2", {M, 2}},
      {"Track 10", {M, 10}},
      {"a1b22c", {M, 1, M, 22, M}},
      {"007", {7}},
      {"歌 3", {M, 3}},
      {"18446744073709551615", {18446744073709551615ull}},
      {"18446744073709551616 x", {0, M}},  // beyond 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(natural_key(c.stem), c.key) << c.stem;
}

TEST(NaturalKeyTest, LargerElementFirstAndPrefixFirst) {
  std::vector<std::string> stems = {"01 Intro", "02 Song", "10 Outro", "Encore", "Encore 2"};
  // Compared element by element, the larger one goes first. A text run outranks these numbers, so
  // "Encore" leads and 10 comes before 2 and 1. Where one key is the beginning of the other, the
  // shorter goes first: "Encore" before "Encore 2".
  std::stable_sort(stems.begin(), stems.end(), [](const std::string& a, const std::string& b) {
    return catalog_sync::natural_key_before(natural_key(a), natural_key(b));
  });
  EXPECT_EQ(stems, (std::vector<std::string>{"Encore", "Encore 2", "10 Outro", "02 Song", "01 Intro"}));
}

TEST(SongIdTest, PadsToTheConfiguredDigits) {
  // The digits are a minimum width. Number 12 with five digits is padded to 00012, number 1000
  // with three digits is written in full and not cut, and a width of 0 means no padding.
  struct Case {
    const char* prefix;
    std::uint32_t digits;
    std::size_t number;
    const char* id;
  } cases[] = {
      {"T", 3, 1, "T001"}, {"T", 3, 1000, "T1000"}, {"S-", 0, 1, "S-1"}, {"S-", 5, 12, "S-00012"}, {"", 1, 7, "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog_sync::format_song_id(c.prefix, c.digits, c.number), c.id);
}

// Gives each test a temporary folder of its own with the library's locations pointing into it. A
// test puts files there with audio(), builds with sync() and reads the workbook back through
// rows() or titles(). locations_ can be changed between builds, since sync() passes it on as it
// stands at that moment.
class SyncTest : public ::testing::Test {
 protected:
  SyncTest() {
    locations_.data_folder = dir_ / "data";
    locations_.song_book_folder = dir_ / "Song Book";
    locations_.audio_dirs = {dir_ / "Song Book"};
    locations_.catalog_file = dir_ / "Song Book" / "catalogs" / "Song Book.xlsx";
    locations_.show_file = dir_ / "Song Book" / "setlists" / "Live Show.xlsx";
    // Only the music folder is made here. The catalogs folder inside it is left out, so a first
    // build has to create it for the workbook.
    fs::create_directories(locations_.song_book_folder);
  }

  // The content is no real sound: the songs in these tests are found by file name alone. Answers
  // the full path, which some tests use to get at the folder.
  fs::path audio(const std::string& relative) {
    fs::path file = dir_ / relative;
    test::write_file(file, "audio");
    return file;
  }
  // fs::canonical() throws for a path that does not exist, so this has to be called while the file
  // is still in place, before a test renames or removes it.
  std::string canonical(const std::string& relative) { return fs::canonical(dir_ / relative).string(); }

  SyncReport sync() {
    auto report = sync_song_book(locations_);
    EXPECT_TRUE(report.ok()) << report.error().printed();
    // EXPECT_TRUE only records a failure and goes on, so the value must not be read when the build
    // failed; an empty report lets the test run to its end.
    return report.ok() ? *report : SyncReport{};
  }

  std::string song_book_that_a_rebuild_backs_up();

  // The Song Book's data rows as openpyxl reads them, one vector of the eight texts per row.
  std::vector<std::vector<std::string>> rows() {
    Json book = test::xlsx_dump(locations_.catalog_file);
    // Keyed by row number, so the rows come out in sheet order whatever the order of the cells in
    // the dump.
    std::map<int, std::vector<std::string>> by_row;
    for (const auto& cell : book["sheets"][0]["cells"]) {
      std::string ref = cell["ref"];
      // A reference such as "B3" is taken apart into its column letter and the row number 3. This
      // works for the layout's single-letter columns A to H.
      int row = std::stoi(ref.substr(1));
      if (row == 1) continue;
      auto& values = by_row[row];
      // Cells that the dump does not list stay empty texts, so a row has eight entries even when
      // only a few are filled.
      values.resize(8);
      // For "B3" the index is 'B' - 'A' = 1, the title, which is the same column that titles()
      // picks.
      values[static_cast<std::size_t>(ref[0] - 'A')] = cell["value"];
    }
    std::vector<std::vector<std::string>> out;
    out.reserve(by_row.size());
    for (auto& [row, values] : by_row) out.push_back(values);
    return out;
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& row : rows()) out.push_back(row[1]);
    return out;
  }

  test::TempDir dir_;
  LibraryLocations locations_;
};

TEST_F(SyncTest, WritesTheSongBookLayoutWithTextCellsOnly) {
  audio("Song Book/b.mp3");
  // The upper-case ending must be recognised too, and it is created after b.mp3, so the order
  // checked below does not follow from the order of creation.
  audio("Song Book/A.MP3");
  audio("Song Book/c.wav");
  audio("Song Book/cover.jpg");
  audio("Song Book/old.mp3/inside.mp3");  // a folder named like a song is not entered
  SyncReport report = sync();
  EXPECT_EQ(report.song_count, 3u);
  EXPECT_TRUE(report.missing_dirs.empty());
  EXPECT_FALSE(report.backup_file.has_value());

  Json book = test::xlsx_dump(locations_.catalog_file);
  ASSERT_EQ(book["sheets"].size(), 1u);
  const Json& sheet = book["sheets"][0];
  EXPECT_EQ(sheet["title"], "Song Book");
  EXPECT_TRUE(sheet["column_widths"].empty());
  EXPECT_TRUE(sheet["freeze_panes"].is_null());
  EXPECT_TRUE(sheet["auto_filter"].is_null());
  std::vector<std::string> header;
  for (const auto& cell : sheet["cells"]) {
    EXPECT_EQ(cell["type"], "s") << cell["ref"] << " must be a text cell";
    // What follows the column letter is the row: "A1" leaves "1" and counts as header, "A12"
    // leaves "12" and does not. Only header cells may be bold.
    const bool in_header = cell["ref"].get<std::string>().substr(1) == "1";
    EXPECT_EQ(cell["bold"], in_header) << cell["ref"];
    if (in_header) header.push_back(cell["value"]);
  }
  EXPECT_EQ(header, (std::vector<std::string>{"Song ID", "Title", "Title (EN)", "Audio Path", "BPM", "Key",
                                              "Show Order", "Notes"}));
  EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{
                        {"T001", "A", "", canonical("Song Book/A.MP3"), "", "", "", ""},
                        {"T002", "b", "", canonical("Song Book/b.mp3"), "", "", "", ""},
                        {"T003", "c", "", canonical("Song Book/c.wav"), "", "", "", ""},
                    }));
}

TEST_F(SyncTest, OrdersSongsByNaturalKeyThenStemBytes) {
  // The first and third case put larger numbers first. In the second the three keys are equal, a
  // single text run, so the bytes of the stem decide: capital G sorts before small b, which puts
  // "Gamma" ahead of "beta".
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> titles;
  } cases[] = {
      {{"Track 1.mp3", "Track 2.mp3", "Track 10.mp3"}, {"Track 10", "Track 2", "Track 1"}},
      {{"Alpha.mp3", "beta.mp3", "Gamma.mp3"}, {"Alpha", "Gamma", "beta"}},
      {{"01 Intro.mp3", "02 Song.wav", "10 Outro.mp3", "Encore.mp3", "Encore 2.wav"},
       {"Encore", "Encore 2", "10 Outro", "02 Song", "01 Intro"}},
  };
  for (const auto& c : cases) {
    // The workbook lies inside this folder, so removing it also takes away the Song Book of the
    // case before, and no old row can be carried over.
    fs::remove_all(locations_.song_book_folder);
    for (const auto& file : c.files) audio("Song Book/" + file);
    sync();
    EXPECT_EQ(titles(), c.titles);
    EXPECT_EQ(rows().front()[0], "T001");
  }
}

TEST_F(SyncTest, DedupesByPathAndOptionallyByTitleAcrossFolders) {
  // The repeated folder must not add its songs a second time, because the same file is recognised
  // by its path.
  locations_.audio_dirs = {dir_ / "One", dir_ / "Two", dir_ / "One"};  // One listed twice
  audio("One/Song.mp3");
  audio("One/Other.mp3");
  audio("Two/SONG.wav");
  sync();
  EXPECT_EQ(titles(), (std::vector<std::string>{"Other", "Song"}));
  // "Song" and "SONG" are the same title when case is ignored. The file from the folder listed
  // first is kept, so the path leads into One and not Two.
  EXPECT_EQ(rows()[1][3], canonical("One/Song.mp3"));

  // With title matching off only the same path counts as a duplicate, so all three files are
  // listed. "SONG" comes before "Song" because a capital O is the smaller byte.
  locations_.dedupe_by_title = false;
  sync();
  EXPECT_EQ(titles(), (std::vector<std::string>{"Other", "SONG", "Song"}));
}

TEST_F(SyncTest, IdPrefixAndDigitsShapeTheIds) {
  audio("Song Book/x.mp3");
  audio("Song Book/y.mp3");
  locations_.id_prefix = "S-";
  locations_.id_digits = 5;
  sync();
  EXPECT_EQ(rows()[0][0], "S-00001");
  EXPECT_EQ(rows()[1][0], "S-00002");
}

TEST_F(SyncTest, KeepsWhatTheUserTypedThroughRenamesAndMoves) {
  audio("Song Book/Ballad.mp3");
  audio("Song Book/Opener.mp3");
  audio("Song Book/Closer.wav");
  sync();
  // The user edits the Song Book in a spreadsheet program: numbers typed as numbers, a title
  // of their own, an emptied title.
  test::xlsx_write_rows(
      locations_.catalog_file,
      Json::array({
          {"T001", "Opening Night", "Opener EN", canonical("Song Book/Opener.mp3"), 120, "E", 1, "loud"},
          {"T002", "Closer", nullptr, canonical("Song Book/Closer.wav"), 96.5, "Am", 3, nullptr},
          {"T003", nullptr, nullptr, canonical("Song Book/Ballad.mp3"), nullptr, nullptr, 2, "slow"},
      }));
  // Closer moves to another folder (matched by title); Opener is renamed (the title no longer
  // matches, so its row is lost); Ballad stays.
  fs::create_directories(dir_ / "Moved");
  // The typed rows above hold the old paths, worked out while the files were still there. From
  // here on the paths of Closer and Opener lead nowhere, and only a title can link a row to its
  // file.
  fs::rename(dir_ / "Song Book" / "Closer.wav", dir_ / "Moved" / "Closer.wav");
  fs::rename(dir_ / "Song Book" / "Opener.mp3", dir_ / "Song Book" / "Opener v2.mp3");
  locations_.audio_dirs = {dir_ / "Song Book", dir_ / "Moved"};

  SyncReport report = sync();
  // IDs are given out anew in the order of the file stems, not taken from the old rows: Ballad was
  // T003 and is now T001, while its emptied title shows the old T003. The stem decides the order
  // as well, since sorting by the title "T003" would put Closer first.
  EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{
                        // matched by path; the emptied title came back from the reader as the old ID
                        {"T001", "T003", "", canonical("Song Book/Ballad.mp3"), "", "", "2", "slow"},
                        // matched by title in its new folder; a typed number comes back as text
                        {"T002", "Closer", "", canonical("Moved/Closer.wav"), "96.5", "Am", "3", ""},
                        // a new name that matches nothing: a fresh row
                        {"T003", "Opener v2", "", canonical("Song Book/Opener v2.mp3"), "", "", "", ""},
                    }));
  ASSERT_TRUE(report.backup_file.has_value()) << "the renamed Opener's row held typed values";
  EXPECT_EQ(report.dropped_rows_with_values, 1u);
}

TEST_F(SyncTest, TypedNumbersAndTitlesAreKeptAsText) {
  audio("Song Book/Opener.mp3");
  // The workbook is written by hand before any build, with 120 and 3.0 as real numbers. They must
  // come back as the texts "120" and "3", the whole number without its decimal part.
  test::xlsx_write_rows(
      locations_.catalog_file,
      Json::array({{"T001", "Opening Night", "First", canonical("Song Book/Opener.mp3"), 120, "E", 3.0, "loud"}}));
  sync();
  EXPECT_EQ(rows(),
            (std::vector<std::vector<std::string>>{
                {"T001", "Opening Night", "First", canonical("Song Book/Opener.mp3"), "120", "E", "3", "loud"}}));
}

TEST_F(SyncTest, RunningTwiceWritesTheSameContent) {
  for (const char* name : {"Song Book/3 Three.mp3", "Song Book/1 One.wav", "Song Book/Two.mp3"}) audio(name);
  sync();
  Json first = test::xlsx_dump(locations_.catalog_file);
  // The second build reads the first one's workbook as the existing Song Book, so IDs and titles
  // must survive being read back. The comparison is of the cells as openpyxl sees them, not of the
  // bytes.
  sync();
  EXPECT_EQ(test::xlsx_dump(locations_.catalog_file), first);
}

TEST_F(SyncTest, UnreadableExistingSongBookStopsTheRunAndWritesNothing) {
  audio("Song Book/One.mp3");
  locations_.catalog_file = dir_ / "Song Book" / "catalogs" / "Song Book.csv";
  // The header is that of a setlist, not of a Song Book. A build that took it for an empty book
  // would overwrite the user's file.
  const std::string setlist_csv = "Show Name,Friday\n#,Song ID\n1,T001\n";
  test::write_file(locations_.catalog_file, setlist_csv);
  auto report = sync_song_book(locations_);
  ASSERT_FALSE(report.ok());
  // rfind() with position 0 can match only at the start, so this checks how the message begins.
  // The reader's own error follows on a second line and is left open after its first words.
  EXPECT_EQ(report.error().printed().rfind(
                "Internal: Cannot read existing Song Book " + locations_.catalog_file.string() + ":\nInternal: '", 0),
            0u)
      << report.error().printed();
  EXPECT_EQ(test::read_file(locations_.catalog_file), setlist_csv);
}

TEST_F(SyncTest, MissingAudioFoldersAreListedInTheMessage) {
  audio("Song Book/One.mp3");
  locations_.audio_dirs = {dir_ / "Song Book", dir_ / "Drive A", dir_ / "Drive B"};
  SyncReport report = sync();
  EXPECT_EQ(report.song_count, 1u);
  // The missing folders are listed in the order in which they were configured, and the build still
  // succeeds with the songs of the folder that exists.
  EXPECT_EQ(catalog_sync::sync_message(report),
            "Song Book: 1 songs\n" + locations_.catalog_file.string() +
                "\n\nNext: open the Excel file → fill Show Order (1, 2, 3…) → Build Live Show Setlist → Start."
                "\n\nThese audio folders were not found — check config.catalog.json:\n  - " +
                (dir_ / "Drive A").string() + "\n  - " + (dir_ / "Drive B").string());

  // With no folder missing, the whole last paragraph has to go, including its heading.
  locations_.audio_dirs = {dir_ / "Song Book"};
  EXPECT_EQ(catalog_sync::sync_message(sync()),
            "Song Book: 1 songs\n" + locations_.catalog_file.string() +
                "\n\nNext: open the Excel file → fill Show Order (1, 2, 3…) → Build Live Show Setlist → Start.");
}

TEST_F(SyncTest, FoldersWithoutSongsOfTheirOwnAreNamedInTheMessage) {
  const std::string next =
      "\n\nNext: open the Excel file → fill Show Order (1, 2, 3…) → Build Live Show Setlist → Start.";
  // Builds the sentence expected for one folder that exists but has no songs directly in it.
  auto line = [](const fs::path& folder) {
    return "\nNo MP3 or WAV files directly in " + folder.string() +
           "; sub-folders are not scanned: add them under Music folders";
  };
  // The repertoire sits in sub-folders; a folder with only other files counts as empty too.
  audio("Song Book/Ballads/One.mp3");
  test::write_file(dir_ / "Extra" / "cover.jpg", "x");
  fs::create_directories(dir_ / "Empty");
  locations_.audio_dirs = {dir_ / "Song Book", dir_ / "Extra", dir_ / "Empty", dir_ / "Missing"};
  SyncReport report = sync();
  EXPECT_EQ(report.song_count, 0u);
  // The parts have a fixed order: missing folders first, then existing folders without songs as
  // they were configured, and at the end the sub-folders that do hold songs.
  EXPECT_EQ(catalog_sync::sync_message(report),
            "Song Book: 0 songs\n" + locations_.catalog_file.string() + next +
                "\n\nThese audio folders were not found — check config.catalog.json:\n  - " +
                (dir_ / "Missing").string() + "\n" + line(dir_ / "Song Book") + line(dir_ / "Extra") +
                line(dir_ / "Empty") + "\nNot scanned: sub-folders Ballads of " + (dir_ / "Song Book").string() +
                "; add them under Music folders")
      << "a missing folder is named once, as missing";

  // Only the folders without songs: the sub-folder added as a folder of its own has them.
  locations_.audio_dirs = {dir_ / "Song Book", dir_ / "Song Book" / "Ballads"};
  // Song Book still has no song directly in it and keeps its line. Ballads is now scanned in its
  // own right, so it is no longer named as a sub-folder left out.
  EXPECT_EQ(catalog_sync::sync_message(sync()),
            "Song Book: 1 songs\n" + locations_.catalog_file.string() + next + "\n" + line(dir_ / "Song Book"));
}

TEST_F(SyncTest, SubFoldersThatHoldSongsAreNamedOnceForTheirFolder) {
  const std::string head =
      "Song Book: 1 songs\n" + locations_.catalog_file.string() +
      "\n\nNext: open the Excel file → fill Show Order (1, 2, 3…) → Build Live Show Setlist → Start.";
  const fs::path book = dir_ / "Song Book";
  auto not_scanned = [&](const std::string& names) {
    return "\n\nNot scanned: sub-folders " + names + " of " + book.string() + "; add them under Music folders";
  };
  struct Case {
    const char* what;
    std::vector<std::string> files;   // besides "Song Book/Opener.mp3"
    std::vector<fs::path> more_dirs;  // music folders besides the Song Book folder (one song each)
    std::string after_head;           // how the message ends after its usual head
  };
  // A sub-folder is named only if songs lie directly in it and it is not a music folder itself. It
  // is named once however many songs it has, and the names are sorted: Live is created first, yet
  // "Acoustic, Live" is expected.
  const std::vector<Case> cases = {
      {"no sub-folder", {}, {}, ""},
      {"a sub-folder with songs", {"Song Book/Live/Encore.wav"}, {}, not_scanned("Live")},
      {"sub-folders without songs",
       {"Song Book/Artwork/cover.jpg", "Song Book/Live/Notes/Encore.mp3"},
       {},
       ""},  // the songs two levels down are no sub-folder's own
      {"two sub-folders with songs",
       {"Song Book/Live/Encore.wav", "Song Book/Acoustic/Ballad.mp3", "Song Book/Acoustic/Lullaby.wav",
        "Song Book/Artwork/cover.jpg"},
       {},
       not_scanned("Acoustic, Live")},
      {"a sub-folder that is a music folder of its own",
       {"Song Book/Live/Encore.wav", "Song Book/Acoustic/Ballad.mp3"},
       {dir_ / "Song Book" / "Acoustic"},
       not_scanned("Live")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the sub-folders of the case before, and with them the workbook, so a case sees only
    // its own files.
    fs::remove_all(book);
    fs::create_directories(book);
    audio("Song Book/Opener.mp3");
    for (const std::string& file : c.files) audio(file);
    locations_.audio_dirs = {book};
    locations_.audio_dirs.insert(locations_.audio_dirs.end(), c.more_dirs.begin(), c.more_dirs.end());
    SyncReport report = sync();
    // The prepared head says one song, which is wrong as soon as a further music folder adds its
    // own. For those cases only the end of the message is compared.
    if (c.more_dirs.empty()) {
      EXPECT_EQ(catalog_sync::sync_message(report), head + c.after_head);
    } else {
      EXPECT_TRUE(catalog_sync::sync_message(report).ends_with(c.after_head)) << catalog_sync::sync_message(report);
    }
    // The opener plus one song for each further music folder; a song found by entering a
    // sub-folder would make the count too high.
    EXPECT_EQ(report.song_count, 1 + c.more_dirs.size()) << "sub-folders are still not scanned";
    // Built again, the line is there again.
    EXPECT_EQ(catalog_sync::sync_message(sync()), catalog_sync::sync_message(report));
  }
}

TEST_F(SyncTest, EmptyScanWritesOnlyTheHeader) {
  SyncReport report = sync();
  EXPECT_EQ(report.song_count, 0u);
  EXPECT_TRUE(rows().empty());
  // These are the eight header cells. rows() leaves out the first row, so it cannot tell a header
  // from an empty sheet.
  EXPECT_EQ(test::xlsx_dump(locations_.catalog_file)["sheets"][0]["cells"].size(), 8u);
}

TEST_F(SyncTest, DroppingTypedValuesKeepsABackupOfThePreviousSongBook) {
  audio("Song Book/Keep.mp3");
  fs::path drive = audio("Drive/Gone.mp3").parent_path();
  locations_.audio_dirs = {dir_ / "Song Book", drive};
  sync();
  test::xlsx_write_rows(
      locations_.catalog_file,
      Json::array({{"T001", "Gone", nullptr, canonical("Drive/Gone.mp3"), nullptr, nullptr, 1, "encore"},
                   {"T002", "Keep", nullptr, canonical("Song Book/Keep.mp3"), nullptr, nullptr, 2, nullptr}}));
  // Read after the user's edit and before the build, because the backup is compared with these
  // very bytes.
  const std::string typed = test::read_file(locations_.catalog_file);
  // The row of Gone carries a Show Order and a note but now has no file, so the build must drop
  // it. Keep has typed values too, but its file is still there.
  fs::remove_all(drive);  // the drive is unplugged

  SyncReport report = sync();
  ASSERT_TRUE(report.backup_file.has_value());
  EXPECT_EQ(report.backup_file->parent_path(), locations_.catalog_file.parent_path());
  EXPECT_EQ(report.backup_file->extension(), ".xlsx");
  EXPECT_EQ(test::read_file(*report.backup_file), typed) << "the backup is the file as the user left it";
  EXPECT_EQ(titles(), (std::vector<std::string>{"Keep"}));
  const std::string message = catalog_sync::sync_message(report);
  EXPECT_NE(message.find("1 rows with your values"), std::string::npos) << message;
  EXPECT_NE(message.find(report.backup_file->string()), std::string::npos) << message;

  // Rows without typed values need no backup.
  SyncReport again = sync();
  // The rebuilt book holds only Keep, whose row is carried over again, so this time nothing typed
  // is lost.
  EXPECT_FALSE(again.backup_file.has_value());
}

TEST_F(SyncTest, SaveThatFailsHalfWayKeepsThePreviousSongBook) {
  // So many songs make the workbook larger than the 2048 bytes allowed below, so the save really
  // fails.
  for (int i = 0; i < 200; ++i) audio("Song Book/Song " + std::to_string(i) + ".mp3");
  sync();
  const std::string before = test::read_file(locations_.catalog_file);
  // Makes the new workbook differ from the old one; otherwise an unchanged file would not prove
  // that the previous one was kept.
  audio("Song Book/One more.mp3");

  // By default this signal ends the process. Once it is ignored, the write beyond the limit fails
  // with an error that the code can report.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tiny = saved;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without privileges.
  tiny.rlim_cur = 2048;  // the workbook's zip is larger than this
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  // The limit covers the build alone and is lifted before the checks, since a failed ASSERT leaves
  // the test at once and would keep the limit for the tests after it.
  auto report = sync_song_book(locations_);
  ::setrlimit(RLIMIT_FSIZE, &saved);

  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().printed().rfind("IO: Cannot write " + locations_.catalog_file.string() + ": ", 0), 0u)
      << report.error().printed();
  EXPECT_EQ(test::read_file(locations_.catalog_file), before);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(locations_.catalog_file.parent_path())) ++files;
  EXPECT_EQ(files, 1) << "no temporary file is left behind";
}

TEST_F(SyncTest, SongBookThatCannotBeReplacedLosesNothing) {
  audio("Song Book/One.mp3");
  // A folder under the workbook's own name also creates the catalogs folder above it, so it is the
  // final replacement that cannot succeed, not the path to it.
  fs::create_directories(locations_.catalog_file);  // something that is not a file stands there
  auto report = sync_song_book(locations_);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().printed().rfind("IO: Cannot write " + locations_.catalog_file.string() + ": ", 0), 0u)
      << report.error().printed();
  EXPECT_TRUE(fs::is_directory(locations_.catalog_file));
}

TEST_F(SyncTest, FileNamesThatAreNotUtf8KeepTheirRowAndTypedValues) {
  audio("Song Book/Caf\xE9.wav");  // a Latin-1 name from an old drive
  sync();
  const std::string shown = display_path(canonical("Song Book/Caf\xE9.wav"));
  // The byte E9 alone is not valid UTF-8 and is shown as U+FFFD, the three bytes EF BF BD. The
  // check makes sure that the displayed path differs from the real name, as the rest of the test
  // needs.
  ASSERT_NE(shown.find("Caf\xEF\xBF\xBD.wav"), std::string::npos) << shown;
  EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{{"T001", "Caf\xEF\xBF\xBD", "", shown, "", "", "", ""}}));

  // The user gives the song a title of their own and a Show Order; the path they keep reaches
  // the file through a linked folder, so only the file itself can match it.
  fs::create_directory_symlink(dir_ / "Song Book", dir_ / "Linked");
  // Neither the path nor the title can match as text: the path has a replacement character and
  // goes through the link, and the title is not the file's stem. The row is found only if the path
  // is resolved to the file it stands for.
  const std::string typed_path = (dir_ / "Linked").string() + "/Caf\xEF\xBF\xBD.wav";
  test::xlsx_write_rows(locations_.catalog_file,
                        Json::array({{"T001", "Café au lait", nullptr, typed_path, nullptr, nullptr, 1, "encore"}}));
  SyncReport report = sync();
  // The typed title, Show Order and note stay, while the path is written back as the scanned
  // folder gives it and not as it was typed.
  EXPECT_EQ(rows(),
            (std::vector<std::vector<std::string>>{{"T001", "Café au lait", "", shown, "", "", "1", "encore"}}));
  EXPECT_FALSE(report.backup_file.has_value()) << "nothing typed was dropped";
}

// A Song Book with typed values on a song whose drive is gone, so that the next build drops
// them and keeps a backup; answers the workbook's bytes.
std::string SyncTest::song_book_that_a_rebuild_backs_up() {
  audio("Song Book/Keep.mp3");
  fs::path drive = audio("Drive/Gone.mp3").parent_path();
  locations_.audio_dirs = {dir_ / "Song Book", drive};
  sync();
  test::xlsx_write_rows(
      locations_.catalog_file,
      Json::array({{"T001", "Gone", nullptr, canonical("Drive/Gone.mp3"), nullptr, nullptr, 1, "encore"},
                   {"T002", "Keep", nullptr, canonical("Song Book/Keep.mp3"), nullptr, nullptr, 2, nullptr}}));
  std::string typed = test::read_file(locations_.catalog_file);
  // Comes last because the row above needs the canonical path of Gone.mp3, which can only be
  // worked out while the file exists.
  fs::remove_all(drive);
  return typed;
}

TEST_F(SyncTest, ASongBookOpenInASpreadsheetProgramIsNeverOverwritten) {
  // A rebuild now would also keep a backup: none may appear either.
  const std::string typed = song_book_that_a_rebuild_backs_up();

  // The 165 bytes are a 4 for the length, "Jane" in bytes 1 to 4, spaces up to byte 53 and zeros
  // for the rest. The replacement swaps five bytes for five, so the size does not change.
  std::string excel_owner(165, '\0');  // Excel's owner file: a length byte, the name, padding
  excel_owner.replace(0, 1 + 4, "\x04Jane");
  std::fill(excel_owner.begin() + 5, excel_owner.begin() + 54, ' ');
  // The third text is the short form in the first sentence of the error, the fourth the full
  // details in its second line. The lock counts by its name alone: an empty or unreadable one
  // still stops the build, only with less to say. In the second case the escaped comma belongs to
  // the name. The last content is given with its length, 12, because a zero byte inside would end
  // the literal early.
  const struct {
    std::string lock;
    std::string content;
    std::string by;
    std::string says;
  } cases[] = {
      {".~lock.Song Book.xlsx#", ",Jane Doe,stagebox,05.12.2026 10:00,file:///home/jane/.config/libreoffice/4;",
       " (by Jane Doe)", " (user Jane Doe, computer stagebox, written 05.12.2026 10:00)"},
      {".~lock.Song Book.xlsx#", "Jane Q\\, Player,jane,stagebox,05.12.2026 10:00,file:///home/jane;",
       " (by Jane Q, Player)", " (user Jane Q, Player (jane), computer stagebox, written 05.12.2026 10:00)"},
      {".~lock.Song Book.xlsx#", "", "", ""},
      {".~lock.Song Book.xlsx#", ",\x01\x02,stagebox,", "", " (computer stagebox)"},
      {"~$Song Book.xlsx", excel_owner, " (by Jane)", " (user Jane)"},
      {"~$Song Book.xlsx", std::string("\x09\xFF\xFE\x00\x01garbage", 12), "", ""},
  };
  const fs::path folder = locations_.catalog_file.parent_path();
  for (const auto& c : cases) {
    test::write_file(folder / c.lock, c.content);
    // Called directly and not through sync(), which would record the expected refusal as a
    // failure.
    auto report = sync_song_book(locations_);
    ASSERT_FALSE(report.ok()) << c.lock;
    EXPECT_EQ(report.error().printed(),
              "IO: '" + locations_.catalog_file.string() + "' is open in a spreadsheet program" + c.by +
                  "; save and close it, then try again\nLock file: " + (folder / c.lock).string() + c.says +
                  "; if no spreadsheet program has the file open (one that ended "
                  "without closing it, or one on another computer), delete the lock file");
    EXPECT_EQ(test::read_file(locations_.catalog_file), typed);
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
    EXPECT_EQ(files, 2) << "only the Song Book and the lock: no backup, no temporary file";
    // Without this the next case would find two locks, and the count of two files would be wrong.
    fs::remove(folder / c.lock);
  }
  // Closed again: the rebuild goes ahead, with its backup.
  EXPECT_TRUE(sync().backup_file.has_value());

  // Left by this user's LibreOffice on this computer, which runs no more: the rebuild goes ahead
  // and its answer names the lock it ignored.
  const fs::path stale = folder / ".~lock.Song Book.xlsx#";
  // Both the user and the computer are this process's own, which lets the build check whether the
  // program still runs. The expected answer holds only while no LibreOffice is open on the machine
  // that runs the test.
  test::write_file(stale, "," + platform::login_name() + "," + platform::host_name() + ",05.12.2026 10:00,;");
  auto report = sync_song_book(locations_);
  ASSERT_TRUE(report.ok()) << report.error().printed();
  const std::string ignored = "Ignored the lock file " + stale.string() + " (user " + platform::login_name() +
                              ", computer " + platform::host_name() +
                              ", written 05.12.2026 10:00): no LibreOffice runs on this computer";
  EXPECT_EQ(report->ignored_locks, std::vector<std::string>{ignored});
  EXPECT_TRUE(catalog_sync::sync_message(*report).ends_with("\n\n" + ignored)) << catalog_sync::sync_message(*report);
}

TEST_F(SyncTest, ABackupThatCannotBeWrittenLeavesNothingBehind) {
  const std::string typed = song_book_that_a_rebuild_backs_up();

  // A file size limit below the Song Book's size fails the copy part-way, as a full disk would.
  constexpr rlim_t kLimit = 1024;
  // If the workbook were smaller than the limit, the copy would succeed and the test would check
  // nothing.
  ASSERT_GT(typed.size(), kLimit);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tiny = saved;
  tiny.rlim_cur = kLimit;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  auto report = sync_song_book(locations_);
  ::setrlimit(RLIMIT_FSIZE, &saved);

  ASSERT_FALSE(report.ok());
  const std::string start = "IO: Cannot keep a backup of " + locations_.catalog_file.string() + " as ";
  // The backup's name is not known beforehand, so the message is checked in two parts, around that
  // name.
  EXPECT_EQ(report.error().printed().rfind(start, 0), 0u) << report.error().printed();
  EXPECT_NE(report.error().printed().find(": File too large (os error 27)"), std::string::npos);
  EXPECT_EQ(test::read_file(locations_.catalog_file), typed);
  // Collects the names instead of counting files, so a failure shows what was left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(locations_.catalog_file.parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Song Book.xlsx"}) << "no empty or partial backup is left";
}

TEST_F(SyncTest, TheNextBuildClearsWhatAKilledBuildLeftBehind) {
  audio("Song Book/One.mp3");
  const fs::path folder = locations_.catalog_file.parent_path();
  // No build has run yet in this test, so the folder for the leftovers has to be made by hand.
  fs::create_directories(folder);
  const fs::path workbook = test::leftover_of_a_dead_process(folder, "Song Book.xlsx", ".xlsx");
  // The leftover of another file type must go as well, although this build writes only a workbook.
  const fs::path csv = test::leftover_of_a_dead_process(folder, "Song Book.csv");
  const fs::path in_progress = temporary_path_beside(locations_.catalog_file, ".xlsx");  // this process: alive
  test::write_file(in_progress, "being written");
  sync();
  EXPECT_FALSE(fs::exists(workbook));
  EXPECT_FALSE(fs::exists(csv));
  // Carries the id of a running process, so it could belong to a write still under way and must
  // not be touched.
  EXPECT_EQ(test::read_file(in_progress), "being written");
  EXPECT_EQ(titles(), (std::vector<std::string>{"One"}));
}

TEST_F(SyncTest, CsvSongBookStaysReadableCsv) {
  // The comma in the name forces the writer to quote the title and the path, or the columns would
  // shift when read back.
  audio("Song Book/Tune, with comma.mp3");
  locations_.catalog_file = dir_ / "Song Book" / "catalogs" / "Song Book.csv";
  // The file has only five of the eight columns, and its path leads to no song, so the row can be
  // matched by title alone. The note has doubled quotes, which stand for single ones.
  test::write_file(locations_.catalog_file,
                   "Song ID,Title,Audio Path,Show Order,Notes\nT009,\"Tune, with comma\",x.mp3,4,\"say \"\"hi\"\"\"\n");
  sync();
  auto book = songbook::read_song_book(locations_.catalog_file);
  ASSERT_TRUE(book.ok()) << book.error().printed();
  ASSERT_EQ(book->size(), 1u);
  // The old row was T009; the only song gets the first ID again, and the typed Show Order and note
  // move along with it.
  const SongEntry& entry = book->at("T001");
  EXPECT_EQ(entry.title, "Tune, with comma");
  EXPECT_EQ(entry.show_order, "4");
  EXPECT_EQ(entry.notes, "say \"hi\"");
  EXPECT_EQ(entry.path, fs::canonical(dir_ / "Song Book" / "Tune, with comma.mp3"));
}

}  // namespace
