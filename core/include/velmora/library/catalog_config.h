// Configuration and data locations: finds (or creates) config.catalog.json, reads it into a
// CatalogConfig and resolves it once at start-up into LibraryLocations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/app_error.h"
#include "velmora/types.h"

namespace velmora::library {

inline constexpr const char* kCatalogConfigFileName = "config.catalog.json";

// The content of config.catalog.json. Keys are written in this order.
struct CatalogConfig {
  std::vector<std::string> audio_dirs;  // absent: empty list
  std::string catalog_file;             // required
  std::string show_file;                // required
  std::string id_prefix = "T";
  std::uint32_t id_digits = 3;
  bool dedupe_by_title = true;

  // The configuration of a newly created file.
  static CatalogConfig defaults();

  bool operator==(const CatalogConfig&) const = default;
};

// Parses the text of a configuration file. Fails with Internal "Invalid config JSON: {}",
// the reader's message naming the key, or the line and column. Keys not listed above are
// ignored; a key given twice in any object of the file is an error.
Result<CatalogConfig> parse_catalog_config(std::string_view text);

// The pretty-printed JSON of a configuration: two blanks of indentation, no final newline.
// Invalid UTF-8 in a value is written as U+FFFD.
std::string serialize_catalog_config(const CatalogConfig& config);

// Reads and parses a whole file. Fails with Io "Cannot read config {}: {}" or as
// parse_catalog_config does.
Result<CatalogConfig> load_catalog_config(const std::filesystem::path& file);

// Creates the file's folder (with missing ancestors) and replaces the file whole. Fails with Io
// "Cannot create directory {}: {}" or "Cannot write config {}: {}".
Status save_catalog_config(const CatalogConfig& config, const std::filesystem::path& file);

// "~" and "~/..." become paths under the home folder ("~/Desktop/..." under the desktop the user
// sees: under_home_folder); everything else is used as typed (after trimming white space).
std::filesystem::path expand_home(std::string_view configured);

// expand_home, then joined to the Song Book folder unless absolute.
std::filesystem::path resolve_in_song_book_folder(const std::filesystem::path& song_book_folder,
                                                  std::string_view configured);

// Finds or creates the configuration for the data folder and resolves it; creates the audio
// folders and the folders of the two workbooks. Tries, in order: data_folder/config.catalog.json,
// $VELMORA_ROOT/scripts/, the developer copy beside the desktop, ./scripts/; a file found
// elsewhere than the data folder is copied there. A candidate that is a named pipe, device or
// socket stops it with Io "Cannot read config {}: it is a named pipe (FIFO), not a regular file"
// (or "a device", "a socket") and is neither read nor replaced. A file that is a symbolic link is
// rewritten through the link. Runs once, on the start-up thread.
Result<LibraryLocations> resolve_library(const std::filesystem::path& data_folder);

// The report of the catalog_paths command (without the status text).
std::string catalog_paths_report(const LibraryLocations& locations);

}  // namespace velmora::library
