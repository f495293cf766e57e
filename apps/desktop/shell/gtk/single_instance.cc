#include "single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "velmora/app/startup.h"
#include "velmora/platform.h"

// Last: Xlib's macros (None, Status) would clash with the names above.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace velmora::shell {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How long a second start waits for the running window's answer: it may still be starting up.
constexpr auto kPatience = std::chrono::seconds(30);
// An Activate over the bus unanswered this long (its window is closing) leaves it to the lock.
constexpr int kBusCallMs = 5000;
constexpr int kReleaseNameMs = 1000;
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// One line each way: "present STARTUP_ID\n", answered "presented\n" once the window is forward.
constexpr std::string_view kRequest = "present ";
constexpr std::string_view kAnswer = "presented\n";
constexpr std::size_t kLongestRequest = 4096;
constexpr std::string_view kStep = "bring the open window forward";

// The home folder of the account: HOME may be a test's own.
std::optional<fs::path> account_home() {
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return std::nullopt;
  return fs::path(found->pw_dir);
}

fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : result;
}

// Where the lock and the socket live, and their name: $XDG_RUNTIME_DIR, where a session's
// sockets belong, named after the id; else the data folder, which is the id's own.
std::pair<fs::path, std::string> instance_files(const fs::path& data_folder, const std::string& id) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  if (runtime != nullptr && runtime[0] == '/' && fs::is_directory(runtime, error)) return {fs::path(runtime), id};
  return {data_folder, "window"};
}

// The launcher's startup notification id for this start, passed on so that the window it
// brings forward ends the launch feedback.
std::string startup_id_of_this_start() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    const char* id = gdk_x11_display_get_startup_notification_id(display);
    if (id != nullptr && std::strchr(id, '\n') == nullptr) return id;
  }
#endif
  return {};
}

// As GApplication names the object of an id.
std::string object_path(const std::string& id) {
  std::string path = "/" + id;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

// Asks the window that holds the id on the bus to come forward; true once it has.
bool activate_over_bus(GApplication* application, const std::string& id, const std::string& startup_id) {
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  if (bus == nullptr) return false;
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
  if (!startup_id.empty())
    g_variant_builder_add(&platform_data, "{sv}", "desktop-startup-id", g_variant_new_string(startup_id.c_str()));
  GVariant* reply = g_dbus_connection_call_sync(bus, id.c_str(), object_path(id).c_str(), "org.freedesktop.Application",
                                                "Activate", g_variant_new("(a{sv})", &platform_data), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallMs, nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int take() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The socket's address. A path too long for one (a deep home folder) is reached through its
// folder, opened as `folder`, by Linux's /proc/self/fd; `folder` stays open while it is used.
std::optional<sockaddr_un> socket_address(const fs::path& path, std::optional<FileDescriptor>& folder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.native();
  if (text.size() >= sizeof(address.sun_path)) {
    folder.emplace(open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder->get() < 0) return std::nullopt;
    text = "/proc/self/fd/" + std::to_string(folder->get()) + "/" + path.filename().native();
    if (text.size() >= sizeof(address.sun_path)) {
      errno = ENAMETOOLONG;
      return std::nullopt;
    }
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

enum class Asked { kPresented, kNobody, kFailed };

// Asks the window listening at `socket_path` to come forward. kNobody: no window listens there
// (yet, or any more), so the lock is worth another try.
Asked ask_to_present(const fs::path& socket_path, const std::string& startup_id, Clock::time_point deadline,
                     std::string& why) {
  std::optional<FileDescriptor> folder;
  const auto address = socket_address(socket_path, folder);
  if (!address) {
    why = "cannot reach its socket " + socket_path.string() + ": " + platform::system_error_text(errno);
    return Asked::kFailed;
  }
  FileDescriptor socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket_fd.get() < 0) {
    why = platform::system_error_text(errno);
    return Asked::kFailed;
  }
  if (connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    const int code = errno;
    if (code == ENOENT || code == ECONNREFUSED || code == EAGAIN) return Asked::kNobody;
    why = "cannot reach it at " + socket_path.string() + ": " + platform::system_error_text(code);
    return Asked::kFailed;
  }
  const std::string request = std::string(kRequest) + startup_id + "\n";
  if (send(socket_fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return Asked::kNobody;
  std::string answer;
  while (answer.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      why = "it did not answer within " + std::to_string(kPatience.count()) + " s";
      return Asked::kFailed;
    }
    pollfd ready{socket_fd.get(), POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;  // interrupted or timed out: see above
    char chunk[64];
    const ssize_t got = recv(socket_fd.get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Asked::kNobody;  // it ended before it answered
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  if (answer == kAnswer) return Asked::kPresented;
  why = "it answered something else: " + answer.substr(0, answer.find('\n'));
  return Asked::kFailed;
}

}  // namespace

std::string SingleInstance::application_id(const fs::path& data_folder) {
  std::string id = app::kApplicationId;
  const fs::path folder = resolved(data_folder);
  const auto home = account_home();
  if (home && folder == resolved(*home / ".local" / "share" / id)) return id;
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, folder.c_str(), -1);
  const std::string suffix(digest, 16);
  g_free(digest);
  return id + ".data_" + suffix;  // an element of a bus name must not start with a digit
}

SingleInstance::Claim SingleInstance::claim(const fs::path& data_folder, std::ostream& err) {
  std::unique_ptr<SingleInstance> instance(new SingleInstance);
  instance->id_ = application_id(data_folder);
  const std::string startup_id = startup_id_of_this_start();

  // The session bus first, the desktop's own way. Without a bus GApplication registers at once
  // as the only instance; a registration that fails (the window that has the id is closing and
  // no longer answers) or an Activate that does is no error: the lock below decides.
  GApplication* application = instance->register_on_bus();
  if (g_application_get_is_registered(application) && g_application_get_is_remote(application) &&
      activate_over_bus(application, instance->id_, startup_id))
    return Forwarded{};

  const auto [folder, name] = instance_files(data_folder, instance->id_);
  instance->lock_path_ = folder / (name + ".lock");
  instance->socket_path_ = folder / (name + ".socket");
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    const LockState lock = instance->take_lock(err);
    if (lock == LockState::kTaken) {
      instance->listen(err);
      // The window that held the id is gone (the lock says so), though the bus may have been
      // slower to see a killed one go: the id is taken afresh.
      if (!instance->primary_on_bus()) instance->register_on_bus();
    }
    if (lock != LockState::kHeldElsewhere) return instance;
    std::string why;
    switch (ask_to_present(instance->socket_path_, startup_id, deadline, why)) {
      case Asked::kPresented:
        return Forwarded{};
      case Asked::kFailed:
        return Failure{std::string(kStep) + ": a Velmora window is open for " + data_folder.string() + ", but " + why};
      case Asked::kNobody:
        break;
    }
    if (Clock::now() >= deadline)
      return Failure{std::string(kStep) + ": a Velmora window is open for " + data_folder.string() +
                     ", but it does not listen at " + instance->socket_path_.string()};
    std::this_thread::sleep_for(kRetryPause);
  }
}

SingleInstance::~SingleInstance() { release(); }

GApplication* SingleInstance::register_on_bus() {
  if (application_ != nullptr) g_object_unref(application_);
  application_ = gtk_application_new(id_.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application_, "activate", G_CALLBACK(&SingleInstance::on_activate), this);
  GApplication* application = G_APPLICATION(application_);
  g_application_register(application, nullptr, nullptr);
  return application;
}

bool SingleInstance::primary_on_bus() const {
  // Registered and not remote: the id is this window's, or there is no bus to hold it on.
  GApplication* application = G_APPLICATION(application_);
  return g_application_get_is_registered(application) && !g_application_get_is_remote(application);
}

SingleInstance::LockState SingleInstance::take_lock(std::ostream& err) {
  std::error_code ignored;
  fs::create_directories(lock_path_.parent_path(), ignored);  // the data folder at a first start
  FileDescriptor fd(open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  int code = 0;
  if (fd.get() < 0) {
    code = errno;
  } else if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    lock_fd_ = fd.take();  // held until release() or the end of the process
    return LockState::kTaken;
  } else {
    code = errno;
    if (code == EWOULDBLOCK) return LockState::kHeldElsewhere;
  }
  err << "velmora: a second start may open a second window: cannot lock " << lock_path_.string() << ": "
      << platform::system_error_text(code) << "\n";
  return LockState::kUnusable;
}

void SingleInstance::listen(std::ostream& err) {
  const auto fail = [&](const std::string& why) {
    err << "velmora: a second start cannot bring this window forward: " << why << "\n";
  };
  std::optional<FileDescriptor> folder;
  const auto address = socket_address(socket_path_, folder);
  if (!address) return fail(socket_path_.string() + ": " + platform::system_error_text(errno));
  // A window killed before it could clean up left its socket; the lock says it is gone.
  ::unlink(socket_path_.c_str());
  FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      chmod(socket_path_.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0)
    return fail(socket_path_.string() + ": " + platform::system_error_text(errno));
  listen_fd_ = fd.take();
  listen_source_ = g_unix_fd_add(listen_fd_, G_IO_IN, &SingleInstance::on_incoming, this);
}

gboolean SingleInstance::on_incoming(gint fd, GIOCondition, gpointer self) {
  FileDescriptor client(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (client.get() < 0) return G_SOURCE_CONTINUE;
  // Only starts of this account; and a start that connects but says nothing holds up nobody long.
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != getuid())
    return G_SOURCE_CONTINUE;
  timeval patience{2, 0};
  setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string request;
  while (request.find('\n') == std::string::npos && request.size() < kLongestRequest) {
    char chunk[256];
    const ssize_t got = recv(client.get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    request.append(chunk, static_cast<std::size_t>(got));
  }
  const std::size_t end = request.find('\n');
  if (end == std::string::npos || request.compare(0, kRequest.size(), kRequest) != 0) return G_SOURCE_CONTINUE;
  static_cast<SingleInstance*>(self)->bring_forward(request.substr(kRequest.size(), end - kRequest.size()));
  send(client.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
  return G_SOURCE_CONTINUE;
}

void SingleInstance::on_activate(GApplication*, gpointer self) {
  // GtkApplication has taken the launcher's startup id from the request already.
  static_cast<SingleInstance*>(self)->bring_forward({});
}

void SingleInstance::serve(GtkWindow* window) {
  window_ = window;
  destroy_handler_ = g_signal_connect(window, "destroy", G_CALLBACK(&SingleInstance::on_window_destroyed), this);
}

void SingleInstance::on_window_destroyed(GtkWidget*, gpointer self) {
  auto* instance = static_cast<SingleInstance*>(self);
  instance->window_ = nullptr;
  instance->destroy_handler_ = 0;
}

void SingleInstance::bring_forward(const std::string& startup_id) {
  if (window_ == nullptr) return;  // still starting: it shows when it is up
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  if (GDK_IS_X11_DISPLAY(display)) {
    if (!startup_id.empty()) gdk_x11_display_set_startup_notification_id(display, startup_id.c_str());
    // The time of the request, not of this window's last input: a window manager that keeps
    // windows from stealing the focus lets a fresh request through.
    if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_))) time = gdk_x11_get_server_time(surface);
  }
#endif
  gtk_window_deiconify(window_);
  gtk_window_present_with_time(window_, time);
  gdk_notify_startup_complete();  // the launcher's busy cursor ends
}

void SingleInstance::release() {
  if (window_ != nullptr) {
    g_signal_handler_disconnect(window_, destroy_handler_);
    window_ = nullptr;
  }
  if (listen_source_ != 0) {
    g_source_remove(listen_source_);
    listen_source_ = 0;
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());  // still under the lock: nobody else's yet
  }
  if (application_ != nullptr) {
    GApplication* application = G_APPLICATION(application_);
    // At once, not whenever the bus gets to it: the next start asks the bus first.
    GDBusConnection* bus = g_application_get_is_registered(application) && !g_application_get_is_remote(application)
                               ? g_application_get_dbus_connection(application)
                               : nullptr;
    if (bus != nullptr) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", id_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kReleaseNameMs, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
    g_object_unref(application_);
    application_ = nullptr;
  }
  if (lock_fd_ >= 0) {
    close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace velmora::shell
