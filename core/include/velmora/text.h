// Small text helpers shared by the core and the front ends.
#pragma once

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(const char* s) { return s; }
template <std::integral T>
std::string to_text(T n) {
  return std::to_string(n);
}

namespace detail {
inline void fill_into(std::string& out, std::string_view pattern) { out.append(pattern); }
template <typename First, typename... Rest>
void fill_into(std::string& out, std::string_view pattern, const First& first, const Rest&... rest) {
  auto at = pattern.find("{}");
  if (at == std::string_view::npos) {
    out.append(pattern);
    return;
  }
  out.append(pattern.substr(0, at));
  out.append(to_text(first));
  fill_into(out, pattern.substr(at + 2), rest...);
}
}  // namespace detail

// Replaces each "{}" of `pattern` by the next argument, in order, so that user texts can be
// written in the code exactly as users read them: fill("Cannot write {}: {}", path, why).
template <typename... Args>
std::string fill(std::string_view pattern, const Args&... args) {
  std::string out;
  detail::fill_into(out, pattern, args...);
  return out;
}

// Makes any byte string valid UTF-8, replacing each invalid sequence by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// A path as users read it in messages: its native text with invalid characters replaced.
std::string display_path(const std::filesystem::path& path);

// Removes Unicode white space (blanks, tabs, no-break and ideographic spaces, line breaks…)
// from both ends.
std::string_view trim_white_space(std::string_view text);

// ASCII lower case; file extensions and key names are compared this way.
std::string ascii_lower(std::string_view s);

// The operating system's text for an errno value, as strerror gives it, with "(os error N)"
// appended so that two errors with similar wording can still be told apart. An error_code of
// std::system_category is the system's own code (GetLastError() on Windows) and reads as the
// system words it.
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);

}  // namespace velmora
