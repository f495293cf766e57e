// How a failed start-up reaches the user of a program without a console: the line on standard
// error (for a terminal, a script, the installer's checks), the same in startup.log in the data
// folder (for whoever helps later), and a message box (for the performer who double-clicked).
#pragma once

#include <windows.h>

#include <string>

namespace velmora::shell::windows {

inline constexpr const char* kStartupLogName = "startup.log";

// What the window says when the Microsoft Edge WebView2 Runtime is not installed.
inline constexpr const char* kRuntimeMissingText =
    "WebView2 runtime not found. Velmora's window needs the Microsoft Edge WebView2 Runtime: get the "
    "Evergreen Runtime from https://developer.microsoft.com/microsoft-edge/webview2/, install it, then start "
    "Velmora again.";

// "{step}: {text}" for a failed step.
std::string step_failure(const std::string& step, const std::string& text);

// "{the system's text} (0x80070005)" for an HRESULT.
std::string hresult_text(HRESULT result);

// Writes "velmora: {text}" to standard error, appends "YYYY-MM-DD HH:MM:SS velmora {version}:
// {text}" to startup.log in the data folder (created when missing; a log that cannot be written
// costs nothing more), then shows `text` in a message box over `owner` and returns once the user
// closed it. UI thread.
void report_startup_failure(const std::string& text, HWND owner = nullptr);

}  // namespace velmora::shell::windows
