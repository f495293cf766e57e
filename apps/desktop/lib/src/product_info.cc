/*
 * Builds a JSON description of the product and serves it as the product_info command, which
 * ignores its arguments and builds the object afresh on each call.
 */
#include "velmora/app/product_info.h"

#include "velmora/app/startup.h"
#include "velmora/app/version.h"
#include "velmora/pedals/hotkey_config.h"
#include "velmora/platform.h"
#include "velmora/text.h"

namespace velmora::app {

std::string platform_name() { return platform::platform_id(); }

Json product_info() {
  // Keys added in ascending order; ordered_json keeps them so.
  Json info = Json::object();
  info["auto_play_on_change"] = false;
  info["edition_label"] = "Desktop";
  // The hint describes a default-constructed HotkeyConfig, so bindings configured differently at
  // run time do not show up in it.
  info["hotkey_hint"] = velmora::fill("Foot pedals: {} (keep the app running; window need not be frontmost)",
                                      pedals::hotkey_hint(pedals::HotkeyConfig{}));
  info["name"] = kProductName;
  info["platform"] = platform_name();
  info["version"] = kVersion;
  return info;
}

void register_product_commands(CommandSurface& surface) {
  surface.add("product_info", {}, [](const Json&) { return product_info(); });
}

}  // namespace velmora::app
