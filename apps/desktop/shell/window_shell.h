// The window: one GTK window labelled "main" with a WebKit view showing the control page, and
// the bridge between the page and the command surface.
//
// The page is served from the program's own scheme (velmora://app/…) out of the compiled-in
// assets; navigation anywhere else is refused, and commands are taken only from that page.
// The UI thread never waits for a command: each is handed to the command surface, which answers
// at once (reads) or later from the show runner or a job; the answer is handed back to the UI
// thread for the page. The folder dialogs (pick_show_folder, pick_music_folder) leave the UI
// thread free too. Events reach the page through WindowEvents, from any thread.
//
// The window opens at a size that fits the screen, as it was when last closed
// (config.window.json, window_placement.h); F11 toggles full screen whatever has the focus.
//
// Everything here runs on the UI (GTK main) thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "velmora/app/app_state.h"
#include "velmora/app/command_surface.h"
#include "velmora/app/window_placement.h"
#include "velmora/pedals/event_sink.h"

namespace velmora::shell {

inline constexpr const char* kPageScheme = "velmora";
inline constexpr const char* kPageOrigin = "velmora://app/";
inline constexpr const char* kPageUri = "velmora://app/index.html";
inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kPickFolderTitle = "Choose MP3/WAV folder for live show";
inline constexpr const char* kPickMusicFolderTitle = "Choose a music folder";

// Sets up this process's allocator and the environment that keeps WebKit's processes small
// (figures in BENCHMARKS.md); the web and network processes inherit it. Call first thing in
// main, before any thread or WebKit starts. A variable that is already set is left as it is.
void prepare_memory_settings();

class WindowShell;

// The page's call waiting for its answer. Answered exactly once: by answer(), by reject(), or,
// failing both, with a rejection when it is dropped.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const app::Json& value);
  void reject(const std::string& reason);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};

// Hands events to the page. emit() may be called from any thread; delivery happens on the UI
// thread in the order of the emit calls. Events that come before the page exists wait for it;
// those that come after the window closed are dropped.
class WindowEvents final : public pedals::EventSink, public std::enable_shared_from_this<WindowEvents> {
 public:
  void emit(std::string_view event, const std::string& payload) override;

  // UI thread only.
  void attach(WindowShell* shell);
  void detach();
  // Hands over what waited; called again when the page becomes ready.
  void deliver_pending();

  std::mutex mutex_;
  std::deque<std::pair<std::string, std::string>> pending_;  // guarded by mutex_
  bool delivery_scheduled_ = false;                          // guarded by mutex_
  bool closed_ = false;                                      // guarded by mutex_
  WindowShell* shell_ = nullptr;                             // UI thread only
};

struct WindowOptions {
  // Lets WebKitWebDriver drive the view. Only the test suite asks for it.
  bool allow_automation = false;
  // Where the show folder dialog opens (the Song Book folder, where the audio usually is).
  std::string pick_folder_start;
};

class WindowShell {
 public:
  WindowShell(const app::CommandSurface& surface, std::shared_ptr<app::AppState> state, WindowOptions options);
  ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // The sink given to the pedal service; it hands events to this window while it lives.
  void set_events(std::shared_ptr<WindowEvents> events);

  // Shows the window and starts loading the page. Closing the window quits the GTK main loop.
  void show();

  // True once the app's own page is committed: its page-side interface exists.
  bool page_ready() const { return view_ != nullptr && page_ready_; }
  // True once the app's own page has loaded: its page-side interface has surely been installed,
  // so an event handed to it is heard (or kept for its first listener), never dropped.
  bool page_listening() const { return page_ready() && page_loaded_; }

  // Passes one event to the page's listeners; the page must be ready.
  void deliver_event(const std::string& event, const std::string& payload);

  GtkWindow* window() const { return GTK_WINDOW(window_); }

 private:
  static void serve_page_asset(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self);

  void handle_command(const std::string& name, const app::Json& args, std::unique_ptr<PendingReply> reply);
  // Shows a folder dialog titled `title`; the chosen folder goes to `command` as {"folder": …},
  // a cancel answers ok false "Cancelled".
  void pick_folder(std::unique_ptr<PendingReply> reply, const char* title, const char* command);
  // Sizes and places the window before it is shown, from config.window.json and the screens.
  void place_on_screen();
  // Writes config.window.json when the window closes.
  void remember_placement();
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  // The surface's answer, delivered to `reply` on the UI thread.
  static app::CommandReply on_ui_thread(std::unique_ptr<PendingReply> reply);
  bool from_own_page() const;

  const app::CommandSurface& surface_;
  std::shared_ptr<app::AppState> state_;
  WindowOptions options_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool page_ready_ = false;
  bool page_loaded_ = false;

  // The window's size and place while neither maximised nor full screen, and its state, as the
  // window system last reported them; kept in config.window.json when the window closes.
  app::WindowPlacement placement_;
  bool placement_known_ = false;
  // False when config.window.json could not be used: it is left as the user has it.
  bool placement_writable_ = true;
  bool maximized_ = false;
  bool fullscreen_ = false;

  std::shared_ptr<WindowEvents> events_;
};

}  // namespace velmora::shell
