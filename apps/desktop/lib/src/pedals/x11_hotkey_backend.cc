// System-wide hotkeys on X11: a passive key grab on the root window, through a display connection
// of the hotkey thread's own.
//
// - Each keystroke is grabbed four times, also with Caps Lock and Num Lock held, so that a lock
//   left on does not silence the pedals.
// - Holding a key makes the server repeat its press. With detectable auto-repeat (XKB) a repeat
//   is a press of a key already down; without it, a release and a press with the same time.
//   Both are dropped, so holding a pedal gives one press.
// - A keystroke another client has grabbed fails with BadAccess. Xlib reports errors
//   asynchronously to an error handler whose default ends the process, so errors of this
//   connection are caught by a handler of ours (installed once, passing other connections'
//   errors to the handler installed before it) and read after XSync.
// - The loop waits on the connection's socket with poll(), so an idle service costs nothing and
//   a press is read as soon as it arrives.
// - A stopped backend leaves its connection open, its grabs released, until the next backend has
//   opened its own: an X server without -noreset resets when its last client goes, and refuses
//   connections while it does, so a restart that closed first and opened then could find no
//   display when the pedals' connection was the server's only client.
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hotkey_backend.h"
#include "velmora/text.h"
#include "velmora/thread_annotations.h"

// Last: Xlib's macros (Status, Bool, None…) would clash with names of ours.
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace velmora::pedals {
namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- errors of our connection ----------------------------------------------------------------

// The connection of the hotkey thread and the first error seen on it since it was cleared. Only
// the hotkey thread makes calls on that connection, and Xlib runs the error handler on the thread
// whose call read the error, so a thread-local record is enough.
struct ErrorTrap {
  Display* display = nullptr;
  int error_code = 0;
};
thread_local ErrorTrap t_trap;

std::atomic<XErrorHandler> g_previous_handler{nullptr};

int on_x_error(Display* display, XErrorEvent* error) {
  if (t_trap.display != nullptr && display == t_trap.display) {
    if (t_trap.error_code == 0) t_trap.error_code = error->error_code;
    return 0;
  }
  // Another connection of the process (the window's): its own handler decides.
  if (XErrorHandler previous = g_previous_handler.load(); previous != nullptr) return previous(display, error);
  return 0;
}

void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Xlib must know about threads before the first connection; libX11 1.8 and later do this
    // by themselves, older ones rely on this call coming first.
    XInitThreads();
    g_previous_handler.store(XSetErrorHandler(on_x_error));
  });
}

// ---- the connection kept across a restart ----------------------------------------------------

// The connection of the backend that stopped last, without grabs or requests in flight: closed
// once the next backend's connection is open. A hotkey thread parks it and the next one closes
// it; the lock makes that hand-over plain, though a join already orders them.
struct ParkedConnection {
  Mutex mutex;
  Display* display GUARDED_BY(mutex) = nullptr;
};
ParkedConnection& parked_connection() {
  static auto* parked = new ParkedConnection;  // a connection still parked at exit ends with the process
  return *parked;
}

void park(Display* display) {
  Display* earlier = nullptr;
  {
    ParkedConnection& parked = parked_connection();
    MutexLock hold(parked.mutex);
    earlier = std::exchange(parked.display, display);
  }
  if (earlier != nullptr) XCloseDisplay(earlier);  // only if two backends ran side by side
}

// Closes the parked connection, if any: the caller's own connection is open now.
void close_parked() {
  Display* display = nullptr;
  {
    ParkedConnection& parked = parked_connection();
    MutexLock hold(parked.mutex);
    display = std::exchange(parked.display, nullptr);
  }
  if (display != nullptr) XCloseDisplay(display);
}

// ---- keys and modifiers ----------------------------------------------------------------------

KeySym keysym_for(PedalKey key) {
  switch (key) {
    case PedalKey::Keypad4:
      return XK_KP_4;  // the keycode also sends KP_Left with Num Lock off
    case PedalKey::Keypad5:
      return XK_KP_5;  // and KP_Begin
    case PedalKey::F13:
      return XK_F13;
    case PedalKey::F14:
      return XK_F14;
    case PedalKey::F15:
      return XK_F15;
    case PedalKey::F16:
      return XK_F16;
    default:
      return XK_0 + (static_cast<int>(key) - static_cast<int>(PedalKey::Digit0));
  }
}

unsigned x_modifiers(ModifierSet modifiers) {
  unsigned mask = 0;
  if (modifiers.has(Modifier::Alt)) mask |= Mod1Mask;
  if (modifiers.has(Modifier::Ctrl)) mask |= ControlMask;
  if (modifiers.has(Modifier::Shift)) mask |= ShiftMask;
  if (modifiers.has(Modifier::Win)) mask |= Mod4Mask;
  return mask;
}

// The modifiers a pedal keystroke is told apart by; locks and pointer buttons are not among them.
constexpr unsigned kPedalModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

class X11HotkeyBackend final : public HotkeyBackend {
 public:
  ~X11HotkeyBackend() override {
    if (display_ == nullptr) return;
    // The keystrokes are free again when the destructor returns, as if the connection had closed.
    for (const Grab& grab : grabs_) release(grab);
    XSync(display_, True);  // nothing in flight, no event left for anyone
    t_trap = ErrorTrap{};
    park(display_);
  }

  std::optional<std::string> open() override {
    prepare_xlib();
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) {
      const char* name = std::getenv("DISPLAY");
      return velmora::fill("cannot open X display \"{}\"", name != nullptr ? name : "");
    }
    close_parked();
    t_trap = ErrorTrap{display_, 0};
    root_ = DefaultRootWindow(display_);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    detectable_repeat_ = supported == True;
    num_lock_ = num_lock_mask();
    return std::nullopt;
  }

  std::optional<HotkeyRefusal> register_hotkey(const HotkeyBinding& binding) override {
    for (const Grab& grab : grabs_) {
      if (grab.id == binding.id) return HotkeyRefusal{"keystroke already grabbed by this program", false};
    }
    const KeySym sym = keysym_for(binding.key);
    const KeyCode code = keycode_for(binding.key, sym);
    if (code == 0) return HotkeyRefusal{velmora::fill("no key of this keyboard sends {}", XKeysymToString(sym)), false};
    const Grab grab{binding.id, code, x_modifiers(binding.modifiers)};
    // Checked requests answer their own errors here. Xlib's error handler is one for the whole
    // process, and the window's toolkit puts its own in place for a moment now and then: a
    // refusal that reached it instead of ours would count as a keystroke taken.
    xcb_connection_t* connection = XGetXCBConnection(display_);
    std::vector<xcb_void_cookie_t> requests;
    for (unsigned locks : lock_combinations()) {
      requests.push_back(xcb_grab_key_checked(connection, 0, static_cast<xcb_window_t>(root_),
                                              static_cast<std::uint16_t>(grab.modifiers | locks), code,
                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    int error = 0;
    for (const xcb_void_cookie_t request : requests) {
      if (xcb_generic_error_t* refused = xcb_request_check(connection, request)) {
        if (error == 0) error = refused->error_code;
        std::free(refused);  // NOLINT(cppcoreguidelines-no-malloc): xcb hands it over so
      }
    }
    if (error != 0) {
      release(grab);  // the combinations that did succeed
      char text[256] = {};
      XGetErrorText(display_, error, text, sizeof text);
      // BadAccess: another client holds one of the combinations.
      return HotkeyRefusal{std::string(text), error == BadAccess};
    }
    grabs_.push_back(grab);
    return std::nullopt;
  }

  void unregister_hotkey(const HotkeyBinding& binding) override {
    auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& grab) { return grab.id == binding.id; });
    if (it == grabs_.end()) return;  // never grabbed, or the keystroke of an earlier binding
    release(*it);
    grabs_.erase(it);
    t_trap.error_code = 0;
  }

  void take_events(std::vector<HotkeyEvent>& events) override {
    // After a quiet wait nothing can be waiting: skip XPending's flush and socket read, so that an
    // idle pass costs one poll() and nothing else.
    if (!input_may_wait_ && XQLength(display_) == 0) return;
    input_may_wait_ = false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      const std::int64_t received = now_ns();
      if (event.type != KeyPress && event.type != KeyRelease) continue;
      const XKeyEvent& key = event.xkey;
      if (event.type == KeyPress) {
        if (held_.empty()) grab_key_ = key.keycode;       // this press activated our grab
        if (!held_.insert(key.keycode).second) continue;  // detectable auto-repeat
      } else {
        if (!detectable_repeat_ && repeat_follows(key)) continue;
        held_.erase(key.keycode);
        // Releasing the key that activated the grab ends it; releases of other keys held
        // meanwhile go to the focused window, so forget them rather than wait for them.
        if (key.keycode == grab_key_) held_.clear();
      }
      if (auto id = binding_of(key)) events.push_back(HotkeyEvent{*id, event.type == KeyPress, received});
    }
  }

  void idle_wait(std::chrono::milliseconds limit) override {
    pollfd connection{ConnectionNumber(display_), POLLIN, 0};
    input_may_wait_ = ::poll(&connection, 1, static_cast<int>(limit.count())) != 0;  // readable, or an error to see
  }

 private:
  struct Grab {
    std::uint32_t id;
    KeyCode keycode;
    unsigned modifiers;
  };

  std::vector<unsigned> lock_combinations() const {
    std::vector<unsigned> combinations = {0, LockMask, num_lock_, LockMask | num_lock_};
    std::sort(combinations.begin(), combinations.end());
    combinations.erase(std::unique(combinations.begin(), combinations.end()), combinations.end());
    return combinations;
  }

  void release(const Grab& grab) {
    for (unsigned locks : lock_combinations()) XUngrabKey(display_, grab.keycode, grab.modifiers | locks, root_);
    XSync(display_, False);
  }

  // The key that sends `sym`. The common evdev keyboard maps give F13 to F16 other symbols
  // (XF86Tools, XF86Launch5…), so those keys are also found by their XKB names FK13 to FK16:
  // a pedal that sends F13 sends that key whatever symbol the map gives it.
  KeyCode keycode_for(PedalKey key, KeySym sym) const {
    if (const KeyCode code = XKeysymToKeycode(display_, sym); code != 0) return code;
    if (key < PedalKey::F13 || key > PedalKey::F16) return 0;
    const std::string wanted = velmora::fill("FK{}", 13 + static_cast<int>(key) - static_cast<int>(PedalKey::F13));
    XkbDescPtr keyboard = XkbGetMap(display_, 0, XkbUseCoreKbd);
    if (keyboard == nullptr) return 0;
    KeyCode found = 0;
    if (XkbGetNames(display_, XkbKeyNamesMask, keyboard) == Success && keyboard->names != nullptr &&
        keyboard->names->keys != nullptr) {
      for (int code = keyboard->min_key_code; code <= keyboard->max_key_code && found == 0; ++code) {
        const char* name = keyboard->names->keys[code].name;
        if (std::string(name, strnlen(name, XkbKeyNameLength)) == wanted) found = static_cast<KeyCode>(code);
      }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return found;
  }

  // The modifier bit that Num Lock sets on this server (Mod2 on nearly every keyboard map).
  unsigned num_lock_mask() const {
    unsigned mask = 0;
    const KeyCode num_lock = XKeysymToKeycode(display_, XK_Num_Lock);
    if (XModifierKeymap* map = XGetModifierMapping(display_)) {
      for (int modifier = 0; modifier < 8 && num_lock != 0; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
          if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) mask = 1u << modifier;
        }
      }
      XFreeModifiermap(map);
    }
    return mask != 0 ? mask : Mod2Mask;
  }

  // Without detectable auto-repeat, a repeat is a release followed by a press of the same key at
  // the same server time; both are dropped.
  bool repeat_follows(const XKeyEvent& release) {
    if (XEventsQueued(display_, QueuedAfterReading) == 0) return false;
    XEvent next;
    XPeekEvent(display_, &next);
    if (next.type != KeyPress || next.xkey.keycode != release.keycode || next.xkey.time != release.time) return false;
    XNextEvent(display_, &next);
    return true;
  }

  std::optional<std::uint32_t> binding_of(const XKeyEvent& key) const {
    const unsigned modifiers = key.state & kPedalModifierMask;
    for (const Grab& grab : grabs_) {
      if (grab.keycode == key.keycode && grab.modifiers == modifiers) return grab.id;
    }
    return std::nullopt;
  }

  Display* display_ = nullptr;
  Window root_ = 0;
  bool detectable_repeat_ = false;
  unsigned num_lock_ = Mod2Mask;
  std::vector<Grab> grabs_;     // the keystrokes this connection holds, in registration order
  std::set<unsigned> held_;     // keycodes down while our grab is active
  unsigned grab_key_ = 0;       // the keycode whose press activated the current grab
  bool input_may_wait_ = true;  // false after a wait that timed out with nothing to read
};

}  // namespace

std::unique_ptr<HotkeyBackend> make_hotkey_backend() { return std::make_unique<X11HotkeyBackend>(); }

const char* hotkey_mechanism_name() { return "X11 key grab"; }

}  // namespace velmora::pedals
