// The music folders changed while the program runs, over a real start-up (temporary home and data
// folders): config.catalog.json read back from disk, the Song Book written by Build Song Book read
// back by openpyxl.
#include "velmora/app/music_folder_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "velmora/app/library_commands.h"
#include "velmora/app/startup.h"
#include "velmora/strict_json.h"
#include "xlsx_tool.h"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::app;

namespace {

// Runs the library commands through a real CommandSurface and checks each effect in the answer, in
// config.catalog.json or in the written workbook. Set-up writes a configuration and calls start(),
// which fills state_ and surface_; the tests then go through answer() and look at the disk with
// config() and song_book_titles(). Tests that edit the configuration by hand call start() again
// before the next command. The state behind the surface is shared by all calls between two starts,
// also when the calls come from several threads.
class MusicFolderCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A configuration the user has made their own: every key but the folders must stay.
    test::write_file(config_file_,
                     "{\n  \"audio_dirs\": [\n    \"~/Desktop/Song Book\"\n  ],\n"
                     "  \"catalog_file\": \"catalogs/Song Book.xlsx\",\n  \"show_file\": \"setlists/Live Show.xlsx\",\n"
                     "  \"id_prefix\": \"S\",\n  \"id_digits\": 4,\n  \"dedupe_by_title\": false,\n"
                     "  \"note\": {\n    \"why\": \"gig laptop\"\n  }\n}");
    start();
  }

  // Starts the program over the files as they are, as a restart would.
  void start() {
    // The fixture lets go of the old surface and state before start_app opens the same data folder
    // again, so what the new state knows comes from the files.
    surface_.reset();
    state_.reset();
    auto started = start_app(data_);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AppState>>(started)) << std::get<StartupFailure>(started).line();
    state_ = std::get<std::shared_ptr<AppState>>(started);
    surface_ = std::make_unique<CommandSurface>();
    register_show_commands(*surface_, state_);
    register_library_commands(*surface_, state_);
  }

  // A refused command still answers with JSON, where "ok" is false; a Rejection is something else
  // and fails the test here. ADD_FAILURE with a null Json is used because the ASSERT macros only
  // compile in functions returning void.
  Json answer(std::string_view name, const Json& args = Json()) {
    Answer answer = surface_->invoke(name, args);
    if (auto* rejection = std::get_if<Rejection>(&answer)) {
      ADD_FAILURE() << name << " rejected: " << rejection->reason;
      return Json();
    }
    return std::get<Json>(answer);
  }

  Json folder_args(const fs::path& folder) { return Json{{"folder", folder.string()}}; }

  // What config.catalog.json says now.
  nlohmann::json config() {
    // A file that does not parse is printed whole and gives null, so the caller's comparison fails
    // instead of reading a result that is not there.
    auto parsed = parse_json_strict(test::read_file(config_file_));
    EXPECT_TRUE(parsed.ok()) << test::read_file(config_file_);
    return parsed.ok() ? *parsed : nlohmann::json();
  }

  // The Song Book's titles as openpyxl reads them, in row order.
  std::vector<std::string> song_book_titles() {
    std::vector<std::string> titles;
    const nlohmann::json book = test::xlsx_dump(catalog_);
    for (const auto& cell : book["sheets"][0]["cells"]) {
      const std::string ref = cell["ref"];
      // Titles stand in column B below the heading in B1. With B2 "Opener" and B3 "Slow One" the
      // result is those two; a book with only its heading gives an empty list.
      if (ref[0] == 'B' && ref != "B1") titles.push_back(cell["value"]);
    }
    return titles;
  }

  // dir_ has to stay first: members are initialised in the order of declaration, and HOME and the
  // paths below are built from it. Destruction runs the other way, so the surface and the state go
  // before the environment and the folder.
  test::TempDir dir_;
  // HOME points into the temporary folder, so "~/Desktop/Song Book" in the configuration and book_
  // are the same place.
  test::ScopedEnv home_{"HOME", dir_.path().string()};
  test::ScopedEnv profile_{"USERPROFILE", std::nullopt};
  test::ScopedEnv root_{"VELMORA_ROOT", std::nullopt};
  fs::path data_ = dir_ / "data";
  fs::path config_file_ = data_ / "config.catalog.json";
  fs::path book_ = dir_ / "Desktop" / "Song Book";
  // The configuration's relative catalog_file, "catalogs/Song Book.xlsx", lands under the Song
  // Book folder.
  fs::path catalog_ = book_ / "catalogs" / "Song Book.xlsx";
  std::shared_ptr<AppState> state_;
  std::unique_ptr<CommandSurface> surface_;
};

// The folder is expected as a full path, even where the configuration holds it with "~".
Json folder_entry(const fs::path& folder, bool song_book, bool exists) {
  return Json{{"folder", folder.string()}, {"song_book", song_book}, {"exists", exists}};
}

TEST_F(MusicFolderCommandsTest, AnAddedFolderIsScannedByTheNextBuildWithoutARestart) {
  const fs::path ballads = dir_ / "Music" / "Ballads";
  // The files hold plain text, not audio; the build lists them all the same, with titles taken
  // from the file names.
  test::write_file(ballads / "Slow One.mp3", "audio");
  test::write_file(book_ / "Opener.wav", "audio");

  EXPECT_EQ(answer("music_folders"), (Json{{"ok", true},
                                           {"message", book_.string()},
                                           {"status", "No setlist loaded yet (build live show setlist first)"},
                                           {"folders", Json::array({folder_entry(book_, true, true)})}}));

  const Json added = answer("add_music_folder", folder_args(ballads));
  EXPECT_EQ(added,
            (Json{{"ok", true},
                  {"message", "Added music folder " + ballads.string()},
                  {"status", "No setlist loaded yet (build live show setlist first)"},
                  {"folders", Json::array({folder_entry(book_, true, true), folder_entry(ballads, false, true)})}}));
  // Spelled out instead of copied from config(), so a key lost at start-up would show too. The "~"
  // entry must stay as typed, with the new folder added behind it as a full path.
  nlohmann::json expected = nlohmann::json::parse(
      R"({"audio_dirs": ["~/Desktop/Song Book"], "catalog_file": "catalogs/Song Book.xlsx",
          "show_file": "setlists/Live Show.xlsx", "id_prefix": "S", "id_digits": 4, "dedupe_by_title": false,
          "note": {"why": "gig laptop"}})");
  expected["audio_dirs"].push_back(ballads.string());
  EXPECT_EQ(config(), expected) << "only the folders changed";

  // No start() in between: the build has to see the folder through the running state.
  const Json built = answer("sync_catalog");
  EXPECT_EQ(built["ok"], true);
  EXPECT_TRUE(built["message"].get<std::string>().starts_with("Song Book: 2 songs\n")) << built["message"];
  EXPECT_EQ(song_book_titles(), (std::vector<std::string>{"Opener", "Slow One"}));

  // The next start finds the folder in the file.
  start();
  EXPECT_EQ(answer("music_folders")["folders"],
            Json::array({folder_entry(book_, true, true), folder_entry(ballads, false, true)}));
}

TEST_F(MusicFolderCommandsTest, RefusalsWriteNothing) {
  const fs::path music = dir_ / "Music";
  test::write_file(music / "cover.jpg", "x");
  // Added first so that a later case has an existing entry to collide with, and before the file is
  // read, so that `before` already contains it.
  ASSERT_EQ(answer("add_music_folder", folder_args(music))["ok"], true);
  const std::string before = test::read_file(config_file_);

  // Messages repeat the folder exactly as given, while the comparison with the list expands "~"
  // and ignores a trailing slash: the added folder plus "/" counts as already there, yet is
  // reported with its slash.
  struct Case {
    const char* command;
    std::string folder;
    std::string message;
  } cases[] = {
      {"add_music_folder", "Music/Live", "Cannot add Music/Live: not an absolute path"},
      {"add_music_folder", (dir_ / "Nowhere").string(),
       "Cannot add " + (dir_ / "Nowhere").string() + ": No such file or directory (os error 2)"},
      {"add_music_folder", (music / "cover.jpg").string(),
       "Cannot add " + (music / "cover.jpg").string() + ": not a folder"},
      {"add_music_folder", music.string() + "/", music.string() + "/ is already a music folder"},
      {"add_music_folder", "~/Desktop/Song Book", "~/Desktop/Song Book is already a music folder"},
      {"remove_music_folder", book_.string(), book_.string() + " holds the Song Book; it cannot be removed"},
      {"remove_music_folder", "~/Desktop/Song Book/", "~/Desktop/Song Book/ holds the Song Book; it cannot be removed"},
      {"remove_music_folder", (dir_ / "Elsewhere").string(), (dir_ / "Elsewhere").string() + " is not a music folder"},
  };
  for (const Case& c : cases) {
    // The whole answer is compared, so a refusal must have an empty status and no "folders" key.
    EXPECT_EQ(answer(c.command, Json{{"folder", c.folder}}),
              (Json{{"ok", false}, {"message", c.message}, {"status", ""}}))
        << c.command << " " << c.folder;
  }
  // Raw text is compared, not parsed JSON, so even a rewrite with the same content but other
  // spacing would fail. The list in memory is checked after it.
  EXPECT_EQ(test::read_file(config_file_), before);
  EXPECT_EQ(answer("music_folders")["folders"],
            Json::array({folder_entry(book_, true, true), folder_entry(music, false, true)}));
}

TEST_F(MusicFolderCommandsTest, RemovingMatchesTheEntryAsTheUserTypedIt) {
  const fs::path live = dir_ / "Music" / "Live";
  test::write_file(live / "Encore.mp3", "audio");
  nlohmann::json typed = config();
  // The entry is stored with "~" but removed below by its full path, so the match has to be made
  // on the expanded folder, not on the text.
  typed["audio_dirs"].push_back("~/Music/Live");
  test::write_file(config_file_, typed.dump(2));
  start();  // the folder the user typed in by hand
  ASSERT_EQ(answer("sync_catalog")["ok"], true);
  ASSERT_EQ(song_book_titles(), (std::vector<std::string>{"Encore"}));

  const Json removed = answer("remove_music_folder", folder_args(live));
  EXPECT_EQ(removed["ok"], true) << removed;
  EXPECT_EQ(removed["message"], "Removed music folder " + live.string());
  EXPECT_EQ(removed["folders"], Json::array({folder_entry(book_, true, true)}));
  // The remaining entry keeps its "~" form; removing a neighbour must not rewrite it.
  EXPECT_EQ(config()["audio_dirs"], nlohmann::json::array({"~/Desktop/Song Book"}));
  EXPECT_EQ(config()["note"], nlohmann::json({{"why", "gig laptop"}}));

  const Json built = answer("sync_catalog");
  // Found at 0 means the message starts with it. A build without songs still writes the book and
  // adds a hint naming the folder.
  EXPECT_EQ(built["message"].get<std::string>().find("Song Book: 0 songs\n"), 0u) << built["message"];
  EXPECT_NE(built["message"].get<std::string>().find("\nNo MP3 or WAV files directly in " + book_.string() +
                                                     "; sub-folders are not scanned: add them under Music folders"),
            std::string::npos)
      << built["message"];
  // Encore was in the book after the first build, so an empty list shows the workbook was really
  // written anew.
  EXPECT_TRUE(song_book_titles().empty());
}

TEST_F(MusicFolderCommandsTest, AnEmptyListKeepsTheSongBookFolderFirst) {
  nlohmann::json empty = config();
  empty["audio_dirs"] = nlohmann::json::array();
  test::write_file(config_file_, empty.dump(2));
  start();
  const fs::path extra = dir_ / "Extra";
  fs::create_directories(extra);
  ASSERT_EQ(answer("add_music_folder", folder_args(extra))["ok"], true);
  // The Song Book folder, in use though the list was empty, is written out ahead of the new one.
  // Otherwise the added folder would stand alone at the front of the list.
  EXPECT_EQ(config()["audio_dirs"], nlohmann::json::array({"~/Desktop/Song Book", extra.string()}));
}

TEST_F(MusicFolderCommandsTest, ChangesAtTheSameTimeLoseNoFolder) {
  std::vector<fs::path> folders;
  for (int i = 0; i < 8; ++i) {
    folders.push_back(dir_ / ("Folder " + std::to_string(i)));
    fs::create_directories(folders.back());
  }
  std::vector<std::thread> adders;
  adders.reserve(folders.size());
  // Each add reads the list, extends it and writes it back; two that overlapped would drop a
  // folder. The path is captured by value, so each thread has its own copy.
  for (const fs::path& folder : folders)
    adders.emplace_back([this, folder] { EXPECT_EQ(answer("add_music_folder", folder_args(folder))["ok"], true); });
  for (std::thread& adder : adders) adder.join();

  std::vector<std::string> written = config()["audio_dirs"];
  // Fatal, because the loop below indexes up to written[folders.size()].
  ASSERT_EQ(written.size(), folders.size() + 1);
  // Threads finish in any order, so everything behind the Song Book folder is sorted before
  // comparing. This relies on one-digit names: with more than ten folders "Folder 10" would sort
  // before "Folder 2".
  std::sort(written.begin() + 1, written.end());
  for (std::size_t i = 0; i < folders.size(); ++i) EXPECT_EQ(written[i + 1], folders[i].string());
  EXPECT_EQ(answer("music_folders")["folders"].size(), folders.size() + 1);
}

}  // namespace
