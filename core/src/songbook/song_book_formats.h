// The two forms of the Song Book, read from bytes already in memory. read_song_book() reads
// the file and calls one of these; the fuzz targets and the tests call them directly.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "velmora/app_error.h"
#include "velmora/songbook/song_book_reader.h"

namespace velmora::songbook {

// The Song Book workbook in `bytes`; `path` is only named in messages.
Result<SongBook> read_workbook_bytes(std::string bytes, const std::filesystem::path& path);

// The Song Book CSV in `bytes`; `path` is only named in messages.
Result<SongBook> read_csv_bytes(std::string_view bytes, const std::filesystem::path& path);

// The error for a CSV reader failure with message `why`: a column mismatch when the message
// speaks of "fields", otherwise Io "CSV {path}: {why}".
AppError csv_reader_failure(std::string_view why, const std::filesystem::path& path);

}  // namespace velmora::songbook
