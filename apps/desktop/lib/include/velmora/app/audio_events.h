// The audio thread's unasked news on its way to the page (or velmora-cli's output): log lines
// become "audio-log" events, positions "audio-position" events, the output's condition
// "audio-output" events and a changed list of outputs an "audio-outputs" event.
#pragma once

#include <memory>
#include <string>

#include "velmora/app/app_state.h"
#include "velmora/app/command_result.h"
#include "velmora/audio/audio_player.h"
#include "velmora/pedals/event_sink.h"

namespace velmora::app {

// Called on the audio thread; hands each report to the sink and returns (the sink queues or
// prints it). A report the sink fails to take is dropped, never thrown into the audio thread.
class AudioEvents final : public audio::AudioListener {
 public:
  explicit AudioEvents(std::shared_ptr<pedals::EventSink> events) : events_(std::move(events)) {}

  void audio_log(const std::string& line) override;
  void audio_position(const audio::PlaybackPosition& position) override;
  void output_condition(const audio::OutputCondition& condition) override;
  void outputs_changed() override;

 private:
  const std::shared_ptr<pedals::EventSink> events_;
};

// The payload of "audio-position": {"state":"playing","elapsed_ms":…,"duration_ms":…,"title":"…"}
// as one line of JSON text, keys in this order.
std::string position_payload(const audio::PlaybackPosition& position);

// {"condition":"moved","output":"…","wanted":"…","alert":"Playing on … — … is gone"}, keys in
// this order: the payload of "audio-output" (as text) and the "output" of audio_output_state.
Json output_condition_json(const audio::OutputCondition& condition);

// Sends the audio thread's news to `events` from now on.
void connect_audio_events(AppState& state, std::shared_ptr<pedals::EventSink> events);

}  // namespace velmora::app
