// The foot pedal commands: the pedals' status, the diagnostics text with the tail of the hotkey
// log, restarting the pedals, and showing a development copy in the file browser.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/app/command_surface.h"
#include "velmora/app/startup.h"
#include "velmora/files.h"
#include "velmora/pedals/hotkey_service.h"
#include "velmora/pedals/midi_config.h"
#include "velmora/pedals/midi_service.h"
#include "velmora/platform.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora::app {
namespace {

constexpr std::size_t kLogTailLines = 10;
constexpr const char* kNoLogYet = "(no log yet)";
constexpr const char* kPermissionGranted = "Accessibility granted — foot pedal hotkeys started";

// The last lines of the hotkey log, in file order, joined by line feeds; nullopt when the file
// cannot be read or is not UTF-8. A carriage return before a line feed is dropped, and a final
// line feed does not start another line.
std::optional<std::string> log_tail(const fs::path& file) {
  auto content = read_file_whole(file);
  if (!content || valid_utf8(*content) != *content) return std::nullopt;
  std::string_view text = *content;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      if (line.ends_with('\r')) line.remove_suffix(1);
      text.remove_prefix(end + 1);
    }
    lines.push_back(line);
  }
  const std::size_t first = lines.size() - std::min(lines.size(), kLogTailLines);
  std::string tail;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) tail += '\n';
    tail += lines[i];
  }
  return tail;
}

std::string diagnostics_text(const AppState& state, const pedals::HotkeyStatus& status) {
  const fs::path log = state.data_folder / pedals::kHotkeyLogFileName;  // not $VELMORA_DATA
  std::string problems;
  for (const std::string& problem : status.problems) problems += velmora::fill("\nProblem: {}", problem);
  return velmora::fill("Platform: {}\nHotkeys: {}{}{}\nProcess: {}\nLog: {}\n---\n{}", pedals::platform_title(),
                       status.running ? "Running" : "Stopped",
                       status.running && !status.problems.empty() ? " with problems" : "", problems,
                       pedals::program_path_text(), display_path(log), log_tail(log).value_or(kNoLogYet));
}

CommandResult reveal_dev_app() {
  const fs::path app = platform::desktop_folder() / "velmora-en" / "scripts" / "Velmora-dev.app";
  std::error_code ec;
  if (!fs::exists(fs::status(app, ec)) || ec)
    return CommandResult::failure(velmora::fill("Dev app not found: {}", display_path(app)));
  if (!platform::reveal_in_file_browser(app)) return CommandResult::failure("Could not reveal app in Finder");
  return CommandResult::success(
      velmora::fill("Revealed in Finder:\n{}\n\nDrag into Accessibility list or use + to add.", display_path(app)));
}

}  // namespace

void register_hotkey_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state,
                              const std::shared_ptr<pedals::EventSink>& events) {
  surface.add("hotkey_info", {}, [state](const Json&) {
    CommandResult answer;
    if (auto stored = state->hotkeys.lock(kHotkeyLockFailed)) {
      // Keystrokes the hotkey thread took since the start change what there is to say.
      **stored = pedals::current_hotkey_status(**stored);
      answer = CommandResult{(*stored)->running, (*stored)->message, ""};
    } else {
      answer = CommandResult::from_error(stored.error());
    }
    return answer.to_json();
  });

  surface.add("hotkey_diagnostics", {}, [state](const Json&) {
    CommandResult answer;
    if (auto stored = state->hotkeys.lock(kHotkeyLockFailed)) {  // held until the text is complete
      **stored = pedals::current_hotkey_status(**stored);
      answer = CommandResult{(*stored)->running, diagnostics_text(*state, **stored), ""};
    } else {
      answer = CommandResult::from_error(stored.error());
    }
    return answer.to_json();
  });

  surface.add("restart_hotkey", {}, [state, events](const Json&) {
    const RestartOutcome restarted = restart_pedal_keys(events, *state);
    return CommandResult{restarted.running, restarted.message, ""}.to_json();
  });

  // Named after the permission other systems ask for before a program may watch the keyboard;
  // here a restart of the pedals is all there is to do.
  for (const char* name : {"request_accessibility_permission", "open_accessibility_settings"}) {
    surface.add(name, {}, [state, events](const Json&) {
      const RestartOutcome restarted = restart_pedal_keys(events, *state);
      if (restarted.running) return CommandResult::success(kPermissionGranted).to_json();
      return CommandResult::failure(restarted.message).to_json();
    });
  }

  surface.add("reveal_dev_app_in_finder", {}, [](const Json&) { return reveal_dev_app().to_json(); });

  // The MIDI pedals keep their own state; these take neither the hotkey nor the controller lock.
  surface.add("midi_info", {}, [](const Json&) {
    const pedals::MidiInfo info = pedals::midi_info();
    Json answer = CommandResult{info.ok, info.message, ""}.to_json();
    // How long a learn waits, for the page's countdown.
    answer["learn_seconds"] = pedals::kMidiLearnPatience.count();
    return answer;
  });

  // At once, beside the learn's job: the learn itself answers that it was cancelled.
  surface.add("midi_learn_cancel", {}, [](const Json&) {
    if (pedals::cancel_midi_learn()) return CommandResult::success(pedals::kMidiLearnCancelled).to_json();
    return CommandResult::failure("No MIDI learn is waiting").to_json();
  });

  // Waits up to 10 s for a press: a job of its own, so that nothing else waits for it.
  surface.add_async("midi_learn", {"action"}, [state](const Json& args, const CommandReply& reply) {
    const std::string key = args.at("action").get<std::string>();
    const auto action = pedals::midi_action_from_key(key);
    if (!action) {
      return reply(CommandResult::failure(
                       velmora::fill("Unknown pedal action: \"{}\" (use previous, next, play_pause, stop or fade_out)",
                                     valid_utf8(key)))
                       .to_json());
    }
    auto refused = state->jobs.start(JobLane::MidiLearn, "MIDI learn",
                                     [reply, action = *action](const BackgroundJobs::FreeLane& free_lane) {
                                       auto learned = pedals::midi_learn(action);
                                       free_lane();
                                       if (!learned)
                                         return reply(CommandResult::failure(learned.error().detail()).to_json());
                                       reply(CommandResult::success(*learned).to_json());
                                     });
    // One learn at a time, worded as the MIDI pedals word it.
    if (refused)
      reply(CommandResult::failure(refused->busy ? "A MIDI learn is already waiting for a press" : refused->text)
                .to_json());
  });
}

}  // namespace velmora::app
