// Fuzzes the Song Book CSV reader: the setlist check, quoting, line ends, UTF-8 checks and the
// rows made of the records. Seeds: tests/fuzz/corpus/csv.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_checks.h"
#include "song_book_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  velmora::songbook::fuzz::check_book(velmora::songbook::read_csv_bytes(bytes, "fuzz.csv"));
  return 0;
}
