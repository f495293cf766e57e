// The page host between a page and a real command surface: calls and their answers as the page
// receives them, refusals, exactly one answer per call, events held until the page listens, the
// folder dialogs, and the page's files. The backend here is a small one of the test's own: its
// UI thread is the test's thread, draining the tasks the host posts.
#include "page_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "page_assets.h"
#include "velmora/app/command_result.h"
#include "velmora/text.h"

using namespace velmora;
using namespace velmora::shell;

namespace {

constexpr std::string_view kOrigin = kWebKitPageOrigin;
constexpr const char* kOwnPage = "velmora://app/index.html";
// Upper bound for one wait in run_until. A passing test ends as soon as its condition holds, so a
// long value costs time only on failure.
constexpr auto kPatience = std::chrono::seconds(10);

// The test's UI thread: tasks posted from any thread run on the test's thread when it drains
// the queue.
class UiQueue {
 public:
  // The returned function captures this, so the queue must outlive every copy of it, including the
  // one the host holds. It may be called from any thread. The lock is released before the notify,
  // so a woken waiter does not block on it at once.
  UiThreadPoster poster() {
    return [this](std::function<void()> task) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        tasks_.push_back(std::move(task));
      }
      posted_.notify_all();
    };
  }

  // Runs tasks until `done` holds; false when it still does not after kPatience.
  bool run_until(const std::function<bool()>& done) {
    // The deadline covers the whole call and is not renewed for each task.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // The condition is checked before each task, so the loop stops as soon as it holds and leaves
    // later tasks in the queue. A test that wants to see surplus messages has to drain the rest
    // with run_all.
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        // Sleeps until a task arrives. If the deadline passes with an empty queue, the condition
        // gets one last check, because another thread may have made it true without posting
        // anything.
        if (!posted_.wait_until(hold, deadline, [this] { return !tasks_.empty(); })) return done();
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // The task runs after the lock's scope has ended. A task may post another one, which takes
      // the same non-recursive mutex and would deadlock if it were still held here.
      task();
    }
    return true;
  }

  // Runs every task posted so far, and those they post.
  void run_all() {
    // This does not wait: it returns at the first moment the queue is empty. Tests therefore join
    // their own threads first, so that everything those threads posted is already queued.
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
};

// A view that keeps what reaches the page and shows folder dialogs that the test answers.
class TestView final : public PageView {
 public:
  // A request for a folder that stays open until the test calls chosen, with a path for a choice
  // or std::nullopt for a cancel.
  struct Dialog {
    std::string title;
    std::string start;
    std::function<void(std::optional<std::string>)> chosen;
  };

  void post_to_page(const std::string& message) override {
    // Entry i of threads tells which thread delivered message i, as long as a test does not clear
    // messages alone. There is no lock: the host is expected to deliver on the test's thread.
    messages.push_back(message);
    threads.push_back(std::this_thread::get_id());
  }
  void pick_folder(const std::string& title, const std::string& start,
                   std::function<void(std::optional<std::string>)> chosen) override {
    // Returns at once with the callback stored, so the host can go on serving calls while the
    // dialog counts as open.
    dialogs.push_back({title, start, std::move(chosen)});
  }

  std::vector<std::string> messages;
  std::vector<std::thread::id> threads;
  std::vector<Dialog> dialogs;
};

// Builds the page's JSON for one call. All three {} in the template are placeholders, the last one
// included. Name and args go in without escaping, so args must itself be JSON: call_text(8,
// "dance") gives {"id":8,"cmd":"dance","args":{}}.
std::string call_text(int id, std::string_view name, std::string_view args = "{}") {
  return fill(R"({"id":{},"cmd":"{}","args":{}})", id, name, args);
}

// Every test starts with a host that has a view, its commands and a started document, but no
// loaded page. Calls are therefore answered at once, while events stay held until a test calls
// page_loaded.
class PageHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers with its arguments after keys set in an order that is not alphabetical.
    surface_.add("echo", {}, [](const app::Json& args) {
      // The success result already brings ok, message and status. The keys added next must follow
      // them as zeta, then alpha; a JSON type that sorts its keys would put alpha first.
      app::Json answer = app::CommandResult::success("echoed").to_json();
      answer["zeta"] = 1;
      answer["alpha"] = args;
      return answer;
    });
    // Answers from a thread of its own, as the show runner does.
    surface_.add_async("later", {}, [this](const app::Json&, const app::CommandReply& reply) {
      // The reply is captured by copy because the handler returns while the worker may still be
      // running, so the reference it was given cannot be relied on. TearDown joins the worker.
      workers_.emplace_back([reply] { reply(app::CommandResult::success("later").to_json()); });
    });
    // Keeps the reply for the test to answer.
    surface_.add_async("held", {},
                       [this](const app::Json&, const app::CommandReply& reply) { held_.push_back(reply); });
    // Loses its reply without answering.
    surface_.add_async("forgets", {}, [](const app::Json&, const app::CommandReply&) {});
    // These stand in for the commands that the folder dialogs lead to. Each call is recorded as
    // the command's name, a space and the folder, so tests can tell which of the two ran and with
    // what path.
    for (const char* name : {"load_show_folder", "add_music_folder"}) {
      surface_.add(name, {"folder"}, [this, name](const app::Json& args) {
        folder_calls_.push_back(std::string(name) + " " + args["folder"].get<std::string>());
        return app::CommandResult::success("Folder " + args["folder"].get<std::string>()).to_json();
      });
    }
    host_->attach(&view_);
    host_->serve_commands(&surface_);
    host_->set_pick_folder_start("/home/singer/Song Book");
    host_->page_started();
  }

  void TearDown() override {
    // A std::thread that is destroyed while joinable ends the program, and a worker may still be
    // using its reply, so all are joined before the members go.
    for (std::thread& worker : workers_) worker.join();
  }

  // The page's message from its own page, then the UI thread until `count` messages reached it.
  std::vector<std::string> send(const std::string& text, std::size_t count = 1, std::string_view source = kOwnPage) {
    // The count is the total the view holds, not the number of new messages. With earlier messages
    // still there, a caller passes the old size plus one. The result is a copy of everything held,
    // and it can be longer than count, which is why tests check the size as well.
    host_->on_message(text, source);
    EXPECT_TRUE(ui_.run_until([&] { return view_.messages.size() >= count; }))
        << "the page got " << view_.messages.size() << " messages, not " << count;
    return view_.messages;
  }

  // Declared first and so destroyed last: the host's poster points into this queue, and a reply
  // dropped during destruction can still lead to a post.
  UiQueue ui_;
  std::shared_ptr<PageHost> host_ = std::make_shared<PageHost>(ui_.poster(), std::string(kOrigin));
  TestView view_;
  app::CommandSurface surface_;
  std::vector<std::thread> workers_;
  // Copies of the replies to "held" calls. Letting go of the last copy without having used it
  // counts as the command ending without an answer, so when a test clears this matters.
  std::vector<app::CommandReply> held_;
  std::vector<std::string> folder_calls_;
};

TEST_F(PageHostTest, AnswersACallWithItsIdAndTheAnswersKeysInTheirOrder) {
  EXPECT_EQ(
      send(call_text(1, "echo", R"({"a":[true,null],"b":"é"})")),
      std::vector<std::string>{
          R"({"id":1,"answer":{"ok":true,"message":"echoed","status":"","zeta":1,"alpha":{"a":[true,null],"b":"é"}}})"});
}

TEST_F(PageHostTest, AnAnswerFromAnotherThreadReachesThePageOnTheUiThread) {
  const std::vector<std::string> messages = send(call_text(7, "later"));
  EXPECT_EQ(messages, std::vector<std::string>{R"({"id":7,"answer":{"ok":true,"message":"later","status":""}})"});
  // One entry, equal to the test's thread: the worker's reply was passed on through the queue
  // rather than written to the view from the worker.
  EXPECT_EQ(view_.threads, std::vector<std::thread::id>{std::this_thread::get_id()});
}

TEST_F(PageHostTest, RefusesWhatIsNoCallOfTheOwnPage) {
  // The brackets are balanced, so the text is well-formed JSON and depth alone is the reason for
  // refusal. At 100000 levels, code that recurses once per level could run out of stack.
  const std::string too_deep =
      R"({"id":6,"cmd":"echo","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    std::string what;
    std::string text;
    std::string source;
    std::string answer;
  };
  // The first source contains the page's own origin, but inside another site's path, so the origin
  // has to match at the start and not just somewhere in the text. Each expected refusal carries
  // the id of its call, which lets the page settle the right one.
  const std::vector<Case> cases = {
      {"another page", call_text(1, "echo"), "https://example.com/velmora://app/",
       R"({"id":1,"error":"Commands are taken only from Velmora's own page"})"},
      {"a document not yet committed", call_text(2, "echo"), "",
       R"({"id":2,"error":"Commands are taken only from Velmora's own page"})"},
      {"a command that is no text", R"({"id":3,"cmd":7})", kOwnPage, R"({"id":3,"error":"Not a command call"})"},
      {"no command", R"({"id":4,"args":{}})", kOwnPage, R"({"id":4,"error":"Not a command call"})"},
      {"nesting too deep to copy", too_deep, kOwnPage,
       R"({"id":6,"error":"Not a command call: nested deeper than 256 levels"})"},
      {"an unknown command", call_text(8, "dance"), kOwnPage, R"({"id":8,"error":"Unknown command: dance"})"},
      {"arguments that are no object", call_text(9, "load_show_folder", "[1]"), kOwnPage,
       R"({"id":9,"error":"Arguments of load_show_folder must be a JSON object"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Messages pile up over the cases, so each case waits for one more than before and then looks
    // at the last.
    const std::size_t before = view_.messages.size();
    const std::vector<std::string> messages = send(c.text, before + 1, c.source);
    ASSERT_EQ(messages.size(), before + 1);
    EXPECT_EQ(messages.back(), c.answer);
  }
  // The malformed load_show_folder call was turned away before its handler ran, not after.
  EXPECT_TRUE(folder_calls_.empty());
}

TEST_F(PageHostTest, TextThatIsNoJsonIsRefusedWithTheReadersReasonAsValidText) {
  struct Case {
    std::string what;
    std::string text;
  };
  // Neither text can be parsed as a whole, yet both answers must still carry id 5, so the id has
  // to be recovered from text that the JSON reader rejects.
  const std::vector<Case> cases = {
      {"cut short", R"({"id":5,"cmd":"echo","args":{)"},
      {"a name that is no UTF-8", "{\"id\":5,\"cmd\":\"\xff\xfe\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view_.messages.clear();
    const std::vector<std::string> messages = send(c.text);
    ASSERT_EQ(messages.size(), 1U);
    // valid_utf8 leaves valid text as it is, so equality means the message is valid. This matters
    // for the second case, where the reader's reason could otherwise carry the bad bytes on to the
    // page.
    EXPECT_EQ(valid_utf8(messages[0]), messages[0]);
    const auto answer = nlohmann::json::parse(messages[0]);
    EXPECT_EQ(answer["id"], 5);
    // Only the start is compared, because the rest is the JSON reader's own wording.
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("Not a command call: ")) << answer["error"];
  }
}

TEST_F(PageHostTest, AMessageWithoutAnIdGetsNoAnswer) {
  // An id given as text, "1", counts as no id, just like a missing one. The others are an array,
  // empty text and JSON that breaks off before any id.
  for (const char* text : {R"({"cmd":"echo"})", R"({"id":"1","cmd":"echo"})", "[1,2]", "", "{\"cmd\""}) {
    host_->on_message(text, kOwnPage);
  }
  // An answered call after them: anything they had caused would have come first.
  EXPECT_EQ(send(call_text(2, "echo")).size(), 1U);
}

TEST_F(PageHostTest, CallsBeforeTheCommandsAreServedAreRefused) {
  // A second host that shares the queue and the view but has not been given a command surface. The
  // source is the page's own, so the refusal is about the missing commands and not the origin.
  auto host = std::make_shared<PageHost>(ui_.poster(), std::string(kOrigin));
  host->attach(&view_);
  host->on_message(call_text(1, "echo"), kOwnPage);
  ASSERT_TRUE(ui_.run_until([&] { return !view_.messages.empty(); }));
  EXPECT_EQ(view_.messages, std::vector<std::string>{R"({"id":1,"error":"Velmora is still starting"})"});
}

TEST_F(PageHostTest, EveryCallIsAnsweredExactlyOnce) {
  // The handler returns without keeping its reply, so the last copy disappears and the host
  // answers with an error by itself. send waits for that message before the next call begins.
  send(call_text(1, "forgets"));
  host_->on_message(call_text(2, "held"), kOwnPage);
  // Holds without draining the queue: a command's handler runs inside on_message, and only the
  // answer travels through the queue.
  ASSERT_EQ(held_.size(), 1U);
  // The thread owns a copy of the reply and uses it three times. Whichever comes first settles the
  // call, so neither the second success nor the rejection may reach the page. The join makes sure
  // that everything is posted before run_all.
  std::thread([reply = held_[0]] {
    reply(app::CommandResult::success("first").to_json());
    reply(app::CommandResult::success("second").to_json());
    reply(app::Rejection{"third"});
  }).join();
  held_.clear();  // the last copy gone: no answer for the dropped reply either
  ui_.run_all();
  EXPECT_EQ(view_.messages, (std::vector<std::string>{
                                R"({"id":1,"error":"The command ended without an answer"})",
                                R"({"id":2,"answer":{"ok":true,"message":"first","status":""}})",
                            }));
}

TEST_F(PageHostTest, AnAnswerAfterTheViewClosedReachesNothing) {
  auto view = std::make_unique<TestView>();
  // Replaces the fixture's view with one on the heap that can be destroyed in the middle of the
  // test. The fixture's view must then stay empty too.
  host_->attach(view.get());
  host_->on_message(call_text(1, "held"), kOwnPage);
  ASSERT_EQ(held_.size(), 1U);
  host_->view_closed();
  view.reset();  // a view that is gone: the sanitizers see any use of it
  std::thread([reply = held_[0]] { reply(app::CommandResult::success("late").to_json()); }).join();
  ui_.run_all();
  // Drained in two steps: first for the late answer, then for whatever dropping the last copy of
  // the reply might post.
  held_.clear();
  ui_.run_all();
  EXPECT_TRUE(view_.messages.empty());
}

TEST_F(PageHostTest, AnAnswerForADocumentThatWasReplacedIsDropped) {
  host_->on_message(call_text(1, "held"), kOwnPage);
  ASSERT_EQ(held_.size(), 1U);
  host_->page_started();  // the new document's calls start at id 1 again
  // Posted ahead of the echo below, so if the host let it through it would arrive first. Both
  // calls have id 1, so only the text of the answer shows which call it belongs to.
  held_[0](app::CommandResult::success("for the old page").to_json());
  const std::vector<std::string> messages = send(call_text(1, "echo"));
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_TRUE(messages[0].find("echoed") != std::string::npos) << messages[0];
}

TEST_F(PageHostTest, EventsWaitForTheOwnPageAndComeInOrder) {
  // Emitting from another thread while no page is loaded must keep both the events and their
  // order. After the join, run_all has everything to work on.
  std::thread([this] {
    for (int i = 1; i <= 3; ++i) host_->emit("show-changed", std::to_string(i));
  }).join();
  ui_.run_all();
  EXPECT_TRUE(view_.messages.empty()) << "delivered before the page loaded";
  // Finishing the load of a foreign address must not release the held events, and must not lose
  // them either: they are expected further down.
  host_->page_loaded("https://example.com/");
  ui_.run_all();
  EXPECT_TRUE(view_.messages.empty()) << "delivered to another page";

  host_->page_started();
  host_->page_loaded(kOwnPage);
  // There is no drain before this check, so page_loaded itself has to hand over the held events
  // before it returns.
  EXPECT_EQ(view_.messages, (std::vector<std::string>{
                                R"({"event":"show-changed","payload":"1"})",
                                R"({"event":"show-changed","payload":"2"})",
                                R"({"event":"show-changed","payload":"3"})",
                            }));
}

TEST_F(PageHostTest, EventsDuringAReloadAreKeptForTheNewPage) {
  host_->page_loaded(kOwnPage);
  host_->emit("hotkey-log", "before");
  ASSERT_TRUE(ui_.run_until([&] { return view_.messages.size() == 1; }));
  // From here until the next page_loaded the host must hold events again, although the previous
  // document was already receiving them.
  host_->page_started();
  host_->emit("hotkey-log", "during");
  ui_.run_all();
  EXPECT_EQ(view_.messages.size(), 1U);
  host_->page_loaded(kOwnPage);
  // The first entry is the delivery made before the reload. It appears once, so events already
  // delivered are not repeated to the new page.
  EXPECT_EQ(view_.messages, (std::vector<std::string>{
                                R"({"event":"hotkey-log","payload":"before"})",
                                R"({"event":"hotkey-log","payload":"during"})",
                            }));
}

TEST_F(PageHostTest, EventsFromSeveralThreadsKeepEachThreadsOrder) {
  host_->page_loaded(kOwnPage);
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kEach = 200;
  std::vector<std::thread> emitters;
  emitters.reserve(kThreads);
  for (std::size_t t = 0; t < kThreads; ++t) {
    emitters.emplace_back([this, t] {
      // The payload is the thread's number and its own running count: "2 17" is the eighteenth
      // event of thread 2.
      for (std::size_t i = 0; i < kEach; ++i) host_->emit("audio-position", fill("{} {}", t, i));
    });
  }
  // The UI thread delivers while they emit.
  const bool all_delivered = ui_.run_until([&] { return view_.messages.size() == kThreads * kEach; });
  // Joined before the assertion, because a failing ASSERT returns from the test and would destroy
  // threads that are still joinable, ending the whole program.
  for (std::thread& emitter : emitters) emitter.join();
  ASSERT_TRUE(all_delivered) << view_.messages.size() << " delivered";
  // Holds the count expected next from each thread. After "2 0" the next payload from thread 2
  // must be "2 1", whatever the others sent in between; no order between threads is required.
  std::vector<std::size_t> next(kThreads, 0);
  for (const std::string& message : view_.messages) {
    const auto payload = nlohmann::json::parse(message)["payload"].get<std::string>();
    // Reads a single digit, so kThreads must stay at ten or below.
    const auto thread = static_cast<std::size_t>(payload[0] - '0');
    ASSERT_LT(thread, kThreads) << payload;
    EXPECT_EQ(payload, fill("{} {}", thread, next[thread]));
    ++next[thread];
  }
}

TEST_F(PageHostTest, EventsAfterTheViewClosedAreDropped) {
  host_->page_loaded(kOwnPage);
  host_->emit("hotkey-log", "waiting");  // posted, not yet delivered
  // Closes the view while the delivery of "waiting" is still in the queue, so the queued task has
  // to notice the closing when it runs. The second event is emitted after the closing and takes
  // the other path.
  host_->view_closed();
  host_->emit("hotkey-log", "after");
  ui_.run_all();
  EXPECT_TRUE(view_.messages.empty());
}

TEST_F(PageHostTest, EventTextThatIsNoUtf8StillMakesAMessage) {
  host_->page_loaded(kOwnPage);
  host_->emit("hotkey-log", "Pedal \xff\xfe key");
  ASSERT_TRUE(ui_.run_until([&] { return view_.messages.size() == 1; }));
  // The expected text is built with valid_utf8, so the test requires the same repair as the rest
  // of the program without fixing what replaces the bad bytes.
  EXPECT_EQ(view_.messages[0], R"({"event":"hotkey-log","payload":"Pedal )" + valid_utf8("\xff\xfe") + R"( key"})");
}

TEST_F(PageHostTest, AChosenFolderGoesToItsCommandAndACancelAnswersCancelled) {
  struct Case {
    std::string command;
    std::string title;
    std::optional<std::string> chosen;
    std::string called;
    std::string answer;
  };
  // A choice runs the matching command with the path, and that command's answer goes out under the
  // id of the pick call. A cancel runs no command and gives an ordinary answer with ok false, not
  // an error.
  const std::vector<Case> cases = {
      {"pick_show_folder", kPickFolderTitle, "/home/singer/Saturday", "load_show_folder /home/singer/Saturday",
       R"({"id":1,"answer":{"ok":true,"message":"Folder /home/singer/Saturday","status":""}})"},
      {"pick_music_folder", kPickMusicFolderTitle, "/home/singer/Chansons à 2",
       "add_music_folder /home/singer/Chansons à 2",
       R"({"id":1,"answer":{"ok":true,"message":"Folder /home/singer/Chansons à 2","status":""}})"},
      {"pick_show_folder", kPickFolderTitle, std::nullopt, "",
       R"({"id":1,"answer":{"ok":false,"message":"Cancelled","status":""}})"},
      {"pick_music_folder", kPickMusicFolderTitle, std::nullopt, "",
       R"({"id":1,"answer":{"ok":false,"message":"Cancelled","status":""}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (c.chosen ? " chosen" : " cancelled"));
    view_.messages.clear();
    view_.dialogs.clear();
    folder_calls_.clear();
    // Sent directly instead of through send, because no answer arrives until the dialog is
    // settled. The dialog is already open when on_message returns.
    host_->on_message(call_text(1, c.command), kOwnPage);
    ASSERT_EQ(view_.dialogs.size(), 1U);
    EXPECT_EQ(view_.dialogs[0].title, c.title);
    EXPECT_EQ(view_.dialogs[0].start, "/home/singer/Song Book");
    // The page is served while the dialog is open.
    EXPECT_EQ(send(call_text(2, "echo")).size(), 1U);
    // Removes the echo's answer, so the next message to arrive is the one for the pick call with
    // id 1.
    view_.messages.clear();

    view_.dialogs[0].chosen(c.chosen);
    ASSERT_TRUE(ui_.run_until([&] { return !view_.messages.empty(); }));
    EXPECT_EQ(view_.messages, std::vector<std::string>{c.answer});
    // An empty called means that no folder command may have run, so it is compared with an empty
    // list and not with a list holding an empty string.
    EXPECT_EQ(folder_calls_, c.called.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.called});
  }
}

TEST_F(PageHostTest, AFolderChosenAfterTheViewClosedCallsNothing) {
  host_->on_message(call_text(1, "pick_show_folder"), kOwnPage);
  ASSERT_EQ(view_.dialogs.size(), 1U);
  // Moved out first because clearing the dialogs destroys the callbacks stored in them, and the
  // test needs this one to outlive the view.
  auto chosen = std::move(view_.dialogs[0].chosen);
  view_.dialogs.clear();
  host_->view_closed();
  chosen("/home/singer/Saturday");
  // Releases whatever the callback holds before the drain, so an answer caused by dropping it
  // would show up as well.
  chosen = nullptr;
  ui_.run_all();
  EXPECT_TRUE(folder_calls_.empty());
  EXPECT_TRUE(view_.messages.empty());
}

TEST(PageHostMessages, WriteTheIdAsThePageSentIt) {
  // The id is written back as the same number: 12 gains no decimals, 1.5 keeps its fraction and -3
  // its sign. A default-constructed Json is null, and in the error text the quotes and the newline
  // come out as JSON escapes.
  EXPECT_EQ(PageHost::answer_message(12, app::Json::array({1, "two"})), R"({"id":12,"answer":[1,"two"]})");
  EXPECT_EQ(PageHost::answer_message(1.5, app::Json()), R"({"id":1.5,"answer":null})");
  EXPECT_EQ(PageHost::error_message(-3, "say \"no\"\n"), R"({"id":-3,"error":"say \"no\"\n"})");
  EXPECT_EQ(PageHost::event_message("audio-outputs", ""), R"({"event":"audio-outputs","payload":""})");
}

TEST(PageFiles, OnlyThePagesOwnFilesAreServedWithTheirHeaders) {
  struct Case {
    std::string url;
    std::string_view origin;
    std::string file;  // empty: not served
    std::string mime_type;
  };
  // The bare origin leads to index.html, and a query or fragment is ignored when the file is
  // looked up. Each origin serves just its own addresses. The page interface and the bridge
  // adapters are refused under their own names, although page_interface.js is among the assets:
  // the page gets it through the bridge script.
  const std::vector<Case> cases = {
      {"velmora://app/index.html", kWebKitPageOrigin, "index.html", "text/html; charset=utf-8"},
      {"velmora://app/", kWebKitPageOrigin, "index.html", "text/html; charset=utf-8"},
      {"velmora://app/main.js?v=2#top", kWebKitPageOrigin, "main.js", "text/javascript; charset=utf-8"},
      {"https://velmora.invalid/main.js", kWebView2PageOrigin, "main.js", "text/javascript; charset=utf-8"},
      {"velmora://app/missing.js", kWebKitPageOrigin, "", ""},
      {"velmora://app/../index.html", kWebKitPageOrigin, "", ""},
      {"velmora://other/index.html", kWebKitPageOrigin, "", ""},
      {"https://velmora.invalid/index.html", kWebKitPageOrigin, "", ""},
      {"velmora://app/index.html", kWebView2PageOrigin, "", ""},
      {"velmora://app/page_interface.js", kWebKitPageOrigin, "", ""},
      {"velmora://app/bridge_webkit.js", kWebKitPageOrigin, "", ""},
      {"https://velmora.invalid/bridge_webview2.js", kWebView2PageOrigin, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " under " + std::string(c.origin));
    const std::optional<PageResponse> response = serve(c.url, c.origin);
    if (c.file.empty()) {
      EXPECT_FALSE(response.has_value());
      continue;
    }
    ASSERT_TRUE(response.has_value());
    const PageAsset* asset = find_page_asset(c.file);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(response->body, asset->bytes);
    // Equality alone would also pass if the asset itself were empty.
    EXPECT_FALSE(response->body.empty());
    EXPECT_EQ(response->mime_type, c.mime_type);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Compared as a list of pairs, so the order of the headers counts and an additional header
    // fails the test.
    EXPECT_EQ(response->headers, (Headers{{"Content-Security-Policy", kContentSecurityPolicy},
                                          {"Content-Type", c.mime_type},
                                          {"X-Content-Type-Options", "nosniff"}}));
  }
}

TEST(BridgeScript, JoinsThePageInterfaceWithTheWebViewsAdapter) {
  const PageAsset* page_interface = find_page_asset("page_interface.js");
  ASSERT_NE(page_interface, nullptr);
  for (BridgeAdapter adapter : {BridgeAdapter::kWebKit, BridgeAdapter::kWebView2}) {
    const bool webkit = adapter == BridgeAdapter::kWebKit;
    SCOPED_TRACE(webkit ? "WebKit" : "WebView2");
    const std::string script = bridge_script(adapter);
    // The script is one arrow function that is called at once, so names declared in it stay out of
    // the page's global scope.
    EXPECT_TRUE(script.starts_with("(() => {")) << script.substr(0, 40);
    EXPECT_TRUE(script.ends_with("})();\n"));
    // The page interface has to appear whole and unchanged inside the script.
    EXPECT_NE(script.find(page_interface->bytes), std::string::npos);
    // Both searches run for both adapters: a script must contain its own web view's entry point
    // and must not mention the other's.
    EXPECT_EQ(script.find("window.webkit.messageHandlers") != std::string::npos, webkit);
    EXPECT_EQ(script.find("window.chrome.webview") != std::string::npos, !webkit);
  }
}

}  // namespace
