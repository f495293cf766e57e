#include "velmora/workbook/spreadsheet_lock.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "velmora/files.h"
#include "velmora/platform.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora::workbook {

namespace {

constexpr std::size_t kLongestUserName = 100;  // bytes; anything longer is not a name
constexpr std::uintmax_t kLargestLockFile = std::uintmax_t{64} * 1024;

// A name fit to show: valid UTF-8, no control characters, not empty after trimming.
std::optional<std::string> readable_name(std::string_view raw) {
  const std::string_view name = trim_white_space(raw);
  if (name.empty() || name.size() > kLongestUserName || valid_utf8(name) != name) return std::nullopt;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
  }
  return std::string(name);
}

std::optional<std::string> lock_user(const fs::path& lock, bool libreoffice) {
  std::error_code ec;
  if (!fs::is_regular_file(lock, ec) || fs::file_size(lock, ec) > kLargestLockFile || ec) return std::nullopt;
  auto content = read_file_whole(lock);
  if (!content) return std::nullopt;
  return libreoffice ? libreoffice_lock_user(*content) : excel_lock_user(*content);
}

}  // namespace

std::optional<std::string> libreoffice_lock_user(std::string_view content) {
  // Fields are separated by commas; a backslash escapes the next character.
  std::array<std::string, 2> fields;
  std::size_t field = 0;
  for (std::size_t i = 0; i < content.size() && field < fields.size(); ++i) {
    const char c = content[i];
    if (c == '\\' && i + 1 < content.size()) {
      fields[field] += content[++i];
    } else if (c == ',') {
      ++field;
    } else if (c == ';' || c == '\n' || c == '\r') {
      break;
    } else {
      fields[field] += c;
    }
  }
  // The full name from the user's profile when set, else the login name.
  if (auto full_name = readable_name(fields[0])) return full_name;
  return readable_name(fields[1]);
}

std::optional<std::string> excel_lock_user(std::string_view content) {
  if (content.empty()) return std::nullopt;
  const std::size_t length = static_cast<unsigned char>(content[0]);
  if (length == 0 || content.size() < 1 + length) return std::nullopt;
  return readable_name(content.substr(1, length));
}

Status refuse_if_open_in_spreadsheet(const fs::path& file) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // Joined as paths: the workbook's name keeps every character on every platform.
  auto lock_named = [&](std::string_view before, std::string_view after) {
    fs::path name = platform::path_from_utf8(before);
    name += file.filename();
    name += platform::path_from_utf8(after);
    return folder / name;
  };
  const struct {
    fs::path lock;
    bool libreoffice;
  } locks[] = {{lock_named(".~lock.", "#"), true}, {lock_named("~$", ""), false}};
  auto refuse = [&](const std::optional<std::string>& user) {
    return AppError::io(velmora::fill("'{}' is open in a spreadsheet program{}; save and close it, then try again",
                                      display_path(file), user ? velmora::fill(" (by {})", *user) : std::string()));
  };
  for (const auto& [lock, libreoffice] : locks) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(lock, ec))) continue;
    return refuse(lock_user(lock, libreoffice));
  }
  // Excel on Windows also keeps the workbook itself open without sharing, and its owner file may
  // be missing (another computer's Excel on a network share); the write would only fail at its end.
  if (platform::held_open_by_another_program(file)) return refuse(std::nullopt);
  return {};
}

}  // namespace velmora::workbook
