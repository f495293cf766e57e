// What every Song Book the fuzz targets read must satisfy, whatever the input was.
#pragma once

#include <cstdlib>

#include "velmora/songbook/song_book_reader.h"

namespace velmora::songbook::fuzz {

// Aborts (a finding for libFuzzer) when a successful reading broke a rule of SongEntry.
inline void check_book(const Result<SongBook>& book) {
  if (!book.ok()) {
    if (book.error().detail().empty()) std::abort();
    return;
  }
  for (const auto& [id, entry] : *book) {
    if (id != entry.song_id || id.empty() || id.front() == '#') std::abort();
    if (entry.title.empty() || entry.path.empty()) std::abort();
  }
}

}  // namespace velmora::songbook::fuzz
