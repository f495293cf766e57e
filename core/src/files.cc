#include "velmora/files.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <variant>
#include <vector>

#include "velmora/platform.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora {

fs::path under_home_folder(std::string_view relative) {
  constexpr std::string_view kDesktop = "Desktop";
  constexpr char kNative = static_cast<char>(fs::path::preferred_separator);
  auto is_separator = [](char c) { return c == '/' || (kNative != '/' && c == kNative); };
  if (relative.starts_with(kDesktop) &&
      (relative.size() == kDesktop.size() || is_separator(relative[kDesktop.size()]))) {
    fs::path path = platform::desktop_folder();
    path += platform::path_from_utf8(relative.substr(kDesktop.size()));
    return path;
  }
  return platform::home_folder() / platform::path_from_utf8(relative);
}

Status create_folder_all(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    // create_directories reports an existing folder reached through a link as an error on
    // some systems; what counts is whether the folder is there now.
    std::error_code probe;
    if (fs::is_directory(folder, probe)) return {};
    return AppError::io(fill("Cannot create directory {}: {}", display_path(folder), os_error_text(ec)));
  }
  return {};
}

namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr int kMaxLinkHops = 40;  // as the kernel's own limit before ELOOP

// How a special file is named in messages.
const char* special_file_kind(platform::SpecialFile special) {
  switch (special) {
    case platform::SpecialFile::NamedPipe:
      return "a named pipe (FIFO)";
    case platform::SpecialFile::Device:
      return "a device";
    case platform::SpecialFile::Socket:
      return "a socket";
  }
  return "a special file";
}

// The process id in a name made by temporary_path_beside, or nothing for any other name.
std::optional<platform::ProcessId> temporary_owner(std::string_view name) {
  const std::size_t mark = name.rfind(kTemporaryMark);
  if (!name.starts_with('.') || mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + kTemporaryMark.size());
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_hex = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); };
  std::int64_t pid = 0;
  std::size_t at = 0;
  for (; at < rest.size() && is_digit(rest[at]) && at < 10; ++at) pid = pid * 10 + (rest[at] - '0');
  if (at == 0 || pid <= 0 || pid > std::numeric_limits<platform::ProcessId>::max()) return std::nullopt;
  if (at >= rest.size() || rest[at] != '-') return std::nullopt;
  const std::size_t hex_start = ++at;
  while (at < rest.size() && is_hex(rest[at])) ++at;
  if (at == hex_start || at - hex_start > 16) return std::nullopt;
  if (at < rest.size() && rest[at] != '.') return std::nullopt;  // only an extension may follow
  return static_cast<platform::ProcessId>(pid);
}

// The file that a write through `path` replaces: `path` itself, or the end of its chain of
// symbolic links (which need not exist yet).
std::variant<fs::path, std::error_code> write_target(const fs::path& path) {
  fs::path target = path;
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(target, ec)) || ec) return target;
    if (hops == kMaxLinkHops) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    fs::path leads_to = fs::read_symlink(target, ec);
    if (ec) return ec;
    target = leads_to.is_absolute() ? leads_to : target.parent_path() / leads_to;
  }
}

// Why a read failed, as messages say it.
std::string read_failure_text(const std::error_code& error, const std::optional<platform::SpecialFile>& special) {
  return special ? special_file_reason(*special) : os_error_text(error);
}

}  // namespace

fs::path temporary_path_beside(const fs::path& target, std::string_view extension) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::ostringstream mark;
  mark << kTemporaryMark << platform::current_process_id() << "-" << std::hex << random();
  // Joined as paths, not as text: the target's name keeps every character on every platform.
  fs::path name = platform::path_from_utf8(".");
  name += target.filename();
  name += platform::path_from_utf8(mark.str());
  name += platform::path_from_utf8(extension);
  return (target.has_parent_path() ? target.parent_path() : fs::path(".")) / name;
}

void remove_stale_temporaries(const fs::path& folder) {
  std::vector<fs::path> entries;
  (void)platform::list_folder(folder.empty() ? fs::path(".") : folder, entries);
  for (const fs::path& entry : entries) {
    auto owner = temporary_owner(platform::path_to_utf8(entry.filename()));
    if (!owner || platform::process_alive(*owner)) continue;
    std::error_code ignored;
    if (fs::symlink_status(entry, ignored).type() == fs::file_type::directory) continue;
    fs::remove(entry, ignored);
  }
}

Status write_file_whole(const fs::path& path, std::string_view bytes, std::string_view what) {
  auto fail = [&](const std::error_code& error) {
    return AppError::io(fill("{} {}: {}", what, display_path(path), os_error_text(error)));
  };
  auto target = write_target(path);
  if (const auto* error = std::get_if<std::error_code>(&target)) return fail(*error);
  const fs::path& file = std::get<fs::path>(target);
  // A pipe or device in the file's place is the user's, not ours to replace; say so.
  if (auto special = platform::special_file_at(file))
    return AppError::io(fill("{} {}: {}", what, display_path(path), special_file_reason(*special)));
  const fs::path temporary = temporary_path_beside(file);
  remove_stale_temporaries(temporary.parent_path());

  // The data must be on disk before the replace makes it the file, or a crash could leave an
  // empty file under the real name.
  if (std::error_code error = platform::write_new_file(temporary, bytes)) return fail(error);
  if (std::error_code error = platform::replace_file(temporary, file)) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail(error);
  }
  // The file is in place already; a folder that cannot be flushed (some file systems refuse)
  // only makes the new name less sure to survive a crash.
  (void)platform::flush_folder(temporary.parent_path());
  return {};
}

Status copy_file_whole(const fs::path& from, const fs::path& to, std::string_view what) {
  std::string content;
  std::optional<platform::SpecialFile> special;
  if (std::error_code error = platform::read_file(from, content, special))
    return AppError::io(fill("{} {}: {}", what, display_path(to), read_failure_text(error, special)));
  return write_file_whole(to, content, what);
}

Result<std::string> read_file_whole(const fs::path& path, std::string_view what) {
  std::string content;
  std::optional<platform::SpecialFile> special;
  if (std::error_code error = platform::read_file(path, content, special))
    return AppError::io(fill("{} {}: {}", what, display_path(path), read_failure_text(error, special)));
  return content;
}

Status append_to_file(const fs::path& path, std::string_view bytes, std::string_view what) {
  std::optional<platform::SpecialFile> special;
  if (std::error_code error = platform::append_to_file(path, bytes, special))
    return AppError::io(fill("{} {}: {}", what, display_path(path), read_failure_text(error, special)));
  return {};
}

Status refuse_special_file(const fs::path& path, std::string_view what) {
  if (auto special = platform::special_file_at(path))
    return AppError::io(fill("{} {}: {}", what, display_path(path), special_file_reason(*special)));
  return {};
}

Result<fs::path> find_by_displayed_name(const fs::path& path) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
  };
  if (platform::path_to_utf8(path).find(kReplacement) == std::string::npos || exists(path)) return path;
  fs::path found;
  bool first = true;
  for (const fs::path& part : path) {
    fs::path next = first ? part : found / part;
    first = false;
    const std::string part_text = platform::path_to_utf8(part);
    if (part_text.find(kReplacement) == std::string::npos || exists(next)) {
      found = std::move(next);
      continue;
    }
    // The same function wrote the name into the Song Book, so the two cannot disagree.
    std::vector<fs::path> fits;
    std::vector<fs::path> entries;
    (void)platform::list_folder(found.empty() ? fs::path(".") : found, entries);
    for (const fs::path& entry : entries) {
      if (display_path(entry.filename()) == part_text) fits.push_back(entry.filename());
    }
    if (fits.empty()) return path;
    if (fits.size() > 1) {
      return AppError::internal(fill("{} could be any of {} files whose names are not valid UTF-8; rename them",
                                     display_path(path), fits.size()));
    }
    found = found.empty() ? fits.front() : found / fits.front();
  }
  return found;
}

bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string special_file_reason(platform::SpecialFile special) {
  return fill("it is {}, not a regular file", special_file_kind(special));
}

}  // namespace velmora
