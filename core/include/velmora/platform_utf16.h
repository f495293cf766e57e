// UTF-8 text and the UTF-16 the Windows API takes (its W functions), both ways. Windows only.
// For paths, platform::path_from_utf8 and path_to_utf8 are the way; these are for texts (titles,
// messages, URLs), whose '/' stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace velmora::platform {

// An invalid sequence becomes U+FFFD.
std::wstring to_utf16(std::string_view text);
// A lone surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view text);

}  // namespace velmora::platform
