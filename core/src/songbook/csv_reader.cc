#include "csv_reader.h"

#include "text_rules.h"
#include "velmora/text.h"

namespace velmora::songbook::csv {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

}  // namespace

Reader::Reader(std::string_view bytes) : bytes_(bytes) {
  while (bytes_.substr(at_).starts_with(kByteOrderMark)) at_ += kByteOrderMark.size();
}

Result<bool> Reader::next(std::vector<std::string>& fields) {
  fields.clear();
  auto consume_line_end = [&] {
    // CRLF is one line end; a lone CR or LF is one too.
    if (bytes_[at_] == '\r' && at_ + 1 < bytes_.size() && bytes_[at_ + 1] == '\n') ++at_;
    ++at_;
    ++line_;
  };
  // Lines with nothing on them hold no record.
  while (at_ < bytes_.size() && is_line_end(bytes_[at_])) consume_line_end();
  if (at_ >= bytes_.size()) return false;

  const std::size_t record_line = line_;
  std::string field;
  for (;;) {
    field.clear();
    // A quote opens a quoted field only at the field's start, blanks before it aside.
    std::size_t first = at_;
    while (first < bytes_.size() && (bytes_[first] == ' ' || bytes_[first] == '\t')) ++first;
    if (first < bytes_.size() && bytes_[first] == '"') {
      const std::size_t quote_line = line_;
      at_ = first + 1;
      for (;;) {
        if (at_ >= bytes_.size()) {
          at_ = bytes_.size();
          return AppError::io(velmora::fill("line {}: a quoted field that starts there is never closed", quote_line));
        }
        char c = bytes_[at_++];
        if (c == '"') {
          if (at_ < bytes_.size() && bytes_[at_] == '"') {
            field += '"';
            ++at_;
            continue;
          }
          break;
        }
        // Line ends inside quotes are text, but still count as lines for messages.
        if (c == '\n' || (c == '\r' && (at_ >= bytes_.size() || bytes_[at_] != '\n'))) ++line_;
        field += c;
      }
    }
    // Unquoted text, or what follows a closing quote, up to the next comma or line end.
    std::size_t end = at_;
    while (end < bytes_.size() && bytes_[end] != ',' && !is_line_end(bytes_[end])) ++end;
    field.append(bytes_.substr(at_, end - at_));
    at_ = end;

    std::string_view trimmed = trim_ascii_space(field);
    if (auto bad = first_invalid_utf8(trimmed)) {
      std::size_t number = fields.size() + 1;
      at_ = bytes_.size();
      return AppError::io(velmora::fill("line {}, field {}: text is not valid UTF-8 (byte {} of the field)",
                                        record_line, number, *bad + 1));
    }
    fields.emplace_back(trimmed);

    if (at_ >= bytes_.size()) return true;
    if (bytes_[at_] == ',') {
      ++at_;
      continue;
    }
    consume_line_end();
    return true;
  }
}

}  // namespace velmora::songbook::csv
