// The files of the control page and the page-side interface, compiled into the program.
#pragma once

#include <span>
#include <string_view>

namespace velmora::shell {

struct PageAsset {
  std::string_view name;       // "index.html", "main.js", "page_interface.js"
  std::string_view mime_type;  // "text/html; charset=utf-8"
  std::string_view bytes;
};

std::span<const PageAsset> page_assets();

// The asset called `name`, or null.
inline const PageAsset* find_page_asset(std::string_view name) {
  for (const PageAsset& asset : page_assets()) {
    if (asset.name == name) return &asset;
  }
  return nullptr;
}

}  // namespace velmora::shell
