// EventSink: where the back end's events to the page go ("hotkey-log", "hotkey-status", the
// audio thread's "audio-log", "audio-position", "audio-output" and "audio-outputs", and the show's
// "show-changed").
//
// The window implements it by posting each event to its UI thread, which hands it to the page;
// velmora-cli prints each as one JSON line. Pedal workers and the audio thread call emit() from
// their own threads, several at once, so an implementation must be thread-safe. It should not
// throw; a failure to deliver an event is ignored by the caller.
#pragma once

#include <string>
#include <string_view>

namespace velmora::pedals {

inline constexpr const char* kHotkeyLogEvent = "hotkey-log";
inline constexpr const char* kHotkeyStatusEvent = "hotkey-status";
// A pedal press the debounce ignored, for the page's alert line: "Play/Pause ignored: 0.6 s after
// Next". The hotkey-log line that says so in full comes just before it.
inline constexpr const char* kPedalIgnoredEvent = "pedal-ignored";
// A line for the user's log from the audio thread (output lost, back, fallen back).
inline constexpr const char* kAudioLogEvent = "audio-log";
// Where the song stands, as JSON text: {"state", "elapsed_ms", "duration_ms", "title"}.
inline constexpr const char* kAudioPositionEvent = "audio-position";
// Where the sound goes, when that changed, as JSON text: {"condition", "output", "wanted", "alert"}.
inline constexpr const char* kAudioOutputEvent = "audio-output";
// The list of outputs changed (one came, went or was renamed); the payload is empty.
inline constexpr const char* kAudioOutputsEvent = "audio-outputs";
// The running show after a change, as JSON text: {"name", "position", "next", "entries"}.
inline constexpr const char* kShowChangedEvent = "show-changed";

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload` is one text; the page receives it as a JSON string.
  virtual void emit(std::string_view event, const std::string& payload) = 0;
};

}  // namespace velmora::pedals
