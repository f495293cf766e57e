// The platform seam on real files in a temporary folder: replacing a file in one step, new files,
// reading, stdio, names in any script, processes, folders and the request to end. Needs nothing
// but GoogleTest and the core library, so that the same test runs on Windows.
#include "velmora/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform_test_support.h"
#include "test_support.h"
#include "velmora/text.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

// The user folder of the worst case: a name outside every ANSI code page.
constexpr const char* kFolderName = "Zoë 夜曲";
// Both names leave ASCII, so a step that narrows a name to a single legacy code page loses
// characters and the comparisons in these tests fail.
constexpr const char* kSongName = "夜曲 Zoë.txt";

// A fresh folder named in several scripts, removed with everything in it at the end.
class Folder {
 public:
  Folder() {
    static std::atomic<int> made{0};
    // The process id keeps test programs that run at the same time apart, and the counter keeps
    // the folders of one program apart: process 4711 makes "velmora-platform-4711-0 Zoë 夜曲", then
    // the same with 1.
    path_ =
        fs::temp_directory_path() / platform::path_from_utf8(fill("velmora-platform-{}-{} {}",
                                                                  platform::current_process_id(), made++, kFolderName));
    fs::create_directories(path_);
  }
  ~Folder() {
    // The overload with an error code reports a failed removal there instead of throwing; an
    // exception that left a destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Each object removes its folder when it goes, so a copy would take the folder away from the
  // object that still uses it.
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // A path in the folder, named by UTF-8 text.
  fs::path operator/(const std::string& name) const { return path_ / platform::path_from_utf8(name); }
  const fs::path& path() const { return path_; }

  // The names in the folder, as UTF-8 text.
  std::vector<std::string> names() const {
    // The system gives the entries in no promised order, so the tests compare this answer only
    // with lists of one name; a second leftover file then fails the comparison too.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(path_))
      found.push_back(platform::path_to_utf8(entry.path().filename()));
    return found;
  }

 private:
  fs::path path_;
};

// Reports a failed read with EXPECT, because GoogleTest's ASSERT macros return without a value and
// cannot stand in a function that returns one. The caller then goes on with whatever was read.
std::string read(const fs::path& file) {
  std::string content;
  std::optional<platform::SpecialFile> special;
  const std::error_code error = platform::read_file(file, content, special);
  EXPECT_FALSE(error) << display_path(file) << ": " << os_error_text(error);
  return content;
}

// Goes through write_new_file, so the name must still be free. The ASSERT leaves only this
// function: the calling test is marked as failed but runs on.
void write(const fs::path& file, const std::string& content) {
  const std::error_code error = platform::write_new_file(file, content);
  ASSERT_FALSE(error) << display_path(file) << ": " << os_error_text(error);
}

}  // namespace

TEST(PlatformTest, NamesThePlatformInBothForms) {
  const std::string title = platform::title();
  EXPECT_FALSE(title.empty());
  // Other tests here branch on the id being "windows", so the id has to stay the title in lower
  // case.
  EXPECT_EQ(platform::platform_id(), ascii_lower(title));
}

TEST(PlatformTest, Utf8TextAndPathsConvertBothWays) {
  for (const char* text : {"Song Book.xlsx", kSongName, ""}) {
    EXPECT_EQ(platform::path_to_utf8(platform::path_from_utf8(text)), text);
  }
  // Folders come back with the separator the system shows, wherever the text used '/'.
  std::string nested = "歌曲/Zoë/🎵.wav";
  const fs::path nested_path = platform::path_from_utf8(nested);
  // preferred_separator is a wchar_t on Windows, hence the cast; its backslash fits in a char. On
  // POSIX the separator is '/' already and the text stays as it was.
  std::replace(nested.begin(), nested.end(), '/', static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(platform::path_to_utf8(nested_path), nested);
  // The note lies beyond U+FFFF, so a Windows path holds it as a surrogate pair; a conversion that
  // took one unit for one character would break it.
  EXPECT_EQ(platform::path_to_utf8(nested_path.filename()), "🎵.wav");
  // The name on disk is the one the text gave.
  Folder folder;
  write(folder / kSongName, "x");
  EXPECT_EQ(folder.names(), std::vector<std::string>{kSongName});
  EXPECT_EQ(display_path(platform::path_from_utf8(kSongName)), kSongName);
}

TEST(ReplaceFileTest, PutsTheFinishedFileInPlaceWhetherOrNotTheTargetExists) {
  struct Case {
    const char* target;
    bool target_exists;
  } cases[] = {
      {"Song Book.xlsx", true},
      {"Song Book.xlsx", false},
      {kSongName, true},
      {kSongName, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fill("{}, {}", c.target, c.target_exists ? "replacing a file" : "a new name"));
    Folder folder;
    const fs::path target = folder / c.target;
    // The finished file lies beside its target, as ".Song Book.xlsx.tmp-1-a" for example: a rename
    // can only replace a file in one step within one file system.
    const fs::path finished = folder / (std::string(".") + c.target + ".tmp-1-a");
    // The old text is the longer one so that writing over it in place would show: its tail would
    // still stand behind "new".
    if (c.target_exists) write(target, "old content, longer than the new");
    write(finished, "new");

    const std::error_code error = platform::replace_file(finished, target);

    ASSERT_FALSE(error) << os_error_text(error);
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(folder.names(), std::vector<std::string>{c.target}) << "the finished file took the name";
    EXPECT_FALSE(platform::flush_folder(folder.path())) << "the new name reaches the disk";
  }
}

TEST(ReplaceFileTest, AMissingFinishedFileFailsAndTheTargetStays) {
  Folder folder;
  const fs::path target = folder / kSongName;
  write(target, "old");
  // An error_code counts as true when it holds an error, so EXPECT_TRUE on these calls expects a
  // failure. The read below then catches a replacement that removes the target before it knows
  // that the finished file is there.
  EXPECT_TRUE(platform::replace_file(folder / "never written", target));
  EXPECT_EQ(read(target), "old");
}

TEST(WriteNewFileTest, WritesAFileThatWasNotThereAndNeverOneThatWas) {
  Folder folder;
  const fs::path file = folder / kSongName;
  write(file, "first");
  EXPECT_TRUE(platform::write_new_file(file, "second")) << "a file of someone else's is never overwritten";
  EXPECT_EQ(read(file), "first");
  EXPECT_FALSE(platform::flush_file(file));
  EXPECT_TRUE(platform::write_new_file(folder / "missing folder/x.txt", "x"));
  // One name in the folder also shows that the failed write did not create "missing folder" on its
  // way.
  EXPECT_EQ(folder.names(), std::vector<std::string>{kSongName});
}

TEST(ReadFileTest, ReadsEveryByteAndRefusesDevicesAndMissingFiles) {
  Folder folder;
  std::string bytes(200000, '\0');  // more than one read's worth, every byte value
  // 7 has no factor in common with 256, so each run of 256 bytes holds every value once: byte 36
  // is 252, byte 37 is 259 and wraps to 3. Zero bytes and line ends are therefore among them, and
  // text handling would change them.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write(folder / kSongName, bytes);
  EXPECT_EQ(read(folder / kSongName), bytes);

  const fs::path device = platform::platform_id() == "windows" ? fs::path("NUL") : fs::path("/dev/null");
  EXPECT_EQ(platform::special_file_at(device), platform::SpecialFile::Device);
  EXPECT_EQ(platform::special_file_at(folder / kSongName), std::nullopt);
  EXPECT_EQ(platform::special_file_at(folder.path()), std::nullopt);
  // No value means "nothing special here", not "a regular file is here": a folder and a missing
  // name get the same answer as a song file.
  EXPECT_EQ(platform::special_file_at(folder / "missing"), std::nullopt);

  std::string content;
  std::optional<platform::SpecialFile> special;
  EXPECT_TRUE(platform::read_file(device, content, special));
  EXPECT_EQ(special, platform::SpecialFile::Device);
  // `special` still holds Device from the call before, so the check below also proves that
  // read_file clears it when the failure has another reason.
  EXPECT_TRUE(platform::read_file(folder / "missing", content, special));
  EXPECT_EQ(special, std::nullopt);
  EXPECT_EQ(content, "");
}

TEST(OpenFileTest, StdioReachesAnyNameAndSeeksPastLongs) {
  Folder folder;
  const fs::path file = folder / kSongName;
  std::FILE* out = platform::open_file(file, "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("0123456789", out);
  std::fclose(out);

  std::FILE* in = platform::open_file(file, "rb");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(platform::file_length(in), 10);
  // Each digit equals its own offset, so the character read names the position: offset 4 gives
  // '4', and one before the end of ten bytes is offset 9, which gives '9'. seek_file answers true
  // for success, the reverse of the calls that return an error_code.
  EXPECT_TRUE(platform::seek_file(in, 4, SEEK_SET));
  EXPECT_EQ(platform::file_position(in), 4);
  EXPECT_EQ(std::fgetc(in), '4');
  EXPECT_TRUE(platform::seek_file(in, -1, SEEK_END));
  EXPECT_EQ(std::fgetc(in), '9');
  std::fclose(in);
  EXPECT_EQ(platform::open_file(folder / "missing", "rb"), nullptr);
}

TEST(NarrowFileNameTest, TheNarrowNameOpensTheSameFileWithPlainFopen) {
  for (const char* name : {"Live Show.xlsx", kSongName}) {
    SCOPED_TRACE(name);
    Folder folder;
    write(folder / name, "the workbook");
    auto narrow = platform::narrow_file_name(folder / name);
    ASSERT_TRUE(narrow.has_value());
    std::FILE* file = std::fopen(narrow->c_str(), "rb");
    ASSERT_NE(file, nullptr) << *narrow;
    // Zeroed and larger than the 12 bytes of "the workbook", so the text read is still terminated
    // when it becomes a string, and extra bytes in the file would show in the count.
    char got[32] = {};
    EXPECT_EQ(std::fread(got, 1, sizeof got, file), 12u);
    std::fclose(file);
    EXPECT_EQ(std::string(got), "the workbook");
  }
}

TEST(ListFolderTest, ListsEveryEntryByItsPathAndFailsForAMissingFolder) {
  Folder folder;
  write(folder / kSongName, "x");
  write(folder / "Song Book.xlsx", "y");
  fs::create_directory(folder / "catalogs");
  std::vector<fs::path> entries;
  ASSERT_FALSE(platform::list_folder(folder.path(), entries));
  std::vector<std::string> names;
  for (const fs::path& entry : entries) {
    EXPECT_EQ(entry.parent_path(), folder.path());
    names.push_back(platform::path_to_utf8(entry.filename()));
  }
  // Sorted because the listing promises no order. The comparison goes by bytes: 'S' comes before
  // 'c', and the first byte of the song's name, above 0x7F, comes after both.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Song Book.xlsx", "catalogs", kSongName}));

  std::vector<fs::path> none;
  // An empty folder and a missing one both leave the list empty; only the error tells them apart,
  // so a caller has to look at it.
  EXPECT_FALSE(platform::list_folder(folder / "catalogs", none));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(platform::list_folder(folder / "missing", none));
  EXPECT_TRUE(none.empty());
}

TEST(HeldOpenTest, AFileHeldWithoutSharingIsSeenWhereTheSystemEnforcesIt) {
  Folder folder;
  const fs::path book = folder / "Song Book 夜曲.xlsx";
  write(book, "workbook");
  EXPECT_FALSE(platform::held_open_by_another_program(book));
  {
    // The file is held by this very process, which is enough because Windows checks sharing for
    // each open handle. The block ends the hold: the pointer's deleter closes the file before the
    // next check.
    const std::shared_ptr<void> held = test::hold_open_without_sharing(book);
    ASSERT_TRUE(held) << display_path(book);
    // Windows refuses to replace a file so held; a POSIX rename goes through.
    EXPECT_EQ(platform::held_open_by_another_program(book), platform::platform_id() == "windows");
  }
  EXPECT_FALSE(platform::held_open_by_another_program(book));
  EXPECT_FALSE(platform::held_open_by_another_program(folder / "missing.xlsx"));
  EXPECT_EQ(read(book), "workbook");
}

TEST(AppendToFileTest, CreatesThenAppends) {
  Folder folder;
  const fs::path log = folder / "hotkey 夜曲.log";
  std::optional<platform::SpecialFile> special;
  EXPECT_FALSE(platform::append_to_file(log, "one\n", special));
  EXPECT_FALSE(platform::append_to_file(log, "two\n", special));
  EXPECT_EQ(read(log), "one\ntwo\n");
  EXPECT_TRUE(platform::append_to_file(folder / "missing folder/x.log", "x", special));
  // A missing folder is an ordinary error, so no special file is named as the reason.
  EXPECT_FALSE(special);
  EXPECT_TRUE(platform::append_to_file(folder.path(), "x", special)) << "a folder is not appended to";
}

TEST(ProcessTest, ThisProcessIsAliveAndAnEndedOneIsNot) {
  EXPECT_TRUE(platform::process_alive(platform::current_process_id()));
  const platform::ProcessId ended = test::ended_process_id();
  // On Windows, 0 is the answer when the helper process could not be started; there would be no
  // ended process to ask about.
  ASSERT_NE(ended, 0u);
  EXPECT_FALSE(platform::process_alive(ended));
}

TEST(FoldersTest, HomeDesktopAndDataFolderAreNamed) {
  EXPECT_FALSE(platform::home_folder().empty());
  EXPECT_EQ(platform::desktop_folder().filename(), "Desktop");
  EXPECT_EQ(platform::profile_desktop_folder().filename(), "Desktop");
  auto data = platform::user_data_folder("app.velmora.desktop");
  ASSERT_TRUE(data.ok()) << data.error().printed();
  EXPECT_EQ(data->filename(), "app.velmora.desktop");
  EXPECT_TRUE(data->is_absolute()) << display_path(*data);
  // Windows makes its known folders with every profile; a POSIX home need have neither.
  if (platform::platform_id() == "windows") {
    EXPECT_TRUE(fs::is_directory(platform::home_folder()));
    EXPECT_TRUE(fs::is_directory(platform::desktop_folder())) << display_path(platform::desktop_folder());
    // Only the parent has to exist: user_data_folder names the program's own folder, and this test
    // does not expect the call to have created it.
    EXPECT_TRUE(fs::is_directory(data->parent_path())) << display_path(*data);
  }
}

TEST(PlatformTest, LocalTimeIsTheCalendarsDay) {
  // 1970 had 365 days, so this moment opens 1971 in UTC. West of Greenwich the local clock still
  // shows 31 December 1970, and tm_year counts from 1900, so both 70 and 71 are right.
  const std::tm day = platform::local_time(std::time_t{86400} * 365);  // 1971-01-01 00:00 UTC
  EXPECT_TRUE(day.tm_year == 70 || day.tm_year == 71) << day.tm_year;
}

TEST(PlatformTest, ThreadsCanBeNamedAndAskedForRealTime) {
  bool asked = false;
  // A thread of its own takes the name and the priority with it when it ends, so the thread that
  // runs the other tests keeps its own. The join also makes `asked` readable here without a lock.
  std::thread([&] {
    // 26 characters, where Linux takes at most 15 for a thread's name.
    platform::name_this_thread("velmora-a-long-thread-name");
    // Granted or not depends on the system's limits; asking must never do harm.
    (void)platform::raise_this_thread_priority(platform::RealtimeRole::Feeder);
    (void)platform::raise_this_thread_priority(platform::RealtimeRole::Output);
    asked = true;
  }).join();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(platform::program_path().has_value());
}

// The limit goes to the processes started later through the environment, where the allocator
// has arenas at all; a limit the environment sets already is the user's.
TEST(PlatformTest, TheArenaLimitIsPassedOnUnlessTheEnvironmentHasOne) {
  {
    test::ScopedEnv arenas("MALLOC_ARENA_MAX", "5");
    platform::limit_allocator_arenas(2);
    EXPECT_EQ(platform::environment_text("MALLOC_ARENA_MAX"), "5");
  }
  test::ScopedEnv arenas("MALLOC_ARENA_MAX", std::nullopt);
  platform::limit_allocator_arenas(2);
  // Where the platform is Windows nothing is passed on, so the variable has to stay unset there.
  const std::optional<std::string> passed_on =
      platform::platform_id() == "windows" ? std::nullopt : std::optional<std::string>("2");
  EXPECT_EQ(platform::environment_text("MALLOC_ARENA_MAX"), passed_on);
}

// Last: the request to end stays installed for the rest of the process.
TEST(EndRequestTest, AnEndRequestCallsBackOnAThreadOfItsOwn) {
  // The mutex guards count and thread, which the callback writes on one thread and the test reads
  // on another.
  struct Calls {
    std::mutex mutex;
    std::condition_variable called;
    int count = 0;
    std::thread::id thread;
  };
  auto calls = std::make_shared<Calls>();  // the callback outlives the test
  platform::call_on_end_request([calls] {
    std::lock_guard<std::mutex> hold(calls->mutex);
    ++calls->count;
    calls->thread = std::this_thread::get_id();
    calls->called.notify_all();
  });
  if (!test::ask_this_process_to_end()) GTEST_SKIP() << "this process cannot be asked to end here (no console)";
  // The request is sent before the lock is taken, so the callback may already have run by now. The
  // wait looks at the count first, so a call that came early is not lost; 20 seconds bound the
  // wait when none comes.
  std::unique_lock<std::mutex> hold(calls->mutex);
  ASSERT_TRUE(calls->called.wait_for(hold, std::chrono::seconds(20), [&] { return calls->count > 0; }));
  EXPECT_NE(calls->thread, std::this_thread::get_id());
}
