/*
 * Remembers the window's size, place and maximized state in a JSON file, and fits them to the
 * screens there are now. read_window_placement gives back what was saved without looking at any
 * screen; place_window then shrinks or moves it to suit the given areas. The position is optional
 * throughout, and its two halves are kept or dropped together.
 */
#include "velmora/app/window_placement.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>

#include "velmora/app/command_result.h"
#include "velmora/files.h"
#include "velmora/strict_json.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora::app {
namespace {

AppError bad_file(const std::string& why) { return AppError::internal(velmora::fill("{}: {}", kWindowFileName, why)); }

// The right and bottom edges are outside: an area at x 0 with width 1920 holds 1919 but not 1920,
// so a point on the border of two adjoining screens belongs to one of them.
bool contains(const ScreenArea& area, int x, int y) {
  return x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height;
}

// The largest size that fits in `area`: a share of it, never less than one pixel.
int fitted(int wanted, int available, int percent) { return std::max(1, std::min(wanted, available * percent / 100)); }

}  // namespace

// Three results: an empty optional when there is no file, an error when the file cannot be used,
// and otherwise the placement.
Result<std::optional<WindowPlacement>> read_window_placement(const fs::path& data_folder) {
  const fs::path file = data_folder / kWindowFileName;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(file, error))) return std::optional<WindowPlacement>();
  auto text = read_file_whole(file, "Cannot read the window's place");
  if (!text) return text.error();
  auto json = parse_json_strict(*text);
  if (!json) return bad_file(json.error().detail());
  if (!json->is_object()) return bad_file("expected an object");
  // Unknown fields refuse the file, so a field added to save_window_placement must be added here
  // as well.
  for (const auto& [key, value] : json->items()) {
    if (key != "width" && key != "height" && key != "x" && key != "y" && key != "maximized")
      return bad_file(velmora::fill("unknown field `{}`", valid_utf8(key)));
  }
  auto whole_number = [&json](const char* key) -> std::optional<int> {
    if (!json->contains(key)) return std::nullopt;
    const nlohmann::json& value = json->at(key);
    if (!value.is_number_integer()) return std::nullopt;
    const auto number = value.get<std::int64_t>();
    // Checked on the 64-bit value, before the cast to int could cut it.
    if (number < -1'000'000 || number > 1'000'000) return std::nullopt;
    return static_cast<int>(number);
  };
  WindowPlacement placement;
  for (const char* key : {"width", "height"}) {
    const std::optional<int> size = whole_number(key);
    if (!size || *size < 1) return bad_file(velmora::fill("`{}` must be a whole number from 1", key));
    (std::string(key) == "width" ? placement.width : placement.height) = *size;
  }
  // One coordinate alone is an error; with neither, the placement simply has no position.
  if (json->contains("x") || json->contains("y")) {
    placement.x = whole_number("x");
    placement.y = whole_number("y");
    if (!placement.x || !placement.y) return bad_file("`x` and `y` must both be whole numbers");
  }
  if (!json->contains("maximized") || !json->at("maximized").is_boolean())
    return bad_file("`maximized` must be true or false");
  placement.maximized = json->at("maximized").get<bool>();
  return std::optional<WindowPlacement>(placement);
}

Status save_window_placement(const fs::path& data_folder, const WindowPlacement& placement) {
  Json json = Json::object();
  json["width"] = placement.width;
  json["height"] = placement.height;
  if (placement.x && placement.y) {
    json["x"] = *placement.x;
    json["y"] = *placement.y;
  }
  json["maximized"] = placement.maximized;
  return write_file_whole(data_folder / kWindowFileName, json.dump(2) + "\n", "Cannot save the window's place");
}

WindowPlacement place_window(const std::optional<WindowPlacement>& remembered, const std::vector<ScreenArea>& areas) {
  // A first start uses the default size, cut to 95 percent of the first area: on a screen 1000
  // wide, at most 950. No position is set.
  if (!remembered) {
    WindowPlacement placement;
    if (!areas.empty()) {
      placement.width = fitted(placement.width, areas.front().width, 95);
      placement.height = fitted(placement.height, areas.front().height, 95);
    }
    return placement;
  }
  WindowPlacement placement = *remembered;
  // The first area is the fallback for the size when no area holds the saved corner.
  const ScreenArea* area = areas.empty() ? nullptr : &areas.front();
  if (placement.x && placement.y) {
    const auto holder = std::find_if(areas.begin(), areas.end(), [&placement](const ScreenArea& a) {
      return contains(a, *placement.x, *placement.y);
    });
    if (holder != areas.end()) {
      area = &*holder;
    } else {  // its monitor is gone, or the screen became smaller
      placement.x.reset();
      placement.y.reset();
    }
  }
  if (area == nullptr) return placement;
  // The size is settled before the position, because the limits below are worked out from it.
  placement.width = fitted(placement.width, area->width, 100);
  placement.height = fitted(placement.height, area->height, 100);
  if (placement.x && placement.y) {
    // Moves the window left or up until it fits: with an area 1920 wide at 0 and a window 800
    // wide, x 1500 becomes 1120. The result cannot fall left of the area, since the corner lies
    // inside it and the width is at most the area's own.
    placement.x = std::min(*placement.x, area->x + area->width - placement.width);
    placement.y = std::min(*placement.y, area->y + area->height - placement.height);
  }
  return placement;
}

}  // namespace velmora::app
