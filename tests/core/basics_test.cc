// AppError's printed forms, fill(), UTF-8 repair, whole-file writes and the failing lock. What
// only POSIX systems have (file size limits, FIFOs, symbolic links, names that are not UTF-8) is
// in basics_posix_test.cc.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"
#include "velmora/app_error.h"
#include "velmora/files.h"
#include "velmora/guarded.h"
#include "velmora/platform.h"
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
  // An argument without a placeholder is dropped, and in the next case a placeholder without an
  // argument stays as it is; neither is an error.
  EXPECT_EQ(fill("no placeholder", 5), "no placeholder");
  EXPECT_EQ(fill("{} and {}", "one"), "one and {}");
}

TEST(TextTest, ValidUtf8KeepsGoodTextAndReplacesBadBytes) {
  // The text has characters of two, three and four bytes, so each length of multi-byte sequence is
  // shown to pass unchanged.
  EXPECT_EQ(valid_utf8("Café 歌 🎵"), "Café 歌 🎵");
  // The literal is split because b is a hex digit: written in one piece, the escape would swallow
  // it.
  EXPECT_EQ(valid_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(valid_utf8("\xC3"), "\xEF\xBF\xBD");                                  // truncated sequence
  // These three bytes would encode U+D800. They are replaced one by one, so three bad bytes give
  // three replacement characters, not one for the sequence.
  EXPECT_EQ(valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // A two-byte spelling of the slash, which UTF-8 allows only as a single byte.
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

TEST(FilesTest, WriteIntoMissingFolderFailsWithPathAndSystemText) {
  test::TempDir dir;
  fs::path file = dir / "missing" / "x.json";
  Status status = write_file_whole(file, "data", "Cannot write config");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().printed(),
            "IO: Cannot write config " + display_path(file) + ": " + test::create_failure_text(file));
  // The failing write must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST(FilesTest, TheNextWriteRemovesTemporariesOfDeadProcessesOnly) {
  test::TempDir dir;
  const fs::path dead_plain = test::leftover_of_a_dead_process(dir.path(), "config.json", "");
  const fs::path dead_workbook = test::leftover_of_a_dead_process(dir.path(), "Song Book.xlsx", ".xlsx");
  // A write in progress in this process, another file of a process that certainly runs (this
  // one: no other process id is running on every system), and names that only look alike.
  const fs::path ours = temporary_path_beside(dir / "Song Book.xlsx", ".xlsx");
  const std::string running = std::to_string(platform::current_process_id());
  // Apart from the plain text file, each name misses one condition for removal: the process still
  // runs, the leading dot is missing, there is no process number, or a character follows the
  // ending.
  const std::vector<fs::path> kept = {ours,
                                      dir / (".x.tmp-" + running + "-ab"),
                                      dir / "x.tmp-999999-ab",
                                      dir / ".x.tmp-abc",
                                      dir / ".x.tmp-999999-ab~",
                                      dir / "notes.txt"};
  for (const fs::path& file : kept) test::write_file(file, "keep");
  // Shows that the name really carries this process's id; without it, the survival of the file
  // would say nothing about telling live processes from dead ones.
  EXPECT_NE(ours.filename().string().find(".tmp-" + std::to_string(platform::current_process_id()) + "-"),
            std::string::npos);

  // The write is to a third name, so the cleaning covers the folder and not only leftovers of the
  // file being written.
  ASSERT_TRUE(write_file_whole(dir / "other.json", "{}").ok());
  EXPECT_FALSE(fs::exists(dead_plain));
  EXPECT_FALSE(fs::exists(dead_workbook));
  for (const fs::path& file : kept) EXPECT_EQ(test::read_file(file), "keep") << file;
}

TEST(GuardedTest, HolderThatFailsLeavesTheLockUnusable) {
  Guarded<int> value(1);
  {
    // The inner scope gives the lock back before failed() is asked and the next lock is taken. Of
    // the two stars, one opens the result and the other the guarded value.
    auto access = value.lock();
    ASSERT_TRUE(access.ok());
    **access = 2;
  }
  EXPECT_FALSE(value.failed());
  // The exception unwinds through the access object while it holds the lock. That marks the value
  // as failed for good, because the 3 may be half of a change.
  EXPECT_THROW(
      {
        auto access = value.lock();
        **access = 3;
        throw std::runtime_error("holder failed half-way");
      },
      std::runtime_error);
  EXPECT_TRUE(value.failed());
  // The text passed to lock() becomes the detail of the error.
  auto again = value.lock("controller lock failed");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().printed(), "Internal: controller lock failed");
}
