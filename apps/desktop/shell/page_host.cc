#include "page_host.h"

#include <cmath>
#include <cstdint>
#include <deque>
#include <variant>

#include "page_assets.h"
#include "velmora/app/command_result.h"
#include "velmora/strict_json.h"
#include "velmora/text.h"

namespace velmora::shell {

namespace {

constexpr const char* kForeignSource = "Commands are taken only from Velmora's own page";
constexpr const char* kNotACall = "Not a command call";
constexpr const char* kStillStarting = "Velmora is still starting";

// Joined into the bridge script; never served as files of the page.
constexpr std::string_view kPageInterfaceScript = "page_interface.js";
constexpr std::string_view kWebKitAdapterScript = "bridge_webkit.js";
constexpr std::string_view kWebView2AdapterScript = "bridge_webview2.js";

bool is_bridge_script(std::string_view name) {
  return name == kPageInterfaceScript || name == kWebKitAdapterScript || name == kWebView2AdapterScript;
}

// The id as the page wrote it: whole numbers without a fraction, so that the page finds its call.
std::string id_text(double id) {
  constexpr double kLargestExactInteger = 9007199254740992.0;  // 2^53
  if (std::isfinite(id) && std::trunc(id) == id && std::fabs(id) <= kLargestExactInteger) {
    return app::Json(static_cast<std::int64_t>(id)).dump();
  }
  return app::to_json_text(app::Json(id));
}

// Finds the "id" of the top-level object without building any value, and stops where the nesting
// gets too deep or the text breaks: a call the host cannot read is still answered, when its id
// came before the fault (the page writes it first).
class CallIdReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<double> id() const { return id_; }

  bool null() override { return value(); }
  bool boolean(bool /*value*/) override { return value(); }
  bool number_integer(number_integer_t number) override { return number_value(static_cast<double>(number)); }
  bool number_unsigned(number_unsigned_t number) override { return number_value(static_cast<double>(number)); }
  bool number_float(number_float_t number, const string_t& /*text*/) override { return number_value(number); }
  bool string(string_t& /*text*/) override { return value(); }
  bool binary(binary_t& /*bytes*/) override { return value(); }
  bool start_object(std::size_t /*elements*/) override { return open(); }
  bool key(string_t& name) override {
    id_key_ = depth_ == 1 && name == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*elements*/) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return false;
  }

 private:
  bool value() {
    id_key_ = false;
    return true;
  }
  bool number_value(double number) {
    if (id_key_) id_ = number;
    return value();
  }
  bool open() {
    id_key_ = false;
    return ++depth_ <= kDeepestJson;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool id_key_ = false;
  std::optional<double> id_;
};

std::optional<double> id_of_unreadable_call(std::string_view text) {
  CallIdReader reader;
  nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  return reader.id();
}

std::optional<double> id_of_call(const nlohmann::json& call) {
  if (!call.is_object()) return std::nullopt;
  auto id = call.find("id");
  if (id == call.end() || !id->is_number()) return std::nullopt;
  return id->get<double>();
}

}  // namespace

// ---- the bridge script and the page's files ------------------------------------------------

std::string bridge_script(BridgeAdapter adapter) {
  const PageAsset* page_interface = find_page_asset(kPageInterfaceScript);
  const PageAsset* adapter_script =
      find_page_asset(adapter == BridgeAdapter::kWebKit ? kWebKitAdapterScript : kWebView2AdapterScript);
  if (page_interface == nullptr || adapter_script == nullptr) return {};
  // One function: the page's scripts see only what the adapter fixes on the window.
  std::string script = "(() => {\n\"use strict\";\n";
  script.append(page_interface->bytes);
  script.append("\n");
  script.append(adapter_script->bytes);
  script.append("\n})();\n");
  return script;
}

std::optional<PageResponse> serve(std::string_view url, std::string_view origin) {
  if (origin.empty() || !url.starts_with(origin)) return std::nullopt;
  std::string_view name = url.substr(origin.size());
  name = name.substr(0, name.find_first_of("?#"));
  if (name.empty()) name = kPageFile;
  if (is_bridge_script(name)) return std::nullopt;  // installed, not loaded
  const PageAsset* asset = find_page_asset(name);
  if (asset == nullptr) return std::nullopt;
  PageResponse response{asset->mime_type, asset->bytes, {}};
  response.headers = {
      {"Content-Security-Policy", kContentSecurityPolicy},
      {"Content-Type", std::string(asset->mime_type)},
      {"X-Content-Type-Options", "nosniff"},
  };
  return response;
}

// ---- the host ------------------------------------------------------------------------------

struct PageHost::Impl : std::enable_shared_from_this<PageHost::Impl> {
  Impl(UiThreadPoster post, std::string origin) : post_to_ui(std::move(post)), origin(std::move(origin)) {}

  bool is_own_page(std::string_view uri) const { return !origin.empty() && uri.starts_with(origin); }

  // A reply whose answer goes to the page on the UI thread, as long as the page that called is
  // still there. Any thread may answer it; it holds the host only weakly.
  app::CommandReply reply_to(double id) {
    return app::CommandReply(
        [self = weak_from_this(), post = post_to_ui, generation = page_generation, id](const app::Answer& answer) {
          std::string message;
          if (const auto* rejection = std::get_if<app::Rejection>(&answer)) {
            message = error_message(id, rejection->reason);
          } else {
            message = answer_message(id, std::get<app::Json>(answer));
          }
          post([self, generation, message = std::move(message)] {
            if (auto host = self.lock()) host->post_answer(generation, message);
          });
        });
  }

  // UI thread. Answers for an earlier document are dropped: the new one's calls reuse their ids.
  void post_answer(std::uint64_t generation, const std::string& message) {
    if (view == nullptr || generation != page_generation) return;
    view->post_to_page(message);
  }

  void refuse(double id, const std::string& reason) { post_answer(page_generation, error_message(id, reason)); }

  void pick_folder(double id, const char* title, const char* command) {
    view->pick_folder(title, pick_folder_start,
                      [self = weak_from_this(), reply = reply_to(id), command](std::optional<std::string> folder) {
                        if (!folder) {
                          reply(app::CommandResult::failure("Cancelled").to_json());
                          return;
                        }
                        auto host = self.lock();
                        // A closed view: the reply, dropped, answers nobody.
                        if (!host || host->view == nullptr || host->surface == nullptr) return;
                        app::Json args = app::Json::object();
                        args["folder"] = std::move(*folder);
                        host->surface->call(command, args, reply);
                      });
  }

  // UI thread: hands over the events that waited, while the page listens.
  void deliver_events() EXCLUDES(mutex) {
    for (;;) {
      std::string next;
      {
        MutexLock hold(mutex);
        if (events.empty() || !listening || view == nullptr) {
          delivery_scheduled = false;
          return;
        }
        next = std::move(events.front());
        events.pop_front();
      }
      view->post_to_page(next);
    }
  }

  // Constant after construction.
  const UiThreadPoster post_to_ui;
  const std::string origin;

  // UI thread only.
  const app::CommandSurface* surface = nullptr;
  std::string pick_folder_start;
  PageView* view = nullptr;  // null before attach() and after view_closed()
  // Counts the documents loaded so far; an answer is for the document that asked.
  std::uint64_t page_generation = 0;
  bool listening = false;  // the own page has loaded and takes events

  // The events from any thread, as messages, waiting for the UI thread.
  Mutex mutex;
  std::deque<std::string> events GUARDED_BY(mutex);
  bool delivery_scheduled GUARDED_BY(mutex) = false;
  bool closed GUARDED_BY(mutex) = false;
};

PageHost::PageHost(UiThreadPoster post_to_ui, std::string origin)
    : impl_(std::make_shared<Impl>(std::move(post_to_ui), std::move(origin))) {}

void PageHost::serve_commands(const app::CommandSurface* surface) { impl_->surface = surface; }

void PageHost::set_pick_folder_start(std::string folder) { impl_->pick_folder_start = std::move(folder); }

void PageHost::attach(PageView* view) { impl_->view = view; }

void PageHost::on_message(std::string_view text, std::string_view source_uri) {
  Impl& host = *impl_;
  if (host.view == nullptr) return;
  auto parsed = parse_json_bounded(text);
  // Without an id there is no call to answer: the message is not the page interface's.
  const std::optional<double> id = parsed ? id_of_call(*parsed) : id_of_unreadable_call(text);
  if (!id) return;
  if (!host.is_own_page(source_uri)) return host.refuse(*id, kForeignSource);
  if (!parsed) return host.refuse(*id, std::string(kNotACall) + ": " + parsed.error().detail());
  const nlohmann::json& call = *parsed;
  auto name = call.find("cmd");
  if (name == call.end() || !name->is_string()) return host.refuse(*id, kNotACall);
  if (host.surface == nullptr) return host.refuse(*id, kStillStarting);

  const std::string& command = name->get_ref<const std::string&>();
  if (command == "pick_show_folder") return host.pick_folder(*id, kPickFolderTitle, "load_show_folder");
  if (command == "pick_music_folder") return host.pick_folder(*id, kPickMusicFolderTitle, "add_music_folder");
  auto args = call.find("args");
  host.surface->call(command, args != call.end() ? app::Json(*args) : app::Json(), host.reply_to(*id));
}

void PageHost::page_started() {
  ++impl_->page_generation;
  impl_->listening = false;
}

void PageHost::page_loaded(std::string_view uri) {
  impl_->listening = impl_->is_own_page(uri);
  impl_->deliver_events();
}

void PageHost::view_closed() {
  Impl& host = *impl_;
  host.view = nullptr;
  host.listening = false;
  ++host.page_generation;
  MutexLock hold(host.mutex);
  host.closed = true;
  host.events.clear();
}

void PageHost::emit(std::string_view event, const std::string& payload) {
  std::string message = event_message(event, payload);
  {
    MutexLock hold(impl_->mutex);
    if (impl_->closed) return;
    impl_->events.push_back(std::move(message));
    if (impl_->delivery_scheduled) return;
    impl_->delivery_scheduled = true;
  }
  impl_->post_to_ui([self = std::weak_ptr<Impl>(impl_)] {
    if (auto host = self.lock()) host->deliver_events();
  });
}

std::string PageHost::answer_message(double id, const app::Json& answer) {
  // Written around the answer's own text, which keeps its keys in the order they were set.
  return "{\"id\":" + id_text(id) + ",\"answer\":" + app::to_json_text(answer) + "}";
}

std::string PageHost::error_message(double id, const std::string& reason) {
  return "{\"id\":" + id_text(id) + ",\"error\":" + app::to_json_text(app::Json(valid_utf8(reason))) + "}";
}

std::string PageHost::event_message(std::string_view event, const std::string& payload) {
  app::Json message = app::Json::object();
  message["event"] = valid_utf8(event);
  message["payload"] = valid_utf8(payload);
  return app::to_json_text(message);
}

}  // namespace velmora::shell
