#include "velmora/text.h"

#include <cstring>
#include <system_error>

namespace velmora {

std::string valid_utf8(std::string_view bytes) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  auto continuation = [&](std::size_t at) { return at < n && (byte(at) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = byte(i);
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = continuation(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // Reject overlong forms and UTF-16 surrogates.
      bool second_ok = i + 1 < n && (c == 0xE0   ? byte(i + 1) >= 0xA0 && byte(i + 1) <= 0xBF
                                     : c == 0xED ? byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F
                                                 : continuation(i + 1));
      len = second_ok && continuation(i + 2) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      bool second_ok = i + 1 < n && (c == 0xF0   ? byte(i + 1) >= 0x90 && byte(i + 1) <= 0xBF
                                     : c == 0xF4 ? byte(i + 1) >= 0x80 && byte(i + 1) <= 0x8F
                                                 : continuation(i + 1));
      len = second_ok && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) { return valid_utf8(path.string()); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string os_error_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace velmora
