// Configuration and data locations: finds (or creates) config.catalog.json, reads it into a
// CatalogConfig and resolves it once at start-up into LibraryLocations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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
// the reader's message naming the key, or the line and column.
Result<CatalogConfig> parse_catalog_config(std::string_view text);

// The pretty-printed JSON of a configuration: two blanks of indentation, no final newline.
std::string serialize_catalog_config(const CatalogConfig& config);

Result<CatalogConfig> load_catalog_config(const std::filesystem::path& file);
Status save_catalog_config(const CatalogConfig& config, const std::filesystem::path& file);

// "~" and "~/..." become paths under home_folder(); everything else is used as typed
// (after trimming white space).
std::filesystem::path expand_home(std::string_view configured);

// expand_home, then joined to the Song Book folder unless absolute.
std::filesystem::path resolve_in_song_book_folder(const std::filesystem::path& song_book_folder,
                                                  std::string_view configured);

// Finds or creates the configuration for the data folder and resolves it; creates the audio
// folders and the folders of the two workbooks.
Result<LibraryLocations> resolve_library(const std::filesystem::path& data_folder);

// The report of the catalog_paths command (without the status text).
std::string catalog_paths_report(const LibraryLocations& locations);

}  // namespace velmora::library
