// The pedal actions, and the one thing the pedal services may do with a press: hand its action
// to whoever owns the show. The pedal code knows nothing of the show itself.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::pedals {

// The pedals. Fade out is a MIDI pedal only: the key pedals stay four.
enum class PedalAction { Prev, Next, PlayPause, Stop, FadeOut };
// The key pedals, in the order of key parsing, registration, unregistration and matching.
inline constexpr std::array<PedalAction, 4> kPedalActions = {PedalAction::Prev, PedalAction::Next,
                                                             PedalAction::PlayPause, PedalAction::Stop};
// The MIDI pedals, in the order of config.midi.json, midi_info and matching.
inline constexpr std::array<PedalAction, 5> kMidiPedalActions = {
    PedalAction::Prev, PedalAction::Next, PedalAction::PlayPause, PedalAction::Stop, PedalAction::FadeOut};

std::string_view binding_name(PedalAction action);  // "Previous", "Next", "Play", "Stop", "FadeOut"
std::string_view pedal_label(PedalAction action);   // "Previous", "Next", "Play/Pause", "Stop", "Fade out"
std::string_view log_name(PedalAction action);      // "Prev", "Next", "PlayPause", "Stop", "FadeOut"

// Where accepted presses go. post() is called on the hotkey or MIDI thread: it queues the action
// and returns at once, never waiting for the show. The owner carries the action out in its turn,
// emits its "hotkey-log" and "hotkey-status" events, and then calls `done` once, on any thread.
class PedalActions {
 public:
  virtual ~PedalActions() = default;
  virtual void post(PedalAction action, std::function<void()> done) = 0;
  // Queues a press the debounce ignored behind the actions posted before it, so that the page
  // hears it in the order the presses came: `line` for the page's log ("hotkey-log"), then
  // `alert` for its alert line ("pedal-ignored"); then calls `done` once, on any thread.
  virtual void post_ignored(std::string line, std::string alert, std::function<void()> done) = 0;
};

}  // namespace velmora::pedals
