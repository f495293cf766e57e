// Another X client for the pedal tests: grabs one keystroke on the root window, as a program
// that already uses a pedal's keystroke would, and reports what it sees.
//
//   grab_key_helper KEY MODIFIER     e.g. grab_key_helper 4 alt   (MODIFIER: alt, ctrl, none)
//
// Prints "ready" once the grab is in place, or "busy" and exits 3 when another client holds
// the keystroke; then "press KEYCODE TIME" and "release KEYCODE TIME" for each key event it
// receives, until its standard input closes.
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int g_error = 0;

int remember_error(Display*, XErrorEvent* error) {
  g_error = error->error_code;
  return 0;
}

void say(const char* format, unsigned long a = 0, unsigned long b = 0) {
  std::printf(format, a, b);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: grab_key_helper KEY MODIFIER\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "grab_key_helper: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(remember_error);
  const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(argv[1]));
  const unsigned modifiers = std::strcmp(argv[2], "alt") == 0    ? Mod1Mask
                             : std::strcmp(argv[2], "ctrl") == 0 ? ControlMask
                                                                 : 0;
  if (code == 0) {
    std::fprintf(stderr, "grab_key_helper: no key for %s\n", argv[1]);
    return 2;
  }
  const Window root = DefaultRootWindow(display);
  XGrabKey(display, code, modifiers, root, False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  if (g_error != 0) {
    say("busy\n");
    return 3;
  }
  say("ready\n");

  pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == KeyPress) say("press %lu %lu\n", event.xkey.keycode, event.xkey.time);
      if (event.type == KeyRelease) say("release %lu %lu\n", event.xkey.keycode, event.xkey.time);
    }
    if (::poll(watched, 2, -1) < 0) break;
    if (watched[0].revents != 0) {
      char byte;
      if (::read(STDIN_FILENO, &byte, 1) <= 0) break;  // standard input closed: done
    }
  }
  XCloseDisplay(display);
  return 0;
}
