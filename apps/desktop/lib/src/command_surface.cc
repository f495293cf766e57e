#include "velmora/app/command_surface.h"

#include <cstdint>
#include <exception>
#include <optional>

#include "velmora/app/show_events.h"
#include "velmora/library/catalog_config.h"
#include "velmora/text.h"

namespace velmora::app {

void CommandSurface::add(std::string name, std::vector<std::string> string_args, Handler handler, ArgumentCheck check) {
  commands_[std::move(name)] = Command{std::move(string_args), std::move(handler), std::move(check)};
}

bool CommandSurface::has(std::string_view name) const { return commands_.find(name) != commands_.end(); }

std::vector<std::string> CommandSurface::names() const {
  std::vector<std::string> names;
  for (const auto& [name, command] : commands_) names.push_back(name);
  return names;
}

Answer CommandSurface::invoke(std::string_view name, const Json& args) const {
  auto found = commands_.find(name);
  if (found == commands_.end()) return Rejection{fill("Unknown command: {}", valid_utf8(name))};
  const Command& command = found->second;
  if (!args.is_null() && !args.is_object())
    return Rejection{fill("Arguments of {} must be a JSON object", found->first)};
  for (const auto& arg : command.string_args) {
    if (!args.is_object() || !args.contains(arg))
      return Rejection{fill("Command {} is missing the argument `{}`", found->first, arg)};
    if (!args.at(arg).is_string()) return Rejection{fill("Argument `{}` of {} must be a string", arg, found->first)};
  }
  try {
    const Json given = args.is_null() ? Json::object() : args;
    if (command.check) {
      if (auto reason = command.check(given)) return Rejection{std::move(*reason)};
    }
    return command.handler(given);
  } catch (const std::exception& e) {
    // A failed handler must not take the show down; the lock it held reports the failure to
    // the next caller.
    return CommandResult::failure(AppError::internal(e.what()).printed()).to_json();
  } catch (...) {
    return CommandResult::failure(AppError::internal("unknown failure").printed()).to_json();
  }
}

CommandResult with_controller(AppState& state,
                              const std::function<Result<show::Outcome>(show::ShowController&)>& operation) {
  auto controller = state.controller->lock(kControllerLockFailed);
  if (!controller) return CommandResult::from_error(controller.error());
  return CommandResult::from(operation(**controller));
}

void register_show_commands(CommandSurface& surface, const std::shared_ptr<AppState>& state) {
  using show::ShowController;
  auto controller_command = [&surface, state](std::string name, Result<show::Outcome> (ShowController::*op)()) {
    surface.add(std::move(name), {}, [state, op](const Json&) {
      return with_controller(*state, [op](ShowController& c) { return (c.*op)(); }).to_json();
    });
  };
  controller_command("get_status", &ShowController::status_outcome);
  controller_command("show_start", &ShowController::start);
  controller_command("show_prev", &ShowController::previous);
  controller_command("show_next", &ShowController::next);
  controller_command("transport_play", &ShowController::play);
  controller_command("transport_pause", &ShowController::pause);
  controller_command("transport_stop", &ShowController::stop);

  surface.add("load_show_folder", {"folder"}, [state](const Json& args) {
    std::string folder = args.at("folder").get<std::string>();
    return with_controller(*state, [&folder](ShowController& c) { return c.load_folder(folder); }).to_json();
  });

  surface.add("show_list", {}, [state](const Json&) {
    auto controller = state->controller->lock(kControllerLockFailed);
    if (!controller) return CommandResult::from_error(controller.error()).to_json();
    auto show = (*controller)->show_list();
    if (!show) return CommandResult::from_error(show.error()).to_json();
    auto status = (*controller)->status_text();
    if (!status) return CommandResult::from_error(status.error()).to_json();
    Json answer = CommandResult::success(show_list_text(*show, *status), *status).to_json();
    answer["show"] = show_list_json(*show);
    return answer;
  });

  // The page numbers its songs from 1, as the status does.
  surface.add(
      "show_select", {},
      [state](const Json& args) {
        const auto index = args.at("index").get<std::uint64_t>() - 1;
        return with_controller(*state, [index](ShowController& c) { return c.select_song(index); }).to_json();
      },
      [](const Json& args) -> std::optional<std::string> {
        const Json* index = args.contains("index") ? &args.at("index") : nullptr;
        const bool whole = index != nullptr && (index->is_number_unsigned()
                                                    ? index->get<std::uint64_t>() >= 1
                                                    : index->is_number_integer() && index->get<std::int64_t>() >= 1);
        if (!whole) return std::string("Argument `index` of show_select must be a whole number from 1");
        return std::nullopt;
      });

  surface.add("catalog_paths", {}, [state](const Json&) {
    return with_controller(*state,
                           [](ShowController& c) -> Result<show::Outcome> {
                             std::string report = library::catalog_paths_report(c.locations());
                             auto status = c.status_text();
                             if (!status) return status.error();
                             return show::Outcome{std::move(report), std::move(*status)};
                           })
        .to_json();
  });
}

}  // namespace velmora::app
