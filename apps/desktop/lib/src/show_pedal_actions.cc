#include "velmora/app/show_pedal_actions.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "velmora/app/app_state.h"
#include "velmora/app/audio_commands.h"
#include "velmora/text.h"

namespace velmora::app {
namespace {

using Line = std::pair<const char*, std::string>;  // an event and its payload

// What the action did, as the page's log and status hear it.
std::vector<Line> pedal_lines(const std::string& label, const Result<show::Outcome>& done) {
  if (!done.ok()) return {{pedals::kHotkeyLogEvent, velmora::fill("✗ Pedal {}: {}", label, done.error().printed())}};
  const show::Outcome& outcome = done.value();
  const char* mark = outcome.ok ? "✓" : "✗";  // not ok: the show moved onto a song it cannot load
  std::vector<Line> lines{{pedals::kHotkeyLogEvent,
                           outcome.message.empty() ? velmora::fill("{} Pedal {}", mark, label)
                                                   : velmora::fill("{} Pedal {}: {}", mark, label, outcome.message)}};
  if (!outcome.status.empty()) lines.emplace_back(pedals::kHotkeyStatusEvent, outcome.status);
  return lines;
}

Result<show::Outcome> perform(show::ShowController& show, pedals::PedalAction action) {
  switch (action) {
    case pedals::PedalAction::Prev:
      return show.previous();
    case pedals::PedalAction::Next:
      return show.next();
    case pedals::PedalAction::PlayPause:
      return show.toggle_play_pause();
    case pedals::PedalAction::Stop:
      return show.stop();
    case pedals::PedalAction::FadeOut:  // as transport_fade_out without `seconds`
      return show.fade_out(std::chrono::milliseconds(static_cast<std::int64_t>(kFadeOutDefaultSeconds * 1000)));
  }
  return AppError::internal("unknown pedal action");
}

}  // namespace

void ShowPedalActions::post(pedals::PedalAction action, std::function<void()> done) {
  std::weak_ptr<show::ShowRunner> runner = show_;
  show_->post([runner, events = events_, action, done = std::move(done)](show::ShowController* controller) {
    const std::string label(pedals::pedal_label(action));
    std::vector<Line> lines;
    if (controller == nullptr) {
      lines.emplace_back(pedals::kHotkeyLogEvent, velmora::fill("✗ {}: {}", label, kControllerLockFailed));
    } else {
      try {
        lines = pedal_lines(label, perform(*controller, action));
      } catch (const std::exception& error) {
        // The show may be half-changed: later presses say so instead of building on it.
        if (auto owner = runner.lock()) owner->mark_unusable();
        lines = {{pedals::kHotkeyLogEvent,
                  velmora::fill("✗ Pedal {}: {}", label, AppError::internal(error.what()).printed())}};
      }
    }
    // Emitted once the snapshot shows the action, so a status read on hearing them is current.
    return show::ShowRunner::Then([events, lines = std::move(lines), done] {
      for (const auto& [event, payload] : lines) {
        try {
          events->emit(event, payload);
        } catch (...) {  // a page that cannot be reached must not keep the show from going on
        }
      }
      done();
    });
  });
}

void ShowPedalActions::post_ignored(std::string line, std::string alert, std::function<void()> done) {
  show_->post([events = events_, line = std::move(line), alert = std::move(alert),
               done = std::move(done)](show::ShowController*) {
    return show::ShowRunner::Then([events, line, alert, done] {
      for (const Line& event : {Line{pedals::kHotkeyLogEvent, line}, Line{pedals::kPedalIgnoredEvent, alert}}) {
        try {
          events->emit(event.first, event.second);
        } catch (...) {  // as for the actions' lines
        }
      }
      done();
    });
  });
}

}  // namespace velmora::app
