#include <filesystem>
#include <memory>
#include <string>

#include "platform_test_support.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace velmora::test {

platform::ProcessId ended_process_id() {
  std::wstring command = L"cmd.exe /c exit 0";  // CreateProcessW may write into the command line
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &process))
    return 0;
  WaitForSingleObject(process.hProcess, INFINITE);
  // With the last handle closed the process object goes, and its id with it.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return process.dwProcessId;
}

// Console events reach the processes of a console, every one of them: group 0.
bool ask_this_process_to_end() {
  if (GetConsoleWindow() == nullptr && !AllocConsole()) return false;
  return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
}

std::shared_ptr<void> hold_open_without_sharing(const std::filesystem::path& file) {
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  return std::shared_ptr<void>(handle, [](void* held) { CloseHandle(held); });
}

}  // namespace velmora::test
