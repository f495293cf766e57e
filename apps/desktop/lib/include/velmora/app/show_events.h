// The running show as a list for the page and velmora-cli (the show_list command), and the
// "show-changed" event that keeps the page's list current whatever moved the show (buttons, key
// pedals, MIDI pedals, a build).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "velmora/app/app_state.h"
#include "velmora/app/command_result.h"
#include "velmora/pedals/event_sink.h"
#include "velmora/show/show_controller.h"

namespace velmora::app {

// {"name", "position", "next", "status", "entries": [{"index", "title", "key", "bpm", "problem",
// "length_ms", "notes"}]}; keys in this order. position and next are 1-based, 0 for none; status is
// the status text as of the list; length_ms is 0 when unknown.
Json show_list_json(const show::ShowList& show);

// The list as lines for a terminal: "▶ 2. Title · Key G · 120 BPM", the next song ending in
// " · Next", a song that cannot play in its problem. The status text when there are no songs.
std::string show_list_text(const show::ShowList& show, const std::string& status);

// The wait of the automatic step after a song: while it waits, the song it will play and the
// whole gap in seconds, {"index", "title", "seconds"}; {} once the wait is over.
inline constexpr const char* kShowGapEvent = "show-gap";
Json gap_json(const std::optional<show::GapWait>& wait);

// Called on the show runner's thread, in the middle of an action; hands the list to the sink as
// "show-changed" and returns. What the show did by itself (a step after a song) goes as a
// "show-log" line, and its wait as "show-gap"; with `lines_only`, only those two.
class ShowEvents final : public show::ShowListener {
 public:
  explicit ShowEvents(std::shared_ptr<pedals::EventSink> events, bool lines_only = false)
      : events_(std::move(events)), lines_only_(lines_only) {}
  void show_changed(const show::ShowList& show) override;
  void show_log(const std::string& line) override;
  void gap_changed(const std::optional<show::GapWait>& wait) override;

 private:
  const std::shared_ptr<pedals::EventSink> events_;
  const bool lines_only_;
};

// Sends the show's changes and log lines to `events` from now on.
void connect_show_events(AppState& state, std::shared_ptr<pedals::EventSink> events);
// Sends only the show's log lines and gap waits (velmora-cli's sessions, which print every
// event).
void connect_show_log(AppState& state, std::shared_ptr<pedals::EventSink> events);

}  // namespace velmora::app
