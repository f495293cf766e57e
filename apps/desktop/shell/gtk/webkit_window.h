// The window on Linux: one GTK window labelled "main" with a WebKitGTK view showing the control
// page, the page host's backend.
//
// The page is served from the program's own scheme (velmora://app/…) out of the compiled-in
// assets (serve()); navigation anywhere else is refused. The page's messages go to the page
// host with the URI of the document that sent them; the host's messages reach the page through
// __VELMORA_RECEIVE__, the function the bridge script fixes on the window. The folder dialogs
// leave the UI thread free.
//
// The window opens at a size that fits the screen, as it was when last closed
// (config.window.json, window_placement.h); F11 toggles full screen whatever has the focus.
//
// Everything here runs on the UI (GTK main) thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "page_host.h"
#include "velmora/app/window_placement.h"

namespace velmora::shell {

inline constexpr const char* kPageScheme = "velmora";
inline constexpr const char* kPageUri = "velmora://app/index.html";
inline constexpr const char* kWindowLabel = "main";

// Sets up this process's allocator and the environment that keeps WebKit's processes small
// (figures in BENCHMARKS.md); the web and network processes inherit it. Call first thing in
// main, before any thread or WebKit starts. A variable that is already set is left as it is.
void prepare_memory_settings();

// Runs tasks on GTK's main loop (the default main context), in the order they were posted.
UiThreadPoster gtk_ui_poster();

struct WindowOptions {
  // Lets WebKitWebDriver drive the view. Only the test suite asks for it.
  bool allow_automation = false;
  // Where config.window.json is kept.
  std::filesystem::path data_folder;
};

class WebKitWindow final : public PageView {
 public:
  // Attaches itself to `host`, which it tells when the view closes.
  WebKitWindow(std::shared_ptr<PageHost> host, WindowOptions options);
  ~WebKitWindow() override;
  WebKitWindow(const WebKitWindow&) = delete;
  WebKitWindow& operator=(const WebKitWindow&) = delete;

  // Shows the window and starts loading the page. Closing the window quits the GTK main loop.
  void show();
  // The GTK window itself, null once it is gone.
  GtkWindow* toplevel() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }

  void post_to_page(const std::string& message) override;
  void pick_folder(const std::string& title, const std::string& start,
                   std::function<void(std::optional<std::string>)> chosen) override;

 private:
  static void serve_page_asset(WebKitURISchemeRequest* request, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);

  // Sizes and places the window before it is shown, from config.window.json and the screens.
  void place_on_screen();
  // Writes config.window.json when the window closes.
  void remember_placement();
  GtkWindow* window() const { return GTK_WINDOW(window_); }

  std::shared_ptr<PageHost> host_;
  WindowOptions options_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;  // null once the window is gone
  GtkWidget* window_ = nullptr;
  // The document on show is the one the view's URI names (its load was committed).
  bool committed_ = false;

  // The window's size and place while neither maximised nor full screen, and its state, as the
  // window system last reported them; kept in config.window.json when the window closes.
  app::WindowPlacement placement_;
  bool placement_known_ = false;
  // False when config.window.json could not be used: it is left as the user has it.
  bool placement_writable_ = true;
  bool maximized_ = false;
  bool fullscreen_ = false;
};

}  // namespace velmora::shell
