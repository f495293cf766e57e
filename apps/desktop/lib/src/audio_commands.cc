/*
 * Carries the fade-out, playback position and audio output commands, and keeps the chosen output
 * in a config file. Position and output condition are answered directly from the show runner,
 * while fading, listing and choosing outputs are posted to the show controller with their reply
 * and answered from there. Choosing switches the output first and then saves its name;
 * read_audio_config is the way back and falls back to the default config when the file is missing
 * or refused.
 */
#include "velmora/app/audio_commands.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "velmora/app/audio_events.h"
#include "velmora/files.h"
#include "velmora/strict_json.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora::app {
namespace {

AppError reader_error(std::string text) { return AppError::internal(std::move(text)); }

constexpr const char* kFadeOutCommand = "transport_fade_out";

// How a refused argument is named after "found": scalars as written, containers by kind.
std::string found_text(const Json& value) {
  if (value.is_array()) return "a list";
  if (value.is_object()) return "an object";
  // Text keeps its quotes, so "5" can be told from 5; bytes that are not UTF-8 become U+FFFD,
  // where a plain dump would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Answers the refusal, or none when the arguments will do. A missing `seconds` passes because
// fade_length fills it in; an explicit null is no number and is refused.
std::optional<std::string> check_fade_out(const Json& args) {
  auto it = args.find("seconds");
  if (it == args.end()) return std::nullopt;
  // Written so that a comparison with NaN refuses too, should one ever get here.
  if (it->is_number() && it->get<double>() >= kFadeOutShortestSeconds && it->get<double>() <= kFadeOutLongestSeconds)
    return std::nullopt;
  // The limits are written out in this text, so they have to change together with the two
  // constants.
  return velmora::fill("Argument `seconds` of {} must be a number from 0.1 to 60, found {}", kFadeOutCommand,
                       found_text(*it));
}

// Relies on check_fade_out: `seconds` is either missing or a number in range, and the conversion
// to double would throw on text.
std::chrono::milliseconds fade_length(const Json& args) {
  auto it = args.find("seconds");
  double seconds = it == args.end() ? kFadeOutDefaultSeconds : it->get<double>();
  // Rounded, not cut: 1.005 * 1000 is just below 1005 in a double and would lose a millisecond by
  // truncation.
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// "Null Output (velmora_test) · default · in use"
std::string output_line(const audio::OutputChoice& output) {
  // A description that is empty or repeats the name adds nothing, so the name stands alone instead
  // of "X (X)".
  std::string line = output.description.empty() || output.description == output.name
                         ? output.name
                         : velmora::fill("{} ({})", output.description, output.name);
  if (output.is_default) line += " · default";
  if (output.in_use) line += " · in use";
  return line;
}

Json outputs_answer(show::ShowController& controller) {
  auto outputs = controller.audio_outputs();
  if (!outputs) return CommandResult::from_error(outputs.error()).to_json();
  auto status = controller.status_text();
  if (!status) return CommandResult::from_error(status.error()).to_json();
  std::string message;
  Json list = Json::array();
  for (const auto& output : *outputs) {
    if (!message.empty()) message += '\n';
    message += output_line(output);
    Json entry = Json::object();
    entry["name"] = output.name;
    entry["description"] = output.description;
    entry["is_default"] = output.is_default;
    entry["in_use"] = output.in_use;
    list.push_back(std::move(entry));
  }
  // No outputs is still a success, with an empty `outputs` list.
  if (outputs->empty()) message = "No audio outputs";
  Json answer = CommandResult::success(std::move(message), std::move(*status)).to_json();
  answer["outputs"] = std::move(list);
  return answer;
}

// From the snapshot and the audio thread's latest report: never waits behind a show action.
Json position_answer(const show::ShowRunner& runner) {
  const show::ShowSnapshot snapshot = runner.snapshot();
  if (!snapshot.usable) return unusable_show_answer();
  // Read after the snapshot and apart from it, so status and elapsed_ms may belong to slightly
  // different moments.
  const audio::PlaybackPosition position = runner.playback_now();
  Json answer = CommandResult::success("", snapshot.status).to_json();
  answer["state"] = audio::state_name(position.state);
  answer["elapsed_ms"] = position.elapsed_ms;
  answer["duration_ms"] = position.duration_ms;
  answer["title"] = position.title;
  return answer;
}

// From the snapshot: answers at once, also while an action holds the show.
Json output_state_answer(const show::ShowRunner& runner) {
  // Unlike position_answer, this does not test snapshot.usable: the output's condition is answered
  // also for a show that cannot be used.
  const show::ShowSnapshot snapshot = runner.snapshot();
  Json answer = CommandResult::success(audio::alert_text(snapshot.output), snapshot.status).to_json();
  answer["output"] = output_condition_json(snapshot.output);
  return answer;
}

// The choice takes effect first; the file only remembers it for the next start, so a failed
// write leaves the output chosen and says so.
Json choose_output(show::ShowController& controller, const fs::path& data_folder, const std::string& name) {
  auto chosen = controller.set_audio_output(name);
  // A refused output returns before the save, so the file keeps the name it had.
  if (!chosen) return CommandResult::from_error(chosen.error()).to_json();
  if (Status saved = save_audio_config(AudioConfig{name}, data_folder); !saved) {
    return CommandResult::failure(velmora::fill("{}\n{} until Velmora ends; the next start will not remember it",
                                                saved.error().printed(), chosen->message))
        .to_json();
  }
  return CommandResult::success(std::move(chosen->message), std::move(chosen->status)).to_json();
}

}  // namespace

// `{}` is valid and leaves the config at its defaults; keys other than `output` are passed over.
Result<AudioConfig> parse_audio_config(std::string_view text) {
  auto root = parse_json_strict(text);
  if (!root) return root.error();
  if (!root->is_object())
    return reader_error(velmora::fill("invalid type: expected an object, found {}", describe_json_value(*root)));
  AudioConfig config;
  if (auto it = root->find("output"); it != root->end()) {
    if (!it->is_string())
      return reader_error(
          velmora::fill("invalid type for `output`: expected text, found {}", describe_json_value(*it)));
    config.output = it->get<std::string>();
  }
  return config;
}

std::string serialize_audio_config(const AudioConfig& config) {
  Json object = Json::object();
  object["output"] = config.output;
  // A name that is not UTF-8 is written with U+FFFD rather than not at all.
  return object.dump(2, ' ', false, Json::error_handler_t::replace);
}

AudioConfig read_audio_config(const fs::path& data_folder, std::ostream& err) {
  const fs::path file = data_folder / kAudioConfigFileName;
  std::error_code ec;
  // Only a file that is not there passes in silence; a dangling link or a status that fails goes
  // on to the read, where a failure is printed.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return {};
  // Run at once, so that a failed read and a failed parse share the one message below.
  auto config = [&file]() -> Result<AudioConfig> {
    auto text = read_file_whole(file, "Cannot read config");
    if (!text) return text.error();
    return parse_audio_config(*text);
  }();
  if (config) return std::move(*config);
  err << velmora::fill("velmora: {} ignored: {}; sounding on the system default output\n", kAudioConfigFileName,
                       config.error().detail())
      << std::flush;
  // The refused file stays untouched, so it can be mended; the next output chosen and saved
  // replaces it.
  return {};
}

Status save_audio_config(const AudioConfig& config, const fs::path& data_folder) {
  if (Status created = create_folder_all(data_folder); !created) return created;
  return write_file_whole(data_folder / kAudioConfigFileName, serialize_audio_config(config), "Cannot write config");
}

void register_audio_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state) {
  surface.add_async(
      kFadeOutCommand, {},
      [state](const Json& args, CommandReply reply) {
        // Worked out before posting, since the action may run after this call has returned and
        // `args` is gone.
        const auto length = fade_length(args);
        post_show_action(*state, std::move(reply), [length](show::ShowController& c) { return c.fade_out(length); });
      },
      check_fade_out);

  surface.add("transport_position", {}, [state](const Json&) { return position_answer(*state->show); });

  surface.add("audio_output_state", {}, [state](const Json&) { return output_state_answer(*state->show); });

  surface.add_async("audio_outputs", {}, [state](const Json&, CommandReply reply) {
    post_show_answer(*state, std::move(reply), outputs_answer, false);
  });

  surface.add_async("set_audio_output", {"name"}, [state](const Json& args, CommandReply reply) {
    std::string name = args.at("name").get<std::string>();
    post_show_answer(
        *state, std::move(reply),
        [data_folder = state->data_folder, name](show::ShowController& c) {
          return choose_output(c, data_folder, name);
        },
        false);
  });
}

}  // namespace velmora::app
