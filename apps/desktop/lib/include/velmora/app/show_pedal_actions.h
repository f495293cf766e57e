// Pedal presses as show actions: each accepted press of a key or MIDI pedal is posted to the show
// runner, behind the actions that came before it, and tells the page what it did.
#pragma once

#include <memory>

#include "velmora/pedals/event_sink.h"
#include "velmora/pedals/pedal_actions.h"
#include "velmora/show/show_runner.h"

namespace velmora::app {

class ShowPedalActions final : public pedals::PedalActions {
 public:
  ShowPedalActions(std::shared_ptr<show::ShowRunner> show, std::shared_ptr<pedals::EventSink> events)
      : show_(std::move(show)), events_(std::move(events)) {}

  // Queues the action. In its turn it runs on the show, then emits "hotkey-log" (always:
  // "✓ Pedal {label}: {message}", or "✗ …" with the error) and "hotkey-status" (after a success
  // with a status text), then calls `done`. A show made unusable by an earlier failure emits only
  // "✗ {label}: controller lock failed".
  // Fade out fades as transport_fade_out does without `seconds` (3 s).
  void post(pedals::PedalAction action, std::function<void()> done) override;
  // In its turn, emits "hotkey-log" with `line`, then "pedal-ignored" with `alert`.
  void post_ignored(std::string line, std::string alert, std::function<void()> done) override;

 private:
  const std::shared_ptr<show::ShowRunner> show_;
  const std::shared_ptr<pedals::EventSink> events_;
};

}  // namespace velmora::app
