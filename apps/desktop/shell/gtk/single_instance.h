// One window per data folder on Linux: a second start of velmora brings the running window to
// the front (restored if minimised) and ends, before it starts anything of its own.
//
// The window's GtkApplication holds its application id on the session bus, and a later start
// with the same id asks it over the bus to come forward (org.freedesktop.Application.Activate).
// The id is app.velmora.desktop for the usual data folder (as the desktop entry is named); any
// other data folder (a test's own HOME or XDG_DATA_HOME) adds a suffix derived from its path,
// so that windows of different data folders never meet.
//
// A lock file decides where there is no session bus (and between a start with one and a start
// without): the running window holds a lock on `<id>.lock` in $XDG_RUNTIME_DIR (else in the
// data folder) and listens on the UNIX socket `<id>.socket` beside it. The kernel drops the
// lock with the process, so a killed window never keeps the next start from opening its own;
// the next holder replaces the socket it left.
//
// Everything here runs on the UI (GTK main) thread.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <variant>

namespace velmora::shell {

class SingleInstance {
 public:
  // The running window was brought forward: this start has nothing more to do.
  struct Forwarded {};
  // A window runs for this data folder, but it could not be asked to come forward.
  struct Failure {
    std::string text;
  };
  using Claim = std::variant<std::unique_ptr<SingleInstance>, Forwarded, Failure>;

  // Claims the window for `data_folder`. Call after gtk_init and before anything else starts.
  // What only costs the one-window guarantee (a lock that cannot be written) goes to `err`, and
  // this start goes on as the only one.
  static Claim claim(const std::filesystem::path& data_folder, std::ostream& err);

  // The application id for a data folder.
  static std::string application_id(const std::filesystem::path& data_folder);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // From here on a later start brings `window` forward: deiconified, raised and focused.
  void serve(GtkWindow* window);
  // Lets the next start open a window of its own. Call once the window has closed, before the
  // slow part of the end; the destructor calls it too.
  void release();

 private:
  enum class LockState { kTaken, kHeldElsewhere, kUnusable };

  SingleInstance() = default;
  // Registers a new GtkApplication with the id (dropping one before); answers it.
  GApplication* register_on_bus();
  bool primary_on_bus() const;
  static void on_activate(GApplication*, gpointer self);
  static void on_window_destroyed(GtkWidget*, gpointer self);
  static gboolean on_incoming(gint fd, GIOCondition, gpointer self);
  // kUnusable: no lock could be had (said on `err`); this start goes on as the only one.
  LockState take_lock(std::ostream& err);
  void listen(std::ostream& err);
  void bring_forward(const std::string& startup_id);

  std::string id_;
  GtkApplication* application_ = nullptr;
  GtkWindow* window_ = nullptr;
  gulong destroy_handler_ = 0;
  std::filesystem::path lock_path_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  guint listen_source_ = 0;
};

}  // namespace velmora::shell
