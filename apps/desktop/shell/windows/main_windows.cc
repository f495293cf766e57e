// velmora.exe: the window a performer starts on Windows. Opens the control page in a WebView2
// and serves its commands; the foot pedals drive the show while another window has the focus.
//
//   velmora.exe
//   velmora.exe --help | --version
//
// Start-up: one Velmora window per user session (a second start brings the first window to the
// front), WebView2Loader.dll from the program's folder and the WebView2 Runtime, the data folder,
// the library and show controller, the pedals, then the window and its web view. A failed step
// is told on standard error, in startup.log in the data folder and in a message box; the program
// then ends with status 1.
#include <windows.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "console_streams.h"
#include "page_host.h"
#include "startup_report.h"
#include "ui_task_queue.h"
#include "velmora/app/startup.h"
#include "velmora/app/version.h"
#include "velmora/platform.h"
#include "velmora/platform_utf16.h"
#include "webview2_loader.h"
#include "webview2_window.h"
#include "window_app.h"

namespace {

namespace windows = velmora::shell::windows;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Held for the life of the process: its name tells a second start that a window is open.
constexpr const wchar_t* kSingleInstanceMutex = L"Local\\app.velmora.desktop.window";

void print_usage(std::ostream& out) {
  out << "Usage: velmora\n"
         "Opens the Velmora window: Song Book, live show setlist, show and foot pedals.\n"
         "It needs the Microsoft Edge WebView2 Runtime.\n"
         "\n"
         "Options:\n"
         "  -h, --help    print this help and exit\n"
         "  --version     print the version and exit\n"
         "\n"
         "Exit status:\n"
         "  0  the window was closed, or Velmora's window was open already (it comes to\n"
         "     the front)\n"
         "  1  start-up failed: no WebView2 Runtime, no data folder, or a configuration the\n"
         "     library rejects (the failed step goes to standard error, startup.log in the\n"
         "     data folder and a message box)\n"
         "  2  an unknown argument\n";
}

std::vector<std::string> arguments() {
  std::vector<std::string> list;
  int count = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) list.push_back(velmora::platform::to_utf8(wide[i]));
    LocalFree(wide);
  }
  return list;
}

// A second start while the first one's window opens: it shows up within moments.
void bring_first_window_forward() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!windows::WebView2Window::bring_running_window_forward() && std::chrono::steady_clock::now() < deadline)
    Sleep(100);
}

class ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

int fail(const std::string& text) {
  windows::report_startup_failure(text);
  return kExitFailed;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show_command) {
  // No DLL from the current folder: a document folder the program was started in could hold
  // one. (The web view's runtime loads its own DLLs from its own folder, so the search path is
  // otherwise left as the system has it; the loader itself is loaded by full path.)
  SetDllDirectoryW(L"");
  windows::connect_standard_streams();

  for (const std::string& argument : arguments()) {
    if (argument == "--help" || argument == "-h") {
      print_usage(std::cout);
      std::cout.flush();
      return 0;
    }
    if (argument == "--version") {  // no runtime, sound or data folder needed
      std::cout << "velmora " << velmora::app::kVersion << std::endl;
      return 0;
    }
    std::cerr << "velmora: unknown argument " << argument << "\n";
    print_usage(std::cerr);
    return kExitUsage;
  }

  // The mutex is never released: it goes with the process.
  CreateMutexW(nullptr, FALSE, kSingleInstanceMutex);
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    bring_first_window_forward();
    return 0;
  }

  ComApartment com;
  if (FAILED(com.result())) return fail(windows::step_failure("COM", windows::hresult_text(com.result())));

  // The web view before anything else: without it there is no window to start the show for.
  const auto program = velmora::platform::program_path();
  auto loaded = windows::WebView2Loader::load(program ? program->parent_path() : std::filesystem::path("."));
  if (auto* failure = std::get_if<windows::LoaderFailure>(&loaded)) return fail(failure->text);
  const auto& loader = std::get<windows::WebView2Loader>(loaded);
  HRESULT probe = S_OK;
  if (!loader.runtime_version(probe)) {
    if (FAILED(probe)) return fail(windows::step_failure("WebView2 runtime", windows::hresult_text(probe)));
    return fail(windows::kRuntimeMissingText);
  }

  auto tasks = std::make_shared<windows::UiTaskQueue>();
  auto host =
      std::make_shared<velmora::shell::PageHost>(tasks->poster(), std::string(velmora::shell::kWebView2PageOrigin));
  auto started = velmora::shell::start_window_app(host, std::cerr);
  if (auto* failure = std::get_if<velmora::app::StartupFailure>(&started)) return fail(failure->line());
  auto app = std::move(std::get<std::unique_ptr<velmora::shell::WindowApp>>(started));
  host->serve_commands(&app->surface);
  host->set_pick_folder_start(velmora::platform::path_to_utf8(app->pick_folder_start));

  int status = kExitFailed;
  {
    windows::WebView2Window window(windows::WindowSetup{instance, app->state->data_folder, &loader, host, tasks});
    std::string failure;
    if (window.open(show_command, failure)) {
      // Ctrl+C in the console it was started from ends it as closing does. The request comes
      // on a thread of its own; through the queue it reaches the window only while it exists.
      velmora::platform::call_on_end_request([tasks, &window] { tasks->post([&window] { window.request_close(); }); });
      status = window.run();
    } else {
      tasks->close();
      host->view_closed();
      windows::report_startup_failure(failure);
    }
  }

  // An orderly end: release the pedal keys, and let a Build or an action under way finish its
  // write.
  velmora::shell::stop_window_app(*app);
  return status;
}
