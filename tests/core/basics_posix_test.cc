// Whole-file writes against what POSIX systems have and Windows has not (or not for a user
// without privileges): a file size limit, FIFOs and devices, symbolic links, file names whose
// bytes are not UTF-8. Part of core_basics_test where the build is for POSIX.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "test_support.h"
#include "velmora/app_error.h"
#include "velmora/files.h"
#include "velmora/text.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

int entry_count(const fs::path& folder) {
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  return entries;
}

}  // namespace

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
  // Nor is one written over: it is the user's, and stays.
  for (const fs::path& place : {fifo, dir / "link.json"}) {
    Status written = write_file_whole(place, "{}", "Cannot write config");
    ASSERT_FALSE(written.ok()) << place;
    EXPECT_EQ(written.error().printed(),
              "IO: Cannot write config " + place.string() + ": it is a named pipe (FIFO), not a regular file");
  }
  Status appended = append_to_file(fifo, "line\n", "Cannot write log");
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().printed(),
            "IO: Cannot write log " + fifo.string() + ": it is a named pipe (FIFO), not a regular file");

  auto device = read_file_whole("/dev/null");
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().printed(), "IO: Cannot read /dev/null: it is a device, not a regular file");

  test::write_file(dir / "plain.json", "{}");
  fs::create_directories(dir / "folder");
  for (const fs::path& fine : {dir / "plain.json", dir / "folder", dir / "missing.json"})
    EXPECT_TRUE(refuse_special_file(fine).ok()) << fine;
  EXPECT_TRUE(fs::is_fifo(fifo));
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
