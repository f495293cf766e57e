// The CSV reader under the Song Book CSV: comma-separated UTF-8 with double-quote quoting.
//
// Records may have any number of fields; any line ending (LF, CRLF, CR) ends a record outside
// quotes; lines with nothing on them are skipped; every field is trimmed of ASCII white space
// after unquoting. Within quotes, a doubled quote is one quote and commas and line breaks are
// text. Blanks before an opening quote are allowed (` "a, b"` is the field "a, b"); text after
// a closing quote is kept (`"a"b` is "ab").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/app_error.h"

namespace velmora::songbook::csv {

class Reader {
 public:
  // Reads from `bytes`, which must outlive the reader. Leading byte-order marks are skipped.
  explicit Reader(std::string_view bytes);

  // Reads the next record into `fields`: true when it did, false at the end. Fails with Io and
  // a message naming the line ("line 4, field 2: text is not valid UTF-8"); after a failure
  // the reader is at its end.
  Result<bool> next(std::vector<std::string>& fields);

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;  // the line `at_` is on
};

}  // namespace velmora::songbook::csv
