// Build Live Show Setlist from Song Books written by openpyxl, with the setlist workbook read
// back by openpyxl.
#include "velmora/setlist/setlist_builder.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>

#include "test_support.h"
#include "velmora/platform.h"
#include "velmora/text.h"
#include "xlsx_tool.h"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::setlist::build_setlist;
using Json = nlohmann::json;

namespace {

// The rule in the table: blanks around the cell are dropped, digits are read from the front, and
// what follows them is ignored, so "3.0" is 3 and "7b" is 7. A cell that does not start with a
// digit has no number, nor does one above 4294967295, the largest 32-bit value; 4294967296 must
// not wrap round to 0.
TEST(ShowOrderNumberTest, ReadsTheLeadingDigits) {
  // The literal with the no-break space and the ideographic space is split before the 5 because a
  // hex escape takes every hex digit that follows it: "\xA05" would be read as one escape.
  struct Case {
    const char* cell;
    std::optional<std::uint32_t> number;
  } cases[] = {
      {"3", 3},
      {" 12 ", 12},
      {"3.0", 3},
      {"7b", 7},
      {"0", 0},
      {"007", 7},
      {"\xC2\xA0"
       "5\xE3\x80\x80",
       5},
      {"4294967295", 4294967295u},
      {"-1", std::nullopt},
      {"x5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(setlist::show_order_number(c.cell), c.number) << "'" << c.cell << "'";
}

// `folder` mounted read-only over itself for as long as this lives, as a write-protected stick
// is; needs the right to mount (root).
class ReadOnlyMount {
 public:
  // Takes two steps because Linux does not apply the read-only flag in the call that makes a bind
  // mount; a remount of that mount has to set it. On failure the object still exists, mounted() is
  // false and why() holds a reason fit for a skipped test.
  explicit ReadOnlyMount(fs::path folder) : folder_(std::move(folder)) {
    if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = velmora::fill("cannot bind-mount a folder here ({}); a read-only folder needs it", os_error_text(errno));
      return;
    }
    if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      why_ = velmora::fill("cannot make a bind mount read-only here ({})", os_error_text(errno));
      ::umount2(folder_.c_str(), MNT_DETACH);
      return;
    }
    // Set only after both steps. A failed remount has already undone the bind mount above, so the
    // destructor must not unmount again and hit whatever is mounted at that place.
    mounted_ = true;
  }
  ~ReadOnlyMount() {
    // MNT_DETACH takes the mount out of the tree at once, even when something still has a file
    // open in it, where a plain unmount would fail as busy and leave the folder read-only.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same folder a second time.
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::string why_;
};

// The day by the local clock, as "2026-12-05": ten characters and the closing zero, so 16 bytes
// are enough. The tests compare it with the show's name and with the date in the workbook.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// GoogleTest builds a new fixture for each test, so each has its own folder and locations. The
// constructor only sets the paths below that folder; song() and song_book() create the files, and
// a test that skips song_book() has no catalog at all.
class SetlistTest : public ::testing::Test {
 protected:
  SetlistTest() {
    locations_.song_book_folder = dir_ / "Song Book";
    locations_.audio_dirs = {dir_ / "Song Book"};
    locations_.catalog_file = dir_ / "Song Book" / "catalogs" / "Song Book.xlsx";
    locations_.show_file = dir_ / "Song Book" / "setlists" / "Live Show.xlsx";
  }

  // A song file that plays: a copy of one short tone (WAV inside whatever the name says; the
  // decoder goes by content).
  std::string song(const std::string& name) {
    const fs::path tone = dir_ / "tone.wav";
    // Made once for each test and then copied. It lies beside the Song Book folder, not in it, so
    // it is not among the songs under audio_dirs.
    if (!fs::exists(tone)) test::make_tone(tone, 0.1);
    fs::path file = dir_ / "Song Book" / name;
    fs::create_directories(file.parent_path());
    fs::copy_file(tone, file, fs::copy_options::overwrite_existing);
    return file.string();
  }
  // A row holds, by position: song id, title, a cell left null throughout these tests, audio path,
  // BPM, key, show order, notes. The show order may be a number or text, as typed into a
  // spreadsheet.
  void song_book(const Json& rows) { test::xlsx_write_rows(locations_.catalog_file, rows); }

  // Keeps the order of the entries, so comparing the answer checks the order of the show as well
  // as the choice of songs.
  static std::vector<std::string> ids(const Setlist& setlist) {
    std::vector<std::string> out;
    for (const auto& e : setlist.entries) out.push_back(e.song_id);
    return out;
  }
  // Builds and returns the printed error, its kind in front, such as "Internal: " or "IO: ". A
  // build that succeeds is itself reported as a failure, and the empty answer then fails the
  // caller's comparison too.
  std::string failure() {
    auto built = build_setlist(locations_);
    if (built.ok()) {
      ADD_FAILURE() << "the build succeeded";
      return "";
    }
    return built.error().printed();
  }

  test::TempDir dir_;
  LibraryLocations locations_;
};

TEST_F(SetlistTest, TakesRowsWithAShowOrderInNumberThenIdOrder) {
  song_book(Json::array({
      {"T010", "Ten", nullptr, song("ten.mp3"), nullptr, nullptr, 10, nullptr},
      {"T009", "Nine", nullptr, song("nine.WAV"), nullptr, nullptr, "9", nullptr},
      {"T007", "Seven", nullptr, song("seven.Mp3"), nullptr, nullptr, 1, nullptr},
      {"T003", "Three", nullptr, song("three.wav"), "120", "G", " 1 ", "Capo 2"},
      {"T020", "Float", nullptr, song("float.mp3"), nullptr, nullptr, 20.0, nullptr},
      {"T030", "Text float", nullptr, song("textfloat.mp3"), nullptr, nullptr, "3.0", nullptr},
      {"T040", "No order", nullptr, song("none.mp3"), nullptr, nullptr, nullptr, nullptr},
      {"T041", "Word", nullptr, song("word.mp3"), nullptr, nullptr, "encore", nullptr},
      {"T042", "Negative", nullptr, song("neg.mp3"), nullptr, nullptr, -1, nullptr},
  }));
  auto built = build_setlist(locations_);
  ASSERT_TRUE(built.ok()) << built.error().printed();
  // T003 (" 1 ") and T007 (1) share a number, so the id decides between them. Then come 3 from
  // "3.0", 9, 10 and 20: numbers, not text, since as text "10" would stand before "9". T040, T041
  // and T042 have no usable number and are left out without an error.
  EXPECT_EQ(ids(built->setlist), (std::vector<std::string>{"T003", "T007", "T030", "T009", "T010", "T020"}));
  EXPECT_EQ(built->setlist.name, "Show_" + today());
  const SetlistEntry& first = built->setlist.entries[0];
  EXPECT_EQ(first.title, "Three");
  // Counted from 1 after sorting and independent of the number typed: the sixth entry below has
  // index 6, though its show order is 20.
  EXPECT_EQ(first.index, 1u);
  EXPECT_EQ(first.kind, AudioKind::Wav);
  EXPECT_EQ(first.path, (dir_ / "Song Book" / "three.wav").string());
  EXPECT_EQ(first.bpm, "120");  // carried as typed, for the page's setlist
  EXPECT_EQ(first.key, "G");
  EXPECT_EQ(first.notes, "Capo 2");
  // song() copies a tone of 0.1 seconds, so the length comes from the file's sound; the row has no
  // cell for it.
  EXPECT_EQ(first.length_ms, 100) << "measured by the decode check";
  EXPECT_EQ(built->setlist.entries[1].key, "");
  // seven.Mp3 holds WAV data, so the kind comes from the name's ending, whatever its case, and not
  // from the content.
  EXPECT_EQ(built->setlist.entries[1].kind, AudioKind::Mp3);
  EXPECT_EQ(built->setlist.entries[5].index, 6u);
  EXPECT_EQ(setlist::build_message(*built, locations_), "Live show setlist: 6 songs\n" + locations_.show_file.string());
}

TEST_F(SetlistTest, WritesTheSetlistWorkbookCellByCell) {
  song_book(Json::array({
      {"T002", "Two", nullptr, song("two.mp3"), nullptr, nullptr, 10, nullptr},
      {"T001", "One", nullptr, song("one.mp3"), nullptr, nullptr, 5, nullptr},
      {"T003", "Three", nullptr, song("three.mp3"), nullptr, nullptr, 20, nullptr},
  }));
  ASSERT_TRUE(build_setlist(locations_).ok());
  Json book = test::xlsx_dump(locations_.show_file);
  ASSERT_EQ(book["sheets"].size(), 1u);
  const Json& sheet = book["sheets"][0];
  EXPECT_EQ(sheet["title"], "Setlist");
  EXPECT_TRUE(sheet["column_widths"].empty());
  EXPECT_TRUE(sheet["freeze_panes"].is_null());
  // Every cell the workbook may hold: rows 3 and 4 stay empty, and the songs start in row 6.
  // Column A counts 1, 2, 3 and not the show orders 5, 10, 20, and it holds numbers, while the
  // show's date is text. The Title and Notes columns get their heads but no values.
  Json expected = Json::array({
      {{"ref", "A1"}, {"value", "Show Name"}, {"type", "s"}, {"bold", false}},
      {{"ref", "B1"}, {"value", "Show_" + today()}, {"type", "s"}, {"bold", false}},
      {{"ref", "A2"}, {"value", "Show Date"}, {"type", "s"}, {"bold", false}},
      {{"ref", "B2"}, {"value", today()}, {"type", "s"}, {"bold", false}},
      {{"ref", "A5"}, {"value", "#"}, {"type", "s"}, {"bold", true}},
      {{"ref", "B5"}, {"value", "Song ID"}, {"type", "s"}, {"bold", true}},
      {{"ref", "C5"}, {"value", "Title (optional)"}, {"type", "s"}, {"bold", true}},
      {{"ref", "D5"}, {"value", "Notes"}, {"type", "s"}, {"bold", true}},
      {{"ref", "A6"}, {"value", 1}, {"type", "n"}, {"bold", false}},
      {{"ref", "B6"}, {"value", "T001"}, {"type", "s"}, {"bold", false}},
      {{"ref", "A7"}, {"value", 2}, {"type", "n"}, {"bold", false}},
      {{"ref", "B7"}, {"value", "T002"}, {"type", "s"}, {"bold", false}},
      {{"ref", "A8"}, {"value", 3}, {"type", "n"}, {"bold", false}},
      {{"ref", "B8"}, {"value", "T003"}, {"type", "s"}, {"bold", false}},
  });
  EXPECT_EQ(sheet["cells"], expected);

  // A second build the same day gives the same name and replaces the workbook.
  auto again = build_setlist(locations_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->setlist.name, "Show_" + today());
  // The whole list is compared again, so rows added behind the old ones, or left over from the
  // first build, would show.
  EXPECT_EQ(test::xlsx_dump(locations_.show_file)["sheets"][0]["cells"], expected);
}

TEST_F(SetlistTest, CollectsEveryProblemAndWritesNothing) {
  // Stands in for an earlier show's workbook: if a refused build wrote or emptied the file, the
  // comparison at the end of the test would fail.
  test::write_file(locations_.show_file, "previous setlist");
  song_book(Json::array({
      {"T001", "Fine", nullptr, song("fine.mp3"), nullptr, nullptr, 1, nullptr},
      {"T002", "Gone", nullptr, (dir_ / "gone.flac").string(), nullptr, nullptr, 2, nullptr},
      {"T003", "Video", nullptr, song("video.mp4"), nullptr, nullptr, 3, nullptr},
      {"T004", "Lossless", nullptr, song("take.FLAC"), nullptr, nullptr, 4, nullptr},
      {"T005", "Folder", nullptr, (dir_ / "Song Book").string(), nullptr, nullptr, 5, nullptr},
  }));
  // One message lists the problems of all songs, in show order. Each song gets one line: gone.flac
  // is only missing, not also of the wrong type. take.FLAC holds playable WAV data and is still
  // refused for its name, and a folder in place of a song counts as a missing file.
  EXPECT_EQ(failure(),
            "Internal: Setlist validation failed:\n  - Song 2 file missing: " + (dir_ / "gone.flac").string() +
                "\n  - Song 3 is not MP3/WAV: " + (dir_ / "Song Book" / "video.mp4").string() +
                "\n  - Song 4 is not MP3/WAV: " + (dir_ / "Song Book" / "take.FLAC").string() +
                "\n  - Song 5 file missing: " + (dir_ / "Song Book").string());
  EXPECT_EQ(test::read_file(locations_.show_file), "previous setlist");
}

TEST_F(SetlistTest, DecodesTheStartOfEverySongAndListsTheBrokenOnesWithTheMissing) {
  test::write_file(locations_.show_file, "previous setlist");
  const fs::path book = dir_ / "Song Book";
  test::make_tone(book / "real.mp3", 0.2);
  // Begins with the letters that mark an MP3 file's tag, so neither the name nor the first bytes
  // give it away; only decoding does.
  test::write_file(book / "text.mp3", "ID3 but not really an MP3 file");
  test::write_file(book / "empty.wav", "");
  test::make_tone(book / "cut.wav", 0.2);
  fs::resize_file(book / "cut.wav", 44);  // cut off inside its header
  // A whole WAV header (PCM, 2 channels, 44100 Hz, 16 bits) whose data chunk is empty: it opens,
  // but no sound comes out of it.
  const char silent[] =
      "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x44\xAC\0\0\x10\xB1\x02\0\x04\0\x10\0data\0\0\0\0";
  // The length is passed because the bytes contain zeros: a string made from the bare pointer
  // would end at the first of them. One is taken off for the zero the compiler adds to the
  // literal.
  test::write_file(book / "silent.wav", std::string(silent, sizeof silent - 1));
  // Opening a FIFO for reading waits until someone opens it for writing, and nobody does here, so
  // a build that tried would hang. The message below therefore counts it as a missing file.
  ASSERT_EQ(::mkfifo((book / "pipe.wav").c_str(), 0644), 0) << "a FIFO is never opened";
  // The link leads to a regular file that plays, so T007 must not be among the problems: links are
  // followed, and only what they lead to counts.
  fs::create_symlink(song("target.wav"), book / "link.wav");
  song_book(Json::array({
      {"T001", "Real", nullptr, (book / "real.mp3").string(), nullptr, nullptr, 1, nullptr},
      {"T002", "Text", nullptr, (book / "text.mp3").string(), nullptr, nullptr, 2, nullptr},
      {"T003", "Empty", nullptr, (book / "empty.wav").string(), nullptr, nullptr, 3, nullptr},
      {"T004", "Gone", nullptr, (book / "gone.wav").string(), nullptr, nullptr, 4, nullptr},
      {"T005", "Cut", nullptr, (book / "cut.wav").string(), nullptr, nullptr, 5, nullptr},
      {"T006", "Pipe", nullptr, (book / "pipe.wav").string(), nullptr, nullptr, 6, nullptr},
      {"T007", "Link", nullptr, (book / "link.wav").string(), nullptr, nullptr, 7, nullptr},
      {"T008", "Silent", nullptr, (book / "silent.wav").string(), nullptr, nullptr, 8, nullptr},
  }));
  // The decoder's (libsndfile's) own words.
  const std::string unknown = ": Cannot decode audio: Format not recognised.";
  // Songs 1 and 7 are absent because they play. The others fall into two groups: no regular file
  // there (4 and 6), and a file whose start gives no sound (2, 3, 5 and 8). Song 8 has its own
  // wording because the decoder opens it without an error and then delivers nothing.
  EXPECT_EQ(failure(),
            "Internal: Setlist validation failed:"
            "\n  - Song 2 cannot be played: " +
                (book / "text.mp3").string() + unknown + "\n  - Song 3 cannot be played: " +
                (book / "empty.wav").string() + unknown + "\n  - Song 4 file missing: " + (book / "gone.wav").string() +
                "\n  - Song 5 cannot be played: " + (book / "cut.wav").string() +
                ": Cannot decode audio: File contains data in an unimplemented format."
                "\n  - Song 6 file missing: " +
                (book / "pipe.wav").string() + "\n  - Song 8 cannot be played: " + (book / "silent.wav").string() +
                ": no sound could be decoded at its start");
  EXPECT_EQ(test::read_file(locations_.show_file), "previous setlist") << "nothing is written";

  // Without the broken rows the same songs, MP3 and a link among them, make the show.
  song_book(Json::array({
      {"T001", "Real", nullptr, (book / "real.mp3").string(), nullptr, nullptr, 1, nullptr},
      {"T007", "Link", nullptr, (book / "link.wav").string(), nullptr, nullptr, 7, nullptr},
  }));
  auto built = build_setlist(locations_);
  ASSERT_TRUE(built.ok()) << built.error().printed();
  EXPECT_EQ(ids(built->setlist), (std::vector<std::string>{"T001", "T007"}));
}

TEST_F(SetlistTest, RefusesASongBookWithoutShowOrder) {
  const std::string text =
      "Internal: No Show Order values in the Song Book.\nOpen catalogs/Song Book.xlsx, fill Show Order with 1, 2, "
      "3…, then click Build Live Show Setlist.";
  // "x" has no leading digit, so the only row has no place in the show.
  song_book(Json::array({{"T001", "One", nullptr, song("one.mp3"), nullptr, nullptr, "x", nullptr}}));
  EXPECT_EQ(failure(), text);
  song_book(Json::array());
  // A book without any rows gets the same advice as one whose rows have no numbers.
  EXPECT_EQ(failure(), text);
}

TEST_F(SetlistTest, ReaderErrorsPassThroughUnchanged) {
  // No catalog has been written in this test, so opening it fails. Searching backwards from
  // position 0 can match only at the very start, which makes this a test for a prefix; the reason
  // behind it is the reader's own and is left open.
  EXPECT_EQ(failure().rfind("IO: Cannot open Excel " + locations_.catalog_file.string() + ": ", 0), 0u);
  locations_.catalog_file = dir_ / "book.ods";
  // This file does not exist either, yet the message is about its format: the ending is checked
  // before the file is opened.
  EXPECT_EQ(failure(), "Internal: Unsupported catalog format: " + locations_.catalog_file.string());
}

TEST_F(SetlistTest, FileNamesThatAreNotUtf8AreFoundFromTheirStoredText) {
  const std::string replaced = "\xEF\xBF\xBD";
  // A lone E9 byte is é in Latin-1, but UTF-8 needs two more bytes after it, so this name is not
  // valid text. Linux file systems store names as plain bytes and accept it.
  const std::string latin1 = song("Caf\xE9.wav");  // as Build Song Book stores it: U+FFFD for the byte
  const std::string stored = display_path(latin1);
  // Were both texts equal, the row would name the file directly and the search for it would go
  // untested.
  ASSERT_NE(stored, latin1);
  song_book(Json::array({{"T001", "Café", nullptr, stored, nullptr, nullptr, 1, nullptr}}));
  auto built = build_setlist(locations_);
  ASSERT_TRUE(built.ok()) << built.error().printed();
  ASSERT_EQ(built->setlist.entries.size(), 1u);
  EXPECT_EQ(built->setlist.entries[0].path, latin1) << "the show plays the real file";
  EXPECT_EQ(built->setlist.entries[0].kind, AudioKind::Wav);

  // Two names that differ only in their broken bytes cannot be told apart: say so, write nothing.
  test::write_file(locations_.show_file, "previous setlist");
  song("Tw\xE9.mp3");
  song("Tw\xE8.mp3");
  // Both files above show as this one text, since each broken byte becomes the same replacement
  // character. The text therefore fits two files.
  const std::string twin = (dir_ / "Song Book" / "Tw").string() + replaced + ".mp3";
  song_book(Json::array(
      {{"T001", "Café", nullptr, stored, nullptr, nullptr, 1, nullptr},
       {"T002", "Twin", nullptr, twin, nullptr, nullptr, 2, nullptr},
       {"T003", "Gone", nullptr, (dir_ / "Gone").string() + replaced + ".mp3", nullptr, nullptr, 3, nullptr}}));
  // The three rows show the three outcomes of the search: one file fits and song 1 raises no
  // problem, two fit and song 2 is ambiguous, none fits and song 3 is missing.
  EXPECT_EQ(failure(), "Internal: Setlist validation failed:\n  - Song 2 file name is ambiguous: " + twin +
                           " could be any of 2 files whose names are not valid UTF-8; rename them\n  - Song 3 file "
                           "missing: " +
                           (dir_ / "Gone").string() + replaced + ".mp3");
  EXPECT_EQ(test::read_file(locations_.show_file), "previous setlist");
}

TEST_F(SetlistTest, ASetlistOpenInASpreadsheetProgramIsNeverOverwritten) {
  song_book(Json::array({{"T001", "One", nullptr, song("one.mp3"), nullptr, nullptr, 1, nullptr}}));
  test::write_file(locations_.show_file, "the setlist as the user is editing it");
  const fs::path folder = locations_.show_file.parent_path();
  // A computer name that is surely not this one's. A lock from this computer could be judged stale
  // and ignored, as the next test shows, and the build would then go through.
  const std::string elsewhere = platform::host_name() == "laptop" ? "laptop2" : "laptop";
  // `by` is what the first sentence of the message says about the owner, `says` the details behind
  // the lock file's path. The cases are a LibreOffice lock with its fields between commas, an
  // Excel lock whose first byte is the length of the name after it, and an empty lock, which names
  // nobody but still blocks the build.
  const struct {
    fs::path lock;
    std::string content;
    std::string by;
    std::string says;
  } cases[] = {
      {folder / ".~lock.Live Show.xlsx#", "Sam Stage,sam," + elsewhere + ",05.12.2026 10:00,file:///home/sam;",
       " (by Sam Stage)", " (user Sam Stage (sam), computer " + elsewhere + ", written 05.12.2026 10:00)"},
      {folder / "~$Live Show.xlsx", std::string("\x03Sam") + std::string(50, ' '), " (by Sam)", " (user Sam)"},
      {folder / ".~lock.Live Show.xlsx#", "", "", ""},
  };
  for (const auto& c : cases) {
    test::write_file(c.lock, c.content);
    EXPECT_EQ(failure(), "IO: '" + locations_.show_file.string() + "' is open in a spreadsheet program" + c.by +
                             "; save and close it, then try again\nLock file: " + c.lock.string() + c.says +
                             "; if no spreadsheet program has the file open (one that ended without closing it, or "
                             "one on another computer), delete the lock file");
    EXPECT_EQ(test::read_file(locations_.show_file), "the setlist as the user is editing it");
    // The next case must meet only its own lock; the first and the last even use the same file
    // name.
    fs::remove(c.lock);
  }
  auto built = build_setlist(locations_);
  ASSERT_TRUE(built.ok());
  EXPECT_TRUE(built->notes.empty());
  EXPECT_EQ(test::xlsx_dump(locations_.show_file)["sheets"][0]["title"], "Setlist");
}

// A LibreOffice lock holds no process id: one that this user wrote on this computer is stale when
// no LibreOffice of this user runs here. This test's user runs none.
TEST_F(SetlistTest, AStaleLockOfThisComputerIsIgnoredAndSaidSo) {
  ASSERT_FALSE(platform::program_may_be_running({"soffice.bin", "soffice", "oosplash"}))
      << "a LibreOffice runs for this user: the lock could be its own";
  const std::string host = platform::host_name();
  const std::string login = platform::login_name();
  // The lock is recognised by this computer's name and this user's login, so with either one empty
  // the line written below would not describe this user.
  ASSERT_FALSE(host.empty());
  ASSERT_FALSE(login.empty());
  song_book(Json::array({{"T001", "One", nullptr, song("one.mp3"), nullptr, nullptr, 1, nullptr}}));
  const fs::path lock = locations_.show_file.parent_path() / ".~lock.Live Show.xlsx#";
  // Differs from the lock that blocked the build in the test before in its login and computer,
  // which are now this user's own.
  test::write_file(lock, "Sam Stage," + login + "," + host + ",05.12.2026 10:00,file:///home/sam;");
  auto built = build_setlist(locations_);
  ASSERT_TRUE(built.ok()) << built.error().printed();
  const std::string ignored = "Ignored the lock file " + lock.string() + " (user Sam Stage (" + login + "), computer " +
                              host + ", written 05.12.2026 10:00): no LibreOffice runs on this computer";
  EXPECT_EQ(built->notes, std::vector<std::string>{ignored});
  // The notes follow the path of the workbook, so the user learns of the ignored lock although the
  // build succeeded.
  EXPECT_EQ(setlist::build_message(*built, locations_),
            "Live show setlist: 1 songs\n" + locations_.show_file.string() + "\n" + ignored);
  EXPECT_EQ(test::xlsx_dump(locations_.show_file)["sheets"][0]["title"], "Setlist");

  // Another user of this computer, or this user on another: no telling whether it is in use.
  for (const std::string& other : {velmora::fill("Sam Stage,not-{},{},05.12.2026 10:00,;", login, host),
                                   velmora::fill("Sam Stage,{},other-{},05.12.2026 10:00,;", login, host)}) {
    // Each line changes one field of the lock that was ignored above. For user sam on computer
    // stage they are "not-sam" on stage and "sam" on "other-stage"; one difference is enough to
    // make the lock count again.
    test::write_file(lock, other);
    EXPECT_TRUE(failure().starts_with("IO: '" + locations_.show_file.string() + "' is open in a spreadsheet program"))
        << other;
  }
}

TEST_F(SetlistTest, RelativeAudioPathsAreFromTheSongBooksFolderWhateverTheWorkingFolder) {
  song("one.mp3");
  song("Encores/two.wav");
  // "../one.mp3" starts from the catalogs folder, where the workbook lies, and so leads to one.mp3
  // in Song Book. The paths expected below no longer contain the "..".
  song_book(Json::array({{"T001", "One", nullptr, "../one.mp3", nullptr, nullptr, 1, nullptr},
                         {"T002", "Two", nullptr, "../Encores/two.wav", nullptr, nullptr, 2, nullptr}}));
  test::TempDir elsewhere;
  const fs::path previous = fs::current_path();
  fs::current_path(elsewhere.path());
  auto built = build_setlist(locations_);
  // Put back before the first ASSERT: a failed one returns at once, and the test program would
  // stay in a folder that is about to be removed, which would upset later tests that use relative
  // paths.
  fs::current_path(previous);
  ASSERT_TRUE(built.ok()) << built.error().printed();
  ASSERT_EQ(built->setlist.entries.size(), 2u);
  EXPECT_EQ(built->setlist.entries[0].path, (dir_ / "Song Book" / "one.mp3").string());
  EXPECT_EQ(built->setlist.entries[1].path, (dir_ / "Song Book" / "Encores" / "two.wav").string());

  song_book(Json::array({{"T001", "Gone", nullptr, "gone.mp3", nullptr, nullptr, 1, nullptr}}));
  // The message gives the full path that was tried, below the catalogs folder, and not the bare
  // name from the cell.
  EXPECT_EQ(failure(), "Internal: Setlist validation failed:\n  - Song 1 file missing: " +
                           (locations_.catalog_file.parent_path() / "gone.mp3").string());
}

// The songs are all there to play: a show file that cannot be written costs a line, not the show.
TEST_F(SetlistTest, AShowFileThatCannotBeWrittenStillGivesTheShow) {
  song_book(Json::array({{"T001", "One", nullptr, song("one.mp3"), nullptr, nullptr, 1, nullptr}}));
  const fs::path show = locations_.show_file;
  const std::string shown = show.string();
  // `make` puts an obstacle where the workbook should go, and `why` is the reason expected in the
  // note. The obstacles are at the file itself and at its folder, so both creating the folder and
  // writing the file are tried. The numbers 21 and 20 are Linux's codes for these errors.
  const struct {
    const char* kind;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"a folder", [&] { fs::create_directories(show / "inside"); }, "Is a directory (os error 21)"},
      {"a named pipe",
       [&] {
         fs::create_directories(show.parent_path());
         // An ASSERT in a lambda returns from the lambda only, so a failure here would not stop
         // the loop that called it.
         ASSERT_EQ(::mkfifo(show.c_str(), 0600), 0);
       },
       "it is a named pipe (FIFO), not a regular file"},
      {"a file in place of its folder", [&] { test::write_file(show.parent_path(), "not a folder"); },
       "Cannot create directory " + show.parent_path().string() + ": Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    c.make();
    auto built = build_setlist(locations_);
    ASSERT_TRUE(built.ok()) << built.error().printed();
    EXPECT_EQ(built->setlist.entries.size(), 1u);
    const std::string note = "Could not write " + shown + ": " + c.why + "; the show is loaded";
    EXPECT_EQ(built->notes, std::vector<std::string>{note});
    EXPECT_EQ(setlist::build_message(*built, locations_),
              velmora::fill("Live show setlist: 1 songs\n{}\n{}", shown, note));
    // Removes the setlists folder with the obstacle in it, or, in the last case, the plain file
    // that stands in its place; remove_all takes either. The next case could not be set up
    // otherwise.
    fs::remove_all(show.parent_path());
  }
}

// A USB stick with its write switch on: the whole Song Book folder is read-only. Root writes
// through file modes, so the folder is mounted read-only over itself.
TEST_F(SetlistTest, AReadOnlySongBookFolderStillGivesTheShow) {
  song_book(Json::array({{"T001", "One", nullptr, song("one.mp3"), nullptr, nullptr, 1, nullptr}}));
  // Everything the test needs on disk is made before the mount; after it, these calls would fail
  // as the build's own write is meant to.
  fs::create_directories(locations_.show_file.parent_path());
  test::write_file(locations_.show_file, "last week's setlist");
  // A local of the test body, so it is unmounted before the fixture removes its temporary folder;
  // in the other order the removal would meet a read-only file system.
  const ReadOnlyMount read_only(dir_ / "Song Book");
  if (!read_only.mounted()) GTEST_SKIP() << read_only.why();
  auto built = build_setlist(locations_);
  ASSERT_TRUE(built.ok()) << built.error().printed();
  ASSERT_EQ(built->notes.size(), 1u);
  // Only the start, the end and the system's reason are checked: which step of writing the
  // workbook fails first may change without changing what the user needs to know.
  EXPECT_TRUE(built->notes[0].starts_with("Could not write " + locations_.show_file.string() + ": "))
      << built->notes[0];
  EXPECT_NE(built->notes[0].find("Read-only file system"), std::string::npos) << built->notes[0];
  EXPECT_TRUE(built->notes[0].ends_with("; the show is loaded")) << built->notes[0];
  // Reading still works on the mount, so the song is found and decoded and its path is the usual
  // one.
  EXPECT_EQ(built->setlist.entries[0].path, (dir_ / "Song Book" / "one.mp3").string());
  EXPECT_EQ(test::read_file(locations_.show_file), "last week's setlist");
}

}  // namespace
