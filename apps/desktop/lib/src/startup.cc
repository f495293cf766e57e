/*
 * Builds the application's state, starts and restarts the pedals, and winds everything down in
 * order. start_app makes the state with the show runner, and start_pedals then needs that runner,
 * because the pedal actions post to it. The latest hotkey status is kept behind a lock in the
 * state, where both start_pedals and restart_pedal_keys store it.
 */
#include "velmora/app/startup.h"

#include <string>

#include "velmora/app/audio_commands.h"
#include "velmora/app/show_pedal_actions.h"
#include "velmora/app/show_state_file.h"
#include "velmora/library/catalog_config.h"
#include "velmora/pedals/hotkey_service.h"
#include "velmora/pedals/midi_service.h"
#include "velmora/platform.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora::app {

Result<fs::path> default_data_folder() { return platform::user_data_folder(kApplicationId); }

std::variant<std::shared_ptr<AppState>, StartupFailure> start_app(const fs::path& data_folder, std::ostream& err) {
  // Before the audio thread exists: the pedals' folder lives in the environment.
  pedals::set_pedal_data_folder(data_folder);
  // The one step here that can end the start; the audio settings are read without a failure coming
  // back.
  auto locations = library::resolve_library(data_folder);
  if (!locations) return StartupFailure{"init show controller", locations.error().printed()};
  audio::AudioPlayerOptions player;
  player.preferred_output = read_audio_config(data_folder, err).output;
  auto state = std::make_shared<AppState>();
  state->data_folder = data_folder;
  state->show = std::make_shared<show::ShowRunner>(
      std::make_unique<show::ShowController>(std::move(*locations), audio::AudioPlayer::create(std::move(player))));
  return state;
}

pedals::HotkeyStatus start_pedals(AppState& state, std::shared_ptr<pedals::EventSink> events, std::ostream& err) {
  pedals::HotkeyStatus status =
      pedals::start_hotkeys(events, state.data_folder, std::make_shared<ShowPedalActions>(state.show, events));
  // MIDI pedals press through the road start_hotkeys set up, whatever became of the keys.
  pedals::start_midi_pedals(std::move(events), state.data_folder);
  // If the lock fails the status is not stored, but it is still printed and returned.
  if (auto stored = state.hotkeys.lock(kHotkeyLockFailed)) **stored = status;
  if (auto line = pedal_startup_line(status)) err << *line << '\n' << std::flush;
  return status;
}

RestartOutcome restart_pedal_keys(std::shared_ptr<pedals::EventSink> events, AppState& state) {
  pedals::stop_hotkeys();
  // Held while the keys start, so whoever takes this lock next finds the new status. The old keys
  // are already stopped here, so they stay off if the lock fails.
  auto stored = state.hotkeys.lock(kHotkeyLockFailed);
  if (!stored) return RestartOutcome{false, stored.error().printed()};
  auto actions = std::make_shared<ShowPedalActions>(state.show, events);
  **stored = pedals::start_hotkeys(std::move(events), state.data_folder, std::move(actions));
  return RestartOutcome{(*stored)->running, (*stored)->message};
}

// The pedals are stopped first, so that presses do not keep adding work to the queues being waited
// for. The flush comes last because show actions are what give the state file something to write.
// Each of the four waits gets the full patience: with 2 seconds the end may take about 8.
void stop_app(AppState& state, std::chrono::milliseconds patience) {
  pedals::stop_hotkeys();
  pedals::stop_midi_pedals();
  pedals::close_pedal_presses();
  // A job's last step is a show action: the jobs first, then the runner's queue.
  (void)state.jobs.wait_idle(patience);
  (void)state.show->wait_idle(patience);
  (void)pedals::wait_for_pedal_workers(patience);
  if (state.remembered) (void)state.remembered->flush(patience);
}

// Gives nothing when the keys are not running and no error says why, so the caller prints no line.
// Two problems are joined as "a; b".
std::optional<std::string> pedal_startup_line(const pedals::HotkeyStatus& status) {
  if (status.running && !status.problems.empty()) {
    std::string problems;
    for (const std::string& problem : status.problems) problems += (problems.empty() ? "" : "; ") + problem;
    return velmora::fill("Foot pedal hotkeys started ({}) with problems: {}", pedals::hotkey_mechanism_name(),
                         problems);
  }
  if (status.running) return velmora::fill("Foot pedal hotkeys started ({})", pedals::hotkey_mechanism_name());
  if (status.error) return velmora::fill("Foot pedal hotkeys not started: {}", *status.error);
  return std::nullopt;
}

}  // namespace velmora::app
