// The MIDI pedal service: the MIDI thread's loop, midi_info and midi_learn.
#include "velmora/pedals/midi_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "midi_source.h"
#include "velmora/pedals/midi_config.h"
#include "velmora/platform.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora::pedals {
namespace {

using Clock = std::chrono::steady_clock;

// A port plugged in is opened within this (and the time it takes to open it).
constexpr auto kRescanInterval = std::chrono::seconds(1);
// The longest the MIDI thread waits for messages before it looks at its stop flag again.
constexpr auto kLongestWait = std::chrono::milliseconds(50);
constexpr const char* kMidiThreadName = "velmora-midi";
// How long a start waits for the first listing of the ports (a JACK server that hangs, say).
constexpr auto kFirstScanPatience = std::chrono::seconds(5);
// "no MIDI system ({why}); the key pedals work as before", {why} from the source.
std::string no_midi_system(const std::string& why) {
  return velmora::fill("no MIDI system ({}); the key pedals work as before", why);
}

// What the MIDI thread and the commands share. Lock order: after the service lock.
struct MidiState {
  std::mutex mutex;
  std::condition_variable learned;
  const fs::path file;                       // constant after start
  const std::optional<std::string> problem;  // constant after start
  const std::shared_ptr<EventSink> events;   // constant after start; never null
  MidiConfig config;                         // guarded by mutex
  std::condition_variable first_scan_done;
  bool scanned = false;              // guarded by mutex: the first listing is done
  std::vector<std::string> systems;  // guarded by mutex
  std::vector<std::string> gone;     // guarded by mutex: MidiSource::systems_gone
  std::string no_system_reason;      // guarded by mutex: MidiSource::no_system_reason
  std::vector<std::string> ports;    // guarded by mutex: the open ports
  std::vector<std::string> refused;  // guarded by mutex: "name: why"
  // The learn under way: waiting while `learning`, no press yet and not cancelled.
  bool learning = false;                   // guarded by mutex
  PedalAction learning_for{};              // guarded by mutex
  std::optional<MidiPress> learned_press;  // guarded by mutex
  bool learn_cancelled = false;            // guarded by mutex

  // True while a learn waits for its press. Needs the mutex.
  bool waiting_for_press() const { return learning && !learned_press && !learn_cancelled; }

  MidiState(fs::path f, std::optional<std::string> p, std::shared_ptr<EventSink> e, MidiConfig c)
      : file(std::move(f)), problem(std::move(p)), events(std::move(e)), config(std::move(c)) {}
};

struct RunningMidi {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<MidiState> state;
  std::thread thread;
};

// The MIDI service lock and its slot. Never destroyed, as the hotkey service's slot.
struct MidiSlot {
  std::mutex mutex;
  std::optional<RunningMidi> running;  // guarded by mutex
};
MidiSlot& midi_slot() {
  static auto* slot = new MidiSlot;
  return *slot;
}

std::shared_ptr<MidiState> running_state() {
  MidiSlot& slot = midi_slot();
  std::lock_guard<std::mutex> hold(slot.mutex);
  return slot.running ? slot.running->state : nullptr;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : std::string(separator)) + part;
  return joined;
}

// The midi_info text. The caller holds the state lock.
std::string info_text(const MidiState& state) {
  std::string text;
  if (!state.scanned) {
    text = "MIDI: looking for ports";
  } else if (state.systems.empty() && state.gone.empty()) {
    text = velmora::fill("MIDI: {}", no_midi_system(state.no_system_reason));
  } else {
    std::vector<std::string> systems{join(state.systems, " and ")};
    if (systems.front().empty()) systems.clear();
    systems.insert(systems.end(), state.gone.begin(), state.gone.end());
    text = velmora::fill("MIDI: {}\nPorts: {}", join(systems, "; "),
                         state.ports.empty() ? std::string("none") : join(state.ports, ", "));
  }
  for (const std::string& refused : state.refused) text += velmora::fill("\nPort not opened: {}", refused);
  for (PedalAction action : kMidiPedalActions) {
    std::vector<std::string> words;
    for (const MidiBinding& binding : state.config.bindings[static_cast<std::size_t>(action)])
      words.push_back(midi_binding_words(binding));
    text += velmora::fill("\n{}: {}", pedal_label(action), words.empty() ? std::string("none") : join(words, " or "));
  }
  if (state.waiting_for_press())
    text += velmora::fill("\nLearning: press the MIDI pedal for {}", pedal_label(state.learning_for));
  text += velmora::fill("\nConfig: {}", display_path(state.file));
  if (state.problem) text += velmora::fill("\nProblem: {}", *state.problem);
  return text;
}

void emit_status(MidiState& state) {
  std::string text;
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    text = info_text(state);
  }
  try {
    state.events->emit(kMidiStatusEvent, text);
  } catch (...) {  // a page that cannot be reached must not end the MIDI thread
  }
}

// ---- the MIDI thread -------------------------------------------------------------------------

class MidiLoop {
 public:
  MidiLoop(std::shared_ptr<MidiState> state, std::shared_ptr<std::atomic<bool>> stop)
      : state_(std::move(state)), stop_(std::move(stop)), source_(make_midi_source()) {}

  void run() {
    auto next_scan = Clock::now();
    std::vector<MidiMessage> messages;
    while (!stop_->load()) {
      if (Clock::now() >= next_scan) {
        rescan();
        next_scan = Clock::now() + kRescanInterval;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_scan - Clock::now());
      messages.clear();
      source_->take_messages(messages, std::clamp(wait, std::chrono::milliseconds(1), kLongestWait));
      for (const MidiMessage& message : messages) handle(message);
    }
    source_.reset();  // closes every port on this thread
  }

 private:
  // Opens the ports that appeared and closes those that went away; tells the page when the
  // list changed. A port that no longer delivers under a name still listed (its server came back,
  // or it was plugged in again) is closed and opened again.
  void rescan() {
    const std::vector<std::string> there = source_->list_ports();
    const bool first = !scanned_once_;
    bool changed = first;
    scanned_once_ = true;
    for (auto it = open_.begin(); it != open_.end();) {
      if (std::find(there.begin(), there.end(), *it) != there.end() && source_->still_delivers(*it)) {
        ++it;
        continue;
      }
      source_->close_port(*it);
      detector_.forget_port(*it);
      hotkey_log(velmora::fill("MIDI port closed: {}", *it));
      it = open_.erase(it);
      changed = true;
    }
    std::vector<std::string> refused;
    for (const std::string& name : there) {
      if (open_.count(name) != 0) continue;
      if (auto why = source_->open_port(name)) {
        refused.push_back(velmora::fill("{}: {}", name, *why));
        continue;
      }
      hotkey_log(velmora::fill("MIDI port opened: {}", name));
      open_.insert(name);
      changed = true;
    }
    // A port refused once is asked again at every rescan; say so only when that changes.
    if (refused != refused_) changed = true;
    refused_ = refused;
    std::vector<std::string> systems = source_->systems();
    if (systems != systems_) changed = true;
    systems_ = systems;
    std::vector<std::string> gone = source_->systems_gone();
    if (gone != gone_) changed = true;
    gone_ = gone;
    if (!changed) return;
    {
      std::lock_guard<std::mutex> hold(state_->mutex);
      state_->scanned = true;
      state_->systems = systems_;
      state_->gone = gone_;
      state_->no_system_reason = source_->no_system_reason();
      state_->ports.assign(open_.begin(), open_.end());
      state_->refused = refused_;
      state_->first_scan_done.notify_all();
    }
    // The start waits for the first listing, so the page finds it with midi_info; later changes
    // come as events.
    if (!first) emit_status(*state_);
  }

  void handle(const MidiMessage& message) {
    std::optional<MidiPress> press = detector_.feed(message.port, message.bytes);
    if (!press) return;
    std::optional<PedalAction> action;
    {
      std::lock_guard<std::mutex> hold(state_->mutex);
      if (state_->waiting_for_press()) {
        // Taken by the learn: it binds this press instead of acting on it.
        state_->learned_press = *press;
        state_->learned.notify_all();
        return;
      }
      for (PedalAction candidate : kMidiPedalActions) {
        const auto& bindings = state_->config.bindings[static_cast<std::size_t>(candidate)];
        if (std::any_of(bindings.begin(), bindings.end(),
                        [&press](const MidiBinding& binding) { return midi_binding_matches(binding, *press); })) {
          action = candidate;
          break;
        }
      }
    }
    if (action) (void)submit_pedal_press(*action, message.received_ns);
  }

  std::shared_ptr<MidiState> state_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::unique_ptr<MidiSource> source_;
  MidiPressDetector detector_;
  std::set<std::string> open_;
  std::vector<std::string> refused_;
  std::vector<std::string> systems_;
  std::vector<std::string> gone_;
  bool scanned_once_ = false;
};

void midi_thread_main(std::shared_ptr<MidiState> state, std::shared_ptr<std::atomic<bool>> stop) {
  platform::name_this_thread(kMidiThreadName);
  try {
    MidiLoop(std::move(state), std::move(stop)).run();
  } catch (const std::exception& error) {  // nothing leaves this thread
    hotkey_log(velmora::fill("MIDI pedal thread failed: {}", error.what()));
  } catch (...) {
    hotkey_log("MIDI pedal thread failed");
  }
}

void stop_locked(MidiSlot& slot) {
  if (!slot.running) return;
  slot.running->stop->store(true);
  if (slot.running->thread.joinable()) slot.running->thread.join();
  slot.running.reset();
}

}  // namespace

void start_midi_pedals(std::shared_ptr<EventSink> events, const fs::path& data_folder) {
  ResolvedMidiConfig resolved = resolve_midi_config(data_folder);
  auto state = std::make_shared<MidiState>(std::move(resolved.file), std::move(resolved.problem), std::move(events),
                                           std::move(resolved.config));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  MidiSlot& slot = midi_slot();
  std::lock_guard<std::mutex> hold(slot.mutex);
  stop_locked(slot);
  try {
    std::thread thread(midi_thread_main, state, stop);
    slot.running = RunningMidi{std::move(stop), state, std::move(thread)};
  } catch (const std::system_error& error) {
    hotkey_log(velmora::fill("Cannot start MIDI pedal thread: {}", error.code().message()));
    return;
  }
  // The MIDI thread takes no other lock, so waiting under the service lock ends.
  std::unique_lock<std::mutex> wait(state->mutex);
  state->first_scan_done.wait_for(wait, kFirstScanPatience, [&state] { return state->scanned; });
}

void stop_midi_pedals() {
  MidiSlot& slot = midi_slot();
  std::lock_guard<std::mutex> hold(slot.mutex);
  stop_locked(slot);
}

MidiInfo midi_info() {
  std::shared_ptr<MidiState> state = running_state();
  if (!state) return {false, "MIDI pedals are not started"};
  std::lock_guard<std::mutex> hold(state->mutex);
  return {!state->problem, info_text(*state)};
}

Result<std::string> midi_learn(PedalAction action, std::chrono::milliseconds patience) {
  std::shared_ptr<MidiState> state = running_state();
  if (!state) return AppError::internal("MIDI pedals are not started");
  if (state->problem)  // saving now would throw away what the user wrote
    return AppError::internal(
        velmora::fill("{} was refused; mend it and start Velmora again before learning", kMidiConfigFileName));
  std::optional<MidiPress> press;
  bool cancelled = false;
  MidiConfig changed;
  {
    std::unique_lock<std::mutex> hold(state->mutex);
    // A server that went away may come back while the learn waits.
    if (state->scanned && state->systems.empty() && state->gone.empty())
      return AppError::internal(velmora::fill("No MIDI input: {}", no_midi_system(state->no_system_reason)));
    if (state->learning) return AppError::internal("A MIDI learn is already waiting for a press");
    state->learning = true;  // until the new bindings are in place: one learn at a time
    state->learning_for = action;
    state->learned_press.reset();
    state->learn_cancelled = false;
    hold.unlock();
    emit_status(*state);  // the page shows that the next press is taken
    hold.lock();
    state->learned.wait_for(hold, patience,
                            [&state] { return state->learned_press.has_value() || state->learn_cancelled; });
    press = std::move(state->learned_press);
    cancelled = !press && state->learn_cancelled;
    changed = state->config;
  }
  auto done = [&state] {
    std::lock_guard<std::mutex> hold(state->mutex);
    state->learning = false;
    state->learned_press.reset();
    state->learn_cancelled = false;
  };
  if (!press) {
    done();
    emit_status(*state);
    if (cancelled) return AppError::internal(kMidiLearnCancelled);
    return AppError::internal(velmora::fill("No MIDI press within {} s; nothing was learned for {}",
                                            std::chrono::duration_cast<std::chrono::seconds>(patience).count(),
                                            pedal_label(action)));
  }
  const MidiBinding binding = binding_for_press(*press);
  // A press acts for one pedal only: the others give up the bindings it would set off.
  std::vector<PedalAction> moved_from;
  for (PedalAction other : kMidiPedalActions) {
    if (other == action) continue;
    auto& bindings = changed.bindings[static_cast<std::size_t>(other)];
    const auto lost = std::remove_if(bindings.begin(), bindings.end(),
                                     [&press](const MidiBinding& old) { return midi_binding_matches(old, *press); });
    if (lost == bindings.end()) continue;
    bindings.erase(lost, bindings.end());
    moved_from.push_back(other);
  }
  changed.bindings[static_cast<std::size_t>(action)] = {binding};
  if (Status saved = save_midi_config(changed, state->file); !saved) {
    done();
    emit_status(*state);
    return saved.error();
  }
  {
    std::lock_guard<std::mutex> hold(state->mutex);
    state->config = std::move(changed);
    state->learning = false;
    state->learned_press.reset();
    state->learn_cancelled = false;
  }
  const std::string words = velmora::fill("{} ← {}", pedal_label(action), midi_binding_words(binding));
  hotkey_log(velmora::fill("MIDI pedal learned: {}", words));
  for (PedalAction other : moved_from)
    hotkey_log(velmora::fill("MIDI {} moved from {} to {}", midi_binding_words(binding), pedal_label(other),
                             pedal_label(action)));
  emit_status(*state);
  return words;
}

bool cancel_midi_learn() {
  std::shared_ptr<MidiState> state = running_state();
  if (!state) return false;
  {
    std::lock_guard<std::mutex> hold(state->mutex);
    if (!state->waiting_for_press()) return false;
    state->learn_cancelled = true;
  }
  state->learned.notify_all();
  return true;
}

}  // namespace velmora::pedals
