// The show controller when the audio output cannot be opened: every audio request reports
// that the audio thread is gone, and the show state stays consistent.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_support.h"
#include "velmora/show/show_controller.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

constexpr const char* kExited = "Audio: Audio thread exited: sending on a closed channel";

// The audio thread fails to open the output on its own time; wait until a request says so.
void wait_until_audio_thread_exited(show::ShowController& controller) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto stopped = controller.stop();
    if (!stopped.ok() && stopped.error().printed() == kExited) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FAIL() << "the audio thread did not end without an audio output";
}

TEST(ShowControllerNoAudioTest, AudioFailuresPassThroughAndKeepThePosition) {
  test::TempDir dir;
  test::write_file(dir / "Show" / "One.wav", "RIFF");
  show::ShowController controller{LibraryLocations{}};
  wait_until_audio_thread_exited(controller);

  ASSERT_TRUE(controller.load_folder((dir / "Show").string()).ok());
  struct Case {
    const char* name;
    Result<show::Outcome> (show::ShowController::*operation)();
  } cases[] = {
      {"start", &show::ShowController::start},
      {"next", &show::ShowController::next},
      {"play", &show::ShowController::play},
      {"pause", &show::ShowController::pause},
      {"stop", &show::ShowController::stop},
      {"toggle_play_pause", &show::ShowController::toggle_play_pause},
  };
  for (const auto& c : cases) {
    auto result = (controller.*c.operation)();
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().printed(), kExited) << c.name;
  }
  EXPECT_EQ(*controller.position(), -1);
  EXPECT_EQ(*controller.status_text(), "1 songs · show not started");
}

}  // namespace
