// The setlist builder ("Build Live Show Setlist"): the Song Book rows with a Show Order number,
// in Show Order, with their audio files checked, written as the live show setlist workbook.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/app_error.h"
#include "velmora/types.h"

namespace velmora::setlist {

// The Show Order number of a cell: the run of ASCII digits at the start of the trimmed text
// ("3", " 12 ", "3.0", "7b"), or nothing when there is none or it exceeds 32 bits.
std::optional<std::uint32_t> show_order_number(std::string_view cell);

// A built setlist and the lines its Build adds to the answer.
struct BuiltSetlist {
  Setlist setlist;
  // "Could not write {show file}: {why}; the show is loaded", and the lines of the stale lock
  // files ignored (workbook::refuse_if_open_in_spreadsheet).
  std::vector<std::string> notes;
};

// Reads locations.catalog_file, writes locations.show_file and returns the new setlist, named
// "Show_" and the local date. Every song is checked: its file (song_file_path: a relative Audio
// Path is from the Song Book's folder; the setlist holds the absolute path) must exist, be MP3 or
// WAV by name, and open and decode at its start, so that a broken file is found at sound-check
// ("Song {} file missing: {}", "Song {} is not MP3/WAV: {}", "Song {} cannot be played: {}: {}").
// Writes nothing when a song fails its check, and fails when a spreadsheet program has the show
// file open. A show file that cannot be written (a read-only or full disk) does not fail the
// Build: the setlist is returned with a note. Runs under the controller lock; does not touch the
// show controller.
Result<BuiltSetlist> build_setlist(const LibraryLocations& locations);

// The build_show command's message for a built setlist: "Live show setlist: {} songs\n{show
// file}", then its notes, a line each.
std::string build_message(const BuiltSetlist& built, const LibraryLocations& locations);

}  // namespace velmora::setlist
