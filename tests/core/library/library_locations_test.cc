// Finding config.catalog.json at start-up and resolving it into LibraryLocations, on real
// folders with HOME, USERPROFILE, VELMORA_ROOT and the current folder set per test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "default_config_file.h"
#include "test_support.h"
#include "velmora/library/catalog_config.h"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::library::CatalogConfig;

namespace {

// A user's machine inside a temporary folder: the home folder, the data folder, a folder to
// stand in for VELMORA_ROOT and the current folder. HOME points at the home folder;
// USERPROFILE and VELMORA_ROOT are unset until a test sets them.
class Machine {
 public:
  // The member initialisers run before this body, so the environment is already set when the
  // current folder changes. Just the work folder is made here; home, data and root stay missing,
  // which lets tests see what resolve_library creates by itself.
  Machine() {
    fs::create_directories(work);
    saved_cwd_ = fs::current_path();
    fs::current_path(work);  // so that ./scripts/config.catalog.json is the test's own
  }
  // The body runs before the members are destroyed, so the process has left the work folder by the
  // time tmp goes. The current folder belongs to the whole process, and without this step the next
  // test would start in this one's folder.
  ~Machine() { fs::current_path(saved_cwd_); }
  // A copy would put the old current folder back a second time when it is destroyed, so copying is
  // ruled out.
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Declared first because the paths below are built from it, and members are initialised in
  // declaration order. It is destroyed last for the same reason. Moving it down would make home
  // and the others read an unbuilt object.
  test::TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path data = tmp / "data";
  const fs::path root = tmp / "root";
  const fs::path work = tmp / "work";
  // The place resolve_library reads first and writes to. The three copies below are the other
  // candidates, in the order they are tried: VELMORA_ROOT, the desktop, the current folder.
  const fs::path primary = data / "config.catalog.json";
  const fs::path root_copy = root / "scripts/config.catalog.json";
  const fs::path desktop_copy = home / "Desktop/velmora-en/scripts/config.catalog.json";
  const fs::path local_copy = work / "scripts/config.catalog.json";
  const fs::path song_book = home / "Desktop/Song Book";

 private:
  // Must stay below home, whose value it reads during initialisation.
  test::ScopedEnv home_env_{"HOME", home.string()};
  // Cleared so that a value from the developer's own shell cannot leak in: a set USERPROFILE moves
  // the desktop candidate away from HOME's desktop.
  test::ScopedEnv profile_env_{"USERPROFILE", std::nullopt};
  test::ScopedEnv root_env_{"VELMORA_ROOT", std::nullopt};
  fs::path saved_cwd_;
};

// A hand-written configuration, deliberately not in the form the program writes, so that a
// rewrite of the file shows in its bytes.
std::string hand_written(const std::string& id_prefix, const std::string& show_file = "setlists/Live Show.xlsx") {
  // The arguments go into the JSON unescaped, so they must not hold quotes or backslashes.
  // audio_dirs is left out, which makes the Song Book folder fall back to ~/Desktop/Song Book;
  // tests rely on that when they compare with song_book.
  return R"({"note": "mine", "catalog_file": "catalogs/Song Book.xlsx", "show_file": ")" + show_file +
         R"(", "id_prefix": ")" + id_prefix + R"("})";
}

CatalogConfig parsed(const std::string& text) {
  auto config = library::parse_catalog_config(text);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void. The test is marked as failed and goes on with a default-constructed configuration.
  EXPECT_TRUE(config.ok()) << config.error().printed();
  return config.ok() ? *config : CatalogConfig{};
}

// Which file a path names. Files are replaced whole (a new file renamed over the old), so an
// unchanged identity means nothing was written.
std::pair<dev_t, ino_t> identity(const fs::path& path) {
  struct stat info {};
  // stat follows links, so a link has the identity of its target. A path that cannot be read gives
  // {0, 0}, and two missing files would therefore compare equal; the tests also read the contents
  // to rule that out.
  if (::stat(path.c_str(), &info) != 0) return {0, 0};
  // During a replacement the old and the new file exist side by side, so they cannot share an
  // inode number on one device. A rewrite with identical bytes is thus still noticed.
  return {info.st_dev, info.st_ino};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// expand_home and resolve_in_song_book_folder

TEST(ExpandHomeTest, ExpandsTildeAndTrimsWhiteSpace) {
  test::TempDir tmp;
  const std::string home = (tmp / "home").string();
  test::ScopedEnv home_env("HOME", home);
  // White space is trimmed from both ends first, then a lone "~" or a leading "~/" becomes the
  // home folder. Further slashes and backslashes right after "~/" are dropped: "~/\\/Songs" loses
  // the backslash and second slash and gives home + "/Songs", while "~///" keeps one slash.
  // "~\\Music" and "~user/x" have no slash directly after the tilde, so they stay as written.
  struct Case {
    const char* configured;
    std::string expanded;
  } cases[] = {
      {"~", home},
      {"  ~ \t", home},
      {"~/", home + "/"},
      {"~/Desktop/Songs", home + "/Desktop/Songs"},
      {"  ~/Desktop/Songs  ", home + "/Desktop/Songs"},
      {"\t\n~/Desktop/Songs\r\n", home + "/Desktop/Songs"},
      {"\xC2\xA0~/Desktop/Songs\xE3\x80\x80", home + "/Desktop/Songs"},          // U+00A0, U+3000
      {"\xE2\x80\xAF\xE1\x9A\x80~/Songs\xE2\x80\xA8\xC2\x85", home + "/Songs"},  // U+202F U+1680 U+2028 U+0085
      {"~//Songs", home + "/Songs"},
      {"~/\\/Songs", home + "/Songs"},
      {"~///", home + "/"},
      {"~\\Music", "~\\Music"},
      {"~user/x", "~user/x"},
      {"x/~/y", "x/~/y"},
      {"/srv/Song Book", "/srv/Song Book"},
      {"  relative/Songs ", "relative/Songs"},
      {"", ""},
      {" \t ", ""},
      {"\xC2\xA0", ""},
      {"Caf\xC3\xA9 \xE2\x80\x8B", "Caf\xC3\xA9 \xE2\x80\x8B"},  // a zero-width space is not white space
  };
  // Compared as strings, since fs::path equality works on path elements and would accept "a//b"
  // for "a/b". A doubled separator left by the expansion would slip through.
  for (const auto& c : cases) EXPECT_EQ(library::expand_home(c.configured).string(), c.expanded) << c.configured;
}

// The order is HOME, then USERPROFILE, then ".". With neither variable set, "~/Music" becomes
// "./Music", so the result depends on the current folder.
TEST(ExpandHomeTest, HomeFallsBackToUserProfileThenCurrentFolder) {
  test::ScopedEnv home_env("HOME", std::nullopt);
  {
    // The inner block ends this setting before the next one with the same name begins, so the two
    // never overlap.
    test::ScopedEnv profile("USERPROFILE", "/profiles/ana");
    EXPECT_EQ(library::expand_home("~/Music").string(), "/profiles/ana/Music");
    EXPECT_EQ(library::expand_home("~").string(), "/profiles/ana");
  }
  test::ScopedEnv profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(library::expand_home("~/Music").string(), "./Music");
  EXPECT_EQ(library::expand_home("~").string(), ".");
}

TEST(ResolveInSongBookFolderTest, RelativePathsGoUnderTheSongBookFolder) {
  test::ScopedEnv home_env("HOME", "/home/ana");
  const fs::path song_book = "/home/ana/Desktop/Song Book";
  // The configured text is expanded first and then joined to the Song Book folder. An absolute
  // result replaces that folder, as with "/mnt/other drive/Book.xlsx" and "~/Music/Book.xlsx".
  // "~\\Book.xlsx" is not expanded, so it counts as a relative name and lands under the Song Book
  // with its tilde and backslash.
  struct Case {
    const char* configured;
    const char* resolved;
  } cases[] = {
      {"catalogs/Song Book.xlsx", "/home/ana/Desktop/Song Book/catalogs/Song Book.xlsx"},
      {" setlists/Live Show.xlsx\n", "/home/ana/Desktop/Song Book/setlists/Live Show.xlsx"},
      {"Book.csv", "/home/ana/Desktop/Song Book/Book.csv"},
      {"/mnt/other drive/Book.xlsx", "/mnt/other drive/Book.xlsx"},
      {"~/Music/Book.xlsx", "/home/ana/Music/Book.xlsx"},
      {"~//Music/Book.xlsx", "/home/ana/Music/Book.xlsx"},
      {"~\\Book.xlsx", "/home/ana/Desktop/Song Book/~\\Book.xlsx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(library::resolve_in_song_book_folder(song_book, c.configured).string(), c.resolved) << c.configured;
  }
}

// ---------------------------------------------------------------------------------------------
// resolve_library: finding the configuration

TEST(ResolveLibraryTest, FirstStartWritesTheDefaultFileAndCreatesTheFolders) {
  // No candidate file exists on this machine, so the search runs out and the defaults are saved,
  // then resolved.
  Machine m;
  auto locations = library::resolve_library(m.data);
  ASSERT_TRUE(locations.ok()) << locations.error().printed();

  // A byte comparison: key order, indentation and the lack of a final line break are part of what
  // is fixed here.
  EXPECT_EQ(test::read_file(m.primary), kDefaultFileBytes);
  for (const char* folder :
       {"Desktop", "Desktop/Song Book", "Desktop/Song Book/catalogs", "Desktop/Song Book/setlists"}) {
    EXPECT_TRUE(fs::is_directory(m.home / folder)) << folder;
  }
  EXPECT_EQ(locations->data_folder, m.data);
  EXPECT_EQ(locations->song_book_folder.string(), m.song_book.string());
  // Fatal on purpose, because front() on an empty vector is undefined behaviour.
  ASSERT_EQ(locations->audio_dirs.size(), 1u);
  EXPECT_EQ(locations->audio_dirs.front().string(), m.song_book.string());
  EXPECT_EQ(locations->catalog_file.string(), (m.song_book / "catalogs/Song Book.xlsx").string());
  EXPECT_EQ(locations->show_file.string(), (m.song_book / "setlists/Live Show.xlsx").string());
  EXPECT_EQ(locations->id_prefix, "T");
  EXPECT_EQ(locations->id_digits, 3u);
  EXPECT_TRUE(locations->dedupe_by_title);
  EXPECT_FALSE(fs::exists(locations->catalog_file)) << "the workbooks are written later, by their own commands";
  EXPECT_FALSE(fs::exists(locations->show_file));
}

TEST(ResolveLibraryTest, LaterStartsReadThePrimaryFileAndWriteNothing) {
  Machine m;
  ASSERT_TRUE(library::resolve_library(m.data).ok());
  // Taken after the first start, which does write. The second start must leave this same file in
  // place, and the identity would reveal a rewrite even though its bytes would match the defaults.
  const auto written = identity(m.primary);
  auto again = library::resolve_library(m.data);
  ASSERT_TRUE(again.ok()) << again.error().printed();
  EXPECT_EQ(identity(m.primary), written);
  EXPECT_EQ(test::read_file(m.primary), kDefaultFileBytes);
}

// On the first start the ".csv" ending of show_file becomes ".xlsx" and the file is saved again.
// On the second start the name no longer ends in ".csv", so the same check finds no work.
TEST(ResolveLibraryTest, CsvSetlistIsRewrittenToAWorkbookOnce) {
  Machine m;
  const std::string original = hand_written("T", "setlists/Live Show.csv");
  test::write_file(m.primary, original);

  auto first = library::resolve_library(m.data);
  ASSERT_TRUE(first.ok()) << first.error().printed();
  // Starting from the parsed original and changing one field shows that the rewrite carries the
  // other settings over, in the program's own layout rather than the hand-written one.
  CatalogConfig expected = parsed(original);
  expected.show_file = "setlists/Live Show.xlsx";
  EXPECT_EQ(test::read_file(m.primary), library::serialize_catalog_config(expected));
  // The new name is in force during the same start, not just from the next one.
  EXPECT_EQ(first->show_file.string(), (m.song_book / "setlists/Live Show.xlsx").string());

  const auto rewritten = identity(m.primary);
  auto second = library::resolve_library(m.data);
  ASSERT_TRUE(second.ok()) << second.error().printed();
  EXPECT_EQ(identity(m.primary), rewritten) << "nothing is left to rewrite";
  EXPECT_EQ(second->show_file, first->show_file);
}

// The ending is matched exactly, on the value as written: upper or mixed case does not count,
// "Live.csv " ends in a space, "Live.csv.bak" ends in ".bak" and "csv" has no dot. The bytes and
// the identity together show that no save took place.
TEST(ResolveLibraryTest, OtherSetlistNamesAreLeftAlone) {
  for (const char* show_file : {"setlists/Live Show.CSV", "setlists/Live Show.Csv", "Live.csv.bak", "Live.csv ",
                                "setlists/Live Show.xlsx", "csv"}) {
    Machine m;
    const std::string original = hand_written("T", show_file);
    test::write_file(m.primary, original);
    const auto before = identity(m.primary);
    auto locations = library::resolve_library(m.data);
    ASSERT_TRUE(locations.ok()) << show_file << ": " << locations.error().printed();
    EXPECT_EQ(test::read_file(m.primary), original) << show_file;
    EXPECT_EQ(identity(m.primary), before) << show_file;
  }
}

TEST(ResolveLibraryTest, CopyFoundThroughVelmoraRootWinsFromThenOn) {
  Machine m;
  // Declared after the Machine, so it is destroyed first and the Machine's own setting of the
  // variable is undone last. The other tests that override a variable keep to this order too.
  test::ScopedEnv root("VELMORA_ROOT", m.root.string());
  const std::string original = hand_written("R", "setlists/Old.csv");
  test::write_file(m.root_copy, original);

  auto first = library::resolve_library(m.data);
  ASSERT_TRUE(first.ok()) << first.error().printed();
  // Copied as read, without the ".csv" rewrite that only the primary file gets.
  EXPECT_EQ(test::read_file(m.primary), library::serialize_catalog_config(parsed(original)));
  EXPECT_EQ(first->id_prefix, "R");
  EXPECT_EQ(first->show_file.string(), (m.song_book / "setlists/Old.csv").string());
  EXPECT_EQ(test::read_file(m.root_copy), original) << "the found file itself is not touched";

  // After the first start the two files differ, so the prefix tells which one was read: "R" from
  // the data folder, "EDITED" from VELMORA_ROOT.
  test::write_file(m.root_copy, hand_written("EDITED"));
  auto second = library::resolve_library(m.data);
  ASSERT_TRUE(second.ok()) << second.error().printed();
  // Just the prefix is compared. By now the ".csv" name sits in the primary file, where the
  // rewrite applies, so show_file need not match the first start.
  EXPECT_EQ(second->id_prefix, "R") << "the copy in the data folder is read first";
}

TEST(ResolveLibraryTest, CandidatesAreTriedInOrder) {
  // Each file carries its own place as id_prefix, so the resolved prefix names the winner. In the
  // row with a gap, root and local exist without desktop, and ROOT must still win.
  struct Case {
    bool primary, root, desktop, local;
    const char* found;  // the id_prefix of the file that must win
  } cases[] = {
      {true, true, true, true, "PRIMARY"},    // all four
      {false, true, true, true, "ROOT"},      // no primary file
      {false, false, true, true, "DESKTOP"},  // only the last two
      {false, false, false, true, "LOCAL"},   // only the current folder's
      {false, true, false, true, "ROOT"},     // a gap between them
      {false, false, false, false, "T"},      // none: the default file
  };
  for (const auto& c : cases) {
    Machine m;
    // Set in each row, also where no file lies under it: a VELMORA_ROOT without a configuration
    // must not stop the search.
    test::ScopedEnv root("VELMORA_ROOT", m.root.string());
    if (c.primary) test::write_file(m.primary, hand_written("PRIMARY"));
    if (c.root) test::write_file(m.root_copy, hand_written("ROOT"));
    if (c.desktop) test::write_file(m.desktop_copy, hand_written("DESKTOP"));
    if (c.local) test::write_file(m.local_copy, hand_written("LOCAL"));

    auto locations = library::resolve_library(m.data);
    ASSERT_TRUE(locations.ok()) << c.found << ": " << locations.error().printed();
    EXPECT_EQ(locations->id_prefix, c.found);
    // Read back from disk, as the locations alone would not show that a configuration found
    // elsewhere was also saved to the data folder.
    auto saved = library::load_catalog_config(m.primary);
    ASSERT_TRUE(saved.ok()) << saved.error().printed();
    EXPECT_EQ(saved->id_prefix, c.found) << "the data folder holds the configuration afterwards";
  }
}

// The desktop candidate has one base folder: USERPROFILE if it is set and valid text, otherwise
// HOME. Files lie on both desktops in each case, so the prefix shows which base was chosen.
TEST(ResolveLibraryTest, DeveloperCopySitsBesideTheUserProfileDesktop) {
  struct Case {
    const char* name;
    // The invalid byte is written in octal, which ends after three digits. A hexadecimal escape
    // would run on into the "f" of "file".
    std::optional<std::string> profile;  // USERPROFILE, relative to the machine's folder
    bool home_set;
    const char* found;
  } cases[] = {
      {"profile set: its desktop, not HOME's", std::string("profile"), true, "PROFILE"},
      {"profile not valid text: HOME's desktop", std::string("pro\377file"), true, "HOME"},
      {"profile unset: HOME's desktop", std::nullopt, true, "HOME"},
      {"only the profile set", std::string("profile"), false, "PROFILE"},
      {"profile with a trailing slash", std::string("profile/"), true, "PROFILE"},
  };
  for (const auto& c : cases) {
    Machine m;
    const fs::path profile = m.tmp / "profile";
    test::write_file(profile / "Desktop/velmora-en/scripts/config.catalog.json", hand_written("PROFILE"));
    test::write_file(m.desktop_copy, hand_written("HOME"));
    std::optional<std::string> profile_value;
    if (c.profile) profile_value = (m.tmp / *c.profile).string();
    test::ScopedEnv profile_env("USERPROFILE", profile_value);
    // Optional because HOME is overridden in one case only. It is built in place and lives until
    // the end of the loop pass, so it covers the call to resolve_library. With HOME gone, "~"
    // expands to the profile folder as well.
    std::optional<test::ScopedEnv> home_env;
    if (!c.home_set) home_env.emplace("HOME", std::nullopt);

    auto locations = library::resolve_library(m.data);
    ASSERT_TRUE(locations.ok()) << c.name << ": " << locations.error().printed();
    EXPECT_EQ(locations->id_prefix, c.found) << c.name;
  }
}

// The profile folder does not even exist here, yet it still takes the place of HOME for this
// candidate. HOME's copy is valid and would give "HOME", so the defaults prove that there is no
// second look.
TEST(ResolveLibraryTest, DeveloperCopyUnderHomeIsNotLookedAtWhenTheProfileIsSet) {
  Machine m;
  test::write_file(m.desktop_copy, hand_written("HOME"));
  test::ScopedEnv profile_env("USERPROFILE", (m.tmp / "profile").string());
  auto locations = library::resolve_library(m.data);
  ASSERT_TRUE(locations.ok()) << locations.error().printed();
  EXPECT_EQ(locations->id_prefix, "T");
  EXPECT_EQ(test::read_file(m.primary), kDefaultFileBytes);
}

TEST(ResolveLibraryTest, VelmoraRootThatIsNotValidTextCountsAsUnset) {
  Machine m;
  // The folder is real and holds a usable file. The default prefix therefore means that the
  // variable's value was rejected, not that the file was missing.
  const fs::path odd_root = m.tmp / "root\xFF";
  test::write_file(odd_root / "scripts/config.catalog.json", hand_written("ROOT"));
  test::ScopedEnv root("VELMORA_ROOT", odd_root.string());
  auto locations = library::resolve_library(m.data);
  ASSERT_TRUE(locations.ok()) << locations.error().printed();
  EXPECT_EQ(locations->id_prefix, "T");
  EXPECT_EQ(test::read_file(m.primary), kDefaultFileBytes);
}

// A candidate that exists but cannot be parsed is final: falling through to the next one would
// silently swap the user's settings for others.
TEST(ResolveLibraryTest, BrokenCandidateEndsTheSearch) {
  struct Case {
    const char* name;
    // Counts from 1, while files below counts from 0. That makes files[broken - 1] the broken file
    // and files[broken] the first one after it. For broken = 2, index 1 is broken, 2 and 3 are
    // valid, and 0 stays missing so that the search gets that far.
    int broken;  // 1 primary, 2 VELMORA_ROOT, 3 desktop, 4 current folder
    const char* text;
    const char* detail_start;
  } cases[] = {
      {"primary not JSON", 1, "{", "Invalid config JSON: syntax error"},
      {"VELMORA_ROOT copy without catalog_file", 2, R"({"show_file": "s.xlsx"})",
       "Invalid config JSON: missing field `catalog_file`"},
      {"desktop copy empty", 3, "", "Invalid config JSON: syntax error"},
      {"local copy with a bad type", 4, R"({"catalog_file": 1, "show_file": "s"})",
       "Invalid config JSON: invalid type for `catalog_file`"},
  };
  for (const auto& c : cases) {
    Machine m;
    test::ScopedEnv root("VELMORA_ROOT", m.root.string());
    const fs::path files[] = {m.primary, m.root_copy, m.desktop_copy, m.local_copy};
    // Every later candidate is fine; none of them may be used.
    for (int i = c.broken; i < 4; ++i) test::write_file(files[i], hand_written("LATER"));
    test::write_file(files[c.broken - 1], c.text);

    auto locations = library::resolve_library(m.data);
    ASSERT_FALSE(locations.ok()) << c.name;
    // Parse failures are Internal, while failures to read, write or create something are Io, as
    // the tests further down expect.
    EXPECT_EQ(locations.error().kind(), ErrorKind::Internal) << c.name;
    EXPECT_TRUE(locations.error().detail().starts_with(c.detail_start)) << c.name << ": " << locations.error().detail();
    if (c.broken == 1) {
      EXPECT_EQ(test::read_file(m.primary), c.text) << "a broken file is left for the user to fix";
    } else {
      EXPECT_FALSE(fs::exists(m.primary)) << c.name << ": no default and no copy may be written";
    }
    // The Song Book folder is checked rather than Desktop, because the desktop candidate itself
    // lies under home/Desktop and creates that folder in some cases.
    EXPECT_FALSE(fs::exists(m.home / "Desktop/Song Book")) << c.name;
  }
}

TEST(ResolveLibraryTest, FoldersAreSkippedAsIfAbsent) {
  {
    // A folder at the VELMORA_ROOT place: the next candidate is used.
    Machine m;
    test::ScopedEnv root("VELMORA_ROOT", m.root.string());
    // Makes config.catalog.json itself a folder, not just its parent.
    fs::create_directories(m.root_copy);
    test::write_file(m.local_copy, hand_written("LOCAL"));
    auto locations = library::resolve_library(m.data);
    ASSERT_TRUE(locations.ok()) << locations.error().printed();
    EXPECT_EQ(locations->id_prefix, "LOCAL");
  }
  {
    // A folder at the primary place is not read: the broken next candidate is what fails.
    Machine m;
    fs::create_directories(m.primary);
    // Broken on purpose. A parse error can come only from this file, so it proves that the search
    // went past the folder. A valid copy would have to be saved over that folder and fail with a
    // write error instead.
    test::write_file(m.local_copy, "not json");
    auto locations = library::resolve_library(m.data);
    ASSERT_FALSE(locations.ok());
    EXPECT_TRUE(locations.error().detail().starts_with("Invalid config JSON: ")) << locations.error().detail();
  }
  {
    // With nothing else found, the default cannot be saved over the folder.
    Machine m;
    // The inner folder gives the place some content, so the last check can show that the failed
    // save removed nothing.
    fs::create_directories(m.primary / "old");
    auto locations = library::resolve_library(m.data);
    ASSERT_FALSE(locations.ok());
    EXPECT_EQ(locations.error().kind(), ErrorKind::Io);
    EXPECT_EQ(locations.error().detail(),
              "Cannot write config " + m.primary.string() + ": Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(m.primary / "old"));
  }
}

TEST(ResolveLibraryTest, LinksAreFollowed) {
  {
    Machine m;
    const fs::path elsewhere = m.tmp / "dotfiles/config.catalog.json";
    test::write_file(elsewhere, hand_written("LINKED"));
    // create_symlink does not create missing parent folders, so the data folder has to exist
    // first.
    fs::create_directories(m.data);
    fs::create_symlink(elsewhere, m.primary);
    auto locations = library::resolve_library(m.data);
    ASSERT_TRUE(locations.ok()) << locations.error().printed();
    EXPECT_EQ(locations->id_prefix, "LINKED");
    EXPECT_TRUE(fs::is_symlink(m.primary)) << "nothing to rewrite, so the link stays";
  }
  {
    Machine m;
    fs::create_directories(m.data);
    // The link itself exists but its target does not. The lookup follows links, so this counts as
    // absent and the search moves on.
    fs::create_symlink(m.tmp / "nowhere.json", m.primary);
    test::write_file(m.local_copy, hand_written("LOCAL"));
    auto locations = library::resolve_library(m.data);
    ASSERT_TRUE(locations.ok()) << locations.error().printed();
    EXPECT_EQ(locations->id_prefix, "LOCAL") << "a dangling link is no file";
  }
}

// Saving replaces a file by renaming a new one over it. Done at the link's own path, that would
// turn the link into a plain file and leave the user's kept file out of date, so the save has to
// work on the target.
TEST(ResolveLibraryTest, ALinkedFileIsRewrittenThroughItsLink) {
  Machine m;
  // The user keeps the file in a dotfiles folder; the one rewrite of a start goes into that file.
  const fs::path kept = m.tmp / "dotfiles/config.catalog.json";
  const std::string original = hand_written("LINKED", "setlists/Live Show.csv");
  test::write_file(kept, original);
  fs::create_directories(m.data);
  // A relative target is read from the folder holding the link, so from data it leads to dotfiles
  // beside it in the temporary folder.
  fs::create_symlink("../dotfiles/config.catalog.json", m.primary);

  auto locations = library::resolve_library(m.data);
  ASSERT_TRUE(locations.ok()) << locations.error().printed();
  EXPECT_TRUE(fs::is_symlink(m.primary)) << "the link stays a link";
  CatalogConfig expected = parsed(original);
  expected.show_file = "setlists/Live Show.xlsx";
  EXPECT_EQ(test::read_file(kept), library::serialize_catalog_config(expected));

  // Saving directly goes through the link too.
  expected.id_prefix = "SAVED";
  ASSERT_TRUE(library::save_catalog_config(expected, m.primary).ok());
  EXPECT_TRUE(fs::is_symlink(m.primary));
  // Read from the target, which shows that the bytes arrived there and not merely that the link
  // survived.
  EXPECT_EQ(parsed(test::read_file(kept)).id_prefix, "SAVED");
}

// Unlike a folder or a dangling link, a pipe is not skipped as absent. It ends the search with an
// Io error, and the file type has to be known before opening, since opening a pipe for reading
// blocks until a writer appears.
TEST(ResolveLibraryTest, ANamedPipeInPlaceOfTheFileStopsStartUpWithoutWaiting) {
  const std::string kind = ": it is a named pipe (FIFO), not a regular file";
  {
    Machine m;
    fs::create_directories(m.data);
    ASSERT_EQ(::mkfifo(m.primary.c_str(), 0600), 0);  // nobody writes into it: reading would wait
    auto locations = library::resolve_library(m.data);
    ASSERT_FALSE(locations.ok());
    EXPECT_EQ(locations.error().printed(), "IO: Cannot read config " + m.primary.string() + kind);
    EXPECT_TRUE(fs::is_fifo(m.primary)) << "not replaced by the defaults";
  }
  {
    Machine m;  // a later candidate, reached through a link
    test::ScopedEnv root{"VELMORA_ROOT", m.root.string()};
    fs::create_directories(m.root_copy.parent_path());
    ASSERT_EQ(::mkfifo((m.tmp / "pipe").c_str(), 0600), 0);
    // The type check has to follow the link to notice the pipe, but the message names the
    // candidate's own path, which is the one the user can look up.
    fs::create_symlink(m.tmp / "pipe", m.root_copy);
    // A usable later candidate: if the pipe were skipped, the start would succeed with "LOCAL".
    test::write_file(m.local_copy, hand_written("LOCAL"));
    auto locations = library::resolve_library(m.data);
    ASSERT_FALSE(locations.ok());
    EXPECT_EQ(locations.error().printed(), "IO: Cannot read config " + m.root_copy.string() + kind);
    EXPECT_FALSE(fs::exists(m.primary)) << "nothing was written";
  }
}

// ---------------------------------------------------------------------------------------------
// resolve_library: invalid configurations

TEST(ResolveLibraryTest, InvalidConfigurationStopsStartUp) {
  // For id_digits the wording depends on the number: 2.5 is not an integer and is an invalid type,
  // while -1 and 4294967296 are integers outside the range and are invalid values. The latter is
  // one more than the largest unsigned 32-bit number, 4294967295. A repeated key is an error too,
  // instead of the last one winning.
  struct Case {
    const char* text;
    const char* detail;  // exact, or nullptr when only the prefix is fixed
  } cases[] = {
      {R"({"show_file": "setlists/Live Show.xlsx"})", "Invalid config JSON: missing field `catalog_file`"},
      {"", nullptr},
      {R"({"catalog_file": "c", "show_file": "s", "id_digits": 2.5})",
       "Invalid config JSON: invalid type for `id_digits`: expected an unsigned 32-bit integer, found 2.5"},
      {R"({"catalog_file": "c", "show_file": "s", "id_digits": -1})",
       "Invalid config JSON: invalid value for `id_digits`: expected an unsigned 32-bit integer, found -1"},
      {R"({"catalog_file": "c", "show_file": "s", "id_digits": 4294967296})",
       "Invalid config JSON: invalid value for `id_digits`: expected an unsigned 32-bit integer, found 4294967296"},
      {R"({"catalog_file": "c", "show_file": "s", "show_file": "t"})",
       "Invalid config JSON: duplicate field `show_file`"},
  };
  for (const auto& c : cases) {
    Machine m;
    test::write_file(m.primary, c.text);
    auto locations = library::resolve_library(m.data);
    ASSERT_FALSE(locations.ok()) << c.text;
    EXPECT_EQ(locations.error().kind(), ErrorKind::Internal) << c.text;
    EXPECT_TRUE(locations.error().detail().starts_with("Invalid config JSON: ")) << locations.error().detail();
    if (c.detail != nullptr) {
      EXPECT_EQ(locations.error().detail(), c.detail);
    }
    // Neither the defaults nor a repaired version may replace the user's text.
    EXPECT_EQ(test::read_file(m.primary), c.text);
    // Parsing comes before any folder is made. Desktop itself can be checked here, because no
    // desktop candidate is written in this test.
    EXPECT_FALSE(fs::exists(m.home / "Desktop")) << "no folder is created for a configuration that was not read";
  }
}

// ---------------------------------------------------------------------------------------------
// resolve_library: resolving the locations

TEST(ResolveLibraryTest, EmptyAudioFolderListMeansTheDesktopSongBook) {
  Machine m;
  // The key is present with an empty list, which is different from leaving it out, yet it resolves
  // to the same single default folder.
  const std::string original = R"({"audio_dirs": [], "catalog_file": "Book.xlsx", "show_file": "Show.xlsx"})";
  test::write_file(m.primary, original);
  auto locations = library::resolve_library(m.data);
  ASSERT_TRUE(locations.ok()) << locations.error().printed();
  EXPECT_EQ(locations->song_book_folder.string(), m.song_book.string());
  ASSERT_EQ(locations->audio_dirs.size(), 1u);
  EXPECT_EQ(locations->audio_dirs.front(), locations->song_book_folder);
  EXPECT_EQ(locations->catalog_file.string(), (m.song_book / "Book.xlsx").string());
  EXPECT_TRUE(fs::is_directory(m.song_book));
  // The fallback is applied to the resolved locations and is not saved back.
  EXPECT_EQ(test::read_file(m.primary), original) << "the file keeps its empty list";
}

// The first audio folder doubles as the Song Book folder, so relative workbook paths follow it:
// "shows/Tour.xlsx" ends up under home/Desktop/Songs. Reordering audio_dirs therefore moves the
// workbooks.
TEST(ResolveLibraryTest, AudioFoldersAreExpandedInOrderAndCreated) {
  Machine m;
  test::write_file(m.primary, R"({"audio_dirs": [" ~/Desktop/Songs  ", "~//More Songs", "gigs/2024", "~"],
                                  "catalog_file": "Book.xlsx", "show_file": "shows/Tour.xlsx",
                                  "id_prefix": "SB", "id_digits": 0, "dedupe_by_title": false})");
  auto locations = library::resolve_library(m.data);
  ASSERT_TRUE(locations.ok()) << locations.error().printed();

  std::vector<std::string> dirs;
  for (const auto& dir : locations->audio_dirs) dirs.push_back(dir.string());
  // The relative entry is returned as written, not made absolute, so it keeps depending on the
  // current folder of the process. "~" alone gives the home folder without a trailing slash.
  EXPECT_EQ(dirs, (std::vector<std::string>{(m.home / "Desktop/Songs").string(), (m.home / "More Songs").string(),
                                            "gigs/2024", m.home.string()}));
  EXPECT_EQ(locations->song_book_folder.string(), (m.home / "Desktop/Songs").string());
  EXPECT_TRUE(fs::is_directory(m.home / "Desktop/Songs"));
  EXPECT_TRUE(fs::is_directory(m.home / "More Songs"));
  EXPECT_TRUE(fs::is_directory(m.work / "gigs/2024")) << "a relative folder is taken from the current folder";
  EXPECT_EQ(locations->catalog_file.string(), (m.home / "Desktop/Songs/Book.xlsx").string());
  EXPECT_EQ(locations->show_file.string(), (m.home / "Desktop/Songs/shows/Tour.xlsx").string());
  EXPECT_TRUE(fs::is_directory(m.home / "Desktop/Songs/shows"));
  EXPECT_EQ(locations->id_prefix, "SB");
  // Zero is a valid setting and must not be taken for a missing one, which would give the default
  // of 3.
  EXPECT_EQ(locations->id_digits, 0u);
  EXPECT_FALSE(locations->dedupe_by_title);
}

TEST(ResolveLibraryTest, WorkbookPathsMayLeaveTheSongBookFolder) {
  Machine m;
  const fs::path other_drive = m.tmp / "other drive/Book.xlsx";
  test::write_file(m.primary,
                   R"({"catalog_file": ")" + other_drive.string() + R"(", "show_file": "~/Music/Book.xlsx"})");
  auto locations = library::resolve_library(m.data);
  ASSERT_TRUE(locations.ok()) << locations.error().printed();
  EXPECT_EQ(locations->catalog_file, other_drive) << "an absolute path is used unchanged";
  EXPECT_EQ(locations->show_file.string(), (m.home / "Music/Book.xlsx").string()) << "under home, not the Song Book";
  // The parent folder of each workbook is created wherever it lies, while the workbook itself is
  // left to later commands.
  EXPECT_TRUE(fs::is_directory(other_drive.parent_path()));
  EXPECT_TRUE(fs::is_directory(m.home / "Music"));
}

// Failing to create an audio folder does not stop the start, and the entry stays in the list.
// "~/blocked/Live" cannot be made because its parent is a regular file; "~/blocked" exists but is
// no folder. Code that reads audio_dirs must therefore expect entries that are not folders.
TEST(ResolveLibraryTest, AudioFolderThatCannotBeCreatedIsIgnored) {
  Machine m;
  test::write_file(m.home / "blocked", "a file, not a folder");
  test::write_file(m.primary, R"({"audio_dirs": ["~/Desktop/Song Book", "~/blocked/Live", "~/blocked"],
                                  "catalog_file": "c.xlsx", "show_file": "s.xlsx"})");
  auto locations = library::resolve_library(m.data);
  ASSERT_TRUE(locations.ok()) << locations.error().printed();
  EXPECT_EQ(locations->audio_dirs.size(), 3u);
  EXPECT_EQ(locations->audio_dirs[1].string(), (m.home / "blocked/Live").string());
  EXPECT_TRUE(fs::is_regular_file(m.home / "blocked"));
}

// Workbook folders are stricter than audio folders: the start fails if one cannot be made.
TEST(ResolveLibraryTest, WorkbookFolderThatCannotBeCreatedStopsStartUp) {
  struct Case {
    const char* blocker;  // a regular file under the Song Book folder
    const char* folder;   // the folder named in the error
  } cases[] = {
      {"catalogs", "catalogs"},
      {"setlists", "setlists"},
  };
  for (const auto& c : cases) {
    Machine m;
    // A regular file with the folder's name makes the creation fail. No configuration is written,
    // so the start first saves the defaults and then trips over this file while resolving them.
    test::write_file(m.song_book / c.blocker, "a file");
    auto locations = library::resolve_library(m.data);
    ASSERT_FALSE(locations.ok()) << c.blocker;
    EXPECT_EQ(locations.error().kind(), ErrorKind::Io);
    // The text after the colon is the system's reason and is left open.
    const std::string start = "Cannot create directory " + (m.song_book / c.folder).string() + ": ";
    EXPECT_TRUE(locations.error().detail().starts_with(start)) << locations.error().detail();
    EXPECT_EQ(test::read_file(m.primary), kDefaultFileBytes) << "the default saved before the failure stays";
  }
}

// With no candidate found, the defaults must be saved before anything else is created. The data
// folder fails first, so nothing appears under home.
TEST(ResolveLibraryTest, DataFolderThatCannotBeCreatedStopsStartUp) {
  Machine m;
  test::write_file(m.data, "a file where the data folder should be");
  auto locations = library::resolve_library(m.data);
  ASSERT_FALSE(locations.ok());
  EXPECT_EQ(locations.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(locations.error().detail().starts_with("Cannot create directory " + m.data.string() + ": "))
      << locations.error().detail();
  EXPECT_FALSE(fs::exists(m.home / "Desktop"));
}

TEST(ResolveLibraryTest, CopyThatCannotBeSavedStopsStartUp) {
  Machine m;
  test::ScopedEnv root("VELMORA_ROOT", m.root.string());
  test::write_file(m.root_copy, hand_written("ROOT"));
  // The folder at the primary place is skipped while searching, so the VELMORA_ROOT copy is found
  // and read. The save into the data folder then fails, and the start stops instead of running on
  // a configuration that was not stored.
  fs::create_directories(m.primary / "in the way");
  auto locations = library::resolve_library(m.data);
  ASSERT_FALSE(locations.ok());
  EXPECT_EQ(locations.error().detail(), "Cannot write config " + m.primary.string() + ": Is a directory (os error 21)");
}

// ---------------------------------------------------------------------------------------------
// The catalog_paths report

TEST(CatalogPathsReportTest, ListsTheFourLocations) {
  // Filled in by hand with paths that need not exist, as the report just formats what it is given.
  LibraryLocations locations;
  locations.data_folder = "/home/ana/.local/share/velmora";
  locations.song_book_folder = "/home/ana/Desktop/Song Book";
  locations.audio_dirs = {locations.song_book_folder};
  locations.catalog_file = "/home/ana/Desktop/Song Book/catalogs/Song Book.xlsx";
  // The byte FF cannot occur in UTF-8. The report replaces it with U+FFFD, whose encoding is EF BF
  // BD, so its text stays valid.
  locations.show_file = "/mnt/gig/Live Show \xFF.xlsx";
  EXPECT_EQ(library::catalog_paths_report(locations),
            "Song Book folder: /home/ana/Desktop/Song Book\n"
            "Song Book Excel: /home/ana/Desktop/Song Book/catalogs/Song Book.xlsx\n"
            "Live show setlist: /mnt/gig/Live Show \xEF\xBF\xBD.xlsx\n"
            "Config: /home/ana/.local/share/velmora/config.catalog.json");
}

// The Config line is built from data_folder, not from the place where the file was found. That is
// still correct for a configuration from the current folder, because it has been copied to the
// primary place by then.
TEST(CatalogPathsReportTest, ConfigLineNamesThePrimaryFileWhereverTheConfigWasFound) {
  Machine m;
  test::write_file(m.local_copy, hand_written("LOCAL"));
  auto locations = library::resolve_library(m.data);
  ASSERT_TRUE(locations.ok()) << locations.error().printed();
  const std::string report = library::catalog_paths_report(*locations);
  // Checking the very end also fixes that no line break follows the last line.
  EXPECT_TRUE(report.ends_with("\nConfig: " + m.primary.string())) << report;
  EXPECT_TRUE(report.starts_with("Song Book folder: " + m.song_book.string() + "\n")) << report;
}
