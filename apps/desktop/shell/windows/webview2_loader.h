// WebView2Loader.dll, loaded from the program's own folder by its full path (never through the
// DLL search path, where a planted copy could stand), and the two entry points the window uses.
// Loading it at run time rather than linking it makes a missing file or runtime a message the
// user can act on instead of the system's loader error.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "webview2_sdk.h"

namespace velmora::shell::windows {

inline constexpr const wchar_t* kLoaderFileName = L"WebView2Loader.dll";

// The text of a failed start-up step, as the user reads it.
struct LoaderFailure {
  std::string text;
};

class WebView2Loader {
 public:
  // Loads `program_folder`\WebView2Loader.dll. Fails with "WebView2Loader.dll is missing beside
  // velmora.exe; reinstall Velmora", or "{path}: {system text}" when the file is there but
  // cannot be loaded, or lacks an entry point.
  static std::variant<WebView2Loader, LoaderFailure> load(const std::filesystem::path& program_folder);

  // The installed runtime's version ("131.0.2903.70"); none when no runtime is installed. Another
  // failure of the probe is its HRESULT in `error`.
  std::optional<std::wstring> runtime_version(HRESULT& error) const;

  // CreateCoreWebView2EnvironmentWithOptions of the installed runtime.
  HRESULT create_environment(const std::filesystem::path& user_data_folder,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const;

 private:
  using CreateEnvironment = decltype(&CreateCoreWebView2EnvironmentWithOptions);
  using BrowserVersion = decltype(&GetAvailableCoreWebView2BrowserVersionString);

  WebView2Loader(CreateEnvironment create, BrowserVersion version) : create_(create), version_(version) {}

  // The module stays loaded until the process ends: the runtime's objects call into it.
  CreateEnvironment create_;
  BrowserVersion version_;
};

}  // namespace velmora::shell::windows
