// Text rules the Song Book reader shares between its formats: ASCII trimming, file-name
// extensions, UTF-8 checks. (Unicode trimming is velmora::trim_white_space.)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::songbook {

// `text` without ASCII white space (blank, tab, line feed, vertical tab, form feed, carriage
// return) at either end.
std::string_view trim_ascii_space(std::string_view text);

// The extension of the path's file name: the text after its last ".", when the name does not
// start with that dot. Trailing "/" and "/." are not part of the name ("a/Demo.logicx/" names
// "Demo.logicx"); "..", "." and "/" have no name. The path's UTF-8 form (its bytes on POSIX), not
// checked for UTF-8.
std::optional<std::string> file_name_extension(const std::filesystem::path& path);

// The byte offset of the first invalid UTF-8 sequence in `text`, or nothing when it is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

}  // namespace velmora::songbook
