// AppError's printed forms, fill(), UTF-8 repair, whole-file writes and the failing lock.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"
#include "velmora/app_error.h"
#include "velmora/files.h"
#include "velmora/guarded.h"
#include "velmora/text.h"

namespace fs = std::filesystem;
using namespace velmora;

TEST(AppErrorTest, PrintsKindPrefixThenDetail) {
  struct Case {
    AppError error;
    const char* printed;
  } cases[] = {
      {AppError::not_found("/a/b.mp3"), "Not found: /a/b.mp3"},
      {AppError::out_of_range("3 / 2"), "Out of range: 3 / 2"},
      {AppError::audio("No track loaded yet"), "Audio: No track loaded yet"},
      {AppError::io("Cannot read config x: y"), "IO: Cannot read config x: y"},
      {AppError::internal("lock failed"), "Internal: lock failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.printed(), c.printed);
}

TEST(TextTest, FillReplacesPlaceholdersInOrder) {
  EXPECT_EQ(fill("Now playing {}/{}: {}", 1, 12, "Intro"), "Now playing 1/12: Intro");
  EXPECT_EQ(fill("{} songs · show not started", 0), "0 songs · show not started");
  EXPECT_EQ(fill("no placeholder", 5), "no placeholder");
  EXPECT_EQ(fill("{} and {}", "one"), "one and {}");
}

TEST(TextTest, ValidUtf8KeepsGoodTextAndReplacesBadBytes) {
  EXPECT_EQ(valid_utf8("Café 歌 🎵"), "Café 歌 🎵");
  EXPECT_EQ(valid_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(valid_utf8("\xC3"), "\xEF\xBF\xBD");                                  // truncated sequence
  EXPECT_EQ(valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
}

TEST(FilesTest, WriteFileWholeReplacesAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  fs::path file = dir / "config.json";
  ASSERT_TRUE(write_file_whole(file, "first").ok());
  ASSERT_TRUE(write_file_whole(file, "second").ok());
  EXPECT_EQ(test::read_file(file), "second");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FilesTest, WriteThatFailsHalfWayKeepsTheOldFile) {
  test::TempDir dir;
  fs::path file = dir / "Song Book.xlsx";
  test::write_file(file, "old");
  // A file size limit makes the write fail part-way, as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tiny = saved;
  tiny.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  Status status = write_file_whole(file, "new content longer than four bytes", "Cannot write");
  ::setrlimit(RLIMIT_FSIZE, &saved);

  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Io);
  EXPECT_EQ(status.error().detail().rfind("Cannot write " + file.string() + ": File too large", 0), 0u)
      << status.error().detail();
  EXPECT_EQ(test::read_file(file), "old");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1) << "the temporary file must be removed";
}

TEST(FilesTest, WriteIntoMissingFolderFailsWithPathAndSystemText) {
  test::TempDir dir;
  fs::path file = dir / "missing" / "x.json";
  Status status = write_file_whole(file, "data", "Cannot write config");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().printed(),
            "IO: Cannot write config " + file.string() + ": No such file or directory (os error 2)");
}

int entry_count(const fs::path& folder) {
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  return entries;
}

TEST(FilesTest, WriteThroughASymbolicLinkReplacesTheFileItLeadsTo) {
  test::TempDir dir;
  // Users keep configuration files in a dotfiles folder and link them into place.
  fs::create_directories(dir / "data");
  test::write_file(dir / "dotfiles" / "config.json", "old");
  fs::create_symlink("../dotfiles/config.json", dir / "data" / "config.json");
  ASSERT_TRUE(write_file_whole(dir / "data" / "config.json", "new", "Cannot write config").ok());
  EXPECT_TRUE(fs::is_symlink(dir / "data" / "config.json")) << "the link stays a link";
  EXPECT_EQ(test::read_file(dir / "dotfiles" / "config.json"), "new");
  EXPECT_EQ(entry_count(dir / "data"), 1);
  EXPECT_EQ(entry_count(dir / "dotfiles"), 1) << "the temporary file went beside the target and was renamed";

  // A link to a file not there yet creates it; a chain of links is followed to its end.
  fs::create_symlink(dir / "data" / "config.json", dir / "chain.json");
  fs::create_symlink(dir / "dotfiles" / "later.json", dir / "dangling.json");
  ASSERT_TRUE(write_file_whole(dir / "chain.json", "chained").ok());
  ASSERT_TRUE(write_file_whole(dir / "dangling.json", "created").ok());
  EXPECT_EQ(test::read_file(dir / "dotfiles" / "config.json"), "chained");
  EXPECT_EQ(test::read_file(dir / "dotfiles" / "later.json"), "created");
  EXPECT_TRUE(fs::is_symlink(dir / "chain.json"));

  // A loop of links is an error, and nothing is written.
  fs::create_symlink(dir / "loop-b", dir / "loop-a");
  fs::create_symlink(dir / "loop-a", dir / "loop-b");
  Status looped = write_file_whole(dir / "loop-a", "x", "Cannot write config");
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().printed(), "IO: Cannot write config " + (dir / "loop-a").string() +
                                          ": Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_symlink(dir / "loop-a"));
}

TEST(FilesTest, SpecialFilesAreRefusedWithoutBlocking) {
  test::TempDir dir;
  const fs::path fifo = dir / "config.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody writes into it: a read would wait for ever
  auto read = read_file_whole(fifo, "Cannot read config");
  ASSERT_FALSE(read.ok());
  const std::string refused =
      "IO: Cannot read config " + fifo.string() + ": it is a named pipe (FIFO), not a regular file";
  EXPECT_EQ(read.error().printed(), refused);
  Status special = refuse_special_file(fifo, "Cannot read config");
  ASSERT_FALSE(special.ok());
  EXPECT_EQ(special.error().printed(), refused);
  fs::create_symlink(fifo, dir / "link.json");  // links are followed
  EXPECT_FALSE(refuse_special_file(dir / "link.json").ok());

  auto device = read_file_whole("/dev/null");
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().printed(), "IO: Cannot read /dev/null: it is a device, not a regular file");

  test::write_file(dir / "plain.json", "{}");
  fs::create_directories(dir / "folder");
  for (const fs::path& fine : {dir / "plain.json", dir / "folder", dir / "missing.json"})
    EXPECT_TRUE(refuse_special_file(fine).ok()) << fine;
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST(FilesTest, TheNextWriteRemovesTemporariesOfDeadProcessesOnly) {
  test::TempDir dir;
  const fs::path dead_plain = test::leftover_of_a_dead_process(dir.path(), "config.json", "");
  const fs::path dead_workbook = test::leftover_of_a_dead_process(dir.path(), "Song Book.xlsx", ".xlsx");
  // A write in progress in this process, one of a process that certainly runs (init), and
  // names that only look alike.
  const fs::path ours = temporary_path_beside(dir / "Song Book.xlsx", ".xlsx");
  const std::vector<fs::path> kept = {ours,
                                      dir / ".x.tmp-1-ab",
                                      dir / "x.tmp-999999-ab",
                                      dir / ".x.tmp-abc",
                                      dir / ".x.tmp-999999-ab~",
                                      dir / "notes.txt"};
  for (const fs::path& file : kept) test::write_file(file, "keep");
  EXPECT_NE(ours.filename().string().find(".tmp-" + std::to_string(::getpid()) + "-"), std::string::npos);

  ASSERT_TRUE(write_file_whole(dir / "other.json", "{}").ok());
  EXPECT_FALSE(fs::exists(dead_plain));
  EXPECT_FALSE(fs::exists(dead_workbook));
  for (const fs::path& file : kept) EXPECT_EQ(test::read_file(file), "keep") << file;
}

TEST(FilesTest, FindsTheFileANameWithReplacementCharactersWasWrittenFrom) {
  test::TempDir dir;
  const std::string replaced = "\xEF\xBF\xBD";
  test::write_file(dir / "Caf\xE9.wav", "latin-1 name");
  test::write_file(dir / "Dossi\xE9" / "Ang\xE8le.mp3", "in a latin-1 folder");
  test::write_file(dir / "Tw\xE9.wav", "one");
  test::write_file(dir / "Tw\xE8.wav", "two");
  test::write_file(dir / ("Lit" + replaced + ".wav"), "a real U+FFFD");
  test::write_file(dir / "Lit\xE9.wav", "latin-1");

  struct Case {
    fs::path asked;
    fs::path found;
  } cases[] = {
      {dir / ("Caf" + replaced + ".wav"), dir / "Caf\xE9.wav"},
      {dir / ("Dossi" + replaced) / ("Ang" + replaced + "le.mp3"), dir / "Dossi\xE9" / "Ang\xE8le.mp3"},
      {dir / ("Lit" + replaced + ".wav"), dir / ("Lit" + replaced + ".wav")},    // the name exists as written
      {dir / ("Gone" + replaced + ".wav"), dir / ("Gone" + replaced + ".wav")},  // nothing fits: unchanged
      {dir / "Caf\xE9.wav", dir / "Caf\xE9.wav"},
      {dir / "plain.wav", dir / "plain.wav"},
  };
  for (const auto& c : cases) {
    auto found = find_by_displayed_name(c.asked);
    ASSERT_TRUE(found.ok()) << found.error().printed();
    EXPECT_EQ(*found, c.found) << display_path(c.asked);
  }
  EXPECT_EQ(test::read_file(*find_by_displayed_name(dir / ("Caf" + replaced + ".wav"))), "latin-1 name");

  auto ambiguous = find_by_displayed_name(dir / ("Tw" + replaced + ".wav"));
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_EQ(ambiguous.error().printed(),
            "Internal: " + (dir / "Tw").string() + replaced +
                ".wav could be any of 2 files whose names are not valid UTF-8; rename them");
}

TEST(GuardedTest, HolderThatFailsLeavesTheLockUnusable) {
  Guarded<int> value(1);
  {
    auto access = value.lock();
    ASSERT_TRUE(access.ok());
    **access = 2;
  }
  EXPECT_FALSE(value.failed());
  EXPECT_THROW(
      {
        auto access = value.lock();
        **access = 3;
        throw std::runtime_error("holder failed half-way");
      },
      std::runtime_error);
  EXPECT_TRUE(value.failed());
  auto again = value.lock("controller lock failed");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().printed(), "Internal: controller lock failed");
}
