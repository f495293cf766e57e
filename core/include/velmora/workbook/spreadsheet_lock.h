// Whether a spreadsheet program has a file open. LibreOffice and Excel mark the file they edit
// with a lock file beside it; replacing such a file would lose either the user's unsaved edits
// or the new content, whichever the user's next save does not keep.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/app_error.h"

namespace velmora::workbook {

// Succeeds when neither LibreOffice's ".~lock.{file name}#" nor Excel's "~${file name}" stands
// beside `file` and no program holds `file` open so that it cannot be replaced (Windows' sharing).
// Otherwise fails with Io "'{file}' is open in a spreadsheet program (by {user}); save and close
// it, then try again", without " (by {user})" when no lock names a readable user, and for a lock
// file the line "Lock file: {lock} ({what it says}); if no spreadsheet program has the file open
// (one that ended without closing it, or one on another computer), delete the lock file", what
// it says being "user {full name} ({login}), computer {host}, written {time}" as far as the lock
// tells (Excel's tells only the user), and the parentheses left out when it tells nothing.
//
// A LibreOffice lock that this user wrote on this computer (its host and login are this
// computer's and this user's) while no LibreOffice of this user runs here is stale: LibreOffice
// ended without removing it. It is ignored, and the answer holds the line to log for it:
// "Ignored the lock file {lock} ({what it says}): no LibreOffice runs on this computer". Any
// doubt refuses. Reads nothing but the lock file (never blocking on it) and writes nothing.
Result<std::vector<std::string>> refuse_if_open_in_spreadsheet(const std::filesystem::path& file);

// The fields of a LibreOffice lock file's content (a CSV line: the user's full name, the login
// name, the host, the time written, …) that are readable text.
struct LockOwner {
  std::optional<std::string> full_name;
  std::optional<std::string> login;
  std::optional<std::string> host;
  std::optional<std::string> written;  // as LibreOffice wrote it: "05.12.2026 10:00"
};
LockOwner libreoffice_lock_owner(std::string_view content);

// The user named by the content of an Excel owner file (a length byte, then the name), or nothing
// when it is not readable text.
std::optional<std::string> excel_lock_user(std::string_view content);

}  // namespace velmora::workbook
