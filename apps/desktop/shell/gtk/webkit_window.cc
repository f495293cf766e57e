#include "webkit_window.h"

#include <gdk/gdkkeysyms.h>
#include <libsoup/soup.h>

#include <iostream>
#include <utility>
#include <vector>

#include "velmora/app/startup.h"
#include "velmora/app/version.h"
#include "velmora/platform.h"
#include "velmora/text.h"

namespace velmora::shell {

namespace {

constexpr const char* kMessageChannel = "velmora";
// The host's message is passed as an argument, never pasted into script text, so no payload
// can become code.
constexpr const char* kReceiveCall = "if (typeof __VELMORA_RECEIVE__ === 'function') __VELMORA_RECEIVE__(message);";

bool is_own_page_uri(const char* uri) { return uri != nullptr && g_str_has_prefix(uri, kWebKitPageOrigin.data()); }

}  // namespace

// Figures for each of these: BENCHMARKS.md, "A lighter window".
void prepare_memory_settings() {
  // The page runs a few short handlers per action: JavaScriptCore's interpreter is quick
  // enough for them, and without the JIT the web process keeps no compiled code.
  g_setenv("JSC_useJIT", "false", FALSE);
  // WebKit's own allocator holds on to more memory than the C library's for a page this small.
  g_setenv("Malloc", "1", FALSE);
  // Two arenas are plenty for the little allocating done off the UI thread.
  platform::limit_allocator_arenas(2);
}

UiThreadPoster gtk_ui_poster() {
  return [](std::function<void()> task) {
    using Task = std::function<void()>;
    // Idle sources of one priority run in the order they were added.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<Task*>(data))();
          return G_SOURCE_REMOVE;
        },
        new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
  };
}

WebKitWindow::WebKitWindow(std::shared_ptr<PageHost> host, WindowOptions options)
    : host_(std::move(host)), options_(std::move(options)) {
  // Nothing of the page is kept on disk: no cache, no storage, no cookies.
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, kPageScheme, &WebKitWindow::serve_page_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  if (options_.allow_automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&WebKitWindow::on_automation_started), this);
  }

  content_ = webkit_user_content_manager_new();
  const std::string bridge = bridge_script(BridgeAdapter::kWebKit);
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content_, kMessageChannel);
  g_signal_connect(content_, "script-message-received::velmora", G_CALLBACK(&WebKitWindow::on_script_message), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // A still page of text and buttons gains nothing from GPU compositing, and without it the
  // page shows sooner and the web process holds about a third of the memory (BENCHMARKS.md).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Nothing the page does not use: no GL, sound, media or real-time engines, no page cache (the
  // page never navigates). WebKit starts them only on demand, so this saves no memory today
  // (BENCHMARKS.md); it keeps anything from starting them.
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  // In tests the page's console goes to standard output, where a failing test shows it.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.allow_automation);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                                       "settings", settings, "is-controlled-by-automation",
                                       options_.allow_automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitWindow::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitWindow::on_load_changed), this);
  // No context menu: it offers Reload and Back, which would restart the page mid-show.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, kWindowLabel);
  gtk_window_set_role(GTK_WINDOW(window_), kWindowLabel);
  gtk_window_set_title(GTK_WINDOW(window_), app::kProductName);
  place_on_screen();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Connected to the window itself, so F11 is seen before the page's focused element gets it.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&WebKitWindow::on_key_press), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&WebKitWindow::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&WebKitWindow::on_window_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&WebKitWindow::on_destroy), this);
  host_->attach(this);
}

WebKitWindow::~WebKitWindow() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
  g_object_unref(content_);
  g_object_unref(context_);
}

void WebKitWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WebKitWindow*>(self);
  window->remember_placement();
  window->host_->view_closed();
  window->window_ = nullptr;
  window->view_ = nullptr;
  window->committed_ = false;
  if (gtk_main_level() > 0) gtk_main_quit();
}

void WebKitWindow::show() {
  webkit_web_view_load_uri(view_, kPageUri);
  gtk_widget_show_all(window_);
}

void WebKitWindow::place_on_screen() {
  std::optional<app::WindowPlacement> remembered;
  auto read = app::read_window_placement(options_.data_folder);
  if (read) {
    remembered = *read;
  } else {
    placement_writable_ = false;
    std::cerr << "velmora: " << read.error().printed()
              << "; the window opens at its usual size and the file is left as it is\n";
  }
  // The primary monitor's work area first: a window placed by the window system opens there.
  std::vector<app::ScreenArea> areas;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* primary = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  const int monitors = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < monitors; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    const app::ScreenArea area{work.x, work.y, work.width, work.height};
    if (monitor == primary) {
      areas.insert(areas.begin(), area);
    } else {
      areas.push_back(area);
    }
  }
  const app::WindowPlacement placement = app::place_window(remembered, areas);
  gtk_window_set_default_size(GTK_WINDOW(window_), placement.width, placement.height);
  if (placement.x && placement.y) {
    gtk_window_move(GTK_WINDOW(window_), *placement.x, *placement.y);
  } else {
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  }
  if (placement.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  placement_ = placement;
  placement_known_ = remembered.has_value();  // a window closed while maximised keeps its size
}

void WebKitWindow::remember_placement() {
  if (!placement_writable_ || !placement_known_) return;
  app::WindowPlacement placement = placement_;
  placement.maximized = maximized_;
  if (Status saved = app::save_window_placement(options_.data_folder, placement); !saved)
    std::cerr << "velmora: " << saved.error().printed() << "\n";
}

gboolean WebKitWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* window = static_cast<WebKitWindow*>(self);
  constexpr auto kModifiers = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
  if (event->keyval != GDK_KEY_F11 || (event->state & kModifiers) != 0) return FALSE;
  if (window->fullscreen_) {
    gtk_window_unfullscreen(window->window());
  } else {
    gtk_window_fullscreen(window->window());
  }
  return TRUE;
}

gboolean WebKitWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* window = static_cast<WebKitWindow*>(self);
  // A maximised or full-screen size is the screen's: the size to come back to is the one before.
  if (window->maximized_ || window->fullscreen_) return FALSE;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  gtk_window_get_size(window->window(), &width, &height);
  gtk_window_get_position(window->window(), &x, &y);
  if (width < 1 || height < 1) return FALSE;
  window->placement_.width = width;
  window->placement_.height = height;
  window->placement_.x = x;
  window->placement_.y = y;
  window->placement_known_ = true;
  return FALSE;
}

gboolean WebKitWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* window = static_cast<WebKitWindow*>(self);
  window->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  window->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

// ---- the page host's backend ----------------------------------------------------------------

void WebKitWindow::post_to_page(const std::string& message) {
  if (view_ == nullptr) return;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "message", "s", valid_utf8(message).c_str());
  webkit_web_view_call_async_javascript_function(view_, kReceiveCall, -1, g_variant_dict_end(&arguments), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

void WebKitWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
  auto* window = static_cast<WebKitWindow*>(self);
  if (window->view_ == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  // Anything but text is no call; the host refuses it as one.
  std::string text;
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  // Before the load is committed the view's URI names the document to come, not the sender.
  const char* uri = window->committed_ ? webkit_web_view_get_uri(window->view_) : nullptr;
  window->host_->on_message(text, uri != nullptr ? uri : "");
}

void WebKitWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<WebKitWindow*>(self);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      window->committed_ = false;
      window->host_->page_started();
      break;
    case WEBKIT_LOAD_COMMITTED:
      window->committed_ = true;
      break;
    case WEBKIT_LOAD_FINISHED: {
      // Events wait for the whole page: at commit its page-side interface may not exist yet.
      const char* uri = window->committed_ ? webkit_web_view_get_uri(view) : nullptr;
      window->host_->page_loaded(uri != nullptr ? uri : "");
      break;
    }
    default:
      break;
  }
}

// The dialog runs while the UI thread goes on serving the page and its events.
void WebKitWindow::pick_folder(const std::string& title, const std::string& start,
                               std::function<void(std::optional<std::string>)> chosen) {
  using Chosen = std::function<void(std::optional<std::string>)>;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), window_ != nullptr ? window() : nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
  auto on_response = +[](GtkNativeDialog* native, gint response, gpointer data) {
    const Chosen& chosen = *static_cast<Chosen*>(data);
    std::optional<std::string> folder;
    if (response == GTK_RESPONSE_ACCEPT) {
      GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native));
      // The dialog offers local folders only; one without a path counts as none chosen.
      char* path = file != nullptr ? g_file_get_path(file) : nullptr;
      if (path != nullptr) folder = display_path(path);
      g_free(path);
      if (file != nullptr) g_object_unref(file);
    }
    chosen(std::move(folder));
    g_object_unref(native);  // the emission holds its own reference until this handler returns
  };
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), new Chosen(std::move(chosen)),
      +[](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// ---- automation (tests only) ------------------------------------------------------------------

void WebKitWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app::kProductName);
  webkit_application_info_set_version(info, app::kVersionMajor, app::kVersionMinor, app::kVersionMicro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&WebKitWindow::on_automation_create_web_view), self);
}

// The driver asks for a browsing context: it gets the one window's view, page and all.
WebKitWebView* WebKitWindow::on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<WebKitWindow*>(self)->view_;
}

// ---- the page's files ------------------------------------------------------------------------

void WebKitWindow::serve_page_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<PageResponse> page = serve(uri != nullptr ? uri : "", kWebKitPageOrigin);
  if (!page) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not part of the page: %s", uri != nullptr ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are static; the stream reads them in place.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(page->body.data(), static_cast<gssize>(page->body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->body.size()));
  const std::string mime_type(page->mime_type);
  webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- navigation ------------------------------------------------------------------------------

gboolean WebKitWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_own_page_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);  // one window, always
      return TRUE;
    default:
      return FALSE;  // responses: WebKit's own rules
  }
}

}  // namespace velmora::shell
