/*
 * Builds a command's JSON answer and prints JSON on one line, replacing invalid UTF-8 instead of
 * throwing.
 */
#include "velmora/app/command_result.h"

namespace velmora::app {

Json CommandResult::to_json() const {
  Json answer = Json::object();
  answer["ok"] = ok;
  answer["message"] = message;
  answer["status"] = status;
  return answer;
}

std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace velmora::app
