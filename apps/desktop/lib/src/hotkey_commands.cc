// The foot pedal commands: the pedals' status, the diagnostics text with the tail of the hotkey
// log, restarting the pedals, the pedal settings of config.hotkey.json, and showing a development
// copy in the file browser.
#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "velmora/app/command_surface.h"
#include "velmora/app/startup.h"
#include "velmora/files.h"
#include "velmora/pedals/hotkey_service.h"
#include "velmora/pedals/midi_config.h"
#include "velmora/pedals/midi_service.h"
#include "velmora/platform.h"
#include "velmora/strict_json.h"
#include "velmora/text.h"
#include "velmora/thread_annotations.h"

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

// ---- the pedal settings -----------------------------------------------------------------------

constexpr const char* kSetPedalSettings = "set_pedal_settings";

// What the window's Pedals section edits, under the names config.hotkey.json gives them; the
// file's other keys (enabled, swallow_keys, debug, and any the user added) are kept as they are.
constexpr std::array<std::string_view, 7> kPedalSettingKeys = {"prev_key", "next_key",         "play_key",   "stop_key",
                                                               "modifier", "require_modifier", "debounce_ms"};

Json settings_json(const pedals::HotkeyConfig& config) {
  Json settings = Json::object();
  settings["prev_key"] = config.prev_key;
  settings["next_key"] = config.next_key;
  settings["play_key"] = config.play_key;
  settings["stop_key"] = config.stop_key;
  settings["modifier"] = config.modifier;
  settings["require_modifier"] = config.require_modifier;
  settings["debounce_ms"] = config.debounce_ms;
  return settings;
}

std::optional<std::string> check_pedal_settings(const Json& args) {
  for (const auto& [key, value] : args.items()) {
    if (std::find(kPedalSettingKeys.begin(), kPedalSettingKeys.end(), key) == kPedalSettingKeys.end())
      return velmora::fill(
          "Argument `{}` of {} is not a pedal setting (use prev_key, next_key, play_key, stop_key, modifier, "
          "require_modifier, debounce_ms)",
          valid_utf8(key), kSetPedalSettings);
  }
  return std::nullopt;
}

// The file's text as it stands; "{}" when there is none (the pedals then use the defaults). A
// file that cannot be looked at is read all the same, so that the answer says why.
Result<std::string> hotkey_file_text(const fs::path& file) {
  std::error_code error;
  if (fs::symlink_status(file, error).type() == fs::file_type::not_found) return std::string("{}");
  return read_file_whole(file, "Cannot read config");
}

// The file's text with `changes` in place of its values: the keys in the file's order, new ones
// at the end, two blanks of indentation as the file is written. Then it is read back exactly as
// the pedals read it at their start (the file's reader, then every key's name), so a refusal is
// the file's own message. A file that is no JSON object cannot take a change and says why.
Result<std::string> changed_hotkey_text(std::string_view text, const Json& changes) {
  auto strict = parse_json_strict(text);  // a key given twice, a syntax error: the file's own words
  if (!strict) return strict.error();
  if (!strict->is_object()) return pedals::parse_hotkey_config(text).error();
  Json whole = Json::parse(text, nullptr, false);  // again, in the file's order
  if (!whole.is_object()) whole = Json::parse(strict->dump());
  for (const auto& [key, value] : changes.items()) whole[key] = value;
  std::string changed = whole.dump(2, ' ', false, Json::error_handler_t::replace);
  auto config = pedals::parse_hotkey_config(changed);
  if (!config) return config.error();
  for (const std::string* key : {&config->prev_key, &config->next_key, &config->play_key, &config->stop_key}) {
    if (auto parsed = pedals::parse_pedal_key(*key); !parsed) return parsed.error();
  }
  return changed;
}

Json pedal_settings_answer(const fs::path& file) {
  auto text = hotkey_file_text(file);
  Result<pedals::HotkeyConfig> config =
      text ? pedals::parse_hotkey_config(*text) : Result<pedals::HotkeyConfig>(text.error());
  // A file the pedals refuse leaves them on the defaults: those are shown, with the reason.
  Json answer = config ? CommandResult::success(pedals::hotkey_hint(*config)).to_json()
                       : CommandResult::failure(config.error().detail()).to_json();
  answer["settings"] = settings_json(config ? *config : pedals::HotkeyConfig{});
  answer["file"] = display_path(file);
  return answer;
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

  // The settings of the window's Pedals section, as config.hotkey.json holds them now.
  surface.add("pedal_settings", {}, [state](const Json&) {
    return pedal_settings_answer(state->data_folder / pedals::kHotkeyConfigFileName);
  });

  // Writes the changed settings into config.hotkey.json and restarts the pedals with them.
  // One change at a time, so that two never read the same file and the second loses the first.
  auto settings_lock = std::make_shared<Mutex>();
  surface.add(
      kSetPedalSettings, {},
      [state, events, settings_lock](const Json& args) {
        MutexLock hold(*settings_lock);
        const fs::path file = state->data_folder / pedals::kHotkeyConfigFileName;
        auto text = hotkey_file_text(file);
        if (!text) return CommandResult::failure(text.error().detail()).to_json();
        auto changed = changed_hotkey_text(*text, args);
        if (!changed) return CommandResult::failure(changed.error().detail()).to_json();
        if (Status made = create_folder_all(file.parent_path()); !made)
          return CommandResult::failure(made.error().detail()).to_json();
        if (Status written = write_file_whole(file, *changed, "Cannot write config"); !written)
          return CommandResult::failure(written.error().detail()).to_json();
        const RestartOutcome restarted = restart_pedal_keys(events, *state);
        Json answer = CommandResult{restarted.running, restarted.message, ""}.to_json();
        answer["settings"] = settings_json(*pedals::parse_hotkey_config(*changed));
        answer["file"] = display_path(file);
        return answer;
      },
      check_pedal_settings);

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
