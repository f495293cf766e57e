#include "velmora/app/view_setting.h"

#include <mutex>
#include <system_error>

#include "velmora/files.h"
#include "velmora/strict_json.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora::app {

namespace {

// One read or write of the file at a time (the window serves commands on one thread, but
// velmora-cli sessions and tests may not).
std::mutex view_file_mutex;

bool is_known_view(const std::string& view) { return view == kConsoleView || view == kStageView; }

}  // namespace

Result<std::string> read_page_view(const fs::path& data_folder) {
  const fs::path file = data_folder / kViewFileName;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(file, error))) return std::string(kConsoleView);
  auto text = read_file_whole(file);
  if (!text) return text.error();
  auto json = parse_json_strict(*text);
  if (!json) return AppError::internal(velmora::fill("{}: {}", kViewFileName, json.error().detail()));
  if (json->is_object() && json->contains("view") && json->at("view").is_string()) {
    std::string view = json->at("view").get<std::string>();
    if (is_known_view(view)) return view;
  }
  return AppError::internal(velmora::fill("{}: `view` must be \"console\" or \"stage\"", kViewFileName));
}

Status save_page_view(const fs::path& data_folder, const std::string& view) {
  Json json = Json::object();
  json["view"] = view;
  return write_file_whole(data_folder / kViewFileName, json.dump(2) + "\n", "Cannot save the view");
}

void register_view_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state) {
  surface.add("get_view", {}, [state](const Json&) {
    std::lock_guard<std::mutex> hold(view_file_mutex);
    auto view = read_page_view(state->data_folder);
    Json answer = CommandResult::success(view ? "" : view.error().printed()).to_json();
    answer["view"] = view ? *view : std::string(kConsoleView);
    return answer;
  });
  surface.add(
      "set_view", {"view"},
      [state](const Json& args) {
        std::lock_guard<std::mutex> hold(view_file_mutex);
        if (Status saved = save_page_view(state->data_folder, args.at("view").get<std::string>()); !saved)
          return CommandResult::from_error(saved.error()).to_json();
        return CommandResult::success("").to_json();
      },
      [](const Json& args) -> std::optional<std::string> {
        const std::string view = args.at("view").get<std::string>();
        if (is_known_view(view)) return std::nullopt;
        return velmora::fill("Unknown view: {}", valid_utf8(view));
      });
}

}  // namespace velmora::app
