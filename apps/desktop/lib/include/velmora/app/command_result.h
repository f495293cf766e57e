// CommandResult: the answer of every user command but product_info.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "velmora/app_error.h"
#include "velmora/show/show_controller.h"

namespace velmora::app {

// JSON with the keys in the order they were added: answers keep ok, message, status.
using Json = nlohmann::ordered_json;

struct CommandResult {
  bool ok = false;
  std::string message;  // may be empty, may hold line feeds
  std::string status;   // the show's status text, or empty when the command reports none

  static CommandResult success(std::string message, std::string status = "") {
    return {true, std::move(message), std::move(status)};
  }
  static CommandResult failure(std::string message) { return {false, std::move(message), ""}; }
  // An AppError becomes ok false with its printed form and an empty status.
  static CommandResult from_error(const AppError& error) { return failure(error.printed()); }
  // An outcome keeps its ok flag: a step onto a song that cannot be loaded answers ok false
  // with the show's status.
  static CommandResult from(const Result<show::Outcome>& outcome) {
    if (!outcome) return from_error(outcome.error());
    return {outcome->ok, outcome->message, outcome->status};
  }

  // {"ok":…,"message":…,"status":…}, always all three keys, in this order, never null.
  Json to_json() const;
};

// One line of JSON; text that is not valid UTF-8 is repaired rather than refused.
std::string to_json_text(const Json& value);

}  // namespace velmora::app
