// The platform seam on Linux and other Unix-like systems.
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <thread>

#include "velmora/platform.h"
#include "velmora/text.h"

extern char** environ;

namespace fs = std::filesystem;

namespace velmora::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// A field of this user's entry in the password database (pw_dir, pw_name); getpwuid_r, as
// another thread may look up a user too. Empty when there is none.
std::string password_file_field(char* passwd::*field) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->*field == nullptr)
    return {};
  return found->*field;
}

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
  const std::string absolute = fs::absolute(path).native();
  for (unsigned char c : absolute) {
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

// How a file that is neither a regular file, a folder nor a link is known; nothing for those.
std::optional<SpecialFile> special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return SpecialFile::NamedPipe;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return SpecialFile::Device;
  if (S_ISSOCK(mode)) return SpecialFile::Socket;
  return std::nullopt;
}

// Below PulseAudio's and PipeWire's own real-time threads (priority 5 and up by default), so the
// server always comes first; above every normal thread.
constexpr int kOutputPriority = 4;
constexpr int kFeederPriority = 3;

// The end of the program is asked for by a signal; its handler may only write a byte, which the
// watching thread turns into a call.
int end_request_pipe[2] = {-1, -1};
std::atomic<std::function<void()>*> end_request_call{nullptr};

void on_end_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(end_request_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

std::string title() {
  utsname name{};
  if (::uname(&name) == 0 && name.sysname[0] != '\0') return name.sysname;  // "Linux"
  return "Linux";
}

std::string platform_id() { return ascii_lower(title()); }

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string path_to_utf8(const fs::path& path) { return path.native(); }

void use_utf8_console() {}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::string system_error_text(int code) {
  // strerror's text, from a function that shares no buffer between threads.
  return std::generic_category().message(code);
}

fs::path home_folder() {
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile);
  return fs::path(".");
}

fs::path desktop_folder() { return home_folder() / "Desktop"; }

fs::path profile_desktop_folder() {
  auto profile = environment_text("USERPROFILE");
  if (profile && !profile->empty()) return path_from_utf8(*profile) / "Desktop";
  return desktop_folder();
}

// Derived as GLib derives the user data folder, so the window and the CLI share one folder.
Result<fs::path> user_data_folder(std::string_view application_id) {
  const fs::path id = path_from_utf8(application_id);
  if (const char* data_home = non_empty_env("XDG_DATA_HOME")) return fs::path(data_home) / id;
  fs::path home;
  if (const char* env_home = non_empty_env("HOME")) {
    home = env_home;
  } else if (std::string entry_home = password_file_field(&passwd::pw_dir); !entry_home.empty()) {
    home = entry_home;
  } else {
    return AppError::io("no home folder: neither XDG_DATA_HOME nor HOME is set");
  }
  return home / ".local" / "share" / id;
}

std::optional<fs::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view bytes(value);
  if (valid_utf8(bytes) != bytes) return std::nullopt;
  return std::string(bytes);
}

// The data folder is fixed for the process: the first start of the hotkeys sets it before any
// thread reads it, and later restarts find it unchanged (set_pedal_data_folder).
void set_environment_path(const char* name, const fs::path& value) {
  ::setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): see above
}

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (display != nullptr && display[0] != '\0') return true;
  const char* session = std::getenv("XDG_SESSION_TYPE");
  return session != nullptr && std::string_view(session) == "wayland";
}

std::tm local_time(std::time_t time) {
  std::tm local{};
  ::localtime_r(&time, &local);
  return local;
}

ProcessId current_process_id() { return static_cast<ProcessId>(::getpid()); }

bool process_alive(ProcessId id) {
  // 0 would name our own process group; larger ids than pid_t holds cannot be a process here.
  if (id == 0 || id > static_cast<ProcessId>(std::numeric_limits<pid_t>::max())) return true;
  // Only ESRCH proves the process gone; EPERM is a process of another user, still running.
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH;
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string login_name() { return password_file_field(&passwd::pw_name); }

bool program_may_be_running(const std::vector<std::string>& names) {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return true;  // no process list to look at
  const uid_t user = ::getuid();
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string pid = it->path().filename().native();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0 || info.st_uid != user) continue;  // ended, or another user's
    std::string comm;
    std::optional<SpecialFile> special;
    if (read_file(it->path() / "comm", comm, special)) continue;
    if (comm.ends_with('\n')) comm.pop_back();
    for (const std::string& name : names) {
      if (comm == name.substr(0, 15)) return true;
    }
  }
  return static_cast<bool>(ec);  // a listing cut short proves nothing
}

std::optional<fs::path> program_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

void name_this_thread(const char* name) {
  char cut[16] = {};  // the kernel keeps 15 characters
  std::snprintf(cut, sizeof cut, "%s", name);
  ::pthread_setname_np(::pthread_self(), cut);
}

bool raise_this_thread_priority(RealtimeRole role) {
  sched_param param{};
  param.sched_priority = role == RealtimeRole::Output ? kOutputPriority : kFeederPriority;
  // On Linux, pid 0 names the calling thread, not the whole process.
  return ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

void limit_allocator_arenas(int arenas) {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const std::string count = std::to_string(arenas);
#if defined(__GLIBC__)
  // The C library read the variable when this process started, so it is told directly.
  ::mallopt(M_ARENA_MAX, arenas);  // NOLINT(concurrency-mt-unsafe): before any other thread starts
#endif
  // Children read it at their start.
  ::setenv("MALLOC_ARENA_MAX", count.c_str(), 0);  // NOLINT(concurrency-mt-unsafe): before any thread
}

void call_on_end_request(std::function<void()> end) {
  if (::pipe2(end_request_pipe, O_CLOEXEC) != 0) return;
  // A burst of signals must never block the handler; one byte waiting is enough.
  ::fcntl(end_request_pipe[1], F_SETFL, ::fcntl(end_request_pipe[1], F_GETFL) | O_NONBLOCK);
  end_request_call.store(new std::function<void()>(std::move(end)));  // lives as long as the process
  std::thread([] {
    name_this_thread("velmora-end");
    char byte = 0;
    for (;;) {
      const ssize_t got = ::read(end_request_pipe[0], &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      (*end_request_call.load())();
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = &on_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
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
  return run_and_wait({"xdg-open", (folder.empty() ? fs::path(".") : folder).native()});
}

std::FILE* open_file(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::int64_t file_length(std::FILE* file) {
  struct stat status {};
  if (::fstat(::fileno(file), &status) != 0) return -1;
  return status.st_size;
}

std::int64_t file_position(std::FILE* file) { return ::ftello(file); }

bool seek_file(std::FILE* file, std::int64_t offset, int whence) {
  return ::fseeko(file, static_cast<off_t>(offset), whence) == 0;
}

std::optional<SpecialFile> special_file_at(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return special_kind(info.st_mode);
}

// Opens `path` without ever waiting on what stands there: looking first keeps open() away from
// devices, where opening alone may act; O_NONBLOCK keeps a named pipe swapped in after the look
// from holding the open, and the fstat after it refuses one (`special` says what it was). Leaves
// O_NONBLOCK set, which changes nothing for regular files and folders. -1 with `error` on failure.
int open_without_waiting(const fs::path& path, int flags, std::optional<SpecialFile>& special, std::error_code& error,
                         struct stat& info) {
  special = special_file_at(path);
  if (!special) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
      error = last_error();
      return -1;
    }
    if (::fstat(fd, &info) == 0 && !(special = special_kind(info.st_mode))) return fd;
    error = special ? std::error_code{} : last_error();
    ::close(fd);
  }
  if (special) error = std::make_error_code(std::errc::invalid_argument);
  return -1;
}

std::error_code read_file(const fs::path& path, std::string& content, std::optional<SpecialFile>& special) {
  std::error_code opened;
  struct stat info {};
  const int fd = open_without_waiting(path, O_RDONLY, special, opened, info);
  if (fd < 0) return opened;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::error_code failed = last_error();
      ::close(fd);
      return failed;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return {};
}

std::FILE* open_regular_file(const fs::path& path, std::optional<SpecialFile>& special) {
  std::error_code opened;
  struct stat info {};
  const int fd = open_without_waiting(path, O_RDONLY, special, opened, info);
  if (fd < 0) {
    errno = opened.value();
    return nullptr;
  }
  // Closes `fd` and fails with `error` in errno.
  auto fail = [fd](int error) -> std::FILE* {
    ::close(fd);
    errno = error;
    return nullptr;
  };
  if (!S_ISREG(info.st_mode)) return fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  // A regular file: its reads may wait for the disk again.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  std::FILE* file = ::fdopen(fd, "rb");
  return file != nullptr ? file : fail(errno);
}

bool held_open_by_another_program(const fs::path&) { return false; }

std::error_code list_folder(const fs::path& folder, std::vector<fs::path>& entries) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  return ec;
}

std::error_code write_new_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  auto fail = [&] {
    const std::error_code failed = last_error();
    ::close(fd);
    ::unlink(path.c_str());
    return failed;
  };
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) return fail();
  if (::close(fd) != 0) {
    const std::error_code failed = last_error();
    ::unlink(path.c_str());
    return failed;
  }
  return {};
}

std::error_code append_to_file(const fs::path& file, std::string_view bytes, std::optional<SpecialFile>& special) {
  // Without waiting: a pipe swapped in after the look must not hold the caller at open() or write().
  std::error_code opened;
  struct stat info {};
  const int fd = open_without_waiting(file, O_WRONLY | O_CREAT | O_APPEND, special, opened, info);
  if (fd < 0) return opened;
  std::error_code failed;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && !failed) failed = last_error();
  return failed;
}

std::error_code flush_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  const std::error_code result = ::fsync(fd) == 0 ? std::error_code() : last_error();
  ::close(fd);
  return result;
}

std::error_code flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  const std::error_code result = ::fsync(fd) == 0 ? std::error_code() : last_error();
  ::close(fd);
  return result;
}

std::error_code replace_file(const fs::path& finished, const fs::path& target) {
  if (::rename(finished.c_str(), target.c_str()) != 0) return last_error();
  return {};
}

std::optional<std::string> narrow_file_name(const fs::path& path) { return path.native(); }

}  // namespace velmora::platform
