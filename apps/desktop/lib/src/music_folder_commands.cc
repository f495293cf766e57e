#include "velmora/app/music_folder_commands.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "velmora/files.h"
#include "velmora/library/catalog_config.h"
#include "velmora/text.h"
#include "velmora/thread_annotations.h"

namespace fs = std::filesystem;

namespace velmora::app {
namespace {

// config.catalog.json is read, changed and written back, and the locations replaced, as one
// step: two changes at the same time would otherwise lose one of them.
Mutex& music_folders_mutex() {
  static Mutex mutex;
  return mutex;
}

// The same folder whatever way it is written: a trailing separator, "..", or a link to it.
bool same_folder(const fs::path& a, const fs::path& b) {
  const fs::path plain_a = (a / "").lexically_normal();
  const fs::path plain_b = (b / "").lexically_normal();
  if (plain_a == plain_b) return true;
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

bool is_listed(const std::vector<fs::path>& folders, const fs::path& folder) {
  return std::any_of(folders.begin(), folders.end(), [&folder](const fs::path& f) { return same_folder(f, folder); });
}

// The audio folders in memory after a change of the file: the Song Book folder stays first
// whatever the file says now, then every other folder the file lists, once each.
std::vector<fs::path> resolved_folders(const fs::path& song_book_folder, const std::vector<std::string>& configured) {
  std::vector<fs::path> folders{song_book_folder};
  for (const std::string& text : configured) {
    fs::path folder = library::expand_home(text);
    if (!is_listed(folders, folder)) folders.push_back(std::move(folder));
  }
  return folders;
}

// config.catalog.json as it is on disk now (the user may have edited it since the start), with
// the whole object as written, for the keys CatalogConfig does not know (a note the user left).
struct ConfigOnDisk {
  library::CatalogConfig config;
  nlohmann::ordered_json whole;
};

// An empty list means the default Song Book folder, which is written out before the list
// changes so that the Song Book does not move.
Result<ConfigOnDisk> load_for_change(const fs::path& file) {
  auto text = read_file_whole(file, "Cannot read config");
  if (!text) return text.error();
  auto config = library::parse_catalog_config(*text);
  if (!config) return config.error();
  // Read once more in order; should that ever fail, the known keys are still written.
  auto whole = nlohmann::ordered_json::parse(*text, nullptr, false);
  ConfigOnDisk on_disk{std::move(*config), whole.is_object() ? std::move(whole) : nlohmann::ordered_json::object()};
  if (on_disk.config.audio_dirs.empty()) on_disk.config.audio_dirs = library::CatalogConfig::defaults().audio_dirs;
  return on_disk;
}

// Writes the file whole as save_catalog_config does, then the keys CatalogConfig does not know
// in the order the file had them, so that no edit of the user's is lost.
Status save_for_change(const ConfigOnDisk& on_disk, const fs::path& file) {
  const std::string known = library::serialize_catalog_config(on_disk.config);
  if (known.empty()) return library::save_catalog_config(on_disk.config, file);  // it says why
  nlohmann::ordered_json object = nlohmann::ordered_json::parse(known);
  for (const auto& [key, value] : on_disk.whole.items()) {
    if (!object.contains(key)) object[key] = value;
  }
  return write_file_whole(file, object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                          "Cannot write config");
}

Json folders_json(const LibraryLocations& locations) {
  Json folders = Json::array();
  for (const fs::path& folder : locations.audio_dirs) {
    std::error_code error;
    Json entry = Json::object();
    entry["folder"] = display_path(folder);
    entry["song_book"] = folder == locations.song_book_folder;
    entry["exists"] = fs::is_directory(folder, error) && !error;
    folders.push_back(std::move(entry));
  }
  return folders;
}

Json folders_answer(AppState& state, std::string message) {
  const LibraryLocations locations = state.show->locations();
  if (message.empty()) {
    for (const fs::path& folder : locations.audio_dirs) {
      if (!message.empty()) message += "\n";
      message += display_path(folder);
    }
  }
  const show::ShowSnapshot snapshot = state.show->snapshot();
  Json answer = CommandResult::success(std::move(message), snapshot.usable ? snapshot.status : "").to_json();
  answer["folders"] = folders_json(locations);
  return answer;
}

Json add_music_folder(AppState& state, const std::string& text) {
  const std::string shown = valid_utf8(text);
  const fs::path folder = library::expand_home(text);
  if (!folder.is_absolute())
    return CommandResult::failure(velmora::fill("Cannot add {}: not an absolute path", shown)).to_json();
  std::error_code error;
  const fs::file_status found = fs::status(folder, error);
  if (error) return CommandResult::failure(velmora::fill("Cannot add {}: {}", shown, os_error_text(error))).to_json();
  if (!fs::is_directory(found))
    return CommandResult::failure(velmora::fill("Cannot add {}: not a folder", shown)).to_json();

  MutexLock hold(music_folders_mutex());
  const LibraryLocations locations = state.show->locations();
  if (is_listed(locations.audio_dirs, folder))
    return CommandResult::failure(velmora::fill("{} is already a music folder", shown)).to_json();

  const fs::path file = locations.data_folder / library::kCatalogConfigFileName;
  auto on_disk = load_for_change(file);
  if (!on_disk) return CommandResult::from_error(on_disk.error()).to_json();
  auto& configured = on_disk->config.audio_dirs;
  std::vector<fs::path> in_file;
  in_file.reserve(configured.size());
  for (const std::string& entry : configured) in_file.push_back(library::expand_home(entry));
  // Listed by a hand edit since the start: the file already says so.
  if (!is_listed(in_file, folder)) {
    configured.emplace_back(trim_white_space(text));
    if (Status saved = save_for_change(*on_disk, file); !saved)
      return CommandResult::from_error(saved.error()).to_json();
  }
  state.show->set_audio_dirs(resolved_folders(locations.song_book_folder, configured));
  return folders_answer(state, velmora::fill("Added music folder {}", shown));
}

Json remove_music_folder(AppState& state, const std::string& text) {
  const std::string shown = valid_utf8(text);
  const fs::path folder = library::expand_home(text);

  MutexLock hold(music_folders_mutex());
  const LibraryLocations locations = state.show->locations();
  if (same_folder(folder, locations.song_book_folder))
    return CommandResult::failure(velmora::fill("{} holds the Song Book; it cannot be removed", shown)).to_json();
  if (!is_listed(locations.audio_dirs, folder))
    return CommandResult::failure(velmora::fill("{} is not a music folder", shown)).to_json();

  const fs::path file = locations.data_folder / library::kCatalogConfigFileName;
  auto on_disk = load_for_change(file);
  if (!on_disk) return CommandResult::from_error(on_disk.error()).to_json();
  // The entry may be written as the user typed it ("~/Music/x"): matched by the folder it names.
  // The file's first entry holds the Song Book and stays.
  auto& configured = on_disk->config.audio_dirs;
  if (same_folder(library::expand_home(configured.front()), folder))  // a hand edit made it so
    return CommandResult::failure(velmora::fill("{} holds the Song Book; it cannot be removed", shown)).to_json();
  const auto kept = std::remove_if(configured.begin() + 1, configured.end(), [&folder](const std::string& entry) {
    return same_folder(library::expand_home(entry), folder);
  });
  if (kept != configured.end()) {
    configured.erase(kept, configured.end());
    if (Status saved = save_for_change(*on_disk, file); !saved)
      return CommandResult::from_error(saved.error()).to_json();
  }
  state.show->set_audio_dirs(resolved_folders(locations.song_book_folder, configured));
  return folders_answer(state, velmora::fill("Removed music folder {}", shown));
}

}  // namespace

void register_music_folder_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state) {
  surface.add("music_folders", {}, [state](const Json&) { return folders_answer(*state, ""); });
  surface.add("add_music_folder", {"folder"},
              [state](const Json& args) { return add_music_folder(*state, args.at("folder").get<std::string>()); });
  surface.add("remove_music_folder", {"folder"},
              [state](const Json& args) { return remove_music_folder(*state, args.at("folder").get<std::string>()); });
}

}  // namespace velmora::app
