// Song Book synchronisation ("Build Song Book"): makes the Song Book match the audio folders.
// Every MP3 or WAV file of the configured audio folders becomes one row; what the user typed
// into the existing Song Book is carried over to the row of the same file (matched by path,
// then by title); Song IDs are handed out afresh by position.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/app_error.h"
#include "velmora/types.h"

namespace velmora::catalog_sync {

struct SyncReport {
  std::size_t song_count = 0;
  std::filesystem::path catalog_file;               // the Song Book that was written
  std::vector<std::filesystem::path> missing_dirs;  // configured audio folders that are not folders
  // Audio folders that exist but hold no MP3 or WAV file directly (sub-folders are not scanned).
  std::vector<std::filesystem::path> folders_without_audio;
  // Audio folders with sub-folders that hold MP3 or WAV files directly: the names of those
  // sub-folders, sorted, that are not audio folders of their own.
  struct UnscannedSubfolders {
    std::filesystem::path folder;
    std::vector<std::string> names;
  };
  std::vector<UnscannedSubfolders> unscanned_subfolders;
  // Set when the rewrite dropped rows that held values the user typed (Show Order, notes, …):
  // the previous Song Book was copied there first.
  std::optional<std::filesystem::path> backup_file;
  std::size_t dropped_rows_with_values = 0;
  // The log lines of stale spreadsheet lock files that were ignored (refuse_if_open_in_spreadsheet).
  std::vector<std::string> ignored_locks;
};

// Rewrites locations.catalog_file from the audio folders. Takes no lock and does not touch the
// show; the caller keeps two runs from overlapping.
Result<SyncReport> sync_song_book(const LibraryLocations& locations);

// The sync_catalog command's message for a report.
std::string sync_message(const SyncReport& report);

// The sort key of a file stem: each run of ASCII digits gives its value (0 beyond 64 bits),
// each run of other characters gives the marker kNaturalKeyText.
inline constexpr std::uint64_t kNaturalKeyText = UINT64_MAX;
std::vector<std::uint64_t> natural_key(std::string_view stem);

// The order of natural keys: at the first difference the LARGER element comes first; a key
// that is a prefix of another comes first. So numbers run downwards and text comes before
// numbers.
bool natural_key_before(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);

// `prefix` followed by `number` padded with zeros to at least `digits` digits.
std::string format_song_id(std::string_view prefix, std::uint32_t digits, std::size_t number);

}  // namespace velmora::catalog_sync
