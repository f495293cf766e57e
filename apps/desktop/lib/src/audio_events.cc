#include "velmora/app/audio_events.h"

#include "velmora/app/command_result.h"

namespace velmora::app {

void AudioEvents::audio_log(const std::string& line) {
  try {
    events_->emit(pedals::kAudioLogEvent, line);
  } catch (...) {
    // A lost log line must not end the audio thread.
  }
}

void AudioEvents::audio_position(const audio::PlaybackPosition& position) {
  try {
    events_->emit(pedals::kAudioPositionEvent, position_payload(position));
  } catch (...) {
    // The next position follows within a quarter of a second.
  }
}

void AudioEvents::output_condition(const audio::OutputCondition& condition) {
  try {
    events_->emit(pedals::kAudioOutputEvent, to_json_text(output_condition_json(condition)));
  } catch (...) {
    // The page can still ask with audio_output_state.
  }
}

void AudioEvents::outputs_changed() {
  try {
    events_->emit(pedals::kAudioOutputsEvent, "");
  } catch (...) {
    // The list is still right the next time the page asks for it.
  }
}

Json output_condition_json(const audio::OutputCondition& condition) {
  Json payload = Json::object();
  payload["condition"] = audio::condition_name(condition.kind);
  payload["output"] = condition.output;
  payload["wanted"] = condition.wanted;
  payload["alert"] = audio::alert_text(condition);
  return payload;
}

std::string position_payload(const audio::PlaybackPosition& position) {
  Json payload = Json::object();
  payload["state"] = audio::state_name(position.state);
  payload["elapsed_ms"] = position.elapsed_ms;
  payload["duration_ms"] = position.duration_ms;
  payload["title"] = position.title;
  return to_json_text(payload);
}

void connect_audio_events(AppState& state, std::shared_ptr<pedals::EventSink> events) {
  state.show->set_audio_listener(std::make_shared<AudioEvents>(std::move(events)));
}

}  // namespace velmora::app
