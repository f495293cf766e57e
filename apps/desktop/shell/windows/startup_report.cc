/*
 * Puts the texts of failed start-up steps together and delivers a failure to the user. The two
 * formatters only build strings; report_startup_failure() prints, logs and then blocks in a
 * message box.
 */
#include "startup_report.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>

#include "velmora/app/startup.h"
#include "velmora/app/version.h"
#include "velmora/platform.h"
#include "velmora/platform_utf16.h"

namespace velmora::shell::windows {

std::string step_failure(const std::string& step, const std::string& text) { return step + ": " + text; }

std::string hresult_text(HRESULT result) {
  // "0x", eight hex digits and the terminator take 11 of the 16 chars.
  std::array<char, 16> code{};
  std::snprintf(code.data(), code.size(), "0x%08lX", static_cast<unsigned long>(result));
  return platform::system_error_text(static_cast<int>(result)) + " (" + code.data() + ")";
}

namespace {

void append_to_startup_log(const std::string& text) {
  auto folder = app::default_data_folder();
  if (!folder) return;
  std::error_code error;
  // Start-up may fail before anything has made the folder. With an error code given, a file system
  // failure here does not throw, and the append is tried all the same.
  std::filesystem::create_directories(*folder, error);
  const std::tm now = platform::local_time(std::time(nullptr));
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y-%m-%d %H:%M:%S", &now);
  const std::string line = std::string(stamp.data()) + " velmora " + app::kVersion + ": " + text + "\r\n";
  std::optional<platform::SpecialFile> special;
  platform::append_to_file(*folder / kStartupLogName, line, special);
}

}  // namespace

void report_startup_failure(const std::string& text, HWND owner) {
  std::cerr << "velmora: " << text << std::endl;
  append_to_startup_log(text);
  // Last, because it waits for the user: by now the other two places have the text.
  MessageBoxW(owner, platform::to_utf16(text).c_str(), platform::to_utf16(app::kProductName).c_str(),
              MB_ICONERROR | MB_OK);
}

}  // namespace velmora::shell::windows
