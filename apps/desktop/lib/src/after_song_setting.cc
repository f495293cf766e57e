/*
 * Holds the after-song choice and its gap both in the running show and in a JSON file of the data
 * folder, and offers commands to read and change them. Registration loads the file into the show,
 * and from then on the show's value is the one in force, which both commands answer with. A change
 * is checked in full, handed to the show and then written. The file lock is held across each of
 * these sequences, since read_after_song and save_after_song take none themselves.
 */
#include "velmora/app/after_song_setting.h"

#include <chrono>
#include <mutex>
#include <system_error>

#include "velmora/files.h"
#include "velmora/strict_json.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora::app {

namespace {

using show::AfterSong;
using show::AfterSongSetting;

// One read or write of the file at a time (velmora-cli sessions and tests may call from several
// threads).
std::mutex after_song_file_mutex;

AppError not_usable(const std::string& what) {
  return AppError::internal(velmora::fill("{}: {}", kAfterSongFileName, what));
}

// The gap in `value` when it is a whole number of seconds from 0 to the longest gap.
template <typename AnyJson>
std::optional<std::chrono::seconds> gap_from(const AnyJson& value) {
  // JSON 3 passes; 3.0 and "3" do not, as neither is stored as an integer.
  if (!value.is_number_integer()) return std::nullopt;
  const auto seconds = value.template get<std::int64_t>();
  // An unsigned value beyond int64, such as 18446744073709551615, has become -1 by now and is
  // refused as negative.
  if (seconds < 0 || seconds > AfterSongSetting::kLongestGap.count()) return std::nullopt;
  return std::chrono::seconds(seconds);
}

std::string set_message(const AfterSongSetting& setting) {
  // Only PlayNext names the gap, as in "After a song: Play next (3 s gap)"; the other choices keep
  // it and answer it in gap_seconds.
  if (setting.choice == AfterSong::PlayNext)
    return velmora::fill("After a song: {} ({} s gap)", after_song_label(setting.choice), setting.gap.count());
  return velmora::fill("After a song: {}", after_song_label(setting.choice));
}

Json answer_with(const CommandResult& result, const AfterSongSetting& setting) {
  Json answer = result.to_json();
  answer["after_song"] = after_song_name(setting.choice);
  answer["gap_seconds"] = setting.gap.count();
  answer["label"] = after_song_label(setting.choice);
  return answer;
}

}  // namespace

const char* after_song_name(AfterSong choice) {
  switch (choice) {
    case AfterSong::Stop:
      return "stop";
    case AfterSong::Next:
      return "next";
    case AfterSong::PlayNext:
      return "play_next";
  }
  return "stop";
}

std::optional<AfterSong> after_song_from_name(const std::string& name) {
  // A choice missing from this list is refused by file and command alike; the match is exact, so
  // "Stop" is unknown.
  for (AfterSong choice : {AfterSong::Stop, AfterSong::Next, AfterSong::PlayNext}) {
    if (name == after_song_name(choice)) return choice;
  }
  return std::nullopt;
}

const char* after_song_label(AfterSong choice) {
  switch (choice) {
    case AfterSong::Stop:
      return "Stop";
    case AfterSong::Next:
      return "Go to next and wait";
    case AfterSong::PlayNext:
      return "Play next";
  }
  return "Stop";
}

Result<AfterSongSetting> read_after_song(const fs::path& data_folder) {
  const fs::path file = data_folder / kAfterSongFileName;
  std::error_code error;
  // The link itself is looked at, not its target: a dangling link goes on to the read instead of
  // counting as no file.
  if (!fs::exists(fs::symlink_status(file, error))) return AfterSongSetting{};
  auto text = read_file_whole(file);
  if (!text) return text.error();
  auto json = parse_json_strict(*text);
  if (!json) return not_usable(json.error().detail());
  if (!json->is_object()) return not_usable("not an object");
  AfterSongSetting setting;
  auto choice = json->find("after_song");
  std::optional<AfterSong> known;
  if (choice != json->end() && choice->is_string()) known = after_song_from_name(choice->get<std::string>());
  // A missing key, a value that is no text and an unknown word all end here: the choice is
  // required, the gap is not.
  if (!known) return not_usable("`after_song` must be \"stop\", \"next\" or \"play_next\"");
  setting.choice = *known;
  if (auto gap = json->find("gap_seconds"); gap != json->end()) {
    auto seconds = gap_from(*gap);
    if (!seconds) return not_usable("`gap_seconds` must be a whole number of seconds from 0 to 10");
    setting.gap = *seconds;
  }
  return setting;
}

Status save_after_song(const fs::path& data_folder, const AfterSongSetting& setting) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["after_song"] = after_song_name(setting.choice);
  json["gap_seconds"] = setting.gap.count();
  return write_file_whole(data_folder / kAfterSongFileName, json.dump(2) + "\n", "Cannot save the after-song setting");
}

void register_after_song_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state) {
  if (state) {
    std::lock_guard<std::mutex> hold(after_song_file_mutex);
    auto saved = read_after_song(state->data_folder);
    // An unusable file starts the show with the defaults; get_after_song is what reports the
    // reason.
    state->show->set_after_song(saved ? *saved : AfterSongSetting{});
  }

  surface.add("get_after_song", {}, [state](const Json&) {
    std::lock_guard<std::mutex> hold(after_song_file_mutex);
    // Read again only for its error, which becomes the message of a successful answer; the values
    // come from the show, so an edited file changes nothing until the next registration.
    auto saved = read_after_song(state->data_folder);
    return answer_with(CommandResult::success(saved ? "" : saved.error().printed()), state->show->after_song());
  });

  surface.add("set_after_song", {"after_song"}, [state](const Json& args) {
    std::lock_guard<std::mutex> hold(after_song_file_mutex);
    // Starting from the value in force keeps the present gap when the call leaves out gap_seconds.
    AfterSongSetting setting = state->show->after_song();
    const std::string name = args.at("after_song").get<std::string>();
    const auto choice = after_song_from_name(name);
    if (!choice) {
      return answer_with(
          CommandResult::failure(velmora::fill("Unknown choice: {} (use stop, next or play_next)", valid_utf8(name))),
          setting);
    }
    if (auto gap = args.find("gap_seconds"); gap != args.end()) {
      auto seconds = gap_from(*gap);
      if (!seconds) {
        return answer_with(
            CommandResult::failure(velmora::fill("invalid value for `gap_seconds`: expected 0 to 10 seconds, found {}",
                                                 to_json_text(*gap))),
            setting);
      }
      setting.gap = *seconds;
    }
    // Assigned after the gap check, so a refused gap answers with the old choice.
    setting.choice = *choice;
    // In effect before it is saved: a disk that refuses the file must not change the show.
    state->show->set_after_song(setting);
    if (Status saved = save_after_song(state->data_folder, setting); !saved)
      return answer_with(CommandResult::from_error(saved.error()), setting);
    return answer_with(CommandResult::success(set_message(setting)), setting);
  });
}

}  // namespace velmora::app
