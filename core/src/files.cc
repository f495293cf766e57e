#include "velmora/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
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

std::string temporary_name_for(const fs::path& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::ostringstream name;
  name << "." << path.filename().string() << ".tmp-" << ::getpid() << "-" << std::hex << random();
  return name.str();
}

}  // namespace

Status write_file_whole(const fs::path& path, std::string_view bytes, std::string_view what) {
  auto fail = [&](int errnum) {
    return AppError::io(fill("{} {}: {}", what, display_path(path), os_error_text(errnum)));
  };
  fs::path folder = path.parent_path();
  fs::path temporary = (folder.empty() ? fs::path(".") : folder) / temporary_name_for(path);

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
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    return fail(saved);
  }
  return {};
}

Result<std::string> read_file_whole(const fs::path& path, std::string_view what) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return AppError::io(fill("{} {}: {}", what, display_path(path), os_error_text(errno)));
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return AppError::io(fill("{} {}: {}", what, display_path(path), os_error_text(saved)));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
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
