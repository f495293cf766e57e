// The operating system as Velmora sees it: every service whose code differs between platforms,
// behind one small interface with one implementation per platform, chosen by CMake
// (platform_posix.cc, platform_windows.cc), as LevelDB's Env. Callers never see which.
//
// Paths cross this interface as std::filesystem::path (UTF-16 on Windows), never as narrow text
// handed to a system call: every file the program opens works whatever its name ("夜曲.wav", a
// user folder C:\Users\Zoë). Text that names a file (JSON, a Song Book cell, a command-line
// argument) becomes a path through path_from_utf8 and back through path_to_utf8.
//
// Unless said otherwise, every function may be called from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "velmora/app_error.h"

namespace velmora::platform {

// ---- The platform's names

// "Linux", "Windows": the platform's name as texts show it ("Linux foot pedal thread started …",
// "Platform: Linux"). On POSIX the kernel's own name for itself.
std::string title();

// "linux", "windows": the platform as product information names it (title() in lower case).
std::string platform_id();

// ---- Text, paths and errors

// The path that UTF-8 text names. On POSIX the bytes are the name, valid UTF-8 or not (a Song Book
// written here keeps the bytes of a file name it could not repair); on Windows an invalid sequence
// becomes U+FFFD and every '/' a '\\', the separator Windows shows.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text: its bytes on POSIX (not always valid UTF-8; display_path repairs them),
// converted from UTF-16 on Windows (a lone surrogate becomes U+FFFD). Never throws.
std::string path_to_utf8(const std::filesystem::path& path);

// The program's command-line arguments as UTF-8 text, the program's name first. On POSIX `argv`
// as it is; on Windows the wide command line, since `argv` there is in the ANSI code page.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Makes the console this program writes to and reads from, if it has one, take UTF-8 text, as
// the program's own texts are. Windows' console otherwise shows them in its OEM code page ("âœ“"
// for "✓"). Nothing to do on POSIX. Call once, at the start of main.
void use_utf8_console();

// The system's text for an error of std::system_category (errno on POSIX, GetLastError() on
// Windows), as strerror() or FormatMessage() give it.
std::string system_error_text(int code);

// ---- Folders

// The user's home folder, which "~" names. POSIX: $HOME, else $USERPROFILE, else ".". Windows:
// %USERPROFILE%, else the Profile known folder, else ".".
std::filesystem::path home_folder();

// The desktop the user sees. POSIX: home_folder()/Desktop. Windows: the Desktop known folder,
// which OneDrive's backup moves out of the profile, else home_folder()/Desktop.
std::filesystem::path desktop_folder();

// The desktop of the user's profile, where a developer keeps a working copy: desktop_folder(),
// except that on POSIX a $USERPROFILE that is valid text names the profile (a Unix-like shell on
// Windows sets a HOME of its own; the profile holds the desktop the user sees).
std::filesystem::path profile_desktop_folder();

// The per-user folder where the program keeps its data, named `application_id`. POSIX, as GLib
// derives it: $XDG_DATA_HOME/{id}, else $HOME/.local/share/{id}, else the password database's
// home folder/.local/share/{id}; fails with Io "no home folder: neither XDG_DATA_HOME nor HOME is
// set". Windows: the RoamingAppData known folder/{id}; fails with Io "no application data folder:
// {system text}". The folder is not created.
Result<std::filesystem::path> user_data_folder(std::string_view application_id);

// ---- The environment

// An environment variable as a path (on Windows with '\\' between names); nullopt when unset. Set
// means set, even to "".
std::optional<std::filesystem::path> environment_path(const char* name);

// An environment variable as UTF-8 text; nullopt when unset or, on POSIX, not valid UTF-8.
std::optional<std::string> environment_text(const char* name);

// Sets a process environment variable. Other threads may read the environment meanwhile, so
// callers set it only when the value changes.
void set_environment_path(const char* name, const std::filesystem::path& value);

// True in a Wayland desktop session (WAYLAND_DISPLAY set and not empty, or XDG_SESSION_TYPE
// "wayland"): there the X11 key grab only sees keys while an X11 (XWayland) window has the focus.
// Always false on Windows.
bool wayland_session();

// ---- Time

// `time` in the local time zone, as localtime() gives it without sharing its buffer.
std::tm local_time(std::time_t time);

// ---- Processes and threads

using ProcessId = std::uint32_t;

ProcessId current_process_id();

// Whether the process `id` may still be running. False only when the system says that no such
// process exists (or that it has ended): a process of another user, an id this system cannot
// have, or any doubt counts as alive, since callers delete what dead processes left behind.
bool process_alive(ProcessId id);

// This computer's name on the network ("stagebox"), as the system gives it; empty when unknown.
std::string host_name();

// The login name of the user running this program ("jane"); empty when unknown.
std::string login_name();

// Whether a program whose process name is one of `names` may be running for this user on this
// computer. POSIX: a process of this user whose name (/proc/{pid}/comm, 15 characters at most)
// is one of them; Windows: a process of any user whose program file name is one of them, case
// ignored. True when the system cannot tell, since callers remove what such a program left.
bool program_may_be_running(const std::vector<std::string>& names);

// The full path of the running program file, if the system tells it.
std::optional<std::filesystem::path> program_path();

// Names the calling thread for debuggers and the system's thread list (cut to what fits).
void name_this_thread(const char* name);

enum class RealtimeRole {
  Output,  // the thread that hands sound to the sound server
  Feeder,  // a voice's decoder, a second ahead of the output
};

// Raises the calling thread's scheduling for `role`: on POSIX a low real-time priority
// (SCHED_FIFO, below the sound server's own threads, the output above the feeders); on Windows
// the multimedia class scheduler's "Pro Audio" task (the output at high priority). Returns
// whether the system granted it; nothing changes when it did not. Children forked later do not
// inherit it.
//
// On a laptop that also runs a sheet-music viewer, a browser and a video call, a thread at normal
// priority can be kept off the processor long enough for the output to run dry; where the system
// does not grant this, the output keeps a larger buffer instead.
bool raise_this_thread_priority(RealtimeRole role);

// Keeps this process's allocator, and that of the processes it starts later, to at most `arenas`
// malloc arenas, unless the environment already says how many (MALLOC_ARENA_MAX). Without it
// every thread that allocates gets an arena of its own, each keeping freed memory. glibc only;
// nothing to do on Windows, whose heap has no arenas. Call first thing in main, before any other
// thread starts: it changes the environment.
void limit_allocator_arenas(int arenas);

// Calls `end` each time the user or the system asks the program to end: SIGINT (Ctrl+C), SIGTERM
// and SIGHUP (logout, a closed terminal) on POSIX; Ctrl+C, Ctrl+Break, a closed console window,
// logoff and shutdown on Windows. `end` runs on a thread of its own, never inside a signal
// handler; it should only tell the program's main loop to end, and may be called again while an
// earlier call runs. Call once, from the main thread. After a closed console, logoff or shutdown
// Windows ends the process a few seconds later whatever it is doing (5 s for a closed console).
// A Windows program without a console gets none of these and must watch its windows' messages.
void call_on_end_request(std::function<void()> end);

// Shows `path` in the system's file browser (the item selected where the browser can) and waits
// for the browser's launcher to finish. True when the launcher started and reported success.
bool reveal_in_file_browser(const std::filesystem::path& path);

// ---- Files

// Opens `path` for C stdio with fopen()'s `mode` ("rb", "wb", …). Nullptr on failure, with errno
// set.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// 64-bit positions in a stdio file, whatever the size of long. file_length and file_position
// answer -1 on failure; seek_file answers whether it moved (`whence` as fseek's).
std::int64_t file_length(std::FILE* file);
std::int64_t file_position(std::FILE* file);
bool seek_file(std::FILE* file, std::int64_t offset, int whence);

// What stands at a path besides regular files and folders. Opening one may block for ever (a
// pipe without a writer) or act (a device), so readers refuse them by name.
enum class SpecialFile { NamedPipe, Device, Socket };

// The special file at `path`, links followed; nothing for a regular file, a folder, a missing
// path or one that cannot be looked at. Only looks, never opens.
std::optional<SpecialFile> special_file_at(const std::filesystem::path& path);

// Opens the regular file `path` for reading with C stdio ("rb"), never blocking on what is not
// one: a named pipe, device or socket is refused before it is opened and again after it was
// opened without waiting (a file swapped in between), with `special` set to what stands there,
// errno EINVAL and nullptr; a folder is refused with EISDIR (POSIX) or the system's error. Other
// failures answer nullptr with errno set. A file on a share that stops answering can still block
// the call: callers that must not wait open on a thread of their own.
std::FILE* open_regular_file(const std::filesystem::path& path, std::optional<SpecialFile>& special);

// Appends the paths of the entries in `folder` (`folder` / name; never "." or "..") to `entries`,
// in no particular order. Answers the system's error when the folder cannot be listed; an error
// met half-way ends the listing and keeps what was listed. On Windows this reaches folders whose
// path is longer than the old 260-character limit, which the C runtime's listing (what
// std::filesystem uses there) cannot: it reads another folder or nothing.
std::error_code list_folder(const std::filesystem::path& folder, std::vector<std::filesystem::path>& entries);

// Reads the whole of `path` into `content` (appended) without ever blocking on a special file:
// one is refused before it is opened and again after (a file swapped in between), with `special`
// set to what stands there and an error of std::errc::invalid_argument. Other failures answer
// the system's error.
std::error_code read_file(const std::filesystem::path& path, std::string& content, std::optional<SpecialFile>& special);

// Whether another program holds `path` open so that it cannot be replaced: on Windows, opened
// without sharing writes or deletes (Excel keeps a workbook open so). Never true on POSIX, where
// an open file does not stop a rename over it. Only opens the file, never changes it.
bool held_open_by_another_program(const std::filesystem::path& path);

// Creates the file `path`, which must not exist yet, writes `bytes` into it and flushes them to
// disk before it answers. On failure nothing it created is left; a file that stood at `path`
// already is never touched.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Appends `bytes` to `file` with one write, creating the file when missing; retries writes the
// system interrupted. Never blocks on a special file: one is refused before it is opened and
// again after (a file swapped in between), with `special` set to what stands there and an error
// of std::errc::invalid_argument. Other failures answer the system's error.
std::error_code append_to_file(const std::filesystem::path& file, std::string_view bytes,
                               std::optional<SpecialFile>& special);

// Flushes what was written to `file` (by anyone) to disk.
std::error_code flush_file(const std::filesystem::path& file);

// Flushes the folder's list of names to disk, so that a name replace_file gave survives a crash.
// POSIX needs it; on Windows it does nothing.
std::error_code flush_folder(const std::filesystem::path& folder);

// Puts the finished file `finished` in the place of `target` in one step: readers see the old
// file or the new one, never a mixture or nothing. Both must be in the same folder. `target` may
// exist (it is then replaced; on Windows it keeps its attributes and security) or not. A link at
// `target` is itself replaced, not followed.
std::error_code replace_file(const std::filesystem::path& finished, const std::filesystem::path& target);

// The narrow name that a C library opening files with fopen() needs for the existing file
// `path`: its bytes on POSIX; on Windows the ANSI code page's form, or the short (8.3) form where
// the path has characters that code page lacks. Nothing when neither form exists.
std::optional<std::string> narrow_file_name(const std::filesystem::path& path);

}  // namespace velmora::platform
