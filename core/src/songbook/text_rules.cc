#include "text_rules.h"

#include <algorithm>

#include "velmora/platform.h"

namespace velmora::songbook {
namespace {

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the UTF-8 sequence starting at `at`, or 0 when it is not valid there.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char c = byte(at);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return continuation(at + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (at + 1 >= text.size()) return 0;
    unsigned char second = byte(at + 1);
    // Overlong forms and UTF-16 surrogates are not valid.
    bool second_ok = c == 0xE0   ? second >= 0xA0 && second <= 0xBF
                     : c == 0xED ? second >= 0x80 && second <= 0x9F
                                 : continuation(at + 1);
    return second_ok && continuation(at + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (at + 1 >= text.size()) return 0;
    unsigned char second = byte(at + 1);
    bool second_ok = c == 0xF0   ? second >= 0x90 && second <= 0xBF
                     : c == 0xF4 ? second >= 0x80 && second <= 0x8F
                                 : continuation(at + 1);
    return second_ok && continuation(at + 2) && continuation(at + 3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string> file_name_extension(const std::filesystem::path& path) {
  const std::string whole = platform::path_to_utf8(path);
  std::string_view text = whole;
  // "/" everywhere, and the platform's own separator ("\\" on Windows).
  constexpr char kNative = static_cast<char>(std::filesystem::path::preferred_separator);
  auto is_separator = [](char c) { return c == '/' || (kNative != '/' && c == kNative); };
  // "a/b/" and "a/b/." name "b", as the file name of a folder the user typed with a slash.
  for (;;) {
    while (text.size() > 1 && is_separator(text.back())) text.remove_suffix(1);
    if (text.size() > 2 && text.back() == '.' && is_separator(text[text.size() - 2])) {
      text.remove_suffix(1);
      continue;
    }
    break;
  }
  const auto last_separator = std::find_if(text.rbegin(), text.rend(), is_separator);
  std::string_view name = text.substr(static_cast<std::size_t>(text.rend() - last_separator));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // ASCII runs are the common case; skip them without decoding.
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    std::size_t length = sequence_length(text, at);
    if (length == 0) return at;
    at += length;
  }
  return std::nullopt;
}

}  // namespace velmora::songbook
