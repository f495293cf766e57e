// velmora: the window a performer starts. Opens the control page and serves its commands; the
// foot pedals drive the show while another window has the focus.
//
//   velmora [--automation]
//   velmora --help | --version
//
// --automation lets WebKitWebDriver drive the page; the test suite passes it, nobody else needs it.
// Start-up: GTK (a display is required), one window per data folder (a second start brings the
// open window forward and ends with status 0), the data folder, the library and show controller
// (with its audio thread), the show it had when it last ended (show.state.json), the foot pedals,
// then the window. A failed step ends the program with its
// name on standard error and exit status 1; neither the pedals nor config.audio.json ever stop
// start-up.
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <variant>

#include "page_host.h"
#include "single_instance.h"
#include "velmora/app/startup.h"
#include "velmora/app/version.h"
#include "velmora/platform.h"
#include "webkit_window.h"
#include "window_app.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The help text is also the source of the manual page (help2man): options as "  --name  text",
// sections as lines ending in a colon.
void print_usage(std::ostream& out) {
  out << "Usage: velmora [--automation]\n"
         "Opens the Velmora window: Song Book, live show setlist, show and foot pedals.\n"
         "It needs a graphical session (X11; DISPLAY). One window at a time: a second\n"
         "start brings the open window to the front and ends.\n"
         "\n"
         "Options:\n"
         "  --automation  let WebKitWebDriver drive the page (for the test suite)\n"
         "  -h, --help    print this help and exit\n"
         "  --version     print the version and exit\n"
         "GTK's own options, such as --display=DISPLAY, are taken as well.\n"
         "\n"
         "Exit status:\n"
         "  0  the window was closed, the program ended with Ctrl+C or SIGTERM, or\n"
         "     the open window was brought to the front\n"
         "  1  start-up failed: no display, no home folder, a configuration the\n"
         "     library rejects, or an open window that does not answer (the failed\n"
         "     step goes to standard error)\n"
         "  2  an unknown argument\n";
}

}  // namespace

int main(int argc, char** argv) {
  velmora::shell::prepare_memory_settings();  // before any thread starts
  g_set_prgname("velmora");
  g_set_application_name(velmora::app::kProductName);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      print_usage(std::cout);  // also where there is no display
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {  // no display, sound or data folder needed
      std::cout << "velmora " << velmora::app::kVersion << "\n";
      return 0;
    }
  }

  // No display means no window: say so plainly instead of GTK's warning.
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::cerr << "velmora: running the application failed: cannot open a window without a display (DISPLAY=\""
              << (display != nullptr ? display : "") << "\", WAYLAND_DISPLAY=\"" << (wayland != nullptr ? wayland : "")
              << "\"); start it in a desktop session, or use velmora-cli\n";
    return kExitFailed;
  }

  velmora::shell::WindowOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) {
      options.allow_automation = true;
    } else {  // GTK took its own options (--display and the like) out of argv already
      std::cerr << "velmora: unknown argument " << argv[i] << "\n";
      print_usage(std::cerr);
      return kExitUsage;
    }
  }

  // One window per data folder: a second start ends here, before it starts anything. Without a
  // data folder start-up says why below.
  std::unique_ptr<velmora::shell::SingleInstance> instance;
  if (auto data_folder = velmora::app::default_data_folder()) {
    auto claim = velmora::shell::SingleInstance::claim(*data_folder, std::cerr);
    if (std::holds_alternative<velmora::shell::SingleInstance::Forwarded>(claim)) return 0;
    if (auto* failure = std::get_if<velmora::shell::SingleInstance::Failure>(&claim)) {
      std::cerr << "velmora: " << failure->text << "\n";
      return kExitFailed;
    }
    instance = std::move(std::get<std::unique_ptr<velmora::shell::SingleInstance>>(claim));
  }

  // Events wait in the host until the page is there to show them.
  auto host = std::make_shared<velmora::shell::PageHost>(velmora::shell::gtk_ui_poster(),
                                                         std::string(velmora::shell::kWebKitPageOrigin));
  auto started = velmora::shell::start_window_app(host, std::cerr);
  if (auto* failure = std::get_if<velmora::app::StartupFailure>(&started)) {
    std::cerr << "velmora: " << failure->line() << "\n";
    return kExitFailed;
  }
  velmora::shell::WindowApp& app = *std::get<std::unique_ptr<velmora::shell::WindowApp>>(started);
  host->serve_commands(&app.surface);
  host->set_pick_folder_start(velmora::platform::path_to_utf8(app.pick_folder_start));
  options.data_folder = app.state->data_folder;

  {
    velmora::shell::WebKitWindow window(host, options);
    // Ctrl+C, logout and kill end the program as closing the window does. The request comes on
    // a thread of its own; the main loop is GTK's thread's to end.
    velmora::platform::call_on_end_request([] {
      g_idle_add(
          +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    });
    window.show();
    if (instance) instance->serve(window.toplevel());
    gtk_main();  // until the window closes
  }
  // The next start may open its window while this one ends.
  instance.reset();

  // An orderly end: release the pedal keys, and let a Build or an action under way finish its
  // write.
  velmora::shell::stop_window_app(app);
  return 0;
}
