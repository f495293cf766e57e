#include "window_shell.h"

#include <gdk/gdkkeysyms.h>
#include <libsoup/soup.h>
#include <malloc.h>

#include <iostream>
#include <variant>
#include <vector>

#include "page_assets.h"
#include "velmora/app/startup.h"
#include "velmora/app/version.h"
#include "velmora/strict_json.h"
#include "velmora/text.h"

namespace velmora::shell {

namespace {

// The page may load its own files and nothing else; no inline script, no network.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

constexpr const char* kMessageChannel = "velmora";

bool is_own_page_uri(const char* uri) { return uri != nullptr && g_str_has_prefix(uri, kPageOrigin); }

}  // namespace

// Figures for each of these: BENCHMARKS.md, "A lighter window".
void prepare_memory_settings() {
  // The page runs a few short handlers per action: JavaScriptCore's interpreter is quick
  // enough for them, and without the JIT the web process keeps no compiled code.
  g_setenv("JSC_useJIT", "false", FALSE);
  // WebKit's own allocator holds on to more memory than the C library's for a page this small.
  g_setenv("Malloc", "1", FALSE);
  // Every thread that allocates would otherwise get a malloc arena of its own, each keeping
  // freed memory; two are plenty for the little allocating done off the UI thread. The C
  // library read the variable when this process started, so it is told directly.
  if (g_getenv("MALLOC_ARENA_MAX") == nullptr) {
    mallopt(M_ARENA_MAX, 2);  // NOLINT(concurrency-mt-unsafe): before any thread starts
    g_setenv("MALLOC_ARENA_MAX", "2", FALSE);
  }
}

PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

PendingReply::~PendingReply() {
  // Every call gets an answer, even one whose handler failed to give one.
  if (!answered_) reject("The command ended without an answer");
  webkit_script_message_reply_unref(reply_);
  g_object_unref(context_);
}

void PendingReply::answer(const app::Json& value) {
  if (answered_) return;
  answered_ = true;
  // As text: the page parses it, so the keys keep their order.
  JSCValue* text = jsc_value_new_string(context_, app::to_json_text(value).c_str());
  webkit_script_message_reply_return_value(reply_, text);
  g_object_unref(text);
}

void PendingReply::reject(const std::string& reason) {
  if (answered_) return;
  answered_ = true;
  webkit_script_message_reply_return_error_message(reply_, valid_utf8(reason).c_str());
}

// ---- events to the page ----------------------------------------------------------------------

void WindowEvents::emit(std::string_view event, const std::string& payload) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (closed_) return;
  pending_.emplace_back(std::string(event), payload);
  if (delivery_scheduled_) return;
  delivery_scheduled_ = true;
  // The idle source keeps this sink alive until it has run on the UI thread.
  auto* keep = new std::shared_ptr<WindowEvents>(shared_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<WindowEvents>*>(data))->deliver_pending();
        return G_SOURCE_REMOVE;
      },
      keep, [](gpointer data) { delete static_cast<std::shared_ptr<WindowEvents>*>(data); });
}

void WindowEvents::attach(WindowShell* shell) {
  shell_ = shell;
  deliver_pending();
}

void WindowEvents::detach() {
  shell_ = nullptr;
  std::lock_guard<std::mutex> hold(mutex_);
  closed_ = true;
  pending_.clear();
}

void WindowEvents::deliver_pending() {
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Not ready yet: keep the events; attach() or the page's load delivers them.
      if (pending_.empty() || shell_ == nullptr || !shell_->page_listening()) {
        delivery_scheduled_ = false;
        return;
      }
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    shell_->deliver_event(next.first, next.second);
  }
}

// ---- the window ------------------------------------------------------------------------------

WindowShell::WindowShell(const app::CommandSurface& surface, std::shared_ptr<app::AppState> state,
                         WindowOptions options)
    : surface_(surface), state_(std::move(state)), options_(std::move(options)) {
  // Nothing of the page is kept on disk: no cache, no storage, no cookies.
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, kPageScheme, &WindowShell::serve_page_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  if (options_.allow_automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&WindowShell::on_automation_started), this);
  }

  content_ = webkit_user_content_manager_new();
  const PageAsset* bridge = find_page_asset("page_bridge.js");
  std::string bridge_source(bridge != nullptr ? bridge->bytes : std::string_view());
  WebKitUserScript* script = webkit_user_script_new(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageChannel, nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::velmora", G_CALLBACK(&WindowShell::on_script_message),
                   this);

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
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WindowShell::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WindowShell::on_load_changed), this);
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
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&WindowShell::on_key_press), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&WindowShell::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&WindowShell::on_window_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<WindowShell*>(self);
                     shell->remember_placement();
                     shell->window_ = nullptr;
                     shell->view_ = nullptr;
                     shell->page_ready_ = false;
                     shell->page_loaded_ = false;
                     if (shell->events_) shell->events_->detach();
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   this);
}

WindowShell::~WindowShell() {
  if (events_) events_->detach();
  if (window_ != nullptr) gtk_widget_destroy(window_);
  g_object_unref(content_);
  g_object_unref(context_);
}

void WindowShell::place_on_screen() {
  std::optional<app::WindowPlacement> remembered;
  auto read = app::read_window_placement(state_->data_folder);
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

void WindowShell::remember_placement() {
  if (!placement_writable_ || !placement_known_) return;
  app::WindowPlacement placement = placement_;
  placement.maximized = maximized_;
  if (Status saved = app::save_window_placement(state_->data_folder, placement); !saved)
    std::cerr << "velmora: " << saved.error().printed() << "\n";
}

gboolean WindowShell::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* shell = static_cast<WindowShell*>(self);
  constexpr auto kModifiers = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
  if (event->keyval != GDK_KEY_F11 || (event->state & kModifiers) != 0) return FALSE;
  if (shell->fullscreen_) {
    gtk_window_unfullscreen(shell->window());
  } else {
    gtk_window_fullscreen(shell->window());
  }
  return TRUE;
}

gboolean WindowShell::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* shell = static_cast<WindowShell*>(self);
  // A maximised or full-screen size is the screen's: the size to come back to is the one before.
  if (shell->maximized_ || shell->fullscreen_) return FALSE;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  gtk_window_get_size(shell->window(), &width, &height);
  gtk_window_get_position(shell->window(), &x, &y);
  if (width < 1 || height < 1) return FALSE;
  shell->placement_.width = width;
  shell->placement_.height = height;
  shell->placement_.x = x;
  shell->placement_.y = y;
  shell->placement_known_ = true;
  return FALSE;
}

gboolean WindowShell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* shell = static_cast<WindowShell*>(self);
  shell->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  shell->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void WindowShell::set_events(std::shared_ptr<WindowEvents> events) {
  events_ = std::move(events);
  events_->attach(this);
}

void WindowShell::show() {
  webkit_web_view_load_uri(view_, kPageUri);
  gtk_widget_show_all(window_);
}

void WindowShell::deliver_event(const std::string& event, const std::string& payload) {
  if (!page_listening()) return;
  // Passed as arguments, never pasted into script text, so no payload can become code.
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "event", "s", event.c_str());
  g_variant_dict_insert(&arguments, "payload", "s", valid_utf8(payload).c_str());
  webkit_web_view_call_async_javascript_function(
      view_, "if (typeof __VELMORA_DELIVER__ === 'function') __VELMORA_DELIVER__(event, payload);", -1,
      g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WindowShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<WindowShell*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    shell->page_ready_ = false;
    shell->page_loaded_ = false;
  }
  // Events wait for the whole page: at commit its page-side interface may not exist yet.
  if (event == WEBKIT_LOAD_FINISHED) {
    shell->page_loaded_ = shell->page_ready_;
    if (shell->events_) shell->events_->deliver_pending();
  }
  // From here on the document exists and takes commands.
  if (event == WEBKIT_LOAD_COMMITTED) shell->page_ready_ = is_own_page_uri(webkit_web_view_get_uri(view));
}

// ---- automation (tests only) ------------------------------------------------------------------

void WindowShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app::kProductName);
  webkit_application_info_set_version(info, app::kVersionMajor, app::kVersionMinor, app::kVersionMicro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&WindowShell::on_automation_create_web_view), self);
}

// The driver asks for a browsing context: it gets the one window's view, page and all.
WebKitWebView* WindowShell::on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<WindowShell*>(self)->view_;
}

// ---- the page's files ------------------------------------------------------------------------

void WindowShell::serve_page_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view name = path != nullptr ? std::string_view(path) : std::string_view();
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // Only the page's own files, and never the page-side interface (it is installed, not loaded).
  const PageAsset* asset = is_own_page_uri(uri) && name != "page_bridge.js" ? find_page_asset(name) : nullptr;
  if (asset == nullptr) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not part of the page: %s", uri != nullptr ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are static; the stream reads them in place.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  std::string mime(asset->mime_type);
  webkit_uri_scheme_response_set_content_type(response, (mime + "; charset=utf-8").c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Type", (mime + "; charset=utf-8").c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- navigation ------------------------------------------------------------------------------

gboolean WindowShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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

// ---- commands --------------------------------------------------------------------------------

bool WindowShell::from_own_page() const { return page_ready() && is_own_page_uri(webkit_web_view_get_uri(view_)); }

gboolean WindowShell::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                        gpointer self) {
  auto* shell = static_cast<WindowShell*>(self);
  auto pending = std::make_unique<PendingReply>(reply, jsc_value_get_context(message));
  if (!shell->from_own_page()) {
    pending->reject("Commands are taken only from Velmora's own page");
    return TRUE;
  }
  // The bridge sends {"cmd": name, "args": {...}} as JSON text.
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    auto parsed = parse_json_bounded(text);
    g_free(text);
    if (!parsed) {
      pending->reject("Not a command call: " + parsed.error().detail());
      return TRUE;
    }
    const app::Json& call = *parsed;
    if (call.is_object() && call.contains("cmd") && call["cmd"].is_string()) {
      app::Json args = call.contains("args") ? call["args"] : app::Json();
      shell->handle_command(call["cmd"].get<std::string>(), args, std::move(pending));
      return TRUE;
    }
  }
  pending->reject("Not a command call");
  return TRUE;
}

void WindowShell::handle_command(const std::string& name, const app::Json& args, std::unique_ptr<PendingReply> reply) {
  if (name == "pick_show_folder") {
    pick_folder(std::move(reply), kPickFolderTitle, "load_show_folder");
    return;
  }
  if (name == "pick_music_folder") {
    pick_folder(std::move(reply), kPickMusicFolderTitle, "add_music_folder");
    return;
  }
  surface_.call(name, args, on_ui_thread(std::move(reply)));
}

app::CommandReply WindowShell::on_ui_thread(std::unique_ptr<PendingReply> reply) {
  // Shared, as the reply's copies are; the page's call object is touched on the UI thread only.
  std::shared_ptr<PendingReply> pending(std::move(reply));
  // Moved into the delivery, so that the last reference goes on the UI thread too.
  return app::CommandReply([pending](app::Answer answer) mutable {
    struct Delivery {
      std::shared_ptr<PendingReply> reply;
      app::Answer answer;
    };
    auto deliver = +[](gpointer data) -> gboolean {
      std::unique_ptr<Delivery> done(static_cast<Delivery*>(data));
      if (auto* rejection = std::get_if<app::Rejection>(&done->answer)) {
        done->reply->reject(rejection->reason);
      } else {
        done->reply->answer(std::get<app::Json>(done->answer));
      }
      return G_SOURCE_REMOVE;
    };
    auto* delivery = new Delivery{std::move(pending), std::move(answer)};
    // On the UI thread already (a read that answered at once): no detour through the loop.
    if (g_main_context_is_owner(g_main_context_default())) {
      deliver(delivery);
    } else {
      g_idle_add_full(G_PRIORITY_DEFAULT, deliver, delivery, nullptr);
    }
  });
}

// The dialog runs while the UI thread goes on serving the page and its events; the chosen folder
// then goes to `command` as the page would have sent it.
void WindowShell::pick_folder(std::unique_ptr<PendingReply> reply, const char* title, const char* command) {
  struct Pick {
    const app::CommandSurface* surface;
    std::unique_ptr<PendingReply> reply;
    const char* command;
  };
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title, window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (!options_.pick_folder_start.empty())
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options_.pick_folder_start.c_str());
  auto on_response = +[](GtkNativeDialog* native, gint response, gpointer data) {
    auto* pick = static_cast<Pick*>(data);
    if (response != GTK_RESPONSE_ACCEPT) {
      pick->reply->answer(app::CommandResult::failure("Cancelled").to_json());
    } else {
      GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native));
      char* path = file != nullptr ? g_file_get_path(file) : nullptr;
      if (path == nullptr) {
        pick->reply->reject("The folder dialog gave no folder of this computer");
      } else {
        app::Json args = app::Json::object();
        args["folder"] = display_path(path);
        pick->surface->call(pick->command, args, on_ui_thread(std::move(pick->reply)));
      }
      g_free(path);
      if (file != nullptr) g_object_unref(file);
    }
    g_object_unref(native);  // the emission holds its own reference until this handler returns
  };
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), new Pick{&surface_, std::move(reply), command},
      +[](gpointer data, GClosure*) { delete static_cast<Pick*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace velmora::shell
