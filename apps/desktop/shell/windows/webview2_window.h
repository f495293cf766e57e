// The window: one top-level window titled "Velmora" with a WebView2 showing the control page,
// and the page's side of the page host (PageView).
//
// The page is served by the program itself under https://velmora.invalid/ from the compiled-in
// assets (serve()); every other request under that origin is "not found", navigation anywhere
// else is cancelled and new windows are refused. Context menus, the developer tools, the status
// bar, zoom and the browser's own keys (reload, find, print) are off: it is an instrument panel,
// not a browser. F11 toggles full screen wherever the focus is.
//
// The window opens at a size that fits the screen, as it was when last closed (config.window.json,
// window_placement.h). Sizes and positions there are the system's pixels, since the program is
// aware of each monitor's scale; the default size is scaled to the primary monitor's.
//
// Everything here runs on the UI thread, the one that created the window and runs its message
// loop, except request_close().
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "page_host.h"
#include "ui_task_queue.h"
#include "velmora/app/window_placement.h"
#include "webview2_loader.h"
#include "webview2_sdk.h"

namespace velmora::shell::windows {

inline constexpr const wchar_t* kWindowClassName = L"VelmoraWindow";
inline constexpr const wchar_t* kWindowTitle = L"Velmora";

// What the window needs from start-up; all of it outlives the window.
struct WindowSetup {
  HINSTANCE instance = nullptr;
  // Where config.window.json is kept, and the web view's profile (<data folder>\WebView2).
  std::filesystem::path data_folder;
  const WebView2Loader* loader = nullptr;
  std::shared_ptr<PageHost> host;
  std::shared_ptr<UiTaskQueue> tasks;
};

class WebView2Window final : public PageView {
 public:
  explicit WebView2Window(WindowSetup setup);
  ~WebView2Window() override;
  WebView2Window(const WebView2Window&) = delete;
  WebView2Window& operator=(const WebView2Window&) = delete;

  // Creates and shows the window (`show_command` as WinMain got it) and starts the web view,
  // which comes up while the message loop runs. False when the window cannot be created, with
  // the failed step in `failure`.
  bool open(int show_command, std::string& failure);

  // Runs the message loop until the window is gone. Answers the exit status: 0, or 1 when the
  // web view could not start (already reported to the user).
  int run();

  // Any thread, also after the window is gone: closes the window as its close button does.
  void request_close();

  // PageView.
  void post_to_page(const std::string& message) override;
  void pick_folder(const std::string& title, const std::string& start,
                   std::function<void(std::optional<std::string>)> chosen) override;

  // Restores the Velmora window of another process if it is minimised and brings it to the
  // front. False when there is no such window (yet).
  static bool bring_running_window_forward();

 private:
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam);

  // Start-up of the web view, each step in the previous one's completion.
  void start_web_view();
  HRESULT on_environment_created(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT on_controller_created(HRESULT result, ICoreWebView2Controller* controller);
  HRESULT configure_web_view();
  void navigate_to_page();
  // Reports a failed step as start-up failures are, then closes the window: exit status 1.
  void fail(const std::string& step, const std::string& text);

  // The web view's events.
  void serve_request(ICoreWebView2WebResourceRequestedEventArgs* args);
  void on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
  void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
  void on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void on_accelerator_key(ICoreWebView2AcceleratorKeyPressedEventArgs* args);
  void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);

  // Sizes and places the window before it is shown, from config.window.json and the monitors.
  app::WindowPlacement initial_placement();
  // Keeps the size and place of the window while it is neither maximised, minimised nor full
  // screen.
  void track_placement();
  // Writes config.window.json as the window closes.
  void remember_placement();
  void toggle_full_screen();
  void fit_web_view();
  void closed();

  WindowSetup setup_;
  // Read by request_close() on any thread.
  std::atomic<HWND> window_{nullptr};
  int exit_status_ = 0;
  bool failed_ = false;

  Microsoft::WRL::ComPtr<ICoreWebView2Environment> environment_;
  Microsoft::WRL::ComPtr<ICoreWebView2Controller> controller_;
  Microsoft::WRL::ComPtr<ICoreWebView2> web_view_;

  app::WindowPlacement placement_;
  // False when config.window.json could not be used: it is left as the user has it.
  bool placement_writable_ = true;
  bool full_screen_ = false;
  // The window as it was before full screen, to go back to.
  WINDOWPLACEMENT windowed_placement_{};
  LONG_PTR windowed_style_ = 0;
  bool windowed_maximized_ = false;
};

}  // namespace velmora::shell::windows
