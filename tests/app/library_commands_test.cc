// Build Song Book beside the running show, over a real start-up (temporary home and data
// folders) and real audio folders: the build runs as a job of its own, so show commands (and
// pedals, which post to the same show) go on while it scans, and one library job runs at a time.
#include "velmora/app/library_commands.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support.h"
#include "velmora/app/startup.h"
#include "xlsx_tool.h"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::app;

namespace {

constexpr const char* kNextStep =
    "\n\nNext: open the Excel file → fill Show Order (1, 2, 3…) → Build Live Show Setlist → Start.";

class LibraryCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_app(dir_ / "data");
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AppState>>(started)) << std::get<StartupFailure>(started).line();
    state_ = std::get<std::shared_ptr<AppState>>(started);
    register_show_commands(surface_, state_);
    register_library_commands(surface_, state_);
  }

  Json answer(std::string_view name, const Json& args = Json()) {
    Answer answer = surface_.invoke(name, args);
    if (auto* rejection = std::get_if<Rejection>(&answer)) {
      ADD_FAILURE() << name << " rejected: " << rejection->reason;
      return Json();
    }
    return std::get<Json>(answer);
  }

  // `count` empty files named like songs in the Song Book folder (the default audio folder).
  void make_songs(std::size_t count) {
    fs::create_directories(book_);
    for (std::size_t i = 0; i < count; ++i) {
      std::FILE* file = std::fopen((book_ / ("Song " + std::to_string(i) + ".mp3")).c_str(), "w");
      ASSERT_NE(file, nullptr);
      std::fclose(file);
    }
  }

  test::TempDir dir_;
  test::ScopedEnv home_{"HOME", dir_.path().string()};
  test::ScopedEnv profile_{"USERPROFILE", std::nullopt};
  test::ScopedEnv root_{"VELMORA_ROOT", std::nullopt};
  fs::path book_ = dir_ / "Desktop" / "Song Book";
  fs::path catalog_ = book_ / "catalogs" / "Song Book.xlsx";
  std::shared_ptr<AppState> state_;
  CommandSurface surface_;
};

// Waits until the folder watched by `watch` is opened itself (a listing starts), or 60 s.
bool wait_for_listing(int watch) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  alignas(inotify_event) char events[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    const ssize_t got = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & IN_OPEN) != 0 && event->len == 0) return true;  // the folder, not a file in it
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return false;
}

TEST_F(LibraryCommandsTest, ShowCommandsAnswerWhileBuildSongBookScans) {
  test::write_file(dir_ / "Set" / "One.wav", "x");
  ASSERT_EQ(answer("load_show_folder", Json{{"folder", (dir_ / "Set").string()}})["ok"], true);
  make_songs(10000);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, book_.c_str(), IN_OPEN | IN_ONLYDIR), 0);

  Json built;
  std::thread build([&] { built = answer("sync_catalog"); });
  const bool listing = wait_for_listing(watch);
  // The Song Book appears only when the build has scanned everything and saves: not before the
  // show commands below answered.
  const Json status = answer("get_status");
  const Json next = answer("show_next");
  const bool written_before_the_answers = fs::exists(catalog_);
  build.join();
  ::close(watch);

  ASSERT_TRUE(listing) << "the build never listed the audio folder";
  EXPECT_EQ(status, (Json{{"ok", true}, {"message", ""}, {"status", "1 songs · show not started"}}));
  EXPECT_EQ(next["ok"], false);
  EXPECT_EQ(next["status"], "Cannot load 1/1: One");
  EXPECT_FALSE(written_before_the_answers) << "the show commands waited for the build";
  EXPECT_EQ(built, (Json{{"ok", true},
                         {"message", "Song Book: 10000 songs\n" + catalog_.string() + kNextStep},
                         {"status", "Cannot load 1/1: One"}}))
      << "the build answers with the show's status after its run";
}

TEST_F(LibraryCommandsTest, ALibraryJobIsRefusedWhileAnotherRunsAndNothingIsTouched) {
  make_songs(3);
  test::write_file(dir_ / "Set" / "One.wav", "x");
  // A library job that holds its lane until the test lets it go.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  ASSERT_FALSE(state_->jobs.start(JobLane::Library, "Build Song Book", [&](const BackgroundJobs::FreeLane&) {
    std::unique_lock<std::mutex> hold(mutex);
    released.wait(hold, [&] { return release; });
  }));
  const Json refused = {
      {"ok", false}, {"message", "Build Song Book is still running; try again when it has finished"}, {"status", ""}};
  for (const auto& [name, args] : std::vector<std::pair<const char*, Json>>{
           {"sync_catalog", Json()},
           {"build_show", Json()},
           {"load_show_folder", Json{{"folder", (dir_ / "Set").string()}}},
       }) {
    EXPECT_EQ(answer(name, args), refused) << name;
  }
  EXPECT_EQ(answer("get_status")["status"], "No setlist loaded yet (build live show setlist first)");
  EXPECT_FALSE(fs::exists(catalog_));
  {
    std::lock_guard<std::mutex> hold(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_TRUE(state_->jobs.wait_idle(std::chrono::seconds(60)));
  EXPECT_EQ(answer("sync_catalog")["ok"], true) << "the lane is free again";
  EXPECT_EQ(answer("load_show_folder", Json{{"folder", (dir_ / "Set").string()}})["status"],
            "1 songs · show not started");
}

TEST_F(LibraryCommandsTest, TwoBuildsAtOnceLeaveOneWholeSongBook) {
  make_songs(300);
  Json first;
  Json second;
  std::thread one([&] { first = answer("sync_catalog"); });
  std::thread two([&] { second = answer("sync_catalog"); });
  one.join();
  two.join();
  const Json built = {{"ok", true},
                      {"message", "Song Book: 300 songs\n" + catalog_.string() + kNextStep},
                      {"status", "No setlist loaded yet (build live show setlist first)"}};
  const Json refused = {
      {"ok", false}, {"message", "Build Song Book is still running; try again when it has finished"}, {"status", ""}};
  // Whichever came second came either after the first had finished, or while it ran.
  EXPECT_TRUE((first == built && (second == built || second == refused)) || (second == built && first == refused))
      << first << "\n"
      << second;
  const Json book = test::xlsx_dump(catalog_);
  ASSERT_EQ(book["sheets"].size(), 1u);
  std::size_t ids = 0;
  for (const auto& cell : book["sheets"][0]["cells"]) ids += cell["ref"].get<std::string>().starts_with("A") ? 1 : 0;
  EXPECT_EQ(ids, 301u) << "the header and one row per song";
  std::size_t left_over = 0;
  for (const auto& entry : fs::directory_iterator(catalog_.parent_path())) left_over += entry.path() != catalog_;
  EXPECT_EQ(left_over, 0u) << "no temporary file or backup is left beside the Song Book";
}

TEST_F(LibraryCommandsTest, TheShowListsEachSongsLengthAndTheSongBooksNotes) {
  // Through the Song Book: its Notes come along.
  fs::create_directories(book_);
  test::make_tone(book_ / "Two seconds.wav", 2.0);
  test::make_tone(book_ / "Half.wav", 0.5);
  test::xlsx_write_rows(
      catalog_,
      nlohmann::json::array({
          {"S1", "Opener", nullptr, (book_ / "Two seconds.wav").string(), "120", "G", 1, "Capo 2 — count in slow"},
          {"S2", "Closer", nullptr, (book_ / "Half.wav").string(), nullptr, nullptr, 2, nullptr},
      }));
  const Json built = answer("build_show");
  ASSERT_EQ(built["ok"], true) << built;
  Json entries = answer("show_list")["show"]["entries"];
  ASSERT_EQ(entries.size(), 2u) << entries;
  EXPECT_EQ(entries[0]["length_ms"], 2000);
  EXPECT_EQ(entries[0]["notes"], "Capo 2 — count in slow");
  EXPECT_EQ(entries[1]["length_ms"], 500);
  EXPECT_EQ(entries[1]["notes"], "");

  // Through a folder: lengths, and no notes; a file that does not decode has no length.
  test::make_tone(dir_ / "Set" / "1 Long.wav", 2.0);
  test::write_file(dir_ / "Set" / "2 Broken.wav", "not audio");
  ASSERT_EQ(answer("load_show_folder", Json{{"folder", (dir_ / "Set").string()}})["ok"], true);
  entries = answer("show_list")["show"]["entries"];
  ASSERT_EQ(entries.size(), 2u) << entries;
  EXPECT_EQ(entries[0]["length_ms"], 2000);
  EXPECT_EQ(entries[0]["notes"], "");
  EXPECT_EQ(entries[1]["length_ms"], 0);
}

}  // namespace
