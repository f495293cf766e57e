// A MIDI learn cancelled while it waits, through the command surface as the window calls it (the
// learn and the cancel at the same time), with the MIDI pedals listening to a private JACK server
// (tools/with-jack.sh).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "velmora/app/command_surface.h"
#include "velmora/pedals/midi_service.h"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::app;

namespace {

// A learn gives up by itself after 10 s, as midi_info reports below, so this bound leaves room for
// a learn that the cancel missed to answer anyway; the test then shows a wrong message instead of
// a bare timeout.
constexpr auto kPatience = std::chrono::seconds(60);

// The pedals' events, for waiting on one.
class RecordedEvents final : public pedals::EventSink {
 public:
  // Runs on whichever thread raises the event, so the list is guarded. Name and payload are joined
  // as "name: payload", which lets wait_for match a text in either.
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.emplace_back(std::string(event) + ": " + payload);
    changed_.notify_all();
  }

  // Searches everything recorded since the start, so an event that came before the call counts
  // too. A text that already occurred would match at once, which is why the second learn below is
  // for Stop and not for Previous again.
  bool wait_for(const std::string& text) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kPatience, [&] {
      for (const std::string& event : events_)
        if (event.find(text) != std::string::npos) return true;
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// An answer that comes later, from the learn's own thread.
class LaterAnswer {
 public:
  // The returned reply keeps a pointer to this object, so the object must live until the learn has
  // answered. Notifying under the lock keeps a waiter from returning, and destroying the object,
  // between the store and the notification.
  CommandReply reply() {
    return CommandReply([this](Answer answer) {
      std::lock_guard<std::mutex> hold(mutex_);
      answer_ = std::move(answer);
      changed_.notify_all();
    });
  }
  // Gives a copy of the answer, or an empty optional when kPatience runs out first.
  std::optional<Answer> wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, kPatience, [this] { return answer_.has_value(); });
    return answer_;
  }
  bool answered() {
    std::lock_guard<std::mutex> hold(mutex_);
    return answer_.has_value();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Answer> answer_;
};

Json result(bool ok, const std::string& message) { return Json{{"ok", ok}, {"message", message}, {"status", ""}}; }

TEST(MidiLearnCancelTest, TheWaitingLearnAnswersCancelledAndNothingIsBound) {
  ASSERT_NE(std::getenv("JACK_DEFAULT_SERVER"), nullptr) << "run under tests/tools/with-jack.sh";
  test::TempDir dir;
  auto events = std::make_shared<RecordedEvents>();
  pedals::start_midi_pedals(events, dir.path());
  // Read after the start, so that whatever the start itself writes is part of the text compared at
  // the end.
  const std::string bindings = test::read_file(dir / "config.midi.json");
  auto state = std::make_shared<AppState>();
  CommandSurface surface;
  register_hotkey_commands(surface, state, events);

  EXPECT_EQ(std::get<Json>(surface.invoke("midi_learn_cancel", Json())), result(false, "No MIDI learn is waiting"));
  const Json info = std::get<Json>(surface.invoke("midi_info", Json()));
  EXPECT_EQ(info["learn_seconds"], 10) << info;

  LaterAnswer learn;
  // call returns while the learn still waits and hands the answer to the reply later, which leaves
  // this thread free to cancel.
  surface.call("midi_learn", Json{{"action", "previous"}}, learn.reply());
  // This event shows that the learn is waiting; a cancel sent earlier could find none and answer
  // false.
  ASSERT_TRUE(events->wait_for("Learning: press the MIDI pedal for Previous"));
  EXPECT_FALSE(learn.answered());
  EXPECT_EQ(std::get<Json>(surface.invoke("midi_learn_cancel", Json())), result(true, "MIDI learn cancelled"));
  const std::optional<Answer> learned = learn.wait();
  ASSERT_TRUE(learned.has_value()) << "the learn never answered";
  EXPECT_EQ(std::get<Json>(*learned), result(false, "MIDI learn cancelled"))
      << "cancelled well within its 10 s, not ended by them";

  // Once the learn has answered it no longer counts as waiting, so a second cancel is refused like
  // the first one above.
  EXPECT_EQ(std::get<Json>(surface.invoke("midi_learn_cancel", Json())), result(false, "No MIDI learn is waiting"));
  EXPECT_EQ(std::get<Json>(surface.invoke("midi_info", Json()))["message"].get<std::string>().find("Learning"),
            std::string::npos);
  EXPECT_EQ(test::read_file(dir / "config.midi.json"), bindings);

  // The lane is free again: the next learn waits as the first did.
  LaterAnswer again;
  surface.call("midi_learn", Json{{"action", "stop"}}, again.reply());
  ASSERT_TRUE(events->wait_for("Learning: press the MIDI pedal for Stop"));
  EXPECT_EQ(std::get<Json>(surface.invoke("midi_learn_cancel", Json())), result(true, "MIDI learn cancelled"));
  ASSERT_TRUE(again.wait().has_value());

  // The learns' jobs must have ended before the pedals they use are stopped.
  ASSERT_TRUE(state->jobs.wait_idle(kPatience));
  pedals::stop_midi_pedals();
}

}  // namespace
