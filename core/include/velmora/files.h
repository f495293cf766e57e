// File helpers: every file is written whole, so a failed or interrupted write never leaves a
// damaged file behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "velmora/app_error.h"
#include "velmora/platform.h"

namespace velmora {

// What "~/{relative}" names, `relative` being UTF-8 text without leading separators: the path
// under platform::home_folder(), except that "Desktop" and what it holds are in
// platform::desktop_folder(), which on Windows need not be in the home folder (OneDrive's backup
// moves it). "Desktop//Songs" keeps its separators, as a path joined to the home folder would.
std::filesystem::path under_home_folder(std::string_view relative);

// Creates `folder` with all missing ancestors. Fails with Io "Cannot create directory {}: {}".
Status create_folder_all(const std::filesystem::path& folder);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and puts it in the place
// of `path` in one step (platform::replace_file). On failure the previous file is untouched and
// no temporary file is left behind. When `path` is a symbolic link (users keep configuration
// files in a dotfiles folder), the file it leads to is replaced and the link stays. Before
// writing, removes the leftovers of dead processes from the folder (remove_stale_temporaries).
// A named pipe, device or socket at `path` is left as it is. Fails with Io "{what} {path}:
// {system text}", `what` being e.g. "Cannot write config", or "{what} {path}: it is a named pipe
// (FIFO), not a regular file" (or "a device", "a socket").
Status write_file_whole(const std::filesystem::path& path, std::string_view bytes,
                        std::string_view what = "Cannot write");

// Copies `from` to `to` as write_file_whole writes: a failed or interrupted copy leaves nothing
// under `to`. Fails with Io "{what} {to}: {system text}".
Status copy_file_whole(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::string_view what = "Cannot write");

// Reads a whole file. A named pipe, device or socket is refused without being read, so that
// reading never blocks. Fails with Io "{what} {path}: {system text}" or "{what} {path}: it is a
// named pipe (FIFO), not a regular file" (or "a device", "a socket").
Result<std::string> read_file_whole(const std::filesystem::path& path, std::string_view what = "Cannot read");

// How messages say why a special file is refused: "it is a named pipe (FIFO), not a regular file"
// (or "a device", "a socket").
std::string special_file_reason(platform::SpecialFile special);

// Appends `bytes` to `path` with one write, creating the file when missing, for logs that many
// threads write a line at a time. Never blocks: a named pipe, device or socket is refused
// without being written. Fails with Io "{what} {path}: {system text}" or "{what} {path}: it is a
// named pipe (FIFO), not a regular file" (or "a device", "a socket").
Status append_to_file(const std::filesystem::path& path, std::string_view bytes,
                      std::string_view what = "Cannot write");

// Succeeds when nothing stands at `path` or a regular file or a folder does (links followed);
// fails with Io as read_file_whole refuses special files. Only looks at the file's type.
Status refuse_special_file(const std::filesystem::path& path, std::string_view what = "Cannot read");

// The hidden name beside `target` that whole-file writes use while they write:
// "." + file name + ".tmp-{process id}-{random hex}" + `extension`. The process id lets a later
// write tell the leftover of a killed process from a write still in progress.
std::filesystem::path temporary_path_beside(const std::filesystem::path& target, std::string_view extension = {});

// Removes the temporary files of `folder` (named as temporary_path_beside names them) whose
// process no longer exists. A file of a running process is never touched; failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& folder);

// Song Books store paths as text, so a file name that is not valid UTF-8 comes back with U+FFFD
// where display_path put it. When `path` does not exist and holds U+FFFD, finds the file it was
// written from: each missing part of the path is looked up in its folder among the entries whose
// displayed name equals it. Answers `path` unchanged when it exists, holds no U+FFFD or nothing
// fits. Fails with Internal "{path} could be any of {n} files whose names are not valid UTF-8;
// rename them" when two entries of a folder fit.
Result<std::filesystem::path> find_by_displayed_name(const std::filesystem::path& path);

// True when `path` names an existing regular file, links followed.
bool is_regular_file(const std::filesystem::path& path);

}  // namespace velmora
