// MIDI pedals: every MIDI input port there is, opened by a thread of its own, whose presses go
// down the same road as the key pedals' (submit_pedal_press): the same debounce, show actions,
// log lines and events. config.midi.json says which message is which pedal; midi_learn binds
// the next press.
//
// Threads:
// - the starting thread (start-up) calls start_midi_pedals and stop_midi_pedals;
// - the MIDI thread ("velmora-midi"; at most one in the process) owns the MIDI library's
//   clients: it lists the ports every second, opens new ones, closes those that went away, opens
//   again those that stopped delivering (their server restarted, a device plugged in again),
//   recognises presses and matches them against the bindings;
// - command threads call midi_info and midi_learn; a learn waits (up to its patience) for the
//   MIDI thread to hand over the next press instead of acting on it.
//
// Locks, in this order: the MIDI service lock (the process-wide slot, inside midi_service.cc)
// before the MIDI state lock (bindings, ports, the learn under way). The MIDI thread takes only
// the state lock, never while it calls into the MIDI library, and no other lock inside it.
// Neither is taken together with the hotkey or controller locks.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "velmora/app_error.h"
#include "velmora/pedals/event_sink.h"
#include "velmora/pedals/hotkey_service.h"

namespace velmora::pedals {

// To the page, whenever the ports, the bindings or the file's problem change: the midi_info text.
inline constexpr const char* kMidiStatusEvent = "midi-status";

// How long midi_learn waits for a press when the caller does not say.
inline constexpr std::chrono::seconds kMidiLearnPatience{10};

// What a cancelled learn answers, and its cancel too.
inline constexpr const char* kMidiLearnCancelled = "MIDI learn cancelled";

// Reads config.midi.json in `data_folder` (writing one without bindings when there is none) and
// starts the MIDI thread, stopping one that ran before, and waits (5 s at most) until it has
// listed and opened the ports there are; that first listing sends no event. Never fails: a bad file is reported on
// standard error and by midi_info, and no binding is in use until it is mended and the program
// starts again; no MIDI system means no ports. Presses go to submit_pedal_press; "midi-status"
// goes to `events`.
void start_midi_pedals(std::shared_ptr<EventSink> events, const std::filesystem::path& data_folder);

// Stops the MIDI thread, if any, closing its ports; returns after it has ended.
void stop_midi_pedals();

struct MidiInfo {
  bool ok = false;  // false when the MIDI pedals are not started or config.midi.json was refused
  std::string message;
};

// "MIDI: JACK", "Ports: …", one line per MIDI pedal with its bindings in words ("Fade out: none"), "Config: {}", and a
// "Problem: {}" line for a refused file; "MIDI: no MIDI system (…)" when there is none; "MIDI:
// JACK server gone; waiting for it" (after the systems still there, "; " between) from when the
// server the ports were opened on went away until one answers again.
MidiInfo midi_info();

// Waits up to `patience` for the next MIDI press on any port and binds it to `action` in place of
// the action's bindings, saving config.midi.json whole. Another pedal's bindings that the press
// would set off are taken from it, each logged as "MIDI {press} moved from Previous to Next". The
// press does not act as a pedal.
// Answers "Next ← CC 64 on channel 1 (FS-1)". Fails with Internal "No MIDI press within 10 s;
// nothing was learned for Next", "MIDI learn cancelled" (cancel_midi_learn), "MIDI pedals are not
// started", "No MIDI input: …", "A MIDI learn is already waiting for a press", or the file's Io
// error (the old bindings stay in use then).
Result<std::string> midi_learn(PedalAction action, std::chrono::milliseconds patience = kMidiLearnPatience);

// Ends the learn that waits for a press: it answers "MIDI learn cancelled" at once and nothing
// is bound. False when no learn waits (none started, or its press already came).
bool cancel_midi_learn();

}  // namespace velmora::pedals
