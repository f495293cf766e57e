#include "velmora/workbook/spreadsheet_lock.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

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

// What a lock file says of its writer, when it can be read: a lock that cannot be read still
// refuses, without its contents.
std::optional<LockOwner> read_lock(const fs::path& lock, bool libreoffice) {
  std::error_code ec;
  if (!fs::is_regular_file(lock, ec) || fs::file_size(lock, ec) > kLargestLockFile || ec) return std::nullopt;
  auto content = read_file_whole(lock);
  if (!content) return std::nullopt;
  if (libreoffice) return libreoffice_lock_owner(*content);
  LockOwner owner;
  owner.full_name = excel_lock_user(*content);
  return owner;
}

// What a lock says of its writer, as the refusal shows it: "user Jane Doe (jane), computer
// stagebox, written 05.12.2026 10:00"; empty when it says nothing readable.
std::string owner_text(const LockOwner& owner) {
  std::vector<std::string> parts;
  if (owner.full_name && owner.login && *owner.full_name != *owner.login) {
    parts.push_back(velmora::fill("user {} ({})", *owner.full_name, *owner.login));
  } else if (const auto& user = owner.full_name ? owner.full_name : owner.login) {
    parts.push_back(velmora::fill("user {}", *user));
  }
  if (owner.host) parts.push_back(velmora::fill("computer {}", *owner.host));
  if (owner.written) parts.push_back(velmora::fill("written {}", *owner.written));
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

// Whether two host names name one computer: equal but for case, or one is the other without
// its domain ("stagebox" and "stagebox.local").
bool same_host(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  const std::string left = ascii_lower(a);
  const std::string right = ascii_lower(b);
  if (left == right) return true;
  const auto first_label = [](const std::string& name) { return name.substr(0, name.find('.')); };
  const bool left_short = left.find('.') == std::string::npos;
  const bool right_short = right.find('.') == std::string::npos;
  return (left_short != right_short) && first_label(left) == first_label(right);
}

// A LibreOffice lock left by a LibreOffice that is gone: written on this computer by this user,
// and no LibreOffice of this user runs here. The lock holds no process id, so a LibreOffice that
// runs at all may hold it; a lock of another computer or user can never be judged from here.
bool stale_libreoffice_lock(const LockOwner& owner) {
  if (!owner.host || !owner.login) return false;
  if (!same_host(*owner.host, platform::host_name())) return false;
  if (*owner.login != platform::login_name()) return false;
  return !platform::program_may_be_running({"soffice.bin", "soffice", "oosplash", "soffice.exe", "soffice.com"});
}

}  // namespace

LockOwner libreoffice_lock_owner(std::string_view content) {
  // Fields are separated by commas; a backslash escapes the next character.
  std::array<std::string, 4> fields;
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
  return {readable_name(fields[0]), readable_name(fields[1]), readable_name(fields[2]), readable_name(fields[3])};
}

std::optional<std::string> excel_lock_user(std::string_view content) {
  if (content.empty()) return std::nullopt;
  const std::size_t length = static_cast<unsigned char>(content[0]);
  if (length == 0 || content.size() < 1 + length) return std::nullopt;
  return readable_name(content.substr(1, length));
}

Result<std::vector<std::string>> refuse_if_open_in_spreadsheet(const fs::path& file) {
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
  auto refused = [&](const std::optional<std::string>& user) {
    return velmora::fill("'{}' is open in a spreadsheet program{}; save and close it, then try again",
                         display_path(file), user ? velmora::fill(" (by {})", *user) : std::string());
  };
  std::vector<std::string> ignored;
  for (const auto& [lock, libreoffice] : locks) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(lock, ec))) continue;
    const std::optional<LockOwner> owner = read_lock(lock, libreoffice);
    const std::string says = owner ? owner_text(*owner) : std::string();
    if (libreoffice && owner && stale_libreoffice_lock(*owner)) {
      ignored.push_back(velmora::fill("Ignored the lock file {} ({}): no LibreOffice runs on this computer",
                                      display_path(lock), says));
      continue;
    }
    // The full name from the user's profile when set, else the login name.
    std::optional<std::string> user;
    if (owner) user = owner->full_name ? owner->full_name : owner->login;
    return AppError::io(
        velmora::fill("{}\nLock file: {}{}; if no spreadsheet program has the file open (one that "
                      "ended without closing it, or one on another computer), delete the lock file",
                      refused(user), display_path(lock), says.empty() ? "" : " (" + says + ")"));
  }
  // Excel on Windows also keeps the workbook itself open without sharing, and its owner file may
  // be missing (another computer's Excel on a network share); the write would only fail at its end.
  if (platform::held_open_by_another_program(file)) return AppError::io(refused(std::nullopt));
  return ignored;
}

}  // namespace velmora::workbook
