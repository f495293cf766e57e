// Whether a spreadsheet program has a file open. LibreOffice and Excel mark the file they edit
// with a lock file beside it; replacing such a file would lose either the user's unsaved edits
// or the new content, whichever the user's next save does not keep.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/app_error.h"

namespace velmora::workbook {

// Succeeds when neither LibreOffice's ".~lock.{file name}#" nor Excel's "~${file name}" stands
// beside `file` and no program holds `file` open so that it cannot be replaced (Windows' sharing).
// Otherwise fails with Io "'{file}' is open in a spreadsheet program (by {user}); save and close
// it, then try again", without " (by {user})" when no lock names a readable user. Reads nothing
// but the lock file (never blocking on it) and writes nothing.
Status refuse_if_open_in_spreadsheet(const std::filesystem::path& file);

// The user named by the content of a LibreOffice lock file (a CSV line: the user's full name,
// the login name, the host, …), or nothing.
std::optional<std::string> libreoffice_lock_user(std::string_view content);

// The user named by the content of an Excel owner file (a length byte, then the name), or nothing
// when it is not readable text.
std::optional<std::string> excel_lock_user(std::string_view content);

}  // namespace velmora::workbook
