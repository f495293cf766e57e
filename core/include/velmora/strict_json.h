// Reading JSON that people edit by hand.
//
// nlohmann's reader keeps the last of two equal keys without a word, which hides a user's typo,
// and its syntax errors give a byte offset. This reader rejects a key given twice in one object
// and words syntax errors as "<what went wrong> at line L column C", columns counted in
// characters as an editor shows them. No exception leaves it.
//
// config.catalog.json and config.hotkey.json are both read with it.
//
// Both readers here stop at kDeepestJson levels of nesting: copying, comparing and printing a
// value recurse once per level, so a line nested 100,000 deep would overflow the stack of
// whichever thread touched it next.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "velmora/app_error.h"

namespace velmora {

// No JSON that Velmora reads needs more than a handful of levels.
inline constexpr int kDeepestJson = 256;

// Parses a whole document; anything but white space after the value is an error. Fails with
// Internal whose detail is the reader's text: "duplicate field `k`", "<description> at line L
// column C", "nested deeper than 256 levels", or nlohmann's own words for errors without a
// position (e.g. a number overflow).
Result<nlohmann::json> parse_json_strict(std::string_view text);

// Parses JSON that programs send (command arguments, the page's calls): the last of two equal
// keys wins, as nlohmann reads them, and the position is nlohmann's. Fails with Internal as
// parse_json_strict does for nesting and syntax.
Result<nlohmann::json> parse_json_bounded(std::string_view text);

// How a value is named after "found" in a type error: scalars as written, containers by kind.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace velmora
