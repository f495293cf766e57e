// product_info: what the page shows in its heading. Fixed at build time; reads no state and no
// file, so it answers the same object on every call.
#pragma once

#include <string>

#include "velmora/app/command_surface.h"

namespace velmora::app {

// The running operating system's name in lower case: "linux", "windows".
std::string platform_name();

// {"auto_play_on_change", "edition_label", "hotkey_hint", "name", "platform", "version"}, in
// this (ascending) order. The hint is made from the default pedal configuration, not from the
// user's file, so it never changes with what config.hotkey.json holds.
Json product_info();

// Registers product_info (no arguments, no lock).
void register_product_commands(CommandSurface& surface);

}  // namespace velmora::app
