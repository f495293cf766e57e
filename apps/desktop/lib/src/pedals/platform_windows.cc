// The pedal subsystem's operating-system services on Windows.
#include <string>

#include "platform.h"

// Last: windows.h defines macros (min, max, …) that would clash with names of ours.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <shlobj.h>
#include <stdlib.h>

namespace fs = std::filesystem;

namespace velmora::pedals::platform {

std::string title() { return "Windows"; }

bool wayland_session() { return false; }

std::optional<fs::path> program_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) return fs::path(buffer.substr(0, length));
    if (buffer.size() >= 32768) return std::nullopt;  // the longest path Windows has
    buffer.resize(buffer.size() * 2);
  }
}

// Through the C runtime's wide environment, so that getenv/_wgetenv of every part of the program
// see the same value, in full Unicode.
std::optional<fs::path> environment_path(const char* name) {
  const std::wstring wide_name = fs::path(name).wstring();
  const wchar_t* value = _wgetenv(wide_name.c_str());
  if (value == nullptr) return std::nullopt;
  return fs::path(value);
}

void set_environment_path(const char* name, const fs::path& value) {
  _wputenv_s(fs::path(name).wstring().c_str(), value.wstring().c_str());
}

bool append_to_file(const fs::path& file, std::string_view bytes) {
  const HANDLE handle = CreateFileW(file.wstring().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(handle);
  return ok && written == bytes.size();
}

// SetThreadDescription exists from Windows 10 1607 on; look it up rather than require it.
void name_this_thread(const char* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const FARPROC found = GetProcAddress(kernel, "SetThreadDescription");
  if (found == nullptr) return;
  // Through void(*)(), the one function pointer type GCC lets any other be cast to silently.
  const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(found));
  set_description(GetCurrentThread(), fs::path(name).wstring().c_str());
}

// Explorer opens the folder with the item selected.
bool reveal_in_file_browser(const fs::path& path) {
  const HRESULT initialized = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  bool shown = false;
  if (PIDLIST_ABSOLUTE item = ILCreateFromPathW(fs::absolute(path).wstring().c_str())) {
    shown = SUCCEEDED(SHOpenFolderAndSelectItems(item, 0, nullptr, 0));
    ILFree(item);
  }
  if (SUCCEEDED(initialized)) CoUninitialize();
  return shown;
}

}  // namespace velmora::pedals::platform
