#include "velmora/strict_json.h"

#include <exception>
#include <set>
#include <vector>

#include "velmora/text.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

// Thrown from the parser callback at the second occurrence of a key, which stops the parse.
struct RepeatedKey {
  std::string key;
};

// Thrown from the parser callback when a container opens kDeepestJson levels down.
struct TooDeep {};

const std::string& too_deep_text() {
  static const std::string text = velmora::fill("nested deeper than {} levels", kDeepestJson);
  return text;
}

// The parser reports, with each event, how many containers are open around it.
void refuse_deep_nesting(int depth, Json::parse_event_t event) {
  const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
  if (opens && depth >= kDeepestJson) throw TooDeep{};
}

// "[json.exception.parse_error.101] parse error at line 1, column 4: <description>" keeps only
// the description; the position is recomputed in characters.
std::string position_text(std::string_view text, const Json::parse_error& error) {
  std::string description = error.what();
  if (auto colon = description.find(": "); colon != std::string::npos) description.erase(0, colon + 2);
  // error.byte is the 1-based offset of the last byte read, i.e. the offending one.
  const std::size_t end = std::min<std::size_t>(error.byte == 0 ? 0 : error.byte - 1, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < end; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {  // continuation bytes belong to the character before
      ++column;
    }
  }
  return velmora::fill("{} at line {} column {}", description, line, column);
}

std::string without_exception_tag(std::string what) {
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
  }
  return what;
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  auto reject_repeated_keys = [&open_objects](int depth, Json::parse_event_t event, Json& parsed) {
    refuse_deep_nesting(depth, event);
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      open_objects.pop_back();
    } else if (event == Json::parse_event_t::key) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!open_objects.back().insert(key).second) throw RepeatedKey{key};
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), reject_repeated_keys, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const RepeatedKey& repeated) {
    return AppError::internal(velmora::fill("duplicate field `{}`", valid_utf8(repeated.key)));
  } catch (const TooDeep&) {
    return AppError::internal(too_deep_text());
  } catch (const Json::parse_error& error) {
    return AppError::internal(valid_utf8(position_text(text, error)));
  } catch (const std::exception& error) {
    return AppError::internal(valid_utf8(without_exception_tag(error.what())));
  }
}

Result<Json> parse_json_bounded(std::string_view text) {
  auto bounded = [](int depth, Json::parse_event_t event, Json&) {
    refuse_deep_nesting(depth, event);
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), bounded, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    return AppError::internal(too_deep_text());
  } catch (const std::exception& error) {
    return AppError::internal(valid_utf8(without_exception_tag(error.what())));
  }
}

std::string describe_json_value(const Json& value) {
  if (value.is_array()) return "a list";
  if (value.is_object()) return "an object";
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velmora
