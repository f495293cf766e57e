// The command surface: named commands with JSON arguments in, a JSON answer or a rejection
// out. Independent of transport: the window's page and velmora-cli both call invoke().
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora/app/app_state.h"
#include "velmora/app/command_result.h"
#include "velmora/pedals/event_sink.h"

namespace velmora::app {

// The surface refused the call before any handler ran (unknown name, bad arguments).
struct Rejection {
  std::string reason;
};

using Answer = std::variant<Json, Rejection>;

class CommandSurface {
 public:
  using Handler = std::function<Json(const Json& args)>;
  // Why the call's arguments are refused, or nothing when they will do. Runs before the
  // handler, after the string arguments were checked; never takes a lock.
  using ArgumentCheck = std::function<std::optional<std::string>(const Json& args)>;

  // Registers `name`. Each of `string_args` must be present in the call's arguments as a
  // JSON string, and `check` (if any) must pass, or the call is rejected.
  void add(std::string name, std::vector<std::string> string_args, Handler handler, ArgumentCheck check = {});

  // Runs the command on the calling thread. Arguments must be a JSON object (null counts as
  // no arguments). A handler that throws answers ok false; it never takes the caller down.
  Answer invoke(std::string_view name, const Json& args) const;

  bool has(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  struct Command {
    std::vector<std::string> string_args;
    Handler handler;
    ArgumentCheck check;
  };
  std::map<std::string, Command, std::less<>> commands_;
};

// Registers the show commands (get_status, show_start, show_prev, show_next, transport_play,
// transport_pause, transport_stop, load_show_folder, show_list, show_select {"index": n}) and
// catalog_paths. Each takes the controller lock for the whole operation.
void register_show_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state);

// Registers the foot pedal commands: hotkey_info, hotkey_diagnostics, restart_hotkey,
// request_accessibility_permission, open_accessibility_settings (each takes the hotkey lock,
// never the controller lock) and reveal_dev_app_in_finder (no lock). All answer status "".
// A restart starts the pedals with `events` as their event sink. Also the MIDI pedal commands:
// midi_info (the ports and bindings in words) and midi_learn {"action": "next"} (binds the next
// MIDI press, waiting up to 10 s), which take neither lock.
void register_hotkey_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state,
                              const std::shared_ptr<pedals::EventSink>& events);

// Runs `operation` under the controller lock and turns its result into a CommandResult.
// An unusable controller lock answers ok false with "Internal: controller lock failed".
CommandResult with_controller(AppState& state,
                              const std::function<Result<show::Outcome>(show::ShowController&)>& operation);

}  // namespace velmora::app
