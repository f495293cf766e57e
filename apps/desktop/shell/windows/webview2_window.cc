/*
 * Creates the top-level window, fills it with a WebView2 control showing the control page, and
 * keeps the window's size and place between runs. open() makes the window and starts a chain of
 * asynchronous steps: environment, controller, settings and event handlers, page script,
 * navigation. run() pumps the messages that deliver those completions, the page's events and the
 * queued tasks. Page requests are answered through serve(), and page messages go to the host. A
 * failed step goes to fail(), which sets the exit status and has the window destroyed; WM_DESTROY
 * then closes queue, host and web view and ends the loop.
 */
#include "webview2_window.h"

#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

#include "com_handler.h"
#include "resources.h"
#include "startup_report.h"
#include "velmora/platform.h"
#include "velmora/platform_utf16.h"

namespace velmora::shell::windows {

using Microsoft::WRL::ComPtr;

namespace {

// The folder of the web view's profile (cache, local storage), inside the data folder: the
// program's own folder is read-only once installed.
constexpr const wchar_t* kProfileFolderName = L"WebView2";

std::string page_url() { return std::string(kWebView2PageOrigin) + std::string(kPageFile); }

bool under_page_origin(std::string_view uri) {
  return uri.substr(0, kWebView2PageOrigin.size()) == kWebView2PageOrigin;
}

// A string the web view handed over, released as COM wants.
std::string take_text(LPWSTR text) {
  // Takes the string over: the caller must not use or free the pointer afterwards. Null gives an
  // empty string.
  if (text == nullptr) return {};
  std::string narrow = platform::to_utf8(text);
  CoTaskMemFree(text);
  return narrow;
}

// Null until WM_NCCREATE has stored the pointer and again once WM_NCDESTROY has cleared it.
WebView2Window* window_of(HWND window) {
  return reinterpret_cast<WebView2Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

bool register_window_class(HINSTANCE instance) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = kWindowClassName;
  window_class.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(VELMORA_APP_ICON), IMAGE_ICON,
                                                     GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
  window_class.hIconSm =
      static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(VELMORA_APP_ICON), IMAGE_ICON,
                                    GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  // A class that is registered already serves as well as a new one, so it counts as success.
  return RegisterClassExW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// The monitors' work areas, the primary one first.
std::vector<app::ScreenArea> work_areas() {
  std::vector<app::ScreenArea> areas;
  // Without captures the lambda converts to the plain callback the system wants; the vector
  // travels through the LPARAM instead.
  auto add = [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
    auto& list = *reinterpret_cast<std::vector<app::ScreenArea>*>(data);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    // TRUE goes on to the next monitor, so one that cannot be read is merely left out of the list.
    if (!GetMonitorInfoW(monitor, &info)) return TRUE;
    const RECT& work = info.rcWork;
    // The system gives edges, ScreenArea takes a size: edges 1920, 0, 3840, 1040 become x 1920, y
    // 0, width 1920, height 1040.
    const app::ScreenArea area{work.left, work.top, work.right - work.left, work.bottom - work.top};
    if ((info.dwFlags & MONITORINFOF_PRIMARY) != 0) {
      // The enumeration may come to the primary monitor at any point, so it is put in front of
      // those already listed.
      list.insert(list.begin(), area);
    } else {
      list.push_back(area);
    }
    return TRUE;
  };
  EnumDisplayMonitors(nullptr, nullptr, add, reinterpret_cast<LPARAM>(&areas));
  return areas;
}

bool modifier_held() {
  // The top bit of the SHORT means the key is down, which makes the value negative. VK_MENU is
  // Alt. Both F11 paths ask here, so F11 with a modifier does not switch to full screen.
  return GetKeyState(VK_CONTROL) < 0 || GetKeyState(VK_SHIFT) < 0 || GetKeyState(VK_MENU) < 0 ||
         GetKeyState(VK_LWIN) < 0 || GetKeyState(VK_RWIN) < 0;
}

// Gives the chosen folder as UTF-8. A dialog that cannot be made, a cancel and a choice without a
// path all give nullopt; the caller cannot tell them apart.
std::optional<std::string> show_folder_dialog(HWND owner, const std::string& title, const std::string& start) {
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog))))
    return std::nullopt;
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  // Added to the dialog's default options rather than replacing them. FOS_FORCEFILESYSTEM keeps
  // the choice to items with a file system path, which GetDisplayName() below asks for;
  // FOS_NOCHANGEDIR leaves the process's current folder alone.
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR);
  dialog->SetTitle(platform::to_utf16(title).c_str());
  // A start folder that is gone or cannot be parsed is passed over, and the dialog opens where the
  // system puts it.
  if (!start.empty()) {
    ComPtr<IShellItem> folder;
    if (SUCCEEDED(SHCreateItemFromParsingName(platform::path_from_utf8(start).c_str(), nullptr, IID_PPV_ARGS(&folder))))
      dialog->SetFolder(folder.Get());
  }
  // Modal: this thread's message loop goes on inside Show(), so the page's answers and events
  // keep flowing while the dialog is open.
  if (FAILED(dialog->Show(owner))) return std::nullopt;  // also when the user cancels
  ComPtr<IShellItem> result;
  PWSTR path = nullptr;
  if (FAILED(dialog->GetResult(&result)) || FAILED(result->GetDisplayName(SIGDN_FILESYSPATH, &path)))
    return std::nullopt;
  std::string chosen = platform::path_to_utf8(std::filesystem::path(path));
  CoTaskMemFree(path);
  return chosen;
}

}  // namespace

WebView2Window::WebView2Window(WindowSetup setup) : setup_(std::move(setup)) {}

WebView2Window::~WebView2Window() {
  // After a normal close WM_NCDESTROY has set window_ to null and nothing is left to do. Otherwise
  // DestroyWindow() sends WM_DESTROY and WM_NCDESTROY before it returns, so handle_message() still
  // finds the members alive.
  if (HWND window = window_.load()) DestroyWindow(window);
}

// True means that the window stands, not that the page is there: the web view comes up later, from
// the message loop. `failure` is filled only when false is returned; later failures are reported
// by fail() and show in the status run() returns.
bool WebView2Window::open(int show_command, std::string& failure) {
  if (!register_window_class(setup_.instance)) {
    failure = step_failure("create window", platform::system_error_text(static_cast<int>(GetLastError())));
    return false;
  }
  placement_ = initial_placement();
  const int x = placement_.x.value_or(CW_USEDEFAULT);
  // With x at CW_USEDEFAULT the system places the window itself and y is no coordinate any more,
  // so a remembered y counts only together with a remembered x.
  const int y = placement_.x ? placement_.y.value_or(CW_USEDEFAULT) : CW_USEDEFAULT;
  // `this` reaches window_procedure() as lpCreateParams. Messages sent during creation therefore
  // already run handle_message(), before this call returns and while controller_ is still null.
  HWND window = CreateWindowExW(0, kWindowClassName, kWindowTitle, WS_OVERLAPPEDWINDOW, x, y, placement_.width,
                                placement_.height, nullptr, nullptr, setup_.instance, this);
  if (window == nullptr) {
    failure = step_failure("create window", platform::system_error_text(static_cast<int>(GetLastError())));
    return false;
  }
  window_ = window;
  // Tasks posted before now get their wake-up message here; they run once the loop dispatches it.
  setup_.tasks->attach(window);
  // A start that asks for a special state, such as a shortcut set to run minimized, wins over the
  // remembered maximized state.
  const bool plain_start = show_command == SW_SHOWNORMAL || show_command == SW_SHOWDEFAULT;
  ShowWindow(window, placement_.maximized && plain_start ? SW_SHOWMAXIMIZED : show_command);
  UpdateWindow(window);
  track_placement();  // where the system put it, kept even if the user never moves it
  start_web_view();
  return true;
}

int WebView2Window::run() {
  MSG message;
  // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return exit_status_;
}

void WebView2Window::request_close() {
  // Posted as WM_CLOSE, this takes the same way as the window's close button, so the placement is
  // saved too. Once the window is gone it does nothing.
  if (HWND window = window_.load()) PostMessageW(window, WM_CLOSE, 0, 0);
}

void WebView2Window::post_to_page(const std::string& message) {
  // Without a web view, before the controller has arrived or after closed(), the message is
  // dropped and not kept for later.
  if (web_view_) web_view_->PostWebMessageAsString(platform::to_utf16(message).c_str());
}

// Returns at once; `chosen` is called later on the UI thread, with nothing when the user cancels.
// A request still in the queue when the window closes is dropped, and `chosen` is then not called.
void WebView2Window::pick_folder(const std::string& title, const std::string& start,
                                 std::function<void(std::optional<std::string>)> chosen) {
  // Not from inside the web view's event handler, which must not run a modal loop: from the
  // queue, soon after.
  setup_.tasks->post(
      [this, title, start, chosen = std::move(chosen)] { chosen(show_folder_dialog(window_.load(), title, start)); });
}

bool WebView2Window::bring_running_window_forward() {
  HWND window = FindWindowW(kWindowClassName, nullptr);
  // The first process may not have created its window yet; false lets the caller try again.
  if (window == nullptr) return false;
  // This process was started by the user, so it may hand the foreground on.
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  AllowSetForegroundWindow(process);
  // Only for a minimized window: SW_RESTORE would also bring a maximized one back to its normal
  // size.
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
  return true;
}

LRESULT CALLBACK WebView2Window::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The object is tied to the window here rather than after CreateWindowExW, because
  // handle_message() reads window_ and gets messages before that call returns.
  if (message == WM_NCCREATE) {
    auto* self = static_cast<WebView2Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->window_ = window;
  }
  // Messages before WM_NCCREATE, WM_GETMINMAXINFO for one, find no object and get the system's
  // default handling.
  if (WebView2Window* self = window_of(window)) return self->handle_message(message, wparam, lparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT WebView2Window::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
  // Kept in a local because WM_NCDESTROY sets window_ to null and the DefWindowProcW call at the
  // end still needs the handle.
  HWND window = window_.load();
  switch (message) {
    case kRunTasksMessage:
      setup_.tasks->run_pending();
      return 0;
    case WM_SIZE:
      // A minimized window's web view is hidden, which lets it stop drawing; the next other size
      // shows it again.
      if (controller_) controller_->put_IsVisible(wparam != SIZE_MINIMIZED);
      fit_web_view();
      track_placement();
      return 0;
    case WM_MOVE:
      // The web view does not notice that its parent moved; without this call, popups such as
      // drop-down lists could open in the old place.
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      track_placement();
      return 0;
    case WM_DPICHANGED: {
      // The size the system suggests for the new monitor's scale.
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      // The change of size and place comes back as WM_SIZE and WM_MOVE, which fit the web view and
      // track the new placement.
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ACTIVATE:
      // The keys go to the page again, as they did before the window lost the focus.
      if (LOWORD(wparam) != WA_INACTIVE && controller_)
        controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      break;
    // Bit 30 of lparam is set when the key was down already, so holding F11 toggles once and not
    // with each repeat.
    case WM_KEYDOWN:
      // The frame itself has the focus only before the page is there.
      if (wparam == VK_F11 && (lparam & (1 << 30)) == 0 && !modifier_held()) {
        toggle_full_screen();
        return 0;
      }
      break;
    case WM_CLOSE:
      // Must come before DestroyWindow(), which has window_ cleared before it returns;
      // remember_placement() saves nothing without a window.
      remember_placement();
      DestroyWindow(window);
      return 0;
    // wparam is zero when the session does not end after all; the window then goes on as before.
    case WM_ENDSESSION:
      // Windows ends the process soon after this returns: keep the window's place now.
      if (wparam != 0) remember_placement();
      return 0;
    case WM_DESTROY:
      // Here the window handle is still valid, so the web view is shut before its parent window is
      // gone.
      closed();
      PostQuitMessage(exit_status_);
      return 0;
    case WM_NCDESTROY:
      // Cut the tie to the object, so that a later message cannot reach it through the handle.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      window_ = nullptr;
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void WebView2Window::closed() {
  // The queue goes first, so that nothing posted from here on runs against a closing window.
  // Close() shuts the web view down now, whoever else still holds a reference. The null pointers
  // left by the resets are what post_to_page(), fit_web_view() and the page script's callback test
  // for.
  setup_.tasks->close();
  setup_.host->view_closed();
  if (controller_) controller_->Close();
  web_view_.Reset();
  controller_.Reset();
  environment_.Reset();
}

// ---- The web view's start-up

void WebView2Window::start_web_view() {
  // `created` holds a reference for the length of the call; the SDK holds its own while the work
  // is under way.
  auto created = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [this](HRESULT result, ICoreWebView2Environment* environment) {
        return on_environment_created(result, environment);
      });
  const HRESULT started = setup_.loader->create_environment(setup_.data_folder / kProfileFolderName, created.Get());
  // A failure can show at once in the returned value or later in the handler's result; both ways
  // lead to fail().
  if (FAILED(started)) fail("WebView2 environment", hresult_text(started));
}

HRESULT WebView2Window::on_environment_created(HRESULT result, ICoreWebView2Environment* environment) {
  HWND window = window_.load();
  if (window == nullptr) return S_OK;  // closed meanwhile
  if (FAILED(result) || environment == nullptr) {
    // A success code without an object would read as success in the message, so E_UNEXPECTED
    // stands in for it. The callback itself returns S_OK because the failure has been dealt with
    // here.
    fail("WebView2 environment", hresult_text(FAILED(result) ? result : E_UNEXPECTED));
    return S_OK;
  }
  // The assignment adds a reference; the pointer handed in is only lent for the length of the
  // callback.
  environment_ = environment;
  auto created = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [this](HRESULT result, ICoreWebView2Controller* controller) {
        return on_controller_created(result, controller);
      });
  const HRESULT started = environment_->CreateCoreWebView2Controller(window, created.Get());
  if (FAILED(started)) fail("WebView2 controller", hresult_text(started));
  return S_OK;
}

HRESULT WebView2Window::on_controller_created(HRESULT result, ICoreWebView2Controller* controller) {
  if (window_.load() == nullptr) {
    // The window went while the controller was being made. closed() has run and knew nothing of
    // this controller, so it is closed here.
    if (controller != nullptr) controller->Close();
    return S_OK;
  }
  if (FAILED(result) || controller == nullptr) {
    fail("WebView2 controller", hresult_text(FAILED(result) ? result : E_UNEXPECTED));
    return S_OK;
  }
  // Set before configure_web_view(), which works on the member.
  controller_ = controller;
  const HRESULT configured = configure_web_view();
  if (FAILED(configured)) {
    fail("WebView2 controller", hresult_text(configured));
    return S_OK;
  }
  // The WM_SIZE messages up to now found no controller, so size and visibility are brought up to
  // date once by hand.
  fit_web_view();
  controller_->put_IsVisible(!IsIconic(window_.load()));
  // The keys go to the page from the start, not to the empty frame around it.
  if (GetForegroundWindow() == window_.load()) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  return S_OK;
}

HRESULT WebView2Window::configure_web_view() {
  // Fills web_view_; from here on post_to_page() delivers.
  HRESULT result = controller_->get_CoreWebView2(&web_view_);
  if (FAILED(result)) return result;

  ComPtr<ICoreWebView2Settings> settings;
  result = web_view_->get_Settings(&settings);
  if (FAILED(result)) return result;
  settings->put_AreDefaultContextMenusEnabled(FALSE);
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  ComPtr<ICoreWebView2Settings3> keys;
  // A runtime without ICoreWebView2Settings3 fails the query and keeps the browser's own
  // shortcuts, such as F5 for reload; start-up goes on either way.
  if (SUCCEEDED(settings.As(&keys))) keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);

  // The registrations last as long as the web view; their tokens are not needed.
  EventRegistrationToken token{};
  // WebResourceRequested is raised only for addresses that match a filter, so without this line
  // serve_request() would not be asked for the page or its parts.
  web_view_->AddWebResourceRequestedFilter((platform::to_utf16(kWebView2PageOrigin) + L"*").c_str(),
                                           COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  web_view_->add_WebResourceRequested(make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
                                          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                                            serve_request(args);
                                            return S_OK;
                                          })
                                          .Get(),
                                      &token);
  web_view_->add_NavigationStarting(
      make_handler<ICoreWebView2NavigationStartingEventHandler>([this](ICoreWebView2*,
                                                                       ICoreWebView2NavigationStartingEventArgs* args) {
        on_navigation_starting(args);
        return S_OK;
      }).Get(),
      &token);
  web_view_->add_NavigationCompleted(
      make_handler<ICoreWebView2NavigationCompletedEventHandler>([this](
                                                                     ICoreWebView2*,
                                                                     ICoreWebView2NavigationCompletedEventArgs* args) {
        on_navigation_completed(args);
        return S_OK;
      }).Get(),
      &token);
  web_view_->add_NewWindowRequested(
      make_handler<ICoreWebView2NewWindowRequestedEventHandler>([](ICoreWebView2*,
                                                                   ICoreWebView2NewWindowRequestedEventArgs* args) {
        // Handled without a new window given: no window opens.
        args->put_Handled(TRUE);
        return S_OK;
      }).Get(),
      &token);
  web_view_->add_WebMessageReceived(
      make_handler<ICoreWebView2WebMessageReceivedEventHandler>([this](ICoreWebView2*,
                                                                       ICoreWebView2WebMessageReceivedEventArgs* args) {
        on_web_message(args);
        return S_OK;
      }).Get(),
      &token);
  web_view_->add_ProcessFailed(
      make_handler<ICoreWebView2ProcessFailedEventHandler>([this](ICoreWebView2*,
                                                                  ICoreWebView2ProcessFailedEventArgs* args) {
        on_process_failed(args);
        return S_OK;
      }).Get(),
      &token);
  controller_->add_AcceleratorKeyPressed(
      make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
          [this](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
            on_accelerator_key(args);
            return S_OK;
          })
          .Get(),
      &token);

  // Before the navigation, so that the host has its view when the page's first message arrives.
  setup_.host->attach(this);
  // The page's interface must be in place before the page's own scripts run: navigate once the
  // script is installed.
  return web_view_->AddScriptToExecuteOnDocumentCreated(
      platform::to_utf16(bridge_script(BridgeAdapter::kWebView2)).c_str(),
      make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([this](HRESULT result, LPCWSTR) {
        // Null when closed() ran while the script was being installed; there is nothing left to
        // navigate.
        if (!web_view_) return S_OK;
        if (FAILED(result)) {
          fail("WebView2 page script", hresult_text(result));
        } else {
          navigate_to_page();
        }
        return S_OK;
      }).Get());
}

void WebView2Window::navigate_to_page() {
  // The result covers only the start of the navigation; how it ended comes to
  // on_navigation_completed(). Apart from start-up, this also brings the page back after its
  // process failed.
  const HRESULT result = web_view_->Navigate(platform::to_utf16(page_url()).c_str());
  if (FAILED(result)) fail("WebView2 navigate", hresult_text(result));
}

void WebView2Window::fail(const std::string& step, const std::string& text) {
  // One broken step can set off others; the first is reported and the rest are dropped. The flag
  // also keeps remember_placement() from saving the place of a window that failed.
  if (failed_) return;
  failed_ = true;
  exit_status_ = 1;
  // Reported from the message loop, not from inside the web view's callback; the window goes
  // first, so that no empty window stands behind the message.
  setup_.tasks->post([this, line = step_failure(step, text)] {
    HWND window = window_.load();
    if (window != nullptr) ShowWindow(window, SW_HIDE);
    report_startup_failure(line);
    // Read again, because the message box runs a message loop of its own and the window may have
    // been destroyed in the meantime. DestroyWindow() leads through WM_DESTROY to the end of
    // run(), which returns the 1 set above.
    if ((window = window_.load()) != nullptr) DestroyWindow(window);
  });
}

// ---- The web view's events

void WebView2Window::serve_request(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  LPWSTR uri = nullptr;
  if (FAILED(args->get_Request(&request)) || FAILED(request->get_Uri(&uri))) return;
  // take_text() frees the address as it copies it, so no later return has to.
  const std::optional<PageResponse> page = serve(take_text(uri), kWebView2PageOrigin);

  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (page) {
    std::string headers;
    bool has_content_type = false;
    for (const auto& [name, value] : page->headers) {
      // Header names are compared without regard to case, so a type the page brings itself wins
      // and mime_type only fills the gap. With one header "Cache-Control: no-store" and the type
      // text/html, the text becomes "Cache-Control: no-store\r\nContent-Type: text/html\r\n".
      has_content_type = has_content_type || _stricmp(name.c_str(), "Content-Type") == 0;
      headers += name + ": " + value + "\r\n";
    }
    if (!has_content_type) headers += "Content-Type: " + std::string(page->mime_type) + "\r\n";
    ComPtr<IStream> body;
    // SHCreateMemStream copies the bytes, so the web view can read them after `page` is gone.
    // Attach() takes over the reference the call returns; ordinary assignment would add a second
    // one and leak the stream.
    body.Attach(
        SHCreateMemStream(reinterpret_cast<const BYTE*>(page->body.data()), static_cast<UINT>(page->body.size())));
    if (!body) return;
    environment_->CreateWebResourceResponse(body.Get(), 200, L"OK", platform::to_utf16(headers).c_str(), &response);
  } else {
    environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"Content-Type: text/plain; charset=utf-8",
                                            &response);
  }
  if (response) args->put_Response(response.Get());
}

void WebView2Window::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR uri = nullptr;
  if (FAILED(args->get_Uri(&uri))) return;
  // The view stays on the page's own origin. A cancelled navigation leaves the present page
  // standing, so the host is not told that a new one started.
  if (!under_page_origin(take_text(uri))) {
    args->put_Cancel(TRUE);
    return;
  }
  setup_.host->page_started();
}

void WebView2Window::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
  BOOL success = FALSE;
  // Navigations that failed, among them those cancelled in on_navigation_starting(), are not
  // reported to the host as loaded.
  if (FAILED(args->get_IsSuccess(&success)) || !success) return;
  LPWSTR uri = nullptr;
  if (SUCCEEDED(web_view_->get_Source(&uri))) setup_.host->page_loaded(take_text(uri));
}

void WebView2Window::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR text = nullptr;
  LPWSTR source = nullptr;
  // Only text is spoken on the bridge: anything else is not a call.
  if (FAILED(args->TryGetWebMessageAsString(&text))) return;
  // Copied and freed before the next early return, which would otherwise leak the string.
  const std::string message = take_text(text);
  if (FAILED(args->get_Source(&source))) return;
  // The host gets the sender's address along with the text.
  setup_.host->on_message(message, take_text(source));
}

void WebView2Window::on_accelerator_key(ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
  UINT key = 0;
  COREWEBVIEW2_KEY_EVENT_KIND kind{};
  // While the page has the focus, the frame gets no WM_KEYDOWN, so F11 is caught here as well. Any
  // other key goes on to the page untouched.
  if (FAILED(args->get_VirtualKey(&key)) || key != VK_F11 || FAILED(args->get_KeyEventKind(&kind))) return;
  if (modifier_held()) return;
  args->put_Handled(TRUE);  // the page never sees F11, up or down
  COREWEBVIEW2_PHYSICAL_KEY_STATUS status{};
  // If the key's status cannot be read, the press counts as a first one and toggles.
  const bool repeated = SUCCEEDED(args->get_PhysicalKeyStatus(&status)) && status.WasKeyDown;
  if ((kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN || kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) &&
      !repeated)
    toggle_full_screen();
}

void WebView2Window::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  // Kinds not named below, the exit of a GPU process for example, need no action here: the web
  // view recovers from them itself.
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    // The web view is gone for good: say so rather than stand there empty.
    fail("WebView2", "the Microsoft Edge WebView2 process ended; start Velmora again");
  } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
             kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
    // The page's process died or hangs: the page comes back, the show goes on meanwhile.
    navigate_to_page();
  }
}

// ---- Size, place and full screen

app::WindowPlacement WebView2Window::initial_placement() {
  std::optional<app::WindowPlacement> remembered;
  auto read = app::read_window_placement(setup_.data_folder);
  if (read) {
    remembered = read.value();
  } else {
    // Remembered settings that cannot be read are not overwritten when the window closes; this run
    // starts with the default placement and saves nothing.
    placement_writable_ = false;
    std::cerr << "velmora: " << read.error().printed() << "\n";
  }
  std::vector<app::ScreenArea> areas = work_areas();
  // A remembered placement was measured in physical pixels by track_placement(), so it is used
  // without scaling.
  if (remembered) return app::place_window(remembered, areas);
  // The default size is in the primary monitor's logical pixels.
  const double scale = static_cast<double>(GetDpiForSystem()) / USER_DEFAULT_SCREEN_DPI;
  // Sizes go to logical pixels for place_window() and the result goes back. At 144 DPI the scale
  // is 144 / 96 = 1.5: a work area of 2880 by 1560 is passed as 1920 by 1040, and an answer of
  // 1200 by 800 becomes a window of 1800 by 1200.
  for (auto& area : areas) {
    area.width = static_cast<int>(area.width / scale);
    area.height = static_cast<int>(area.height / scale);
  }
  app::WindowPlacement placement = app::place_window(std::nullopt, areas);
  placement.width = static_cast<int>(placement.width * scale);
  placement.height = static_cast<int>(placement.height * scale);
  return placement;
}

void WebView2Window::track_placement() {
  HWND window = window_.load();
  // Only the normal, visible state is recorded. The rectangle of a maximized, minimized or
  // full-screen window would overwrite the size the window should go back to, and before the first
  // ShowWindow there is no settled place yet.
  if (window == nullptr || full_screen_ || IsIconic(window) || IsZoomed(window) || !IsWindowVisible(window)) return;
  RECT rect{};
  if (!GetWindowRect(window, &rect)) return;
  placement_.x = rect.left;
  placement_.y = rect.top;
  placement_.width = std::max(1L, rect.right - rect.left);
  placement_.height = std::max(1L, rect.bottom - rect.top);
}

void WebView2Window::remember_placement() {
  HWND window = window_.load();
  if (!placement_writable_ || window == nullptr || failed_) return;
  app::WindowPlacement placement = placement_;
  // placement_ still holds the last normal rectangle, and the flag is saved beside it. In full
  // screen the state from before the switch counts, so full screen itself is not remembered.
  placement.maximized = full_screen_ ? windowed_maximized_ : IsZoomed(window) != 0;
  // A failed save is only printed; the window closes all the same.
  if (Status saved = app::save_window_placement(setup_.data_folder, placement); !saved)
    std::cerr << "velmora: " << saved.error().printed() << "\n";
}

void WebView2Window::toggle_full_screen() {
  HWND window = window_.load();
  if (window == nullptr) return;
  if (!full_screen_) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    // GetWindowPlacement() fails unless the length is set first.
    windowed_placement_.length = sizeof windowed_placement_;
    if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor) ||
        !GetWindowPlacement(window, &windowed_placement_))
      return;
    windowed_style_ = GetWindowLongPtrW(window, GWL_STYLE);
    windowed_maximized_ = IsZoomed(window) != 0;
    // Set before the window is changed: SetWindowPos() below sends WM_SIZE and WM_MOVE at once,
    // and track_placement() would take the monitor's rectangle for the window's normal one.
    full_screen_ = true;
    // Borderless over the whole monitor, panels included.
    const RECT& area = monitor.rcMonitor;
    // Takes off the title bar, the sizing border and the buttons, and leaves other style bits such
    // as WS_VISIBLE as they are.
    SetWindowLongPtrW(window, GWL_STYLE, windowed_style_ & ~static_cast<LONG_PTR>(WS_OVERLAPPEDWINDOW));
    SetWindowPos(window, HWND_TOP, area.left, area.top, area.right - area.left, area.bottom - area.top,
                 SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
  } else {
    // The frame's style comes back first, so that the saved placement is applied to a window with
    // its borders.
    SetWindowLongPtrW(window, GWL_STYLE, windowed_style_);
    SetWindowPlacement(window, &windowed_placement_);
    // Neither moves nor sizes: SWP_FRAMECHANGED makes the system work out the frame again after
    // the change of style.
    SetWindowPos(window, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
    // Cleared last, so the size and move messages of the way back are not tracked either;
    // placement_ keeps the rectangle from before full screen.
    full_screen_ = false;
  }
}

void WebView2Window::fit_web_view() {
  HWND window = window_.load();
  if (!controller_ || window == nullptr) return;
  RECT bounds{};
  // The client rectangle starts at 0, 0, and the controller's bounds are in the parent's client
  // coordinates, so it is passed on as it is.
  GetClientRect(window, &bounds);
  controller_->put_Bounds(bounds);
}

}  // namespace velmora::shell::windows
