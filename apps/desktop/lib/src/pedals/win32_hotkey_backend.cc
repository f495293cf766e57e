// System-wide hotkeys on Windows: RegisterHotKey for a hidden message-only window of the hotkey
// thread. The system posts WM_HOTKEY to the thread that registered the keystroke, so the thread
// pumps its own message queue (PeekMessageW, TranslateMessage, DispatchMessageW) without
// blocking. MOD_NOREPEAT keeps a held key from repeating; the system reports presses only.
#include <algorithm>
#include <thread>
#include <vector>

#include "hotkey_backend.h"
#include "velmora/text.h"

// Last: windows.h defines macros (min, max, …) that would clash with names of ours.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace velmora::pedals {
namespace {

constexpr const wchar_t* kWindowClass = L"VelmoraFootPedalHotkeys";

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The system's text for an error code, as UTF-8 without the trailing line break.
std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(std::max(bytes, 0)));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), bytes, nullptr, nullptr);
  }
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return velmora::fill("{} (os error {})", text.empty() ? std::string("Unknown error") : text, code);
}

UINT virtual_key(PedalKey key) {
  switch (key) {
    case PedalKey::Keypad4:
      return VK_NUMPAD4;
    case PedalKey::Keypad5:
      return VK_NUMPAD5;
    case PedalKey::F13:
      return VK_F13;
    case PedalKey::F14:
      return VK_F14;
    case PedalKey::F15:
      return VK_F15;
    case PedalKey::F16:
      return VK_F16;
    default:
      return static_cast<UINT>('0' + (static_cast<int>(key) - static_cast<int>(PedalKey::Digit0)));
  }
}

UINT hotkey_modifiers(ModifierSet modifiers) {
  UINT flags = MOD_NOREPEAT;  // holding a pedal down gives one press
  if (modifiers.has(Modifier::Alt)) flags |= MOD_ALT;
  if (modifiers.has(Modifier::Ctrl)) flags |= MOD_CONTROL;
  if (modifiers.has(Modifier::Shift)) flags |= MOD_SHIFT;
  if (modifiers.has(Modifier::Win)) flags |= MOD_WIN;
  return flags;
}

class Win32HotkeyBackend final : public HotkeyBackend {
 public:
  ~Win32HotkeyBackend() override {
    if (window_ != nullptr) DestroyWindow(window_);  // also drops registrations still held
  }

  std::optional<std::string> open() override {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    // A restart registers the class again; the first registration is still good.
    if (RegisterClassW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return system_text(GetLastError());
    window_ = CreateWindowExW(0, kWindowClass, L"Velmora foot pedals", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                              nullptr);
    if (window_ == nullptr) return system_text(GetLastError());
    return std::nullopt;
  }

  std::optional<HotkeyRefusal> register_hotkey(const HotkeyBinding& binding) override {
    // Two pedals on one keystroke share the identifier; the second is refused as the system
    // refuses a keystroke registered twice.
    if (std::find(registered_.begin(), registered_.end(), binding.id) != registered_.end())
      return HotkeyRefusal{system_text(ERROR_HOTKEY_ALREADY_REGISTERED), false};
    if (!RegisterHotKey(window_, static_cast<int>(binding.id), hotkey_modifiers(binding.modifiers),
                        virtual_key(binding.key))) {
      const DWORD error = GetLastError();
      // ERROR_HOTKEY_ALREADY_REGISTERED: another program registered the keystroke first.
      return HotkeyRefusal{system_text(error), error == ERROR_HOTKEY_ALREADY_REGISTERED};
    }
    registered_.push_back(binding.id);
    return std::nullopt;
  }

  void unregister_hotkey(const HotkeyBinding& binding) override {
    auto it = std::find(registered_.begin(), registered_.end(), binding.id);
    if (it == registered_.end()) return;
    UnregisterHotKey(window_, static_cast<int>(binding.id));  // a failure is of no consequence
    registered_.erase(it);
  }

  void take_events(std::vector<HotkeyEvent>& events) override {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_HOTKEY)
        events.push_back(HotkeyEvent{static_cast<std::uint32_t>(message.wParam), true, now_ns()});
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  void idle_wait(std::chrono::milliseconds limit) override { std::this_thread::sleep_for(limit); }

 private:
  HWND window_ = nullptr;
  std::vector<std::uint32_t> registered_;  // identifiers registered by this window
};

}  // namespace

std::unique_ptr<HotkeyBackend> make_hotkey_backend() { return std::make_unique<Win32HotkeyBackend>(); }

const char* hotkey_mechanism_name() { return "RegisterHotKey"; }

}  // namespace velmora::pedals
