/*
 * Turns a show's state into JSON or plain text and passes its changes on as events. The connect
 * functions add a ShowEvents listener to the show, whose callbacks build a payload and emit it
 * through the event sink. The callbacks swallow exceptions, so a failing sink does not disturb the
 * show.
 */
#include "velmora/app/show_events.h"

#include "velmora/app/show_state_file.h"

namespace velmora::app {

Json show_list_json(const show::ShowList& show) {
  Json entries = Json::array();
  for (const auto& entry : show.entries) {
    Json item = Json::object();
    item["index"] = entry.index;
    item["title"] = entry.title;
    item["key"] = entry.key;
    item["bpm"] = entry.bpm;
    item["problem"] = entry.problem;
    item["length_ms"] = entry.length_ms;
    item["notes"] = entry.notes;
    entries.push_back(std::move(item));
  }
  Json json = Json::object();
  json["name"] = show.name;
  json["position"] = show.position;
  json["next"] = show.next;
  json["status"] = show.status;
  json["entries"] = std::move(entries);
  return json;
}

std::string show_list_text(const show::ShowList& show, const std::string& status) {
  // The status text stands in for an empty list only; with entries present it is not used.
  if (show.entries.empty()) return status;
  std::string text;
  for (const auto& entry : show.entries) {
    if (!text.empty()) text += '\n';
    // With position 2 and next 3, entry 2 starts with the arrow and entry 3 with two spaces,
    // ending in "Next" unless a problem follows.
    text += entry.index == show.position ? "▶ " : "  ";
    text += std::to_string(entry.index) + ". " + entry.title;
    if (!entry.key.empty()) text += " · Key " + entry.key;
    if (!entry.bpm.empty()) text += " · " + entry.bpm + " BPM";
    if (entry.index == show.next) text += " · Next";
    if (!entry.problem.empty()) text += " · " + entry.problem;
  }
  return text;
}

void ShowEvents::show_changed(const show::ShowList& show) {
  // Only the list is held back in this mode; log lines and gap changes still go out.
  if (lines_only_) return;
  try {
    events_->emit(pedals::kShowChangedEvent, to_json_text(show_list_json(show)));
  } catch (...) {
    // The page asks show_list again when it next starts; the show goes on.
  }
}

void ShowEvents::show_log(const std::string& line) {
  try {
    events_->emit(kShowLogEvent, line);
  } catch (...) {  // the page sees the show itself change
  }
}

Json gap_json(const std::optional<show::GapWait>& wait) {
  Json json = Json::object();
  // No wait gives an empty object rather than null, so a reader tells the two cases apart by the
  // missing keys.
  if (!wait) return json;
  json["index"] = wait->index;
  json["title"] = wait->title;
  json["seconds"] = wait->gap.count();
  return json;
}

void ShowEvents::gap_changed(const std::optional<show::GapWait>& wait) {
  try {
    events_->emit(kShowGapEvent, to_json_text(gap_json(wait)));
  } catch (...) {  // the page sees the step itself when it runs
  }
}

void connect_show_events(AppState& state, std::shared_ptr<pedals::EventSink> events) {
  state.show->add_show_listener(std::make_shared<ShowEvents>(std::move(events)));
}

void connect_show_log(AppState& state, std::shared_ptr<pedals::EventSink> events) {
  state.show->add_show_listener(std::make_shared<ShowEvents>(std::move(events), true));
}

}  // namespace velmora::app
