"""A small WebDriver client (W3C protocol over HTTP, standard library only) for driving the
Velmora window through WebKitWebDriver, and the process plumbing around it.

    with VelmoraWindow(binary, env) as window:
        window.click("button[data-cmd='sync_catalog']")
        window.text("#status")
"""
import json
import os
import re
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
# Key codes of the W3C protocol.
KEY_TAB = "\ue004"
KEY_ENTER = "\ue007"
KEY_SHIFT = "\ue008"
KEY_DOWN = "\ue015"
KEY_HOME = "\ue011"


def private_window_env(home, **extra):
    """The environment for a window whose home is `home`: no data folder, Song Book or setting of
    the machine's own user reaches it. GSETTINGS_BACKEND keeps GTK's settings (the file dialog's)
    in memory, not in a dconf that a private display has no bus for; sanitizer builds get whole
    stacks for leak reports, so that the suppressions of the toolkit's own process-lifetime data
    (tests/tools/lsan.supp) can tell it from the app's."""
    env = dict(os.environ, HOME=home, GSETTINGS_BACKEND="memory", **extra)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":fast_unwind_on_malloc=0"
    for name in ("XDG_DATA_HOME", "VELMORA_ROOT", "VELMORA_DATA", "USERPROFILE", "DESKTOP_STARTUP_ID"):
        env.pop(name, None)
    return env


# A line of the page's log starts with its time stamp.
LOG_STAMP = re.compile(r"^\[([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\] ")


def log_entries(log_text):
    """The page log's entries, time stamps checked and removed; an entry may span lines."""
    result = []
    for line in log_text.split("\n"):
        if LOG_STAMP.match(line):
            result.append(LOG_STAMP.sub("", line))
        elif result:
            result[-1] += "\n" + line
        elif line:
            raise AssertionError("the log starts without a time stamp: %r" % line)
    return result


class WebDriverError(Exception):
    pass


def _alive(pid):
    """True while `pid` runs (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    """Polls predicate() until it returns something true; that value, or an AssertionError."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = predicate()
        if last:
            return last
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.1f s waiting for %s (last: %r)" % (timeout, what, last))
        time.sleep(interval)


class VelmoraWindow:
    """Starts WebKitWebDriver, which starts velmora --automation under the current DISPLAY with
    `env`, and opens a session on its one window."""

    def __init__(self, binary, env, driver="WebKitWebDriver", startup_timeout=60, output=None):
        """`output`: a file that takes the driver's and the app's standard output and error."""
        self.binary, self.env, self.driver, self.output = binary, env, driver, output
        self.startup_timeout = startup_timeout
        self.driver_process = None
        self.session = None
        self.pid = None
        self.base = None
        self.driver_log = None

    # -- life cycle ------------------------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def start(self):
        port = free_port()
        self.base = "http://127.0.0.1:%d" % port
        self.driver_log = open(self.output or os.devnull, "ab")
        self.driver_process = subprocess.Popen([self.driver, "--port=%d" % port, "--host=127.0.0.1"],
                                               env=self.env, stdout=self.driver_log, stderr=subprocess.STDOUT)
        wait_until(self._driver_ready, 30, what="WebKitWebDriver to listen")
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.binary, "args": ["--automation"]}}}}
        answer = self._request("POST", "/session", capabilities, timeout=self.startup_timeout)
        self.session = answer["sessionId"]
        self.pid = self.app_pid()

    def close(self):
        """Ends the app as a logout would (SIGTERM: it closes its window and exits in order, so
        sanitizer builds report at exit), then the session and the driver."""
        if self.pid is not None:
            for sig, patience in ((signal.SIGTERM, 30), (signal.SIGKILL, 10)):
                if not _alive(self.pid):
                    break
                try:
                    os.kill(self.pid, sig)
                except ProcessLookupError:
                    break
                deadline = time.monotonic() + patience
                while _alive(self.pid) and time.monotonic() < deadline:
                    time.sleep(0.05)
            self.pid = None
        if self.session is not None:
            try:
                self._request("DELETE", "/session/%s" % self.session, timeout=10)
            except (WebDriverError, OSError):
                pass  # the browser is gone already
            self.session = None
        if self.driver_process is not None:
            self.driver_process.terminate()
            try:
                self.driver_process.wait(10)
            except subprocess.TimeoutExpired:
                self.driver_process.kill()
                self.driver_process.wait()
            self.driver_process = None
        if self.driver_log is not None:
            self.driver_log.close()
            self.driver_log = None

    def app_pid(self):
        """The velmora process the driver started."""
        children = subprocess.run(["pgrep", "-P", str(self.driver_process.pid), "-x", "velmora"],
                                  capture_output=True, text=True).stdout.split()
        return int(children[0]) if children else None

    # -- protocol --------------------------------------------------------------------------
    def _driver_ready(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=2) as r:
                return json.load(r)["value"].get("ready", True)
        except (OSError, ValueError, KeyError):
            if self.driver_process.poll() is not None:
                raise WebDriverError("%s exited with %s" % (os.path.basename(self.driver),
                                                            self.driver_process.returncode))
            return False

    def _request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else (b"{}" if method == "POST" else None)
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as r:
                return json.load(r)["value"]
        except urllib.error.HTTPError as e:
            detail = e.read().decode(errors="replace")
            raise WebDriverError("%s %s: HTTP %d %s" % (method, path, e.code, detail)) from None

    def _session(self, method, path, body=None, timeout=60):
        return self._request(method, "/session/%s%s" % (self.session, path), body, timeout)

    # -- page ------------------------------------------------------------------------------
    def find(self, css):
        found = self._session("POST", "/element", {"using": "css selector", "value": css})
        return found[ELEMENT_KEY]

    def find_all(self, css):
        found = self._session("POST", "/elements", {"using": "css selector", "value": css})
        return [f[ELEMENT_KEY] for f in found]

    @staticmethod
    def element(element_id):
        """An element id from find/find_all as a script argument."""
        return {ELEMENT_KEY: element_id}

    def click(self, css):
        self._session("POST", "/element/%s/click" % self.find(css))

    def double_click(self, css):
        """A real double-click in the middle of the element (two presses and releases)."""
        press = [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        self._pointer(self.find(css), [*press, *press])

    def hover(self, element):
        """Moves the mouse pointer over the middle of an element (an id from find_all)."""
        self._pointer(element, [])

    def keys(self, *keys):
        """Presses and releases each key in turn on the element with the focus, as a keyboard
        would: KEY_TAB, KEY_ENTER, " " (Space), or (KEY_SHIFT, KEY_TAB) for a chord."""
        actions = []
        for key in keys:
            chord = key if isinstance(key, tuple) else (key,)
            actions += [{"type": "keyDown", "value": k} for k in chord]
            actions += [{"type": "keyUp", "value": k} for k in reversed(chord)]
        self._session("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def _pointer(self, element, actions):
        """Moves the mouse to the middle of `element`, scrolled into view first as a click would
        be, then does `actions` there."""
        self.execute("arguments[0].scrollIntoView({block: 'center'});", self.element(element))
        move = {"type": "pointerMove", "origin": {ELEMENT_KEY: element}, "x": 0, "y": 0}
        self._session("POST", "/actions", {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [move, *actions]}]})

    def text(self, css):
        return self._session("GET", "/element/%s/text" % self.find(css))

    def title(self):
        return self._session("GET", "/title")

    def url(self):
        return self._session("GET", "/url")

    def execute(self, script, *args):
        """Runs `script` (a function body) in the page and answers its return value. An argument
        made by element() arrives as that element."""
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=60):
        """Runs `script`, whose last argument is the callback that answers."""
        return self._session("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout)

    def invoke(self, name, args=None):
        """Calls a command through the page-side interface, as the page does: the parsed answer,
        or {"rejected": reason}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__VELMORA__.invoke(arguments[0], arguments[1])"
            "  .then(answer => done({answer}), error => done({rejected: String(error.message)}));",
            name, args if args is not None else {})

    def log_lines(self):
        return self.text("#log").split("\n") if self.text("#log") else []

    def wait_for_text(self, css, predicate, timeout=30, what=None):
        return wait_until(lambda: (lambda t: t if predicate(t) else None)(self.text(css)), timeout,
                          what=what or "text of %s" % css)
