// The pedal subsystem's operating-system services on Linux and other Unix-like systems.
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

extern char** environ;

namespace fs = std::filesystem;

namespace velmora::pedals::platform {
namespace {

// Runs `argv` without a shell and waits for it. True when it started and exited with status 0.
bool run_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The launcher inherits no standard input: a browser that asks for nothing must not hang on it.
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file:// URI for an absolute path, every byte outside the unreserved set percent-encoded.
std::string file_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : fs::absolute(path).string()) {
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0F];
    }
  }
  return uri;
}

}  // namespace

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (display != nullptr && display[0] != '\0') return true;
  const char* session = std::getenv("XDG_SESSION_TYPE");
  return session != nullptr && std::string_view(session) == "wayland";
}

std::string title() {
  utsname name{};
  if (::uname(&name) == 0 && name.sysname[0] != '\0') return name.sysname;  // "Linux"
  return "Linux";
}

std::optional<fs::path> program_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::optional<fs::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}

// The data folder is fixed for the process: the first start of the hotkeys sets it before any
// thread reads it, and later restarts find it unchanged (set_pedal_data_folder).
void set_environment_path(const char* name, const fs::path& value) {
  ::setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): see above
}

bool append_to_file(const fs::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool written = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::close(fd) == 0 && written;
}

void name_this_thread(const char* name) {
  char cut[16] = {};  // the kernel keeps 15 characters
  std::snprintf(cut, sizeof cut, "%s", name);
  ::pthread_setname_np(::pthread_self(), cut);
}

// The desktop's file manager selects the item when asked over D-Bus (what "reveal" means on
// every platform); without a session bus or such a file manager, the containing folder is
// opened with xdg-open instead.
bool reveal_in_file_browser(const fs::path& path) {
  if (run_and_wait({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                    "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                    "['" + file_uri(path) + "']", "''"}))
    return true;
  fs::path folder = path.parent_path();
  return run_and_wait({"xdg-open", (folder.empty() ? fs::path(".") : folder).string()});
}

}  // namespace velmora::pedals::platform
