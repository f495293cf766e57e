/*
 * Loads WebView2Loader.dll at run time and reaches the WebView2 Runtime through two function
 * pointers taken from it. load() gives either an object with both pointers set or a text for the
 * user, so the other methods call through them unchecked. runtime_version() asks whether a runtime
 * is there; create_environment() starts work that ends in the handler it is given.
 */
#include "webview2_loader.h"

#include "velmora/platform.h"

namespace velmora::shell::windows {

namespace {

// Function pointers of any type pass through void(*)() without a cast warning.
template <typename Function>
Function entry_point(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

std::variant<WebView2Loader, LoaderFailure> WebView2Loader::load(const std::filesystem::path& program_folder) {
  const std::filesystem::path file = program_folder / kLoaderFileName;
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(file, ignored))
    return LoaderFailure{"WebView2Loader.dll is missing beside velmora.exe; reinstall Velmora"};
  // Its own imports come from System32 only.
  HMODULE module =
      LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    // Read before the path is converted, since a later system call may overwrite the error.
    const DWORD error = GetLastError();
    return LoaderFailure{platform::path_to_utf8(file) + ": " + platform::system_error_text(static_cast<int>(error))};
  }
  auto create = entry_point<CreateEnvironment>(module, "CreateCoreWebView2EnvironmentWithOptions");
  auto version = entry_point<BrowserVersion>(module, "GetAvailableCoreWebView2BrowserVersionString");
  if (create == nullptr || version == nullptr)
    return LoaderFailure{platform::path_to_utf8(file) + ": not a WebView2 loader this Velmora can use"};
  return WebView2Loader(create, version);
}

std::optional<std::wstring> WebView2Loader::runtime_version(HRESULT& error) const {
  error = S_OK;
  LPWSTR version = nullptr;
  const HRESULT result = version_(nullptr, &version);
  std::optional<std::wstring> found;
  if (SUCCEEDED(result) && version != nullptr) found = version;
  if (version != nullptr) CoTaskMemFree(version);
  // A missing runtime is an answer, not an error: ERROR_FILE_NOT_FOUND, 0x80070002 as an HRESULT,
  // leaves `error` at S_OK and the result empty.
  if (FAILED(result) && result != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) error = result;
  return found;
}

HRESULT WebView2Loader::create_environment(const std::filesystem::path& user_data_folder,
                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const {
  // The nulls choose the installed runtime and default options.
  return create_(nullptr, user_data_folder.c_str(), nullptr, done);
}

}  // namespace velmora::shell::windows
