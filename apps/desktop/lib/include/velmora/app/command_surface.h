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

// Where a command's answer goes: called exactly once, on whatever thread the work ended on (the
// caller's, the show runner's or a job's). Copies share one answer: the first call wins, and
// when the last copy goes unanswered the call is rejected with "The command ended without an
// answer", so no caller waits for ever.
class CommandReply {
 public:
  explicit CommandReply(std::function<void(Answer)> deliver);
  void operator()(Answer answer) const;

 private:
  class Once;
  std::shared_ptr<Once> once_;
};

class CommandSurface {
 public:
  // Answers on the caller's thread, at once: commands that only read (the show's snapshot, the
  // pedals' status, files of the data folder).
  using Handler = std::function<Json(const Json& args)>;
  // Answers later, through the reply: commands whose work is queued to the show runner or runs
  // as a long job.
  using AsyncHandler = std::function<void(const Json& args, CommandReply reply)>;
  // Why the call's arguments are refused, or nothing when they will do. Runs before the
  // handler, after the string arguments were checked; never takes a lock.
  using ArgumentCheck = std::function<std::optional<std::string>(const Json& args)>;

  // Registers `name`. Each of `string_args` must be present in the call's arguments as a
  // JSON string, and `check` (if any) must pass, or the call is rejected.
  void add(std::string name, std::vector<std::string> string_args, Handler handler, ArgumentCheck check = {});
  void add_async(std::string name, std::vector<std::string> string_args, AsyncHandler handler,
                 ArgumentCheck check = {});

  // Starts the command and returns; `reply` gets its answer, from any thread. Arguments must be
  // a JSON object (null counts as no arguments). A handler that throws answers ok false; it
  // never takes the caller down.
  void call(std::string_view name, const Json& args, const CommandReply& reply) const;

  // call(), then waits for the answer: for callers that have nothing else to do meanwhile
  // (velmora-cli, tests). Never from the show runner's thread or a job's.
  Answer invoke(std::string_view name, const Json& args) const;

  bool has(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  struct Command {
    std::vector<std::string> string_args;
    AsyncHandler handler;
    ArgumentCheck check;
  };
  std::map<std::string, Command, std::less<>> commands_;
};

// Registers the show commands (get_status, show_start, show_prev, show_next, transport_play,
// transport_pause, transport_stop, load_show_folder, show_list, show_select {"index": n}) and
// catalog_paths. Show actions are posted to the show runner; get_status, show_list and
// catalog_paths read its snapshot; load_show_folder reads and probes the folder as a library job.
void register_show_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state);

// Registers the foot pedal commands: hotkey_info, hotkey_diagnostics, restart_hotkey,
// request_accessibility_permission, open_accessibility_settings (each takes the hotkey lock)
// and reveal_dev_app_in_finder (no lock). All answer status "". A restart starts the pedals with
// `events` as their event sink. The pedal settings: pedal_settings (what config.hotkey.json holds
// of the keys, the modifier and the debounce, as "settings") and set_pedal_settings (changes some
// of them: refused in the file's own words and nothing written, or the file written whole and the
// pedals restarted, answering as restart_hotkey). Also the MIDI pedal commands: midi_info (the
// ports and bindings in words, and "learn_seconds") and midi_learn {"action": "next"} (binds the
// next MIDI press, waiting up to 10 s as a job of its own), and midi_learn_cancel (ends that wait).
void register_hotkey_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state,
                              const std::shared_ptr<pedals::EventSink>& events);

// Posts `operation` to the show runner and answers its result through `reply`, after the
// show's snapshot shows its effect. A show made unusable by an earlier failure answers ok false
// with "Internal: controller lock failed".
void post_show_action(AppState& state, CommandReply reply,
                      std::function<Result<show::Outcome>(show::ShowController&)> operation);
// The same for an operation that makes its whole answer.
// A query (`press` false: what only asks, or changes no song) never cancels the step after a song.
void post_show_answer(AppState& state, CommandReply reply, std::function<Json(show::ShowController&)> operation,
                      bool press = true);

// The answer for a show that became unusable: ok false, "Internal: controller lock failed".
Json unusable_show_answer();

// Starts `job` as a library job (Builds, a folder's probe). When another library job runs,
// answers `reply` with ok false and why, and starts nothing.
void start_library_job(AppState& state, std::string label, const CommandReply& reply,
                       std::function<void(CommandReply)> job);

}  // namespace velmora::app
