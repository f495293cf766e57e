// config.catalog.json: reading it into a CatalogConfig and writing it back, pretty-printed.
//
// nlohmann's exceptions stay inside this file; every public function answers with a Result.
#include "velmora/library/catalog_config.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/files.h"
#include "velmora/strict_json.h"
#include "velmora/text.h"

namespace velmora::library {
namespace {

using Json = nlohmann::json;

AppError invalid_json(std::string_view why) {
  return AppError::internal(velmora::fill("Invalid config JSON: {}", valid_utf8(why)));
}

std::string invalid_type(std::string_view key, std::string_view expected, const Json& found) {
  return velmora::fill("invalid type for `{}`: expected {}, found {}", key, expected,
                       velmora::describe_json_value(found));
}

Result<std::string> read_text(const Json& object, std::string_view key, bool required, std::string fallback) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return invalid_json(velmora::fill("missing field `{}`", key));
    return fallback;
  }
  if (!it->is_string()) return invalid_json(invalid_type(key, "text", *it));
  return it->get<std::string>();
}

Result<CatalogConfig> config_from_json(const Json& root) {
  if (!root.is_object())
    return invalid_json(
        velmora::fill("invalid type: expected an object, found {}", velmora::describe_json_value(root)));
  CatalogConfig config;

  if (auto it = root.find("audio_dirs"); it != root.end()) {
    if (!it->is_array()) return invalid_json(invalid_type("audio_dirs", "a list of text", *it));
    std::size_t number = 0;
    for (const Json& item : *it) {
      ++number;
      if (!item.is_string()) {
        return invalid_json(velmora::fill("invalid type for `audio_dirs` item {}: expected text, found {}", number,
                                          velmora::describe_json_value(item)));
      }
      config.audio_dirs.push_back(item.get<std::string>());
    }
  }

  auto catalog_file = read_text(root, "catalog_file", true, "");
  if (!catalog_file) return catalog_file.error();
  config.catalog_file = std::move(catalog_file).value();

  auto show_file = read_text(root, "show_file", true, "");
  if (!show_file) return show_file.error();
  config.show_file = std::move(show_file).value();

  auto id_prefix = read_text(root, "id_prefix", false, config.id_prefix);
  if (!id_prefix) return id_prefix.error();
  config.id_prefix = std::move(id_prefix).value();

  if (auto it = root.find("id_digits"); it != root.end()) {
    constexpr const char* kExpected = "an unsigned 32-bit integer";
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint64_t kMaxIdDigits = 65535;
    // nlohmann keeps non-negative integers as unsigned and negative ones as signed; anything
    // written with a fraction or an exponent is a float, which a digit count cannot be.
    std::uint64_t digits = 0;
    bool in_range = false;
    if (it->is_number_unsigned()) {
      digits = it->get<std::uint64_t>();
      in_range = digits <= kMax;
    } else if (it->is_number_integer()) {
      const std::int64_t value = it->get<std::int64_t>();  // negative, or the "-0" of a user
      in_range = value >= 0;
      digits = in_range ? static_cast<std::uint64_t>(value) : 0;
    } else {
      return invalid_json(invalid_type("id_digits", kExpected, *it));
    }
    if (!in_range) {
      return invalid_json(velmora::fill("invalid value for `id_digits`: expected {}, found {}", kExpected,
                                        velmora::describe_json_value(*it)));
    }
    // Song IDs are padded to this many digits; a width beyond 65535 is certainly a typo, and
    // refusing it here beats writing Song Books with IDs of millions of zeros.
    if (digits > kMaxIdDigits) {
      return invalid_json(velmora::fill("invalid value for `id_digits`: expected at most {} digits, found {}",
                                        kMaxIdDigits, velmora::describe_json_value(*it)));
    }
    config.id_digits = static_cast<std::uint32_t>(digits);
  }

  if (auto it = root.find("dedupe_by_title"); it != root.end()) {
    if (!it->is_boolean()) return invalid_json(invalid_type("dedupe_by_title", "true or false", *it));
    config.dedupe_by_title = it->get<bool>();
  }
  return config;
}

// The text of a configuration. Invalid UTF-8 in a value is written as U+FFFD rather than
// failing, so a configuration read from anywhere can always be saved.
Result<std::string> pretty_json(const CatalogConfig& config) {
  try {
    // ordered_json keeps the keys in the order users expect to find them in the file.
    nlohmann::ordered_json audio_dirs = nlohmann::ordered_json::array();
    for (const auto& dir : config.audio_dirs) audio_dirs.push_back(dir);
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["audio_dirs"] = std::move(audio_dirs);
    object["catalog_file"] = config.catalog_file;
    object["show_file"] = config.show_file;
    object["id_prefix"] = config.id_prefix;
    object["id_digits"] = config.id_digits;
    object["dedupe_by_title"] = config.dedupe_by_title;
    return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& error) {
    return AppError::internal(velmora::fill("Cannot serialize config: {}", error.what()));
  }
}

}  // namespace

CatalogConfig CatalogConfig::defaults() {
  CatalogConfig config;
  config.audio_dirs = {"~/Desktop/Song Book"};
  config.catalog_file = "catalogs/Song Book.xlsx";
  config.show_file = "setlists/Live Show.xlsx";
  config.id_prefix = "T";
  config.id_digits = 3;
  config.dedupe_by_title = true;
  return config;
}

Result<CatalogConfig> parse_catalog_config(std::string_view text) {
  auto root = velmora::parse_json_strict(text);
  if (!root) return invalid_json(root.error().detail());
  return config_from_json(*root);
}

std::string serialize_catalog_config(const CatalogConfig& config) {
  auto text = pretty_json(config);
  return text.ok() ? std::move(text).value() : std::string();
}

Result<CatalogConfig> load_catalog_config(const std::filesystem::path& file) {
  auto text = read_file_whole(file, "Cannot read config");
  if (!text) return text.error();
  return parse_catalog_config(*text);
}

Status save_catalog_config(const CatalogConfig& config, const std::filesystem::path& file) {
  if (file.has_parent_path()) {
    if (Status created = create_folder_all(file.parent_path()); !created) return created;
  }
  auto text = pretty_json(config);
  if (!text) return text.error();
  return write_file_whole(file, *text, "Cannot write config");
}

}  // namespace velmora::library
