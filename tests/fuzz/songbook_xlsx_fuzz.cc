// Fuzzes the Song Book workbook reader with whole files: the zip container, its directory and
// its compressed data. Seeds: tests/fuzz/corpus/xlsx.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "fuzz_checks.h"
#include "song_book_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  velmora::songbook::fuzz::check_book(velmora::songbook::read_workbook_bytes(std::move(bytes), "fuzz.xlsx"));
  return 0;
}
