// The show controller when no audio output can be opened: songs are still selected (the show
// can be walked through and got ready), and every operation that would have to sound says why it
// cannot.
#include <gtest/gtest.h>

#include "test_support.h"
#include "velmora/show/show_controller.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

const std::string kCannotOpen = "Audio: Audio: Cannot open audio output: ";

TEST(ShowControllerNoAudioTest, SelectingWorksAndSoundingSaysWhy) {
  test::TempDir dir;
  test::make_tone(dir / "Show" / "One.wav", 1, 440);
  test::make_tone(dir / "Show" / "Two.wav", 1, 550);
  show::ShowController controller{LibraryLocations{}};

  ASSERT_TRUE(controller.load_folder((dir / "Show").string()).ok());
  ASSERT_TRUE(controller.start().ok());
  auto next = controller.next();
  ASSERT_TRUE(next.ok()) << next.error().printed();
  EXPECT_EQ(next->status, "Now playing 2/2: Two");

  struct Case {
    const char* name;
    Result<show::Outcome> (show::ShowController::*operation)();
  } cases[] = {
      {"play", &show::ShowController::play},
      {"toggle_play_pause", &show::ShowController::toggle_play_pause},
  };
  for (const auto& c : cases) {
    auto result = (controller.*c.operation)();
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().printed().rfind(kCannotOpen, 0), 0u) << c.name << ": " << result.error().printed();
  }
  EXPECT_TRUE(controller.pause().ok());
  EXPECT_TRUE(controller.stop().ok());
  EXPECT_EQ(*controller.position(), 1);
  EXPECT_EQ(*controller.status_text(), "Now playing 2/2: Two");
}

}  // namespace
