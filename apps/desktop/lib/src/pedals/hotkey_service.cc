// The hotkey service: start and stop, the hotkey thread's loop, and the road of every press.
#include "velmora/pedals/hotkey_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "hotkey_backend.h"
#include "velmora/platform.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora::pedals {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kIdlePass = std::chrono::milliseconds(8);
// How long a start waits for the hotkey thread's first registration pass (a few round trips to
// the display server) before it answers without knowing which keystrokes were refused.
constexpr auto kFirstPassPatience = std::chrono::seconds(10);
constexpr auto kDebounceFloor = std::chrono::milliseconds(80);
// The X11 key grab under a Wayland desktop: XWayland passes keys to X11 clients only while one of
// them has the focus, so the pedals look running and stay silent over a Wayland window.
constexpr const char* kWaylandLimits =
    "Wayland session: the pedals work only while an X11 (XWayland) window, such as Velmora's, has the focus; "
    "while a Wayland window (a PDF or sheet-music viewer, say) has the focus, their presses do not reach Velmora";
// Linux keeps 15 characters of a thread's name.
constexpr const char* kHotkeyThreadName = "velmora-hotkey";

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

// ---- process-wide state ---------------------------------------------------------------------

// What the hotkey thread tells the rest of the process: whether its first registration pass is
// over, how it ended, and which keystrokes it still lacks. Written by the hotkey thread; read by
// the start that waits for the first pass and by current_hotkey_status.
struct KeyReport {
  std::mutex mutex;
  std::condition_variable first_pass_done;
  bool first_pass_over = false;             // guarded by mutex
  std::optional<std::string> open_failure;  // guarded by mutex
  std::vector<MissingPedalKey> missing;     // guarded by mutex
};

struct RunningService {
  std::shared_ptr<std::atomic<bool>> stop;  // shared with the hotkey thread
  std::thread thread;
  std::shared_ptr<KeyReport> report;  // shared with the hotkey thread
  HotkeyConfig config;                // what the status texts are made from
  fs::path config_file;
  std::vector<std::string> problems;  // known at the start; missing keystrokes come from report
};

// The hotkey service lock and the slot it guards. Lock order: after the hotkey lock of AppState.
// Never destroyed: a service still running at exit ends with the process, as the audio thread
// does, instead of std::thread's destructor ending the program.
struct ServiceSlot {
  std::mutex mutex;
  std::optional<RunningService> running;  // guarded by mutex
};
ServiceSlot& service_slot() {
  static auto* slot = new ServiceSlot;
  return *slot;
}

// Counts the accepted presses whose action is not done yet, so that tests and an orderly exit can
// wait for them.
class WorkerCount {
 public:
  void started() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++running_;
  }
  void finished() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }
  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    return idle_.wait_for(hold, timeout, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;  // guarded by mutex_
};
WorkerCount& workers() {
  static auto* count = new WorkerCount;  // outlives an action still queued at exit
  return *count;
}

// The road of submit_pedal_press: the press lock (nothing else of ours is taken under it; the
// hotkey log's line is written under it, so that the log keeps the order of the filter's
// decisions) and what it guards. Replaced by every start_hotkeys.
struct PressRoad {
  std::mutex mutex;
  std::shared_ptr<const PedalTarget> target;  // guarded by mutex; null before the first start
  std::optional<PressFilter> filter;          // guarded by mutex
};
PressRoad& press_road() {
  static auto* road = new PressRoad;  // the MIDI thread may still press at exit
  return *road;
}

void set_press_road(std::shared_ptr<const PedalTarget> target, std::chrono::milliseconds debounce) {
  PressRoad& road = press_road();
  std::lock_guard<std::mutex> hold(road.mutex);
  road.target = std::move(target);
  road.filter.emplace(debounce);
}

std::atomic<std::int64_t> latest_press_received_ns{0};
std::atomic<std::int64_t> latest_action_done_ns{0};

// ---- the hotkey thread -----------------------------------------------------------------------

// Everything the hotkey thread works with; it owns this copy.
struct HotkeyThreadContext {
  std::array<HotkeyBinding, 4> bindings;
  std::array<PedalAction, 4> actions;  // of bindings[i]
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<const PedalTarget> target;
  std::string platform;  // "Linux", "Windows"
  std::shared_ptr<KeyReport> report;
};

void emit_ignoring_failure(EventSink& events, const char* event, const std::string& payload) {
  try {
    events.emit(event, payload);
  } catch (...) {  // a page that cannot be reached must not end the worker badly
  }
}

// Ends the first registration pass, once; later calls change nothing.
void end_first_pass(KeyReport& report, std::optional<std::string> open_failure, std::vector<MissingPedalKey> missing) {
  std::lock_guard<std::mutex> hold(report.mutex);
  if (report.first_pass_over) return;
  report.first_pass_over = true;
  report.open_failure = std::move(open_failure);
  report.missing = std::move(missing);
  report.first_pass_done.notify_all();
}

// The first binding before `later` with the same keystroke, if any. A press of that keystroke
// matches the first of them, so it acts as that pedal.
std::optional<std::size_t> earlier_with_keystroke_of(const std::array<HotkeyBinding, 4>& bindings, std::size_t later) {
  for (std::size_t i = 0; i < later; ++i) {
    if (bindings[i].id == bindings[later].id) return i;
  }
  return std::nullopt;
}

MissingPedalKey missing_key(const HotkeyThreadContext& context, std::size_t i, const HotkeyRefusal& refusal) {
  const HotkeyBinding& binding = context.bindings[i];
  return {keystroke_name(binding.modifiers, binding.key), std::string(pedal_label(context.actions[i])), refusal.text,
          refusal.taken};
}

// Asks again for the keystrokes at `lacking` (indexes of bindings); keeps those still refused
// there. A keystroke that is taken now is logged and shown on the page.
void retry_missing(const HotkeyThreadContext& context, HotkeyBackend& backend, std::vector<std::size_t>& lacking) {
  std::vector<std::size_t> still_lacking;
  std::vector<MissingPedalKey> still_missing;
  std::vector<std::string> taken_now;
  for (std::size_t i : lacking) {
    if (auto refusal = backend.register_hotkey(context.bindings[i])) {
      still_lacking.push_back(i);
      still_missing.push_back(missing_key(context, i, *refusal));
    } else {
      taken_now.push_back(velmora::fill("{} ({})",
                                        keystroke_name(context.bindings[i].modifiers, context.bindings[i].key),
                                        pedal_label(context.actions[i])));
    }
  }
  lacking = std::move(still_lacking);
  {
    std::lock_guard<std::mutex> hold(context.report->mutex);
    context.report->missing = std::move(still_missing);
  }
  if (taken_now.empty()) return;
  const std::string line = velmora::fill("Pedal keys taken: {}", join(taken_now, ", "));
  hotkey_log(line);
  emit_ignoring_failure(*context.target->events, kHotkeyLogEvent, line);
}

void handle_event(const HotkeyThreadContext& context, const HotkeyEvent& event) {
  if (!event.pressed) return;  // releases are reported by some systems; a pedal acts on the press
  for (std::size_t i = 0; i < context.bindings.size(); ++i) {
    if (context.bindings[i].id != event.id) continue;
    (void)submit_pedal_press(context.actions[i], event.received_ns);
    return;
  }
}

void run_hotkey_loop(const HotkeyThreadContext& context) {
  std::unique_ptr<HotkeyBackend> backend = make_hotkey_backend();
  if (auto failure = backend->open()) {
    hotkey_log(velmora::fill("{} hotkey thread: cannot create manager: {}", context.platform, *failure));
    end_first_pass(*context.report, *failure, {});
    return;
  }
  std::vector<std::size_t> lacking;  // indexes of the bindings whose keystroke was refused
  std::vector<MissingPedalKey> missing;
  for (std::size_t i = 0; i < context.bindings.size(); ++i) {
    if (auto refusal = backend->register_hotkey(context.bindings[i])) {
      hotkey_log(velmora::fill("Failed to register {} hotkey: {}", context.bindings[i].name, refusal->text));
      // The keystroke of an earlier pedal: the start has said so, and asking again cannot help.
      if (earlier_with_keystroke_of(context.bindings, i)) continue;
      lacking.push_back(i);
      missing.push_back(missing_key(context, i, *refusal));
    }
  }
  hotkey_log(velmora::fill("{} foot pedal thread started (dedicated message loop)", context.platform));
  end_first_pass(*context.report, std::nullopt, std::move(missing));

  std::vector<HotkeyEvent> events;
  auto next_retry = Clock::now() + kMissingKeyRetry;
  while (!context.stop->load()) {
    events.clear();
    backend->take_events(events);
    for (const HotkeyEvent& event : events) handle_event(context, event);
    if (events.empty()) backend->idle_wait(kIdlePass);
    // A program that held a keystroke may have ended; asking again costs a few round trips.
    if (!lacking.empty() && Clock::now() >= next_retry) {
      retry_missing(context, *backend, lacking);
      next_retry = Clock::now() + kMissingKeyRetry;
    }
  }

  for (const HotkeyBinding& binding : context.bindings) backend->unregister_hotkey(binding);
  hotkey_log(velmora::fill("{} foot pedal thread stopped", context.platform));
  backend.reset();  // closes the connection / destroys the hidden window
}

void hotkey_thread_main(const HotkeyThreadContext& context) {
  platform::name_this_thread(kHotkeyThreadName);
  try {
    run_hotkey_loop(context);
  } catch (const std::exception& error) {  // nothing leaves this thread
    hotkey_log(velmora::fill("{} hotkey thread failed: {}", context.platform, error.what()));
    end_first_pass(*context.report, velmora::fill("hotkey thread failed: {}", error.what()), {});
  } catch (...) {
    hotkey_log(velmora::fill("{} hotkey thread failed", context.platform));
    end_first_pass(*context.report, "hotkey thread failed", {});
  }
}

// Stops the service in the slot, if any. The caller holds the service lock.
void stop_locked(ServiceSlot& slot) {
  if (!slot.running) return;
  slot.running->stop->store(true);
  if (slot.running->thread.joinable()) slot.running->thread.join();
  slot.running.reset();
}

// What is known to be wrong before the hotkey thread asks for anything.
std::vector<std::string> problems_at_start(const ResolvedHotkeyConfig& resolved) {
  std::vector<std::string> problems;
  if (resolved.fallback_reason)
    problems.push_back(velmora::fill("{} rejected (the default pedals are in use): {}", kHotkeyConfigFileName,
                                     *resolved.fallback_reason));
  return problems;
}

HotkeyStatus not_running(const ResolvedHotkeyConfig& resolved, std::string error, std::vector<std::string> problems) {
  stop_hotkeys();
  std::string message =
      hotkey_status_text(resolved.config, resolved.file, {ServiceOutcome::Kind::NotRunning, error, problems});
  return HotkeyStatus{std::move(message), std::move(error), false, std::move(problems)};
}

// The status of a running service as it stands now. The caller holds the service lock.
HotkeyStatus running_status(const RunningService& service) {
  std::vector<std::string> problems = service.problems;
  {
    std::lock_guard<std::mutex> hold(service.report->mutex);
    if (!service.report->missing.empty()) problems.push_back(missing_keys_text(service.report->missing));
  }
  std::string message =
      hotkey_status_text(service.config, service.config_file, {ServiceOutcome::Kind::Running, "", problems});
  return HotkeyStatus{std::move(message), std::nullopt, true, std::move(problems)};
}

}  // namespace

namespace {

// What each pedal is called where: in registration messages, on the page, in the log.
struct PedalNames {
  std::string_view binding;
  std::string_view label;
  std::string_view log;
};

PedalNames names_of(PedalAction action) {
  switch (action) {
    case PedalAction::Prev:
      return {"Previous", "Previous", "Prev"};
    case PedalAction::Next:
      return {"Next", "Next", "Next"};
    case PedalAction::PlayPause:
      return {"Play", "Play/Pause", "PlayPause"};
    case PedalAction::Stop:
      return {"Stop", "Stop", "Stop"};
    case PedalAction::FadeOut:
      return {"FadeOut", "Fade out", "FadeOut"};
  }
  return {};
}

}  // namespace

std::string_view binding_name(PedalAction action) { return names_of(action).binding; }
std::string_view pedal_label(PedalAction action) { return names_of(action).label; }
std::string_view log_name(PedalAction action) { return names_of(action).log; }

std::uint32_t hotkey_id(ModifierSet modifiers, PedalKey key) {
  // Small enough for RegisterHotKey, whose application identifiers end at 0xBFFF.
  return (static_cast<std::uint32_t>(modifiers.bits()) << 8) | static_cast<std::uint32_t>(key);
}

std::chrono::milliseconds effective_debounce(std::uint64_t debounce_ms) {
  // Values beyond what a duration holds behave as "never again"; no pedal user means that.
  constexpr std::uint64_t kLongest = 1'000'000'000'000ULL;
  auto interval = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(debounce_ms, kLongest)));
  return std::max(interval, std::chrono::milliseconds(kDebounceFloor));
}

std::string dropped_press_alert(PedalAction action, const DroppedPress& dropped) {
  const auto tenths = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(dropped.gap).count() / 100);  // cut, not rounded
  return velmora::fill("{} ignored: {}.{} s after {}", pedal_label(action), tenths / 10, tenths % 10,
                       pedal_label(dropped.after));
}

std::string dropped_press_text(PedalAction action, const DroppedPress& dropped) {
  const std::int64_t interval_ms = dropped.interval.count();
  std::string interval = std::to_string(interval_ms / 1000);
  if (const std::int64_t rest = interval_ms % 1000; rest != 0) {
    std::string fraction = std::to_string(rest);
    fraction.insert(0, 3 - fraction.size(), '0');
    fraction.erase(fraction.find_last_not_of('0') + 1);
    interval += "." + fraction;
  }
  return velmora::fill("Pedal {}; presses closer than {} s are ignored", dropped_press_alert(action, dropped),
                       interval);
}

std::string hotkey_status_text(const HotkeyConfig& config, const fs::path& config_file, const ServiceOutcome& outcome) {
  const std::string hint = hotkey_hint(config);
  std::string status;
  switch (outcome.kind) {
    case ServiceOutcome::Kind::Running:
      status = velmora::fill("Status: foot pedal hotkeys running{} ({}, keep app open)",
                             outcome.problems.empty() ? "" : " with problems", hint);
      break;
    case ServiceOutcome::Kind::NotRunning:
      status = velmora::fill("Status: not running — {}", outcome.error);
      break;
    case ServiceOutcome::Kind::Disabled:
      status = "Status: foot pedal hotkeys disabled";
      break;
  }
  for (const std::string& problem : outcome.problems) status += velmora::fill("\nProblem: {}", problem);
  return velmora::fill("{}\nConfig: {}\n{}", hint, display_path(config_file), status);
}

std::string missing_keys_text(const std::vector<MissingPedalKey>& missing) {
  // One group per reason, in the order the reasons first appear.
  struct Group {
    const MissingPedalKey* first;
    std::vector<std::string> keys;
  };
  std::vector<Group> groups;
  for (const MissingPedalKey& key : missing) {
    auto same = std::find_if(groups.begin(), groups.end(), [&](const Group& group) {
      return group.first->taken == key.taken && (key.taken || group.first->why == key.why);
    });
    if (same == groups.end()) same = groups.insert(groups.end(), Group{&key, {}});
    same->keys.push_back(velmora::fill("{} ({})", key.keystroke, key.pedal));
  }
  std::vector<std::string> parts;
  for (const Group& group : groups) {
    const std::size_t count = group.keys.size();
    if (group.first->taken) {
      parts.push_back(velmora::fill("{} of {} keys {} taken by another program: {}", count, kPedalActions.size(),
                                    count == 1 ? "is" : "are", join(group.keys, ", ")));
    } else {
      parts.push_back(velmora::fill("{} of {} keys could not be taken ({}): {}", count, kPedalActions.size(),
                                    group.first->why, join(group.keys, ", ")));
    }
  }
  return velmora::fill("{} — retrying every {} s", join(parts, "; "), kMissingKeyRetry.count());
}

std::string keystroke_name(ModifierSet modifiers, PedalKey key) {
  std::string name;
  if (modifiers.has(Modifier::Ctrl)) name += "Ctrl+";
  if (modifiers.has(Modifier::Alt)) name += "Alt+";
  if (modifiers.has(Modifier::Shift)) name += "Shift+";
  if (modifiers.has(Modifier::Win)) name += "Win+";
  switch (key) {
    case PedalKey::Keypad4:
      return name + "KP4";
    case PedalKey::Keypad5:
      return name + "KP5";
    case PedalKey::F13:
    case PedalKey::F14:
    case PedalKey::F15:
    case PedalKey::F16:
      return name + velmora::fill("F{}", 13 + static_cast<int>(key) - static_cast<int>(PedalKey::F13));
    default:
      return name + std::to_string(static_cast<int>(key) - static_cast<int>(PedalKey::Digit0));
  }
}

bool submit_pedal_press(PedalAction action, std::int64_t received_ns) {
  std::shared_ptr<const PedalTarget> target;
  std::optional<std::string> dropped_line;
  std::string dropped_alert;
  {
    PressRoad& road = press_road();
    std::lock_guard<std::mutex> hold(road.mutex);
    if (!road.target || !road.filter) return false;
    target = road.target;
    if (std::optional<DroppedPress> dropped = road.filter->reason_to_drop(action, Clock::now())) {
      dropped_line = dropped_press_text(action, *dropped);
      dropped_alert = dropped_press_alert(action, *dropped);
      hotkey_log(*dropped_line);
    } else {
      hotkey_log(velmora::fill("Foot pedal fired: {}", log_name(action)));
    }
    // Handed on under the lock too: the page hears presses in the order the filter decided.
    workers().started();
    try {
      if (dropped_line) {
        // The performer looks at the window, not the log file, when a press did nothing.
        target->actions->post_ignored(*dropped_line, std::move(dropped_alert), [] { workers().finished(); });
      } else {
        latest_press_received_ns.store(received_ns, std::memory_order_relaxed);
        target->actions->post(action, [] {
          latest_action_done_ns.store(now_ns(), std::memory_order_relaxed);
          workers().finished();
        });
      }
    } catch (const std::exception& error) {  // out of memory: the press is lost, the thread goes on
      workers().finished();
      hotkey_log(velmora::fill("Cannot hand on foot pedal press {}: {}", log_name(action), error.what()));
    }
  }
  return !dropped_line;
}

void close_pedal_presses() {
  PressRoad& road = press_road();
  std::lock_guard<std::mutex> hold(road.mutex);
  road.target.reset();
  road.filter.reset();
}

void set_pedal_data_folder(const fs::path& data_folder) {
  // Other threads (audio, workers) may read the environment; touch it only when it changes.
  if (platform::environment_path("VELMORA_DATA") != data_folder)
    platform::set_environment_path("VELMORA_DATA", data_folder);
}

HotkeyStatus start_hotkeys(std::shared_ptr<EventSink> events, const fs::path& data_folder,
                           std::shared_ptr<PedalActions> actions) {
  set_pedal_data_folder(data_folder);

  const ResolvedHotkeyConfig resolved = resolve_hotkey_config(data_folder);
  const HotkeyConfig& config = resolved.config;
  auto target = std::make_shared<const PedalTarget>(PedalTarget{std::move(events), std::move(actions)});
  set_press_road(target, effective_debounce(config.debounce_ms));
  if (!config.enabled) {
    stop_hotkeys();
    return HotkeyStatus{hotkey_status_text(config, resolved.file, {ServiceOutcome::Kind::Disabled, ""}), std::nullopt,
                        false};
  }

  hotkey_log(
      velmora::fill("Registering foot pedals via {} (process: {})", hotkey_mechanism_name(), program_path_text()));
  std::vector<std::string> problems = problems_at_start(resolved);
  if (std::optional<std::string> log_lost = hotkey_log_failure()) problems.push_back(std::move(*log_lost));
  // What the configuration says that the pedals work in spite of: never a reason to stop them,
  // but said in the log and among the problems, so that a surprise on stage has an explanation.
  const auto warn = [&problems](std::string warning) {
    hotkey_log(warning);
    problems.push_back(std::move(warning));
  };
  if (std::optional<std::string> warning = modifier_warning(config)) warn(std::move(*warning));
  const ModifierSet modifiers = modifier_flags(config);
  const std::array<const std::string*, 4> key_names = {&config.prev_key, &config.next_key, &config.play_key,
                                                       &config.stop_key};
  HotkeyThreadContext context;
  for (std::size_t i = 0; i < kPedalActions.size(); ++i) {
    auto key = parse_pedal_key(*key_names[i]);
    if (!key) return not_running(resolved, key.error().detail(), std::move(problems));
    context.actions[i] = kPedalActions[i];
    context.bindings[i] =
        HotkeyBinding{std::string(binding_name(kPedalActions[i])), modifiers, *key, hotkey_id(modifiers, *key)};
  }
  // One keystroke cannot tell two pedals apart: it acts as the first of them, and the other's
  // registration is refused. The other pedal is lost, but that is no reason to lose them all.
  for (std::size_t j = 1; j < context.bindings.size(); ++j) {
    if (std::optional<std::size_t> i = earlier_with_keystroke_of(context.bindings, j)) {
      const std::string_view first = pedal_label(kPedalActions[*i]);
      warn(velmora::fill("{} and {} both use {}: the key acts as {}", first, pedal_label(kPedalActions[j]),
                         keystroke_name(modifiers, context.bindings[j].key), first));
    }
  }
  hotkey_log(velmora::fill("Foot pedals registered: {} (keep the app running)", hotkey_hint(config)));

  context.stop = std::make_shared<std::atomic<bool>>(false);
  context.target = std::move(target);
  context.platform = platform_title();
  context.report = std::make_shared<KeyReport>();

  {
    ServiceSlot& slot = service_slot();
    std::lock_guard<std::mutex> hold(slot.mutex);
    // The old thread gives its keystrokes back before the new one asks for them; the other order
    // would have the new registrations refused as taken.
    stop_locked(slot);
    RunningService service{context.stop, {}, context.report, config, resolved.file, problems};
    if (platform::wayland_session()) service.problems.push_back(kWaylandLimits);
    try {
      service.thread = std::thread(hotkey_thread_main, std::move(context));
    } catch (const std::system_error& error) {
      std::string why =
          velmora::fill("Cannot start {} hotkey thread: {}", platform_title(), os_error_text(error.code()));
      std::string message = hotkey_status_text(config, resolved.file, {ServiceOutcome::Kind::NotRunning, why});
      return HotkeyStatus{std::move(message), std::move(why), false};  // the slot is empty already
    }
    slot.running = std::move(service);

    // The hotkey thread takes no other lock, so waiting under the service lock ends.
    KeyReport& report = *slot.running->report;
    std::unique_lock<std::mutex> wait(report.mutex);
    report.first_pass_done.wait_for(wait, kFirstPassPatience, [&report] { return report.first_pass_over; });
    if (std::optional<std::string> failure = report.open_failure) {
      wait.unlock();
      stop_locked(slot);
      std::string message =
          hotkey_status_text(config, resolved.file, {ServiceOutcome::Kind::NotRunning, *failure, problems});
      return HotkeyStatus{std::move(message), std::move(failure), false, std::move(problems)};
    }
    wait.unlock();
    return running_status(*slot.running);
  }
}

HotkeyStatus current_hotkey_status(const HotkeyStatus& stored) {
  if (!stored.running) return stored;
  ServiceSlot& slot = service_slot();
  std::lock_guard<std::mutex> hold(slot.mutex);
  if (!slot.running) return stored;
  return running_status(*slot.running);
}

void stop_hotkeys() {
  ServiceSlot& slot = service_slot();
  std::lock_guard<std::mutex> hold(slot.mutex);
  stop_locked(slot);
}

std::string program_path_text() {
  if (auto path = platform::program_path()) return display_path(*path);
  return "velmora-desktop";
}

std::string platform_title() { return platform::title(); }

bool wait_for_pedal_workers(std::chrono::milliseconds timeout) { return workers().wait_idle(timeout); }

PedalTimings pedal_timings() {
  return {latest_press_received_ns.load(std::memory_order_relaxed),
          latest_action_done_ns.load(std::memory_order_relaxed)};
}

}  // namespace velmora::pedals
