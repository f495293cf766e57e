#include "velmora/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <variant>
#include <vector>

#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora {

fs::path home_folder() {
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile);
  return fs::path(".");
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

// How a file that is neither a regular file, a folder nor a link is named in messages; nullptr
// for those three.
const char* special_file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return nullptr;
}

std::string special_file_text(const char* kind) { return fill("it is {}, not a regular file", kind); }

// The process id in a name made by temporary_path_beside, or nothing for any other name.
std::optional<pid_t> temporary_owner(std::string_view name) {
  const std::size_t mark = name.rfind(kTemporaryMark);
  if (!name.starts_with('.') || mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + kTemporaryMark.size());
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_hex = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); };
  std::int64_t pid = 0;
  std::size_t at = 0;
  for (; at < rest.size() && is_digit(rest[at]) && at < 10; ++at) pid = pid * 10 + (rest[at] - '0');
  if (at == 0 || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  if (at >= rest.size() || rest[at] != '-') return std::nullopt;
  const std::size_t hex_start = ++at;
  while (at < rest.size() && is_hex(rest[at])) ++at;
  if (at == hex_start || at - hex_start > 16) return std::nullopt;
  if (at < rest.size() && rest[at] != '.') return std::nullopt;  // only an extension may follow
  return static_cast<pid_t>(pid);
}

// The file that a write through `path` replaces: `path` itself, or the end of its chain of
// symbolic links (which need not exist yet). Answers an errno value on failure.
std::variant<fs::path, int> write_target(const fs::path& path) {
  fs::path target = path;
  for (int hops = 0;; ++hops) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return target;
    if (hops == kMaxLinkHops) return ELOOP;
    std::error_code ec;
    fs::path leads_to = fs::read_symlink(target, ec);
    if (ec) return ec.value();
    target = leads_to.is_absolute() ? leads_to : target.parent_path() / leads_to;
  }
}

// Reads the whole of `path` into `content` without ever blocking on a special file. Answers 0,
// an errno value, or -1 with `special` set to what stands there.
int read_whole(const fs::path& path, std::string& content, const char*& special) {
  special = nullptr;
  // Looking first keeps open() away from devices, where opening alone may act; the fstat after
  // the open catches a file swapped in between.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && (special = special_file_kind(info.st_mode)) != nullptr) return -1;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  if (::fstat(fd, &info) != 0 || (special = special_file_kind(info.st_mode)) != nullptr) {
    int saved = special != nullptr ? -1 : errno;
    ::close(fd);
    return saved;
  }
  // O_NONBLOCK changes nothing for the regular files and folders that pass the check above.
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return saved;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return 0;
}

}  // namespace

fs::path temporary_path_beside(const fs::path& target, std::string_view extension) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::ostringstream name;
  name << "." << target.filename().string() << kTemporaryMark << ::getpid() << "-" << std::hex << random() << extension;
  return (target.has_parent_path() ? target.parent_path() : fs::path(".")) / name.str();
}

void remove_stale_temporaries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto owner = temporary_owner(it->path().filename().string());
    // Only ESRCH proves the process gone; EPERM is a process of another user, still running.
    if (!owner || ::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    ::unlink(it->path().c_str());
  }
}

Status write_file_whole(const fs::path& path, std::string_view bytes, std::string_view what) {
  auto fail = [&](int errnum) {
    return AppError::io(fill("{} {}: {}", what, display_path(path), os_error_text(errnum)));
  };
  auto target = write_target(path);
  if (const int* error = std::get_if<int>(&target)) return fail(*error);
  const fs::path& file = std::get<fs::path>(target);
  const fs::path temporary = temporary_path_beside(file);
  remove_stale_temporaries(temporary.parent_path());

  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return fail(saved);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // The data must be on disk before the rename makes it the file, or a crash could leave an
  // empty file under the real name.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    return fail(saved);
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    return fail(saved);
  }
  return {};
}

Status copy_file_whole(const fs::path& from, const fs::path& to, std::string_view what) {
  std::string content;
  const char* special = nullptr;
  if (int error = read_whole(from, content, special); error != 0) {
    const std::string why = special != nullptr ? special_file_text(special) : os_error_text(error);
    return AppError::io(fill("{} {}: {}", what, display_path(to), why));
  }
  return write_file_whole(to, content, what);
}

Result<std::string> read_file_whole(const fs::path& path, std::string_view what) {
  std::string content;
  const char* special = nullptr;
  if (int error = read_whole(path, content, special); error != 0) {
    const std::string why = special != nullptr ? special_file_text(special) : os_error_text(error);
    return AppError::io(fill("{} {}: {}", what, display_path(path), why));
  }
  return content;
}

Status refuse_special_file(const fs::path& path, std::string_view what) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  if (const char* special = special_file_kind(info.st_mode))
    return AppError::io(fill("{} {}: {}", what, display_path(path), special_file_text(special)));
  return {};
}

Result<fs::path> find_by_displayed_name(const fs::path& path) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
  };
  if (path.string().find(kReplacement) == std::string::npos || exists(path)) return path;
  fs::path found;
  bool first = true;
  for (const fs::path& part : path) {
    fs::path next = first ? part : found / part;
    first = false;
    if (part.string().find(kReplacement) == std::string::npos || exists(next)) {
      found = std::move(next);
      continue;
    }
    // The same function wrote the name into the Song Book, so the two cannot disagree.
    std::vector<fs::path> fits;
    std::error_code ec;
    fs::directory_iterator it(found.empty() ? fs::path(".") : found, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (display_path(it->path().filename()) == part.string()) fits.push_back(it->path().filename());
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

}  // namespace velmora
