// The platform seam on Windows. Every name crosses the system as UTF-16 (the W functions), so
// no file depends on the ANSI code page.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cwctype>

#include "velmora/platform.h"
#include "velmora/platform_utf16.h"
#include "velmora/text.h"

// Last: windows.h defines macros (min, max, …) that would clash with names of ours.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they build on.
#include <avrt.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <stdlib.h>
#include <tlhelp32.h>

namespace fs = std::filesystem;

namespace velmora::platform {
namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// `wide` in the ANSI code page, or nothing when a character has no place in it.
std::optional<std::string> in_ansi_code_page(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  // A program whose manifest makes UTF-8 its code page can name every file; the check for lost
  // characters is refused for UTF-8, which loses none but lone surrogates.
  const bool utf8 = GetACP() == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL lost = FALSE;
  const int length = WideCharToMultiByte(CP_ACP, flags, wide.data(), size, nullptr, 0, nullptr, utf8 ? nullptr : &lost);
  if (length <= 0 || lost) return std::nullopt;
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, flags, wide.data(), size, text.data(), length, nullptr, utf8 ? nullptr : &lost);
  if (lost) return std::nullopt;
  return text;
}

const wchar_t* non_empty_env(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value != nullptr && *value != L'\0' ? value : nullptr;
}

std::optional<fs::path> known_folder(const KNOWNFOLDERID& id, HRESULT* result = nullptr) {
  PWSTR raw = nullptr;
  const HRESULT found = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  std::optional<fs::path> folder;
  if (SUCCEEDED(found) && raw != nullptr && *raw != L'\0') folder = fs::path(raw);
  CoTaskMemFree(raw);  // also after a failure, as the documentation asks
  if (result != nullptr) *result = found;
  return folder;
}

// The names that Windows takes for devices in any folder ("C:\Songs\NUL.txt" is the null
// device on older versions), compared as it does: without the extension, case and trailing
// blanks ignored.
bool is_device_name(const fs::path& path) {
  std::wstring name = path.filename().native();
  name = name.substr(0, name.find(L'.'));
  while (!name.empty() && (name.back() == L' ')) name.pop_back();
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
  static constexpr const wchar_t* kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* device : kDevices) {
    if (name == device) return true;
  }
  // COM1…COM9 and LPT1…LPT9, also with the superscript digits ¹ ² ³ that Windows accepts.
  if (name.size() == 4 && (name.starts_with(L"COM") || name.starts_with(L"LPT"))) {
    const wchar_t digit = name[3];
    return (digit >= L'1' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3';
  }
  return false;
}

std::optional<SpecialFile> special_kind(HANDLE handle) {
  switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR:
      return SpecialFile::Device;
    case FILE_TYPE_PIPE:
      return SpecialFile::NamedPipe;
    default:
      return std::nullopt;
  }
}

HANDLE open_for_flush(const fs::path& file) {
  // FlushFileBuffers needs write access; others may keep the file open meanwhile.
  return CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// WriteFile takes at most a DWORD's worth at a time; a gigabyte is far from that and from any
// file of ours.
constexpr std::size_t kLargestWrite = std::size_t{1} << 30;

bool write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(std::min(bytes.size(), kLargestWrite));
    if (!WriteFile(handle, bytes.data(), size, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// The multimedia class scheduler's registration of a thread, given back when the thread ends.
struct MmcssTask {
  HANDLE handle = nullptr;
  ~MmcssTask() {
    if (handle != nullptr) AvRevertMmThreadCharacteristics(handle);
  }
};
thread_local MmcssTask mmcss_task;

std::atomic<std::function<void()>*> end_request_call{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  std::function<void()>* end = end_request_call.load();
  if (end == nullptr) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      (*end)();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      (*end)();
      // Windows ends the process as soon as this returns; waiting here gives the orderly end the
      // seconds the system allows. The program's own exit ends this thread with the others.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::string title() { return "Windows"; }

std::string platform_id() { return "windows"; }

// Both separators name folders on Windows; the user sees one kind (C:\Users\…\Song Book\catalogs),
// however a configuration file or a default spelt the path.
std::wstring to_utf16(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

fs::path path_from_utf8(std::string_view text) { return fs::path(to_utf16(text)).make_preferred(); }

std::string path_to_utf8(const fs::path& path) { return to_utf8(path.native()); }

void use_utf8_console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(to_utf8(wide[i]));
    LocalFree(wide);
    if (count == argc) return arguments;
  }
  return {argv, argv + argc};
}

std::string system_error_text(int code) {
  LPWSTR buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text = length > 0 ? to_utf8(std::wstring_view(buffer, length)) : std::string("Unknown error");
  LocalFree(buffer);
  // The system's texts end with a line break, and most with a full stop.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

fs::path home_folder() {
  if (const wchar_t* profile = non_empty_env(L"USERPROFILE")) return fs::path(profile).make_preferred();
  if (auto profile = known_folder(FOLDERID_Profile)) return *profile;
  return fs::path(".");
}

// OneDrive's backup of the desktop moves it to %USERPROFILE%\OneDrive\Desktop; the known folder
// follows it.
fs::path desktop_folder() {
  if (auto desktop = known_folder(FOLDERID_Desktop)) return *desktop;
  return home_folder() / "Desktop";
}

fs::path profile_desktop_folder() { return desktop_folder(); }

// The roaming folder follows the user between the machines of a domain, with the settings in it.
Result<fs::path> user_data_folder(std::string_view application_id) {
  HRESULT result = S_OK;
  auto folder = known_folder(FOLDERID_RoamingAppData, &result);
  if (!folder) return AppError::io(fill("no application data folder: {}", system_error_text(static_cast<int>(result))));
  return *folder / path_from_utf8(application_id);
}

// Through the C runtime's wide environment, so that getenv/_wgetenv of every part of the program
// see the same value, in full Unicode.
std::optional<fs::path> environment_path(const char* name) {
  const wchar_t* value = _wgetenv(to_utf16(name).c_str());
  if (value == nullptr) return std::nullopt;
  return fs::path(value).make_preferred();
}

std::optional<std::string> environment_text(const char* name) {
  const wchar_t* value = _wgetenv(to_utf16(name).c_str());
  if (value == nullptr) return std::nullopt;
  return to_utf8(value);
}

void set_environment_path(const char* name, const fs::path& value) {
  _wputenv_s(to_utf16(name).c_str(), value.c_str());
}

bool wayland_session() { return false; }

std::tm local_time(std::time_t time) {
  std::tm local{};
  localtime_s(&local, &time);
  return local;
}

ProcessId current_process_id() { return GetCurrentProcessId(); }

bool process_alive(ProcessId id) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  // Windows answers an id no process has as an invalid parameter; "access denied" is a process
  // it protects, still running.
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD exit_code = 0;
  // A process that ended but is still held open by someone keeps its id: its exit code tells.
  const bool alive = !GetExitCodeProcess(process, &exit_code) || exit_code == STILL_ACTIVE;
  CloseHandle(process);
  return alive;
}

std::string host_name() {
  wchar_t name[256] = {};
  DWORD length = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length)) return {};
  return to_utf8(std::wstring_view(name, length));
}

std::string login_name() {
  wchar_t name[257] = {};  // UNLEN + 1
  DWORD length = 257;
  if (!GetUserNameW(name, &length) || length == 0) return {};
  return to_utf8(std::wstring_view(name, length - 1));  // the length counts the final null
}

// Other users' processes count too: telling whose a process is needs rights a user may lack.
bool program_may_be_running(const std::vector<std::string>& names) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
    const std::string exe = ascii_lower(to_utf8(entry.szExeFile));
    for (const std::string& name : names) found = found || exe == ascii_lower(name);
  }
  const bool listed_all = found || GetLastError() == ERROR_NO_MORE_FILES;
  CloseHandle(snapshot);
  return found || !listed_all;
}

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

// SetThreadDescription exists from Windows 10 1607 on; look it up rather than require it.
void name_this_thread(const char* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const FARPROC found = GetProcAddress(kernel, "SetThreadDescription");
  if (found == nullptr) return;
  // Through void(*)(), the one function pointer type GCC lets any other be cast to silently.
  const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(found));
  set_description(GetCurrentThread(), to_utf16(name).c_str());
}

// "Pro Audio" is the task the system's own audio engine registers for; the output goes above
// the feeders, as on POSIX.
bool raise_this_thread_priority(RealtimeRole role) {
  if (mmcss_task.handle == nullptr) {
    DWORD task_index = 0;
    mmcss_task.handle = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index);
    if (mmcss_task.handle == nullptr) return false;
  }
  AvSetMmThreadPriority(mmcss_task.handle, role == RealtimeRole::Output ? AVRT_PRIORITY_HIGH : AVRT_PRIORITY_NORMAL);
  return true;
}

// The Windows heap has no per-thread arenas to limit.
void limit_allocator_arenas(int /*arenas*/) {}

void call_on_end_request(std::function<void()> end) {
  end_request_call.store(new std::function<void()>(std::move(end)));  // lives as long as the process
  SetConsoleCtrlHandler(&on_console_event, TRUE);
}

// Explorer opens the folder with the item selected.
bool reveal_in_file_browser(const fs::path& path) {
  const HRESULT initialized = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  bool shown = false;
  if (PIDLIST_ABSOLUTE item = ILCreateFromPathW(fs::absolute(path).c_str())) {
    shown = SUCCEEDED(SHOpenFolderAndSelectItems(item, 0, nullptr, 0));
    ILFree(item);
  }
  if (SUCCEEDED(initialized)) CoUninitialize();
  return shown;
}

std::FILE* open_file(const fs::path& path, const char* mode) { return _wfopen(path.c_str(), to_utf16(mode).c_str()); }

std::int64_t file_length(std::FILE* file) { return _filelengthi64(_fileno(file)); }

std::int64_t file_position(std::FILE* file) { return _ftelli64(file); }

bool seek_file(std::FILE* file, std::int64_t offset, int whence) { return _fseeki64(file, offset, whence) == 0; }

// Devices and pipes have names of their own (\\.\COM1, \\.\pipe\name) besides the reserved file
// names; looking at the name is all that can be done without opening.
std::optional<SpecialFile> special_file_at(const fs::path& path) {
  const std::wstring& text = path.native();
  auto starts_with = [&](std::wstring_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::towlower(text[i]) != prefix[i] && !(prefix[i] == L'\\' && text[i] == L'/')) return false;
    }
    return true;
  };
  if (starts_with(L"\\\\.\\pipe\\") || starts_with(L"\\\\?\\pipe\\")) return SpecialFile::NamedPipe;
  if (starts_with(L"\\\\.\\")) return SpecialFile::Device;
  if (is_device_name(path)) return SpecialFile::Device;
  return std::nullopt;
}

std::error_code read_file(const fs::path& path, std::string& content, std::optional<SpecialFile>& special) {
  const std::error_code refused = std::make_error_code(std::errc::invalid_argument);
  special = special_file_at(path);
  if (special) return refused;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  if ((special = special_kind(file))) {
    CloseHandle(file);
    return refused;
  }
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      const std::error_code failed = last_error();
      CloseHandle(file);
      return failed;
    }
    if (got == 0) break;
    content.append(buffer, got);
  }
  CloseHandle(file);
  return {};
}

std::FILE* open_regular_file(const fs::path& path, std::optional<SpecialFile>& special) {
  // Pipes and devices have names of their own, refused before opening; opening a pipe never
  // waits for its server (a busy one answers ERROR_PIPE_BUSY), and the handle's type catches
  // what the name did not show.
  special = special_file_at(path);
  if (special) {
    errno = EINVAL;
    return nullptr;
  }
  std::FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) return nullptr;
  if ((special = special_kind(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))))) {
    std::fclose(file);
    errno = EINVAL;
    return nullptr;
  }
  return file;
}

// Asks for what replacing the file needs (writing and deleting) while sharing everything: only
// a holder that shares less makes this fail, and with a sharing violation.
bool held_open_by_another_program(const fs::path& path) {
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  const DWORD error = GetLastError();
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

namespace {

// `path` in the form that lifts the 260-character limit from the wide file functions: absolute,
// with "\\?\" (or "\\?\UNC\" for a share) in front. Paths short enough stay as they are.
std::wstring long_form(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  const std::wstring text = (ec ? path : absolute).lexically_normal().make_preferred().native();
  if (text.size() < MAX_PATH - 12 || text.starts_with(L"\\\\?\\")) return text;
  if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

}  // namespace

std::error_code list_folder(const fs::path& folder, std::vector<fs::path>& entries) {
  std::wstring pattern = long_form(folder.empty() ? fs::path(".") : folder);
  if (!pattern.ends_with(L'\\')) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // An empty folder (a drive's root has not even "." and "..").
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return {};
    return std::error_code(static_cast<int>(error), std::system_category());
  }
  std::error_code failed;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") entries.push_back(folder / fs::path(name));
  } while (FindNextFileW(search, &found));
  if (GetLastError() != ERROR_NO_MORE_FILES) failed = last_error();
  FindClose(search);
  return failed;
}

std::error_code write_new_file(const fs::path& path, std::string_view bytes) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  const bool written = write_all(file, bytes) && FlushFileBuffers(file);
  const std::error_code failed = written ? std::error_code() : last_error();
  if (!CloseHandle(file) && written) {
    const std::error_code not_closed = last_error();
    DeleteFileW(path.c_str());
    return not_closed;
  }
  if (failed) DeleteFileW(path.c_str());
  return failed;
}

std::error_code append_to_file(const fs::path& file, std::string_view bytes, std::optional<SpecialFile>& special) {
  const std::error_code refused = std::make_error_code(std::errc::invalid_argument);
  special = special_file_at(file);
  if (special) return refused;
  const HANDLE handle = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  // A pipe or device reached through a name that did not say so: writing to it may wait for ever.
  if ((special = special_kind(handle))) {
    CloseHandle(handle);
    return refused;
  }
  DWORD written = 0;
  const bool ok = WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0;
  const std::error_code failed = ok ? std::error_code() : last_error();
  CloseHandle(handle);
  if (!failed && written != bytes.size()) return std::make_error_code(std::errc::io_error);
  return failed;
}

std::error_code flush_file(const fs::path& file) {
  const HANDLE handle = open_for_flush(file);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  const std::error_code result = FlushFileBuffers(handle) ? std::error_code() : last_error();
  CloseHandle(handle);
  return result;
}

// NTFS journals its names: a rename that returned is on disk.
std::error_code flush_folder(const fs::path&) { return {}; }

// rename() fails over an existing file on Windows. ReplaceFileW keeps the replaced file's
// attributes, security and creation time (a Song Book the user marked stays marked); a new name
// is a plain move.
std::error_code replace_file(const fs::path& finished, const fs::path& target) {
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    if (ReplaceFileW(target.c_str(), finished.c_str(), nullptr,
                     REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr))
      return {};
    const DWORD error = GetLastError();
    // The target went away meanwhile, or ReplaceFileW moved it aside and could not put the new
    // file in its place (then no file has the name): either way a move finishes the job.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_UNABLE_TO_MOVE_REPLACEMENT)
      return {static_cast<int>(error), std::system_category()};
  }
  if (!MoveFileExW(finished.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_error();
  return {};
}

std::optional<std::string> narrow_file_name(const fs::path& path) {
  if (auto name = in_ansi_code_page(path.native())) return name;
  const DWORD size = GetShortPathNameW(path.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring short_name(size, L'\0');
  const DWORD length = GetShortPathNameW(path.c_str(), short_name.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  short_name.resize(length);
  return in_ansi_code_page(short_name);
}

}  // namespace velmora::platform
