// Reading JSON that people edit by hand.
//
// nlohmann's reader keeps the last of two equal keys without a word, which hides a user's typo,
// and its syntax errors give a byte offset. This reader rejects a key given twice in one object
// and words syntax errors as "<what went wrong> at line L column C", columns counted in
// characters as an editor shows them. No exception leaves it.
//
// config.catalog.json (core/src/library/catalog_config.cc) is read the same way with helpers of
// its own; both can share this one once it moves into the core library.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "velmora/app_error.h"

namespace velmora::app {

// Parses a whole document; anything but white space after the value is an error. Fails with
// Internal whose detail is the reader's text: "duplicate field `k`", "<description> at line L
// column C", or nlohmann's own words for errors without a position (e.g. a number overflow).
Result<nlohmann::json> parse_json_strict(std::string_view text);

// How a value is named after "found" in a type error: scalars as written, containers by kind.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace velmora::app
