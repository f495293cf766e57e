// Where the library files are: finding config.catalog.json at start-up, resolving its paths and
// creating the folders they need. Runs once, on the start-up thread, before anything else exists.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/files.h"
#include "velmora/library/catalog_config.h"
#include "velmora/platform.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora::library {
namespace {

// The places a configuration may be, in the order they are tried. The first is the primary
// file in the data folder; the others are where a developer or an older install keeps one.
std::vector<fs::path> candidate_files(const fs::path& data_folder) {
  const fs::path in_scripts = fs::path("scripts") / kCatalogConfigFileName;
  std::vector<fs::path> files;
  files.push_back(data_folder / kCatalogConfigFileName);

  // A value that is not valid UTF-8 counts as unset.
  if (auto root = platform::environment_text("VELMORA_ROOT"))
    files.push_back(platform::path_from_utf8(*root) / in_scripts);

  // The developer copy sits on the desktop of the user's profile, whatever HOME a Unix-like shell
  // on Windows set.
  files.push_back(platform::profile_desktop_folder() / "velmora-en" / in_scripts);

  files.push_back(in_scripts);  // relative to the current directory
  return files;
}

// Finds the configuration, or writes the default one, so that the data folder holds a
// configuration afterwards. A candidate that exists but is broken stops the search: quietly
// using another file would hide the user's mistake.
Result<CatalogConfig> find_or_create_config(const fs::path& data_folder) {
  const std::vector<fs::path> candidates = candidate_files(data_folder);
  const fs::path& primary = candidates.front();

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // A named pipe or a device in the file's place is refused by name: writing defaults over it
    // would hide the user's mistake, and reading it could block start-up for ever.
    if (Status usable = refuse_special_file(candidates[i], "Cannot read config"); !usable) return usable.error();
    if (!velmora::is_regular_file(candidates[i])) continue;
    auto config = load_catalog_config(candidates[i]);
    if (!config) return config.error();
    if (i == 0) {
      // Older versions kept the setlist as CSV; the setlist is a workbook now.
      if (config->show_file.ends_with(".csv")) {
        config->show_file = CatalogConfig::defaults().show_file;
        if (Status saved = save_catalog_config(*config, primary); !saved) return saved.error();
      }
    } else {
      // Copy it home, so later starts find it in the data folder whatever the environment.
      if (Status saved = save_catalog_config(*config, primary); !saved) return saved.error();
    }
    return config;
  }

  CatalogConfig config = CatalogConfig::defaults();
  if (Status saved = save_catalog_config(config, primary); !saved) return saved.error();
  return config;
}

// Creates the folder that holds `file`, if the path names one.
Status create_folder_of(const fs::path& file) {
  if (!file.has_parent_path()) return {};
  return create_folder_all(file.parent_path());
}

}  // namespace

fs::path expand_home(std::string_view configured) {
  const std::string_view text = trim_white_space(configured);
  if (text == "~") return platform::home_folder();
  if (text.starts_with("~/")) {
    // "~//Songs" and "~/\Songs" mean the same as "~/Songs"; a leading separator left on the
    // rest would make it absolute and drop the home folder when joined.
    std::string_view rest = text.substr(1);
    const std::size_t first = rest.find_first_not_of("/\\");
    rest = first == std::string_view::npos ? std::string_view() : rest.substr(first);
    return under_home_folder(rest);
  }
  return platform::path_from_utf8(text);
}

fs::path resolve_in_song_book_folder(const fs::path& song_book_folder, std::string_view configured) {
  fs::path expanded = expand_home(configured);
  if (expanded.is_absolute()) return expanded;
  return song_book_folder / expanded;
}

Result<LibraryLocations> resolve_library(const fs::path& data_folder) {
  auto config = find_or_create_config(data_folder);
  if (!config) return config.error();

  // An empty list is resolved like a new file's list; the file itself is left as the user wrote it.
  std::vector<std::string> configured_dirs = config->audio_dirs;
  if (configured_dirs.empty()) configured_dirs = CatalogConfig::defaults().audio_dirs;

  LibraryLocations locations;
  locations.data_folder = data_folder;
  for (const std::string& dir : configured_dirs) locations.audio_dirs.push_back(expand_home(dir));
  locations.song_book_folder = locations.audio_dirs.front();

  // A missing audio folder is not fatal here: the Song Book synchronisation reports it to the
  // user, with the folder's name, when it scans.
  for (const fs::path& dir : locations.audio_dirs) {
    if (dir.has_parent_path()) static_cast<void>(create_folder_all(dir.parent_path()));
    static_cast<void>(create_folder_all(dir));
  }

  locations.catalog_file = resolve_in_song_book_folder(locations.song_book_folder, config->catalog_file);
  locations.show_file = resolve_in_song_book_folder(locations.song_book_folder, config->show_file);
  // The workbooks are written into these folders later; failing now names the folder plainly.
  if (Status created = create_folder_of(locations.catalog_file); !created) return created.error();
  if (Status created = create_folder_of(locations.show_file); !created) return created.error();

  locations.id_prefix = config->id_prefix;
  locations.id_digits = config->id_digits;
  locations.dedupe_by_title = config->dedupe_by_title;
  return locations;
}

std::string catalog_paths_report(const LibraryLocations& locations) {
  // The configuration line names the primary file: whatever was found at start-up has been
  // copied there, and that is the file to edit.
  return velmora::fill("Song Book folder: {}\nSong Book Excel: {}\nLive show setlist: {}\nConfig: {}",
                       display_path(locations.song_book_folder), display_path(locations.catalog_file),
                       display_path(locations.show_file), display_path(locations.data_folder / kCatalogConfigFileName));
}

}  // namespace velmora::library
