// velmora-cli: the headless front end of Velmora's command surface.
//
//   velmora-cli [--data-dir DIR] [--pedals] [--resume] COMMAND [ARGS_JSON]
//   velmora-cli [--data-dir DIR] [--pedals] [--resume] --stdin
//   velmora-cli --help | --version
//
// Runs the same start-up as the window (library, show controller, audio thread and, with
// --pedals, the foot pedal hotkeys), then answers commands as one line of JSON each. Pedal
// events (and, in a --stdin session, the audio thread's news) are printed as they happen:
// {"event":"hotkey-log","payload":"…"}, {"event":"audio-log","payload":"…"},
// {"event":"audio-output","payload":"{\"condition\":…}"}, {"event":"audio-outputs","payload":""}.
// Positions are not (several a second would drown a script's answers; transport_position answers
// instead), nor the output's condition while all has been well since the start.
// Exit status for one command: 0 when the answer's "ok" is true (or absent), 1 when false, 2 when
// the call is rejected; 1 for a failed start-up.
//
// Commands run in the order given, each once the one before has answered, so that a script's
// "build_show" is done before its "show_start". Pedal presses meanwhile go straight to the show.
// Threads: the main thread reads commands and prints answers; the show runner and the audio
// thread print events. Every line goes out whole under one mutex and is flushed at once.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora/app/after_song_setting.h"
#include "velmora/app/audio_commands.h"
#include "velmora/app/audio_events.h"
#include "velmora/app/command_surface.h"
#include "velmora/app/library_commands.h"
#include "velmora/app/product_info.h"
#include "velmora/app/show_events.h"
#include "velmora/app/show_state_file.h"
#include "velmora/app/startup.h"
#include "velmora/app/version.h"
#include "velmora/app/view_setting.h"
#include "velmora/pedals/hotkey_service.h"
#include "velmora/pedals/midi_service.h"
#include "velmora/platform.h"
#include "velmora/strict_json.h"

using velmora::app::Answer;
using velmora::app::CommandSurface;
using velmora::app::Json;
using velmora::app::Rejection;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitRejected = 2;

// What the hotkey commands report when the pedals were not started at start-up.
constexpr const char* kPedalsNotStarted = "Foot pedal hotkeys not started: velmora-cli starts them with --pedals";

// Every command name, in order. Registration only stores the handlers, so no state is needed
// and nothing starts: --help lists what the surface really has.
std::vector<std::string> command_names() {
  CommandSurface surface;
  velmora::app::register_show_commands(surface, nullptr);
  velmora::app::register_library_commands(surface, nullptr);
  velmora::app::register_audio_commands(surface, nullptr);
  velmora::app::register_hotkey_commands(surface, nullptr, nullptr);
  velmora::app::register_product_commands(surface);
  velmora::app::register_view_commands(surface, nullptr);
  velmora::app::register_after_song_commands(surface, nullptr);
  return surface.names();
}

// The help text is also the source of the manual page (help2man): options as "  --name  text",
// sections as lines ending in a colon.
void print_synopsis(std::ostream& out) {
  out << "Usage: velmora-cli [--data-dir DIR] [--pedals] [--resume] COMMAND [ARGS_JSON]\n"
         "  or:  velmora-cli [--data-dir DIR] [--pedals] [--resume] --stdin\n";
}

void print_usage(std::ostream& out) {
  print_synopsis(out);
  // The examples and the default folder as this system spells them.
  const bool windows = velmora::platform::platform_id() == "windows";
  out << "Runs Velmora's commands headless and prints each answer as one line of JSON,\n"
         "{\"ok\":...,\"message\":...,\"status\":...}. ARGS_JSON is a JSON object, for example\n"
      << (windows
              ? "load_show_folder \"{\\\"folder\\\": \\\"C:\\\\Users\\\\me\\\\Desktop\\\\Song Book\\\\Friday\\\"}\".\n"
              : "load_show_folder '{\"folder\": \"/home/me/Desktop/Song Book/Friday\"}'.\n")
      << "\n"
         "Options:\n"
         "  --data-dir DIR  the data folder, where config.catalog.json, config.audio.json,\n"
         "                  config.hotkey.json and config.midi.json live (default\n"
      << (windows ? "                  %APPDATA%\\app.velmora.desktop)\n"
                  : "                  $XDG_DATA_HOME/app.velmora.desktop, else\n"
                    "                  ~/.local/share/app.velmora.desktop)\n")
      << "  --stdin         read lines \"COMMAND [ARGS_JSON]\" until the end of input and\n"
         "                  answer each; a rejected line answers {\"error\":\"...\"} and the\n"
         "                  session goes on. The audio thread's log lines, the audio\n"
         "                  output's condition and changes of the list of outputs are\n"
         "                  printed as they come, as \"audio-log\", \"audio-output\" (from\n"
         "                  the first trouble on) and \"audio-outputs\" events, and what\n"
         "                  the show does by itself after a song as \"show-log\" events\n"
         "                  (and its wait before the next song as \"show-gap\" events:\n"
         "                  {\"index\":N,\"title\":\"...\",\"seconds\":S}, then {}).\n"
         "  --pedals        start the foot pedal hotkeys and the MIDI pedals as the\n"
         "                  window does and print each pedal event as one line\n"
         "                  {\"event\":\"hotkey-log\",\"payload\":\"...\"} (or \"hotkey-status\",\n"
         "                  \"pedal-ignored\", \"midi-status\")\n"
         "  --resume        start from the show the window had when it last ended\n"
         "                  (show.state.json in the data folder) and keep it up to date,\n"
         "                  as the window does; a {\"event\":\"show-log\",...} line says\n"
         "                  how it went. Without it the show starts empty and nothing is\n"
         "                  remembered.\n"
         "  -h, --help      print this help and exit\n"
         "  --version       print the version and exit\n"
         "\n"
         "Commands:\n";
  std::size_t column = 0;
  for (const std::string& name : command_names()) {
    if (column > 0 && column + 1 + name.size() > 78) {
      out << "\n";
      column = 0;
    }
    out << (column == 0 ? "  " : " ") << name;
    column += (column == 0 ? 2 : 1) + name.size();
  }
  out << "\n"
         "\n"
         "load_show_folder takes {\"folder\": \"DIR\"}, show_select {\"index\": N} (the song's\n"
         "number, from 1), set_audio_output {\"name\": \"OUTPUT\"} (empty for the system\n"
         "default), transport_fade_out {\"seconds\": S} (0.1 to 60; 3 when left out),\n"
         "midi_learn {\"action\": \"next\"} (previous, next, play_pause, stop or fade_out),\n"
         "set_pedal_settings {\"next_key\": \"6\", \"debounce_ms\": 1500} (any of prev_key,\n"
         "next_key, play_key, stop_key, modifier, require_modifier, debounce_ms),\n"
         "set_view {\"view\": \"stage\"} (or \"console\"; \"log\": \"folded\" or \"open\" may\n"
         "follow), add_music_folder and remove_music_folder {\"folder\": \"DIR\"} and\n"
         "set_after_song {\"after_song\": \"play_next\", \"gap_seconds\": 2} (stop, next or\n"
         "play_next; the gap 0 to 10); the others take no arguments.\n"
         "\n"
         "Exit status:\n"
         "  0  the answer's \"ok\" is true, or a --stdin session reached the end of input\n"
         "  1  the answer's \"ok\" is false, or start-up failed\n"
         "  2  the call was rejected: unknown command or option, bad or missing\n"
         "     arguments, bad JSON (the reason goes to standard error)\n";
}

struct Options {
  std::optional<std::string> data_dir;
  bool from_stdin = false;
  bool pedals = false;
  bool resume = false;
  std::string command;
  std::string args_json;
};

// Parses the command line (UTF-8, the program's name first); a message on failure.
std::variant<Options, std::string> parse_options(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> positional;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--data-dir") {
      if (i + 1 >= args.size()) return std::string("--data-dir needs a folder");
      options.data_dir = args[++i];
    } else if (arg.rfind("--data-dir=", 0) == 0) {
      options.data_dir = arg.substr(11);
    } else if (arg == "--stdin") {
      options.from_stdin = true;
    } else if (arg == "--pedals") {
      options.pedals = true;
    } else if (arg == "--resume") {
      options.resume = true;
    } else if (arg.size() > 1 && arg[0] == '-' && positional.empty()) {
      return "unknown option " + arg;
    } else {
      positional.push_back(arg);
    }
  }
  if (options.from_stdin) {
    if (!positional.empty()) return std::string("--stdin takes no command on the command line");
    return options;
  }
  if (positional.empty()) return std::string("no command given");
  if (positional.size() > 2) return std::string("too many arguments: give COMMAND and at most one ARGS_JSON");
  options.command = positional[0];
  if (positional.size() == 2) options.args_json = positional[1];
  return options;
}

// Parses ARGS_JSON (empty means no arguments).
std::variant<Json, Rejection> parse_args(const std::string& text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Json();
  auto parsed = velmora::parse_json_bounded(text);
  if (!parsed) return Rejection{"Invalid arguments JSON: " + parsed.error().detail()};
  return std::move(*parsed);
}

Answer call(const CommandSurface& surface, const std::string& command, const std::string& args_json) {
  auto args = parse_args(args_json);
  if (auto* rejection = std::get_if<Rejection>(&args)) return *rejection;
  return surface.invoke(command, std::get<Json>(args));
}

int exit_status_for(const Answer& answer) {
  if (std::holds_alternative<Rejection>(answer)) return kExitRejected;
  const Json& json = std::get<Json>(answer);
  if (json.is_object() && json.contains("ok") && json["ok"].is_boolean() && !json["ok"].get<bool>()) return kExitFailed;
  return kExitOk;
}

// Standard output, shared by the answers (main thread) and the pedal events (worker threads).
std::mutex stdout_mutex;

void print_line(const std::string& line) {
  std::lock_guard<std::mutex> hold(stdout_mutex);
  std::cout << line << '\n';
  std::cout.flush();  // scripts read answers and events as they come
}

// Prints each pedal and audio event as one JSON line, but for positions, and for the output's
// condition while it has been "ok" since the start: like the log, a healthy start says nothing,
// so a script reads one line per command until something goes wrong.
class PrintedEvents final : public velmora::pedals::EventSink {
 public:
  void emit(std::string_view event, const std::string& payload) override {
    if (event == velmora::pedals::kAudioPositionEvent) return;
    if (event == velmora::pedals::kAudioOutputEvent && !output_trouble_seen_.load()) {
      if (payload.find("\"condition\":\"ok\"") != std::string::npos) return;
      output_trouble_seen_.store(true);
    }
    Json line = Json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    print_line(velmora::app::to_json_text(line));
  }

 private:
  std::atomic<bool> output_trouble_seen_{false};
};

int run_stdin_session(const CommandSurface& surface) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    auto end = line.find_first_of(" \t", start);
    std::string command = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string args = end == std::string::npos ? std::string() : line.substr(end);
    Answer answer = call(surface, command, args);
    if (auto* rejection = std::get_if<Rejection>(&answer)) {
      Json error = Json::object();
      error["error"] = rejection->reason;
      print_line(velmora::app::to_json_text(error));
    } else {
      print_line(velmora::app::to_json_text(std::get<Json>(answer)));
    }
  }
  return kExitOk;
}

int run(int argc, char** argv) {
  // A folder or a song named in any script: on Windows argv has only the ANSI code page.
  velmora::platform::use_utf8_console();
  const std::vector<std::string> args = velmora::platform::utf8_arguments(argc, argv);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      print_usage(std::cout);
      return kExitOk;
    }
    if (arg == "--version") {  // before start-up: no data folder, sound or display is touched
      std::cout << "velmora-cli " << velmora::app::kVersion << "\n";
      return kExitOk;
    }
  }
  auto parsed = parse_options(args);
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    std::cerr << "velmora-cli: " << *problem << "\n";
    print_synopsis(std::cerr);
    std::cerr << "velmora-cli --help lists the options and commands.\n";
    return kExitRejected;
  }
  const Options& options = std::get<Options>(parsed);

  std::filesystem::path data_folder;
  if (options.data_dir) {
    data_folder = velmora::platform::path_from_utf8(*options.data_dir);
  } else {
    auto folder = velmora::app::default_data_folder();
    if (!folder) {
      std::cerr << "velmora-cli: app data dir: " << folder.error().printed() << "\n";
      return kExitFailed;
    }
    data_folder = *folder;
  }

  auto started = velmora::app::start_app(data_folder);
  if (auto* failure = std::get_if<velmora::app::StartupFailure>(&started)) {
    std::cerr << "velmora-cli: " << failure->line() << "\n";
    return kExitFailed;
  }
  auto state = std::get<std::shared_ptr<velmora::app::AppState>>(started);

  auto events = std::make_shared<PrintedEvents>();
  if (options.resume) {
    // The show the window (or a --resume session) had when it last ended; commands wait for it.
    velmora::app::remember_show(*state);
    velmora::app::restore_show(state, events);
    (void)state->jobs.wait_idle(std::chrono::minutes(10));
    (void)state->show->wait_idle(std::chrono::minutes(10));
  }
  // A single command answers with exactly one line; the audio thread's news belongs to sessions.
  if (options.from_stdin) {
    velmora::app::connect_audio_events(*state, events);
    // What the show does by itself after a song is said, as the window's log says it.
    velmora::app::connect_show_log(*state, events);
  }
  if (options.pedals) {
    velmora::app::start_pedals(*state, events, std::cerr);
  } else if (auto stored = state->hotkeys.lock()) {
    // The pedals are off until a restart command starts them, as in the window after a failure.
    **stored = velmora::pedals::HotkeyStatus{kPedalsNotStarted, std::nullopt, false};
  }

  CommandSurface surface;
  velmora::app::register_show_commands(surface, state);
  velmora::app::register_library_commands(surface, state);
  velmora::app::register_audio_commands(surface, state);
  velmora::app::register_hotkey_commands(surface, state, events);
  velmora::app::register_product_commands(surface);
  velmora::app::register_view_commands(surface, state);
  velmora::app::register_after_song_commands(surface, state);

  int status = kExitOk;
  if (options.from_stdin) {
    status = run_stdin_session(surface);
  } else {
    Answer answer = call(surface, options.command, options.args_json);
    if (auto* rejection = std::get_if<Rejection>(&answer)) {
      std::cerr << "velmora-cli: " << rejection->reason << "\n";
    } else {
      print_line(velmora::app::to_json_text(std::get<Json>(answer)));
    }
    status = exit_status_for(answer);
  }
  // An orderly end: no hotkey thread left, and every pedal action's events printed.
  velmora::app::stop_app(*state, std::chrono::seconds(30));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing in run() should throw (operations answer with an AppError); if something does
  // anyway (out of memory, a library's own exception), fail with its text rather than abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "velmora-cli: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "velmora-cli: unexpected failure\n";
  }
  return kExitFailed;
}
