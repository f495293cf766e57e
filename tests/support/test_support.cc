// The test helpers that are the same on every platform; the rest is in test_support_posix.cc and
// test_support_windows.cc.
#include "test_support.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "velmora/platform.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora::test {

TempDir::~TempDir() {
  std::error_code ec;
  // Give the owner every right back first (write access on POSIX, no read-only attribute on
  // Windows), so whatever a test made read-only can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string read_failure_text(const fs::path& path) {
  std::string content;
  std::optional<platform::SpecialFile> special;
  const std::error_code failed = platform::read_file(path, content, special);
  return failed ? os_error_text(failed) : std::string();
}

std::string create_failure_text(const fs::path& path) {
  const std::error_code failed = platform::write_new_file(path, "");
  if (!failed) fs::remove(path);
  return failed ? os_error_text(failed) : std::string();
}

std::string replace_failure_text(const fs::path& target) {
  const fs::path finished = target.parent_path() / "velmora-test-replacement";
  write_file(finished, "");
  const std::error_code failed = platform::replace_file(finished, target);
  std::error_code ignored;
  fs::remove(finished, ignored);
  return failed ? os_error_text(failed) : std::string();
}

std::string list_failure_text(const fs::path& folder) {
  std::vector<fs::path> entries;
  const std::error_code failed = platform::list_folder(folder, entries);
  return failed ? os_error_text(failed) : std::string();
}

}  // namespace velmora::test
