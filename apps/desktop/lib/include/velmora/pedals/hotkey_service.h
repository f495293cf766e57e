// The foot pedal hotkey service: four system-wide hotkeys that drive the live show while the
// window is in the background.
//
// Threads:
// - the starting thread (start-up or a hotkey command) calls start_hotkeys and stop_hotkeys;
// - the hotkey thread ("velmora-hotkey"; at most one in the process) owns the system's hotkey
//   mechanism (an X11 display connection and its key grabs, or the hidden window and its
//   RegisterHotKey registrations), registers, waits for presses, filters them through the
//   debounce (PressFilter) and unregisters when stopped. Keystrokes it could
//   not take it asks for again every few seconds. An accepted press is handed to the PedalActions
//   (which queue it for the show) and the thread goes back to waiting: it takes no lock but that
//   of its key report and the press lock, briefly, and never waits for a show action.
//
// Locks, in this order: the hotkey lock (AppState::hotkeys) before the hotkey service lock (the
// process-wide slot of the running service, inside hotkey_service.cc). stop_hotkeys waits for the
// hotkey thread while holding the service lock; the hotkey thread takes neither, so the wait ends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/pedals/event_sink.h"
#include "velmora/pedals/hotkey_config.h"
#include "velmora/pedals/hotkey_status.h"
#include "velmora/pedals/pedal_actions.h"

namespace velmora::pedals {

// One registration. The identifier depends only on the modifiers and the key, so two bindings of
// the same keystroke share it.
struct HotkeyBinding {
  std::string name;  // binding_name of its action
  ModifierSet modifiers;
  PedalKey key = PedalKey::Digit0;
  std::uint32_t id = 0;
};
std::uint32_t hotkey_id(ModifierSet modifiers, PedalKey key);

// The interval of PressFilter: debounce_ms, raised to 80 ms.
std::chrono::milliseconds effective_debounce(std::uint64_t debounce_ms);

// A press the debounce dropped: the accepted press it came too soon after, how soon, and the
// interval it fell within.
struct DroppedPress {
  PedalAction after;
  std::chrono::steady_clock::duration gap;
  std::chrono::milliseconds interval;
};

// The debounce rule of the press road. Previous, Next, Play/Pause and Fade out share one interval:
// a press of one of them within `interval` after the last accepted press, of any pedal, is
// dropped, not delayed or remembered. That is a pedal bouncing, a foot hitting twice or sliding
// onto the next pedal (onto Fade out, it would fade the song just started). Stop is never dropped,
// whatever came before it, a Stop included: a performer who started the wrong song must be able
// to stop it at once, and stopping twice does no harm. An accepted Stop starts the interval as
// any accepted press does. The first press is always accepted.
class PressFilter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PressFilter(std::chrono::milliseconds interval) : interval_(interval) {}

  // Why a press of `action` at `press` is dropped; nothing when it is accepted, and then the
  // interval starts again from `press`.
  std::optional<DroppedPress> reason_to_drop(PedalAction action, Clock::time_point press) {
    if (last_ && action != PedalAction::Stop && press - last_->at < interval_)
      return DroppedPress{last_->action, press - last_->at, interval_};
    last_ = Accepted{action, press};
    return std::nullopt;
  }

 private:
  struct Accepted {
    PedalAction action;
    Clock::time_point at;
  };
  std::chrono::milliseconds interval_;
  std::optional<Accepted> last_;
};

// The hotkey log's line for a dropped press: "Pedal Play/Pause ignored: 0.6 s after Next; presses
// closer than 1.2 s are ignored". Pedals by their labels; the gap in tenths of a second, cut (not
// rounded) so that it never reads as long as the interval; the interval in seconds with the
// trailing zeros left out ("1.2 s", "0.08 s", "3 s").
std::string dropped_press_text(PedalAction action, const DroppedPress& dropped);

// The same press for the page's alert line: "Play/Pause ignored: 0.6 s after Next", the gap as in
// dropped_press_text.
std::string dropped_press_alert(PedalAction action, const DroppedPress& dropped);

// What a start ended in, for the status text.
struct ServiceOutcome {
  enum class Kind { Running, NotRunning, Disabled };
  Kind kind;
  std::string error;                       // NotRunning only
  std::vector<std::string> problems = {};  // see HotkeyStatus::problems
};

// Three lines: the hint, "Config: {}" and "Status: foot pedal hotkeys running ({}, keep app
// open)", "Status: not running — {}" or "Status: foot pedal hotkeys disabled"; with problems,
// "running with problems" and one "Problem: {}" line for each.
std::string hotkey_status_text(const HotkeyConfig& config, const std::filesystem::path& config_file,
                               const ServiceOutcome& outcome);

// A pedal keystroke the hotkey thread could not take, and why.
struct MissingPedalKey {
  std::string keystroke;  // keystroke_name: "Alt+4"
  std::string pedal;      // pedal_label: "Previous"
  std::string why;        // the system's text
  bool taken = false;     // another program holds it

  bool operator==(const MissingPedalKey&) const = default;
};

// How often the hotkey thread asks again for keystrokes it could not take.
inline constexpr std::chrono::seconds kMissingKeyRetry{3};

// "1 of 4 keys is taken by another program: Alt+4 (Previous) — retrying every 3 s"; keys refused
// for another reason are grouped by it: "1 of 4 keys could not be taken ({why}): …".
std::string missing_keys_text(const std::vector<MissingPedalKey>& missing);

// "Alt+4", "Ctrl+KP5", "F13": the keystroke as the user would type it.
std::string keystroke_name(ModifierSet modifiers, PedalKey key);

// What an accepted press needs; shared (reference-counted) by the press road and the hotkey thread.
struct PedalTarget {
  std::shared_ptr<EventSink> events;      // never null
  std::shared_ptr<PedalActions> actions;  // never null
};

// The one road of every pedal press, from a key or from a MIDI message: the debounce of
// PressFilter, one for all pedals of all kinds; a dropped press writes dropped_press_text in the
// hotkey log and hands it and dropped_press_alert to the PedalActions for the page (post_ignored),
// an accepted one writes
// "Foot pedal fired: {}" and its action is handed to the PedalActions. `received_ns`
// (steady_clock) is when the press came from the system, for pedal_timings. Any thread; takes
// the press lock and, under it, writes the log line and posts (so that both the log and the page
// hear presses in the filter's order). False when the press was dropped, or when no
// start_hotkeys has set the road up yet.
bool submit_pedal_press(PedalAction action, std::int64_t received_ns);

// Closes the road: later presses are dropped, and the actions and the event sink are no longer
// held by it. For an orderly exit, after stop_hotkeys and stop_midi_pedals.
void close_pedal_presses();

// Sets VELMORA_DATA to `data_folder` when it names another folder. Changing the environment
// while another thread reads it (SDL and PulseAudio call getenv on the audio thread) can crash
// the process, so start-up calls this before it starts any thread; start_hotkeys then finds the
// value in place and leaves the environment alone.
void set_pedal_data_folder(const std::filesystem::path& data_folder);

// Sets VELMORA_DATA to `data_folder`, reads config.hotkey.json there, sets up the road of
// submit_pedal_press (its debounce and where the actions go; also when the key pedals
// are disabled or cannot start, so that MIDI pedals still act), starts the hotkey thread
// and waits until it has asked for its keystrokes, so that the status names those it could not
// take. Never fails as a whole: a disabled configuration, a rejected key name, a display that
// cannot be opened or a thread that cannot be created answer running false (and stop any service
// that ran before); a service that ran before is otherwise stopped just before the new hotkey
// thread starts, so that its keystrokes are free again. A refused file (the defaults stand in), a
// modifier name outside the table (Alt stands in) and one keystroke for two pedals (it acts as
// the first; also in the log), keystrokes another program holds and a Wayland session are
// problems of a running service. Call from one thread at a time (start-up, hotkey commands).
HotkeyStatus start_hotkeys(std::shared_ptr<EventSink> events, const std::filesystem::path& data_folder,
                           std::shared_ptr<PedalActions> actions);

// Stops the running service, if any, and returns after its hotkey thread has ended.
void stop_hotkeys();

// `stored` (the answer of the last start) brought up to date: while its service runs, the
// problems and the message say which keystrokes the hotkey thread still lacks. Takes the service
// lock: call with the hotkey lock held or without either.
HotkeyStatus current_hotkey_status(const HotkeyStatus& stored);

// The short name of the system-wide hotkey mechanism in use: "X11 key grab" or "RegisterHotKey".
const char* hotkey_mechanism_name();

// The full path of the running program file, or "velmora-desktop" when it cannot be determined.
std::string program_path_text();

// "Linux" or "Windows": the platform named in the service's texts.
std::string platform_title();

// Waits until every accepted press has been carried out (its `done` called): for tests,
// benchmarks and an orderly exit of velmora-cli. False when `timeout` passed first.
bool wait_for_pedal_workers(std::chrono::milliseconds timeout);

// When the latest accepted press was read from the system and when its show action returned, in
// nanoseconds of std::chrono::steady_clock (0 before any): for benchmarks. Lock-free.
struct PedalTimings {
  std::int64_t press_received_ns = 0;
  std::int64_t action_done_ns = 0;
};
PedalTimings pedal_timings();

}  // namespace velmora::pedals
