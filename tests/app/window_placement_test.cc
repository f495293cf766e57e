// Where the window opens: fitted to the screens it finds, and config.window.json written whole and
// read strictly, in a temporary data folder.
#include "velmora/app/window_placement.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::app;

namespace {

WindowPlacement at(int width, int height, std::optional<int> x, std::optional<int> y, bool maximized = false) {
  return WindowPlacement{width, height, x, y, maximized};
}

TEST(WindowPlacementTest, FitsTheScreens) {
  // The usable area, as x, y, width and height: the panel takes 27 of 768 rows, leaving 741. 95%
  // of 741 is 703.95, cut to 703 for a first start; on the big screen 95% would be 1330, so the
  // default height of 820 stands.
  const ScreenArea laptop{0, 27, 1366, 741};  // 1366×768 with a top panel
  const ScreenArea big{0, 0, 2560, 1400};
  const ScreenArea right_of_laptop{1366, 0, 1920, 1080};
  // A remembered size is cut to the screen first, then the window is moved inside: 2000×1200 at
  // 300,100 becomes 1366×741 at 0,27. A window wholly outside, such as x 1500 on a screen 1366
  // wide, keeps its size and loses its position.
  struct Case {
    const char* what;
    std::optional<WindowPlacement> remembered;
    std::vector<ScreenArea> areas;
    WindowPlacement placed;
  } cases[] = {
      {"first start on a laptop: 95% of its height", std::nullopt, {laptop}, at(1100, 703, {}, {})},
      {"first start on a big screen", std::nullopt, {big}, at(1100, 820, {}, {})},
      {"no screen known", std::nullopt, {}, at(1100, 820, {}, {})},
      {"remembered, on screen", at(900, 600, 100, 60, true), {laptop}, at(900, 600, 100, 60, true)},
      {"remembered on a bigger screen: shrunk and moved in", at(2000, 1200, 300, 100), {laptop}, at(1366, 741, 0, 27)},
      {"the second monitor is gone: position dropped", at(1000, 700, 1500, 100), {laptop}, at(1000, 700, {}, {})},
      {"on the second monitor", at(1000, 700, 1500, 100), {laptop, right_of_laptop}, at(1000, 700, 1500, 100)},
      {"off the screen", at(800, 600, -5000, 40), {laptop}, at(800, 600, {}, {})},
  };
  for (const Case& c : cases) EXPECT_EQ(place_window(c.remembered, c.areas), c.placed) << c.what;
}

TEST(WindowPlacementTest, IsWrittenWholeAndReadBack) {
  test::TempDir dir;
  auto nothing = read_window_placement(dir.path());
  ASSERT_TRUE(nothing.ok());
  // A missing file is no error: the read succeeds and holds no placement.
  EXPECT_FALSE(nothing->has_value());

  // A negative y is valid. The second placement is shorter and has no position, so anything left
  // over from the first would show in the text below.
  for (const WindowPlacement& placement : {at(1024, 700, 12, -3, true), at(800, 600, {}, {})}) {
    ASSERT_TRUE(save_window_placement(dir.path(), placement).ok());
    auto read = read_window_placement(dir.path());
    ASSERT_TRUE(read.ok()) << read.error().printed();
    EXPECT_EQ(*read, placement);
  }
  // An unset position leaves out both keys instead of writing null.
  EXPECT_EQ(test::read_file(dir / kWindowFileName),
            "{\n  \"width\": 800,\n  \"height\": 600,\n  \"maximized\": false\n}\n");
}

TEST(WindowPlacementTest, AFileThatIsNotExactlyAPlacementIsRefusedAndKept) {
  test::TempDir dir;
  // Some texts break two rules, and `why` fixes which one is reported: the misspelt `maximised`
  // comes before the missing `maximized`, and the repeated `width` before the missing height.
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"{\"width\": 800, \"height\": 600}", "`maximized` must be true or false"},
      {"{\"width\": 0, \"height\": 600, \"maximized\": false}", "`width` must be a whole number from 1"},
      {"{\"width\": 800, \"height\": \"tall\", \"maximized\": false}", "`height` must be a whole number from 1"},
      {"{\"width\": 800, \"height\": 600, \"x\": 4, \"maximized\": false}", "`x` and `y` must both be whole numbers"},
      {"{\"width\": 800, \"height\": 600, \"maximised\": false}", "unknown field `maximised`"},
      {"[800, 600]", "expected an object"},
      {"{\"width\": 800, \"width\": 900}", "duplicate field `width`"},
  };
  for (const Case& c : cases) {
    test::write_file(dir / kWindowFileName, c.text);
    auto read = read_window_placement(dir.path());
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().printed(), std::string("Internal: config.window.json: ") + c.why) << c.text;
    // Reading must leave a refused file as it was, neither repaired nor deleted.
    EXPECT_EQ(test::read_file(dir / kWindowFileName), c.text);
  }
}

}  // namespace
