// Fuzzes the workbook's XML parts. A valid zip is built around the input, so that mutations
// reach the XML parsers instead of failing the zip's checksums: the input is the text of the
// parts below, separated by lines "--part--"; missing parts are left out of the package.
// Seeds: tests/fuzz/corpus/xlsx_parts.
#include <zip.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_checks.h"
#include "song_book_formats.h"

namespace {

constexpr std::array<const char*, 6> kParts = {
    "xl/workbook.xml",
    "xl/_rels/workbook.xml.rels",
    "xl/worksheets/sheet1.xml",
    "xl/sharedStrings.xml",
    "xl/styles.xml",
    "_rels/.rels",
};
constexpr std::string_view kSeparator = "\n--part--\n";

// The zip holding `texts` under kParts' names, stored without compression; empty on failure.
std::string build_package(const std::vector<std::string_view>& texts) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) return {};
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_source_free(buffer);
    return {};
  }
  for (std::size_t i = 0; i < texts.size() && i < kParts.size(); ++i) {
    zip_source_t* part = zip_source_buffer(archive, texts[i].data(), texts[i].size(), 0);
    zip_int64_t index = part ? zip_file_add(archive, kParts[i], part, ZIP_FL_OVERWRITE) : -1;
    if (index < 0) {
      if (part) zip_source_free(part);
      continue;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  zip_source_keep(buffer);  // the archive's bytes are wanted after closing it
  std::string bytes;
  if (zip_close(archive) != 0) {
    zip_discard(archive);
  } else if (zip_source_open(buffer) == 0) {
    char chunk[4096];
    for (zip_int64_t got; (got = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) {
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> texts;
  for (;;) {
    std::size_t at = input.find(kSeparator);
    texts.push_back(input.substr(0, at));
    if (at == std::string_view::npos) break;
    input.remove_prefix(at + kSeparator.size());
  }
  std::string package = build_package(texts);
  if (package.empty()) return 0;
  velmora::songbook::fuzz::check_book(velmora::songbook::read_workbook_bytes(std::move(package), "fuzz.xlsx"));
  return 0;
}
