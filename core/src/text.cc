#include "velmora/text.h"

#include <array>
#include <cstring>
#include <system_error>

#include "velmora/platform.h"
#include "velmora/types.h"

namespace velmora {

namespace {

// The UTF-8 forms of the Unicode White_Space characters. Editors and copied text leave more
// than ASCII blanks around a path (no-break spaces in particular).
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",            // U+0009 tab
    "\n",            // U+000A line feed
    "\v",            // U+000B line tabulation
    "\f",            // U+000C form feed
    "\r",            // U+000D carriage return
    " ",             // U+0020 space
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80",  // U+2000 en quad
    "\xE2\x80\x81",  // U+2001 em quad
    "\xE2\x80\x82",  // U+2002 en space
    "\xE2\x80\x83",  // U+2003 em space
    "\xE2\x80\x84",  // U+2004 three-per-em space
    "\xE2\x80\x85",  // U+2005 four-per-em space
    "\xE2\x80\x86",  // U+2006 six-per-em space
    "\xE2\x80\x87",  // U+2007 figure space
    "\xE2\x80\x88",  // U+2008 punctuation space
    "\xE2\x80\x89",  // U+2009 thin space
    "\xE2\x80\x8A",  // U+200A hair space
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  auto strip_one = [&text](bool front) {
    for (std::string_view space : kWhiteSpace) {
      if (front ? text.starts_with(space) : text.ends_with(space)) {
        text = front ? text.substr(space.size()) : text.substr(0, text.size() - space.size());
        return true;
      }
    }
    return false;
  };
  while (strip_one(true)) {
  }
  while (strip_one(false)) {
  }
  return text;
}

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

// Through the seam: on Windows path.string() throws on a name that is not valid UTF-16.
std::string display_path(const std::filesystem::path& path) { return valid_utf8(platform::path_to_utf8(path)); }

std::optional<AudioKind> audio_kind_for(std::string_view path) {
  if (path.size() < 4) return std::nullopt;
  const std::string ending = ascii_lower(path.substr(path.size() - 4));
  if (ending == ".mp3") return AudioKind::Mp3;
  if (ending == ".wav") return AudioKind::Wav;
  return std::nullopt;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string os_error_text(int errnum) {
  // The same text as strerror(), which may share one buffer between threads.
  return std::generic_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category()) return os_error_text(ec.value());
  // The system's own codes: errno values on POSIX, GetLastError() values on Windows.
  if (ec.category() == std::system_category())
    return platform::system_error_text(ec.value()) + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

}  // namespace velmora
