/*
 * Keeps the page's view and log state in a small JSON file and offers them through get_view and
 * set_view. Both commands hold one mutex for as long as they use the file; read_page_view and
 * save_page_view do not lock, so other callers must see to that themselves. Reading is strict
 * about values, while the commands fall back to the defaults when the file cannot be used.
 */
#include "velmora/app/view_setting.h"

#include <mutex>
#include <optional>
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
bool is_known_log(const std::string& log) { return log == kLogOpen || log == kLogFolded; }

// The log's state asked for, when the call names one.
std::optional<std::string> log_argument(const Json& args) {
  // A value that is not text comes back as its JSON form, so 5 becomes "5" and is refused as an
  // unknown state instead of throwing.
  if (!args.is_object() || !args.contains("log")) return std::nullopt;
  const Json& log = args.at("log");
  return log.is_string() ? log.get<std::string>() : log.dump();
}

}  // namespace

Result<PageView> read_page_view(const fs::path& data_folder) {
  const fs::path file = data_folder / kViewFileName;
  std::error_code error;
  // No file means the defaults, without an error. The link itself is examined, so a dangling one
  // goes on to the read and fails there.
  if (!fs::exists(fs::symlink_status(file, error))) return PageView{};
  auto text = read_file_whole(file);
  if (!text) return text.error();
  auto json = parse_json_strict(*text);
  if (!json) return AppError::internal(velmora::fill("{}: {}", kViewFileName, json.error().detail()));
  PageView page;
  // The order matters: each test guards the next, and the last one stores the text in page.view
  // while checking it.
  if (!json->is_object() || !json->contains("view") || !json->at("view").is_string() ||
      !is_known_view(page.view = json->at("view").get<std::string>()))
    return AppError::internal(velmora::fill("{}: `view` must be \"console\" or \"stage\"", kViewFileName));
  // The log may be absent and then keeps its default, but a wrong value refuses the whole file.
  if (json->contains("log")) {
    const Json& log = json->at("log");
    if (!log.is_string() || !is_known_log(page.log = log.get<std::string>()))
      return AppError::internal(velmora::fill("{}: `log` must be \"open\" or \"folded\"", kViewFileName));
  }
  return page;
}

// Writes the values unchecked; an unknown one would make the next read_page_view fail.
Status save_page_view(const fs::path& data_folder, const PageView& page) {
  Json json = Json::object();
  json["view"] = page.view;
  json["log"] = page.log;
  return write_file_whole(data_folder / kViewFileName, json.dump(2) + "\n", "Cannot save the view");
}

void register_view_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state) {
  surface.add("get_view", {}, [state](const Json&) {
    std::lock_guard<std::mutex> hold(view_file_mutex);
    auto page = read_page_view(state->data_folder);
    // An unreadable file still gives a success answer: the error travels as its message, and the
    // default view and log go with it so the page has something to show.
    Json answer = CommandResult::success(page ? "" : page.error().printed()).to_json();
    const PageView shown = page ? *page : PageView{};
    answer["view"] = shown.view;
    answer["log"] = shown.log;
    return answer;
  });
  surface.add(
      "set_view", {"view"},
      [state](const Json& args) {
        // Covers both the read and the write, so two calls cannot mix and lose each other's log
        // state.
        std::lock_guard<std::mutex> hold(view_file_mutex);
        // A file that cannot be read is replaced: its log state is lost, not the new choice.
        auto saved_page = read_page_view(state->data_folder);
        PageView page = saved_page ? *saved_page : PageView{};
        page.view = args.at("view").get<std::string>();
        // A call without a log keeps the state that was read.
        if (auto log = log_argument(args)) page.log = *log;
        if (Status saved = save_page_view(state->data_folder, page); !saved)
          return CommandResult::from_error(saved.error()).to_json();
        return CommandResult::success("").to_json();
      },
      [](const Json& args) -> std::optional<std::string> {
        // The handler writes what it is given, so unknown values have to be turned away here. at()
        // and get() throw unless `view` is there as text.
        const std::string view = args.at("view").get<std::string>();
        if (!is_known_view(view)) return velmora::fill("Unknown view: {}", valid_utf8(view));
        if (auto log = log_argument(args); log && !is_known_log(*log))
          return velmora::fill("Unknown log state: {}", valid_utf8(*log));
        return std::nullopt;
      });
}

}  // namespace velmora::app
