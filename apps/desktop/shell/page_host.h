// The page host: everything between the control page and the program that does not depend on
// which web view shows the page. A backend (WebKitGTK on Linux, WebView2 on Windows) only moves
// text: it hands the page's messages in, posts the host's messages out, runs tasks on its UI
// thread and shows folder dialogs.
//
// The page and the host speak JSON text, the same on every web view:
//   page -> host   {"id": 7, "cmd": "show_next", "args": {...}}
//   host -> page   {"id": 7, "answer": {...}}        the command's answer
//                  {"id": 7, "error": "reason"}      the call was refused
//                  {"event": "show-changed", "payload": "..."}
// The page side of it is page_interface.js, joined with the backend's small adapter
// (bridge_script()). Every call is answered exactly once, also when the page goes away first.
//
// Threads: the host's methods run on the backend's UI thread, except emit(), which any thread
// may call. Answers and events reach the page in order, on the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/app/command_surface.h"
#include "velmora/pedals/event_sink.h"
#include "velmora/thread_annotations.h"

namespace velmora::shell {

// Where each web view serves the page from. Nothing of the page is read from disk or the network:
// the backend answers every request under its origin from the compiled-in assets (serve()).
inline constexpr std::string_view kWebKitPageOrigin = "velmora://app/";
// A name no resolver answers (".invalid" is reserved), so a request the host does not take
// cannot reach the network.
inline constexpr std::string_view kWebView2PageOrigin = "https://velmora.invalid/";
inline constexpr std::string_view kPageFile = "index.html";

inline constexpr const char* kPickFolderTitle = "Choose MP3/WAV folder for live show";
inline constexpr const char* kPickMusicFolderTitle = "Choose a music folder";

// The page may load its own files and nothing else; no inline script, no network.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

enum class BridgeAdapter { kWebKit, kWebView2 };

// The script a backend installs before any script of the page runs: page_interface.js with the
// adapter for its web view.
std::string bridge_script(BridgeAdapter adapter);

// One of the page's files, ready to send.
struct PageResponse {
  std::string_view mime_type;                                // "text/html; charset=utf-8"
  std::string_view body;                                     // static: lives as long as the program
  std::vector<std::pair<std::string, std::string>> headers;  // CSP, Content-Type, nosniff
};

// The page's file at `url` when `url` lies under `origin`, else nothing (the backend then
// answers "not found"). The bridge scripts are installed, never served.
std::optional<PageResponse> serve(std::string_view url, std::string_view origin);

// What a backend does for the host.
class PageView {
 public:
  virtual ~PageView() = default;
  // Hands one message (JSON text, above) to the page. UI thread; the page is listening.
  virtual void post_to_page(const std::string& message) = 0;
  // Shows a folder dialog titled `title`, opening at `start`; `chosen` gets the folder (UTF-8)
  // or nothing when the user cancels. UI thread; the UI thread goes on meanwhile.
  virtual void pick_folder(const std::string& title, const std::string& start,
                           std::function<void(std::optional<std::string>)> chosen) = 0;
};

// Runs a task on the UI thread soon, in the order of the calls; callable from any thread, for as
// long as the process runs.
using UiThreadPoster = std::function<void(std::function<void()> task)>;

class PageHost final : public pedals::EventSink, public std::enable_shared_from_this<PageHost> {
 public:
  // `origin`: the page's origin on this backend; messages from elsewhere are refused.
  PageHost(UiThreadPoster post_to_ui, std::string origin);

  // Commands are served from here on; calls before that are refused ("Velmora is still starting").
  // `surface` must outlive the host's use of it (until view_closed()).
  void serve_commands(const app::CommandSurface* surface);
  // Where the show folder dialog opens.
  void set_pick_folder_start(std::string folder);

  // The backend's view exists; it is used until view_closed().
  void attach(PageView* view);
  // A message from the page, with the URI of the document that sent it. A message without a
  // numeric "id" has nobody to answer and is dropped; the id is read even from a call too deep
  // or too broken to take, when it comes before the fault.
  void on_message(std::string_view text, std::string_view source_uri);
  // Navigation started: the page is not listening until page_loaded(). Answers to the earlier
  // document's calls are dropped: the next document numbers its calls afresh.
  void page_started();
  // The document at `uri` has loaded; when it is the app's own page, events flow to it.
  void page_loaded(std::string_view uri);
  // The view is gone: calls still open are dropped (their answers go nowhere), events stop.
  void view_closed();

  // Any thread. Events before the page listens wait for it; after view_closed() they are dropped.
  void emit(std::string_view event, const std::string& payload) override;

  // The host -> page messages, as text (also for tests and the test host).
  static std::string answer_message(double id, const app::Json& answer);
  static std::string error_message(double id, const std::string& reason);
  static std::string event_message(std::string_view event, const std::string& payload);

 private:
  // Implemented in page_host.cc.
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::shell
