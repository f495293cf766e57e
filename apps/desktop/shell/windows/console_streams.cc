#include "console_streams.h"

#include <windows.h>

#include <cstdio>
#include <iostream>

#include "velmora/platform.h"

namespace velmora::shell::windows {

namespace {

bool inherited(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void connect_standard_streams() {
  const bool has_output = inherited(STD_OUTPUT_HANDLE);
  const bool has_error = inherited(STD_ERROR_HANDLE);
  if ((has_output && has_error) || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The C runtime's streams were set up without a handle; point the missing ones at the console.
  if (!has_output && std::freopen("CONOUT$", "w", stdout) != nullptr) std::cout.clear();
  if (!has_error && std::freopen("CONOUT$", "w", stderr) != nullptr) std::cerr.clear();
  platform::use_utf8_console();
}

}  // namespace velmora::shell::windows
