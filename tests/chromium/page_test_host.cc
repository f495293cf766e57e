// page_test_host: the native side of the control page as a web view backend plays it, over
// standard input and output, so that a test can show the page in a browser it drives itself.
// The app, the page host and the page's files are the real ones; only the web view is the
// test's.
//
//   page_test_host --bridge-script           prints the script the WebView2 backend installs
//   page_test_host [--pick-folder FOLDER]    starts the app and serves the page; the folder
//                                            dialog answers FOLDER, or is cancelled without it
//
// One JSON object a line each way, as the WebView2 backend gets and gives them:
//   in   {"message": text, "source": uri}    a message from the page's document at uri
//        {"started": true}                   a navigation started
//        {"loaded": uri}                     the document at uri has loaded
//        {"request": url, "id": n}           the web view asks for url
//   out  {"ready": true}                     the app has started: commands are served
//        {"post": text}                      a message for the page
//        {"response": n, "status": 200 or 404, "headers": [[name, value], ...], "body": base64}
//        {"pick_folder": title, "start": folder}   a folder dialog was shown
// The end of standard input closes the view and ends the app in order; exit status 0 then, 1
// when start-up failed (the failed step on standard error), 2 for a wrong argument.
//
// As in the real backends, one thread is the UI thread (main's): the page host, the requests
// and the posts run there. Standard input is read on a thread of its own, which only queues.
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "page_host.h"
#include "velmora/app/command_result.h"
#include "velmora/platform.h"
#include "velmora/thread_annotations.h"
#include "window_app.h"

namespace {

using velmora::app::Json;
namespace shell = velmora::shell;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The UI thread's task queue: tasks run on main's thread, in the order they were posted.
class UiQueue {
 public:
  // Any thread. After close() the task is dropped.
  void post(std::function<void()> task) {
    velmora::MutexLock hold(mutex_);
    if (closed_) return;
    tasks_.push_back(std::move(task));
    wake_.notify_one();
  }

  // UI thread: runs tasks until quit() was called and every task posted before it has run.
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        velmora::MutexLock hold(mutex_);
        while (tasks_.empty() && !quitting_) wake_.wait(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  // Any thread: run() returns once the tasks before this call have run.
  void quit() {
    velmora::MutexLock hold(mutex_);
    quitting_ = true;
    wake_.notify_one();
  }

  // UI thread, after run(): runs what is left, then takes no more tasks.
  void close() {
    for (;;) {
      std::deque<std::function<void()>> left;
      {
        velmora::MutexLock hold(mutex_);
        if (tasks_.empty()) {
          closed_ = true;
          return;
        }
        left.swap(tasks_);
      }
      for (auto& task : left) task();
    }
  }

 private:
  velmora::Mutex mutex_;
  velmora::CondVar wake_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  bool quitting_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
};

// Standard output carries whole lines only, whichever thread writes.
class Output {
 public:
  void line(const Json& value) {
    // Replaced, not thrown: a text that is not UTF-8 still reaches the test, visibly.
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    velmora::MutexLock hold(mutex_);
    std::cout << text << '\n' << std::flush;
  }

 private:
  velmora::Mutex mutex_;
};

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(n >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    text += kAlphabet[(n >> 18) & 63];
    text += kAlphabet[(n >> 12) & 63];
    text += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

// The answer to a request, as the WebView2 backend makes its WebResourceResponse.
Json response_line(const Json& id, std::string_view url) {
  Json line = Json::object();
  line["response"] = id;
  Json headers = Json::array();
  auto served = shell::serve(url, shell::kWebView2PageOrigin);
  if (!served) {
    line["status"] = 404;
    headers.push_back(Json::array({"Content-Type", "text/plain; charset=utf-8"}));
    line["headers"] = std::move(headers);
    line["body"] = base64("Not found");
    return line;
  }
  line["status"] = 200;
  bool typed = false;
  for (const auto& [name, value] : served->headers) {
    typed = typed || name == "Content-Type";
    headers.push_back(Json::array({name, value}));
  }
  if (!typed) headers.push_back(Json::array({"Content-Type", std::string(served->mime_type)}));
  line["headers"] = std::move(headers);
  line["body"] = base64(served->body);
  return line;
}

class StdioView final : public shell::PageView {
 public:
  StdioView(Output& out, shell::UiThreadPoster post_to_ui, std::optional<std::string> picked)
      : out_(out), post_to_ui_(std::move(post_to_ui)), picked_(std::move(picked)) {}

  void post_to_page(const std::string& message) override { out_.line(Json{{"post", message}}); }

  void pick_folder(const std::string& title, const std::string& start,
                   std::function<void(std::optional<std::string>)> chosen) override {
    out_.line(Json{{"pick_folder", title}, {"start", start}});
    // As a dialog does, the choice comes later, from the UI thread's loop.
    post_to_ui_([chosen = std::move(chosen), picked = picked_] { chosen(picked); });
  }

 private:
  Output& out_;
  shell::UiThreadPoster post_to_ui_;
  std::optional<std::string> picked_;
};

// One input line, on the UI thread.
void take_line(const std::string& text, shell::PageHost& host, Output& out) {
  const Json line = Json::parse(text, nullptr, false);
  if (!line.is_object()) {
    std::cerr << "page_test_host: not a JSON object: " << text << "\n";
  } else if (line.contains("message") && line["message"].is_string()) {
    const Json source = line.value("source", Json(""));
    host.on_message(line["message"].get<std::string>(), source.is_string() ? source.get<std::string>() : "");
  } else if (line.contains("started")) {
    host.page_started();
  } else if (line.contains("loaded") && line["loaded"].is_string()) {
    host.page_loaded(line["loaded"].get<std::string>());
  } else if (line.contains("request") && line["request"].is_string() && line.contains("id") && line["id"].is_number()) {
    out.line(response_line(line["id"], line["request"].get<std::string>()));
  } else {
    std::cerr << "page_test_host: unknown line: " << text << "\n";
  }
}

int run(int argc, char** argv) {
  std::optional<std::string> picked;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--bridge-script" && argc == 2) {
      std::cout << shell::bridge_script(shell::BridgeAdapter::kWebView2);
      return 0;
    }
    if (arg == "--pick-folder" && i + 1 < argc) {
      picked = argv[++i];
    } else {
      std::cerr << "Usage: page_test_host --bridge-script | [--pick-folder FOLDER]\n";
      return kExitUsage;
    }
  }

  // Shared with the poster, which may be called for as long as the process runs.
  auto queue = std::make_shared<UiQueue>();
  shell::UiThreadPoster post_to_ui = [queue](std::function<void()> task) { queue->post(std::move(task)); };
  Output out;
  StdioView view(out, post_to_ui, picked);
  auto host = std::make_shared<shell::PageHost>(post_to_ui, std::string(shell::kWebView2PageOrigin));
  host->attach(&view);

  auto started = shell::start_window_app(host, std::cerr);
  if (auto* failure = std::get_if<velmora::app::StartupFailure>(&started)) {
    std::cerr << "page_test_host: " << failure->line() << "\n";
    host->view_closed();
    queue->close();
    return kExitFailed;
  }
  auto app = std::move(std::get<std::unique_ptr<shell::WindowApp>>(started));
  host->set_pick_folder_start(velmora::platform::path_to_utf8(app->pick_folder_start));
  host->serve_commands(&app->surface);
  out.line(Json{{"ready", true}});

  std::thread reader([queue, host, &out] {
    std::string text;
    while (std::getline(std::cin, text)) {
      queue->post([text, host, &out] { take_line(text, *host, out); });
    }
    queue->quit();
  });
  queue->run();
  reader.join();

  host->view_closed();
  shell::stop_window_app(*app);
  queue->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A failure the program did not expect still ends it with its text and a status.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "page_test_host: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "page_test_host: unexpected failure\n";
  }
  return kExitFailed;
}
