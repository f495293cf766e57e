// The few operating-system services the pedal subsystem needs besides the hotkeys themselves.
// One implementation per platform, chosen by CMake: platform_posix.cc, platform_windows.cc.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::pedals::platform {

// "Linux", "Windows": the platform's name as the pedal texts show it ("Linux foot pedal thread
// started …", "Platform: Linux").
std::string title();

// The full path of the running program file, if the system tells it.
std::optional<std::filesystem::path> program_path();

// An environment variable as a path; nullopt when unset. Set means set, even to "".
std::optional<std::filesystem::path> environment_path(const char* name);

// Sets a process environment variable. Other threads may read the environment meanwhile, so
// callers set it only when the value changes.
void set_environment_path(const char* name, const std::filesystem::path& value);

// Appends `bytes` to `file` with one write, creating the file when missing; retries writes the
// system interrupted. False on any failure.
bool append_to_file(const std::filesystem::path& file, std::string_view bytes);

// True in a Wayland desktop session (WAYLAND_DISPLAY set and not empty, or XDG_SESSION_TYPE
// "wayland"): there the X11 key grab only sees keys while an X11 (XWayland) window has the focus.
bool wayland_session();

// Names the calling thread for debuggers and the system's thread list (cut to what fits).
void name_this_thread(const char* name);

// Shows `path` in the system's file browser and waits for the browser's launcher to finish.
// True when the launcher started and reported success.
bool reveal_in_file_browser(const std::filesystem::path& path);

}  // namespace velmora::pedals::platform
