// The hotkey service: start, stop and restart, the hotkey thread's loop, and the pedal workers.
#include "velmora/pedals/hotkey_service.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "hotkey_backend.h"
#include "platform.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora::pedals {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kIdlePass = std::chrono::milliseconds(8);
constexpr auto kDebounceFloor = std::chrono::milliseconds(80);
// Linux keeps 15 characters of a thread's name.
constexpr const char* kHotkeyThreadName = "velmora-hotkey";

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---- process-wide state ---------------------------------------------------------------------

struct RunningService {
  std::shared_ptr<std::atomic<bool>> stop;  // shared with the hotkey thread
  std::thread thread;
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

// Counts the pedal workers still running so that tests and an orderly exit can wait for them.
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
  static auto* count = new WorkerCount;  // outlives detached workers at exit
  return *count;
}

std::atomic<std::int64_t> latest_press_received_ns{0};
std::atomic<std::int64_t> latest_action_done_ns{0};

// ---- the hotkey thread -----------------------------------------------------------------------

// Everything the hotkey thread works with; it owns this copy.
struct HotkeyThreadContext {
  std::array<HotkeyBinding, 4> bindings;
  std::array<PedalAction, 4> actions;  // of bindings[i]
  std::chrono::milliseconds debounce;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<const PedalTarget> target;
  std::string platform;  // "Linux", "Windows"
};

void start_worker(const std::shared_ptr<const PedalTarget>& target, PedalAction action) {
  workers().started();
  try {
    std::thread([target = target, action]() mutable {
      run_pedal_action(*target, action);
      target.reset();  // the controller and the sink may end here, before the count says idle
      workers().finished();
    }).detach();
  } catch (const std::system_error& error) {
    workers().finished();
    hotkey_log(
        velmora::fill("Cannot start foot pedal worker for {}: {}", log_name(action), os_error_text(error.code())));
  }
}

void handle_event(const HotkeyThreadContext& context, PressFilter& filter, const HotkeyEvent& event) {
  if (!event.pressed) return;  // releases are reported by some systems; a pedal acts on the press
  if (!filter.accept(Clock::now())) return;
  for (std::size_t i = 0; i < context.bindings.size(); ++i) {
    if (context.bindings[i].id != event.id) continue;
    latest_press_received_ns.store(event.received_ns, std::memory_order_relaxed);
    hotkey_log(velmora::fill("Foot pedal fired: {}", log_name(context.actions[i])));
    start_worker(context.target, context.actions[i]);
    return;
  }
}

void run_hotkey_loop(const HotkeyThreadContext& context) {
  std::unique_ptr<HotkeyBackend> backend = make_hotkey_backend();
  if (auto failure = backend->open()) {
    hotkey_log(velmora::fill("{} hotkey thread: cannot create manager: {}", context.platform, *failure));
    return;
  }
  for (const HotkeyBinding& binding : context.bindings) {
    if (auto failure = backend->register_hotkey(binding))
      hotkey_log(velmora::fill("Failed to register {} hotkey: {}", binding.name, *failure));
  }
  hotkey_log(velmora::fill("{} foot pedal thread started (dedicated message loop)", context.platform));

  PressFilter filter(context.debounce, Clock::now());
  std::vector<HotkeyEvent> events;
  while (!context.stop->load()) {
    events.clear();
    backend->take_events(events);
    for (const HotkeyEvent& event : events) handle_event(context, filter, event);
    if (events.empty()) backend->idle_wait(kIdlePass);
  }

  for (const HotkeyBinding& binding : context.bindings) backend->unregister_hotkey(binding);
  hotkey_log(velmora::fill("{} foot pedal thread stopped", context.platform));
  backend.reset();  // closes the connection / destroys the hidden window
}

void hotkey_thread_main(HotkeyThreadContext context) {
  platform::name_this_thread(kHotkeyThreadName);
  try {
    run_hotkey_loop(context);
  } catch (const std::exception& error) {  // nothing leaves this thread
    hotkey_log(velmora::fill("{} hotkey thread failed: {}", context.platform, error.what()));
  } catch (...) {
    hotkey_log(velmora::fill("{} hotkey thread failed", context.platform));
  }
}

// Stops the service in the slot, if any. The caller holds the service lock.
void stop_locked(ServiceSlot& slot) {
  if (!slot.running) return;
  slot.running->stop->store(true);
  if (slot.running->thread.joinable()) slot.running->thread.join();
  slot.running.reset();
}

HotkeyStatus not_running(const ResolvedHotkeyConfig& resolved, std::string error) {
  stop_hotkeys();
  std::string message = hotkey_status_text(resolved.config, resolved.file, {ServiceOutcome::Kind::NotRunning, error});
  return HotkeyStatus{std::move(message), std::move(error), false};
}

void emit_ignoring_failure(EventSink& events, const char* event, const std::string& payload) {
  try {
    events.emit(event, payload);
  } catch (...) {  // a page that cannot be reached must not end the worker badly
  }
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

std::string hotkey_status_text(const HotkeyConfig& config, const fs::path& config_file, const ServiceOutcome& outcome) {
  const std::string hint = hotkey_hint(config);
  std::string status;
  switch (outcome.kind) {
    case ServiceOutcome::Kind::Running:
      status = velmora::fill("Status: foot pedal hotkeys running ({}, keep app open)", hint);
      break;
    case ServiceOutcome::Kind::NotRunning:
      status = velmora::fill("Status: not running — {}", outcome.error);
      break;
    case ServiceOutcome::Kind::Disabled:
      status = "Status: foot pedal hotkeys disabled";
      break;
  }
  return velmora::fill("{}\nConfig: {}\n{}", hint, display_path(config_file), status);
}

void run_pedal_action(const PedalTarget& target, PedalAction action) {
  const std::string label(pedal_label(action));
  try {
    std::optional<Result<show::Outcome>> done;
    {
      auto controller = target.controller->lock(app::kControllerLockFailed);
      if (!controller) {
        emit_ignoring_failure(*target.events, kHotkeyLogEvent,
                              velmora::fill("✗ {}: {}", label, app::kControllerLockFailed));
        return;
      }
      show::ShowController& show = **controller;
      switch (action) {
        case PedalAction::Prev:
          done.emplace(show.previous());
          break;
        case PedalAction::Next:
          done.emplace(show.next());
          break;
        case PedalAction::PlayPause:
          done.emplace(show.toggle_play_pause());
          break;
        case PedalAction::Stop:
          done.emplace(show.stop());
          break;
      }
    }  // the controller lock is released before anything is emitted
    latest_action_done_ns.store(now_ns(), std::memory_order_relaxed);
    if (!done->ok()) {
      emit_ignoring_failure(*target.events, kHotkeyLogEvent,
                            velmora::fill("✗ Pedal {}: {}", label, done->error().printed()));
      return;
    }
    const show::Outcome& outcome = done->value();
    const char* mark = outcome.ok ? "✓" : "✗";  // not ok: the show moved onto a song it cannot load
    emit_ignoring_failure(*target.events, kHotkeyLogEvent,
                          outcome.message.empty() ? velmora::fill("{} Pedal {}", mark, label)
                                                  : velmora::fill("{} Pedal {}: {}", mark, label, outcome.message));
    if (!outcome.status.empty()) emit_ignoring_failure(*target.events, kHotkeyStatusEvent, outcome.status);
  } catch (const std::exception& error) {
    // A show operation that threw leaves the controller lock unusable; later presses say so.
    emit_ignoring_failure(*target.events, kHotkeyLogEvent,
                          velmora::fill("✗ Pedal {}: {}", label, AppError::internal(error.what()).printed()));
  } catch (...) {
    emit_ignoring_failure(*target.events, kHotkeyLogEvent,
                          velmora::fill("✗ Pedal {}: {}", label, AppError::internal("unknown failure").printed()));
  }
}

void set_pedal_data_folder(const fs::path& data_folder) {
  // Other threads (audio, workers) may read the environment; touch it only when it changes.
  if (platform::environment_path("VELMORA_DATA") != data_folder)
    platform::set_environment_path("VELMORA_DATA", data_folder);
}

HotkeyStatus start_hotkeys(std::shared_ptr<EventSink> events, const fs::path& data_folder,
                           app::SharedController controller) {
  set_pedal_data_folder(data_folder);

  const ResolvedHotkeyConfig resolved = resolve_hotkey_config(data_folder);
  const HotkeyConfig& config = resolved.config;
  if (!config.enabled) {
    stop_hotkeys();
    return HotkeyStatus{hotkey_status_text(config, resolved.file, {ServiceOutcome::Kind::Disabled, ""}), std::nullopt,
                        false};
  }

  hotkey_log(
      velmora::fill("Registering foot pedals via {} (process: {})", hotkey_mechanism_name(), program_path_text()));
  const ModifierSet modifiers = modifier_flags(config);
  const std::array<const std::string*, 4> key_names = {&config.prev_key, &config.next_key, &config.play_key,
                                                       &config.stop_key};
  HotkeyThreadContext context;
  for (std::size_t i = 0; i < kPedalActions.size(); ++i) {
    auto key = parse_pedal_key(*key_names[i]);
    if (!key) return not_running(resolved, key.error().detail());
    context.actions[i] = kPedalActions[i];
    context.bindings[i] =
        HotkeyBinding{std::string(binding_name(kPedalActions[i])), modifiers, *key, hotkey_id(modifiers, *key)};
  }
  hotkey_log(velmora::fill("Foot pedals registered: {} (keep the app running)", hotkey_hint(config)));

  context.debounce = effective_debounce(config.debounce_ms);
  context.stop = std::make_shared<std::atomic<bool>>(false);
  context.target = std::make_shared<const PedalTarget>(PedalTarget{std::move(events), std::move(controller)});
  context.platform = platform_title();

  {
    ServiceSlot& slot = service_slot();
    std::lock_guard<std::mutex> hold(slot.mutex);
    // The old thread gives its keystrokes back before the new one asks for them; the other order
    // would have the new registrations refused as taken.
    stop_locked(slot);
    RunningService service{context.stop, {}};
    try {
      service.thread = std::thread(hotkey_thread_main, std::move(context));
    } catch (const std::system_error& error) {
      std::string why =
          velmora::fill("Cannot start {} hotkey thread: {}", platform_title(), os_error_text(error.code()));
      std::string message = hotkey_status_text(config, resolved.file, {ServiceOutcome::Kind::NotRunning, why});
      return HotkeyStatus{std::move(message), std::move(why), false};  // the slot is empty already
    }
    slot.running = std::move(service);
  }
  return HotkeyStatus{hotkey_status_text(config, resolved.file, {ServiceOutcome::Kind::Running, ""}), std::nullopt,
                      true};
}

void stop_hotkeys() {
  ServiceSlot& slot = service_slot();
  std::lock_guard<std::mutex> hold(slot.mutex);
  stop_locked(slot);
}

RestartOutcome restart_hotkeys(std::shared_ptr<EventSink> events, app::AppState& state) {
  stop_hotkeys();
  auto stored = state.hotkeys.lock(app::kHotkeyLockFailed);
  if (!stored) return RestartOutcome{false, stored.error().printed()};
  **stored = start_hotkeys(std::move(events), state.data_folder, state.controller);
  return RestartOutcome{(*stored)->running, (*stored)->message};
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
