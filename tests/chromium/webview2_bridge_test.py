#!/usr/bin/env python3
"""The control page through the WebView2 bridge, in Chromium (the engine WebView2 is made of).

The real page and its bridge script come from page_test_host, which runs the real app and page
host and speaks for a WebView2 backend over standard input and output (see its header).
Headless Chromium shows the page at the WebView2 origin; chromedriver drives it as a user would,
and a relay on the DevTools protocol plays the part of the WebView2 control:
  - window.chrome.webview is a small stand-in whose postMessage reaches a binding and whose
    "message" listeners hear what the host posts (handed over as an argument, never as code);
  - every request under the origin is paused and answered by the host (the page's files, their
    headers, the 404s);
  - navigation start and load, with the document's address, go to the host.

Runs under tests/tools/with-pulse.sh. VELMORA_PAGE_HOST names the host, VELMORA_CLI_TESTS the
folder of cli_test.py (tones), VELMORA_VERSION the version the page must show."""

import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request

import websocket  # python3-websocket

sys.path.insert(0, os.environ["VELMORA_CLI_TESTS"])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "window"))
from cli_test import make_tone  # noqa: E402
from webdriver import VelmoraWindow, free_port, log_entries, wait_until  # noqa: E402

HOST = os.path.realpath(os.environ["VELMORA_PAGE_HOST"])
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
ORIGIN = "https://velmora.invalid/"
PAGE = ORIGIN + "index.html"
PATIENCE = 30  # seconds; generous, so that a loaded machine never fails a test

SUBTITLE = "Velmora · v%s · Desktop · After a song: Stop" % os.environ["VELMORA_VERSION"]
NO_SETLIST = "No setlist loaded yet (build live show setlist first)"
LOADED = " · Loaded (press Play or foot pedal B)"
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak|Thread)Sanitizer|runtime error: ")

# Stands in for WebView2's window.chrome.webview before any script of the page runs: what the
# page posts goes to the relay's binding; what the relay hands to __velmoraTestDeliver reaches
# the "message" listeners as WebView2 delivers a PostWebMessageAsString (event.data a string).
BINDING = "__velmoraTestPost"
WEBVIEW_STAND_IN = """
(() => {
  const listeners = new Set();
  const webview = {
    postMessage(message) { window.%(binding)s(String(message)); },
    addEventListener(type, listener) { if (type === "message") listeners.add(listener); },
    removeEventListener(type, listener) { if (type === "message") listeners.delete(listener); },
  };
  window.chrome = window.chrome || {};
  Object.defineProperty(window.chrome, "webview", { value: webview });
  Object.defineProperty(window, "__velmoraTestDeliver", {
    value: (text) => {
      for (const listener of Array.from(listeners)) listener.call(webview, { data: text, source: webview });
    },
  });
})();
""" % {"binding": BINDING}
DELIVER = "function (text) { window.__velmoraTestDeliver(text); }"


class PageTestHost:
    """page_test_host with the app running: lines in, lines out, each to its handler."""

    def __init__(self, env, stderr, faults, pick_folder=None):
        self.faults = faults  # what went wrong on the reading thread, for the test to report
        self.process = subprocess.Popen(
            [HOST, *(["--pick-folder", pick_folder] if pick_folder else [])], env=env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=stderr, text=True, encoding="utf-8")
        self.write_lock = threading.Lock()
        self.handlers = {}  # the key that names a line's kind -> handler(line), on the reader thread
        self.ready = threading.Event()
        self.reader = None

    def start(self, handlers):
        self.handlers = dict(handlers, ready=lambda line: self.ready.set())
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.ready.wait(PATIENCE):
            raise AssertionError("the host did not start (exit status %s)" % self.process.poll())

    def _read(self):
        # Read to the end whatever happens: a host whose output nobody reads cannot end.
        for text in self.process.stdout:
            try:
                line = json.loads(text)
                kind = next(k for k in line if k in self.handlers)
                self.handlers[kind](line)
            except Exception as e:  # noqa: BLE001 -- reported by the test
                self.faults.append("host line %r: %r" % (text, e))

    def send(self, line):
        with self.write_lock:
            if self.process.poll() is None:
                self.process.stdin.write(json.dumps(line) + "\n")
                self.process.stdin.flush()

    def close(self):
        """Ends the host as a closed window does; answers its exit status."""
        with self.write_lock:
            self.process.stdin.close()
        try:
            status = self.process.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        if self.reader is not None:
            self.reader.join(PATIENCE)
        self.process.stdout.close()
        return status


class DevTools:
    """One DevTools protocol connection to a page: call() waits for the result, send() does
    not; events go to on_event(method, params) on the reading thread, in the browser's order."""

    def __init__(self, url, on_event, faults):
        self.faults = faults
        # No Origin header: Chromium refuses DevTools connections from web origins.
        self.socket = websocket.create_connection(url, suppress_origin=True)
        self.on_event = on_event
        self.lock = threading.Lock()
        self.next_id = 0
        self.waiting = {}  # id -> [threading.Event, message]
        self.failures = []  # errors of sends nobody waited for
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def send(self, method, params=None, waiter=None):
        with self.lock:
            self.next_id += 1
            if waiter is not None:
                self.waiting[self.next_id] = waiter
            self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params or {}}))

    def call(self, method, params=None):
        waiter = [threading.Event(), None]
        self.send(method, params, waiter)
        if not waiter[0].wait(PATIENCE):
            raise AssertionError("no answer to " + method)
        if "error" in waiter[1]:
            raise AssertionError("%s: %s" % (method, waiter[1]["error"]))
        return waiter[1]["result"]

    def _read(self):
        while True:
            try:
                message = json.loads(self.socket.recv())
            except (websocket.WebSocketException, OSError, ValueError):
                return  # closed
            if "id" not in message:
                try:
                    self.on_event(message["method"], message.get("params", {}))
                except Exception as e:  # noqa: BLE001 -- reported by the test
                    self.faults.append("%s: %r" % (message["method"], e))
                continue
            with self.lock:
                waiter = self.waiting.pop(message["id"], None)
            if waiter is not None:
                waiter[1] = message
                waiter[0].set()
            elif "error" in message:
                self.failures.append(message["error"])

    def close(self):
        self.socket.close()
        self.reader.join(PATIENCE)


class WebView2Relay:
    """Carries messages, requests and navigation between the page's DevTools target and the
    host, as the WebView2 backend does between its control and the page host. Every input to
    the host is sent from the DevTools reading thread, so the host gets them in the browser's
    order; what the host posts is handed to the page in the host's order."""

    def __init__(self, host, faults):
        self.host = host
        self.faults = faults
        self.devtools = None
        self.lock = threading.Lock()
        self.main_frame = None
        self.frame_url = ""  # the main frame's document, as last committed
        self.context = None  # its scripts' execution context
        self.next_request = 0
        self.paused = {}  # the host's request id -> (DevTools request id, url)
        self.served = []  # (url, status, {header: value}) in the order answered
        self.posts = []  # what the host posted to the page, in order
        self.messages = []  # (text, source) the page posted
        self.dialogs = []  # the folder dialogs the host asked for: (title, start)
        self.problems = []  # the page's uncaught exceptions

    def start(self, devtools_url, bridge_script):
        self.host.start({"post": self.on_post, "response": self.on_response,
                         "pick_folder": lambda line: self.dialogs.append((line["pick_folder"], line["start"]))})
        self.devtools = DevTools(devtools_url, self.on_event, self.faults)
        frame = self.devtools.call("Page.getFrameTree")["frameTree"]["frame"]
        with self.lock:
            self.main_frame, self.frame_url = frame["id"], frame["url"]
        self.devtools.call("Page.enable")
        self.devtools.call("Runtime.addBinding", {"name": BINDING})
        self.devtools.call("Runtime.enable")
        self.devtools.call("Page.addScriptToEvaluateOnNewDocument",
                           {"source": WEBVIEW_STAND_IN + "\n;\n" + bridge_script})
        self.devtools.call("Fetch.enable", {"patterns": [{"urlPattern": ORIGIN + "*", "requestStage": "Request"}]})

    def close(self):
        if self.devtools is not None:
            self.devtools.close()

    # -- the browser's side, on the DevTools reading thread ------------------------------------
    def on_event(self, method, params):
        if method == "Fetch.requestPaused":
            with self.lock:
                self.next_request += 1
                number = self.next_request
                self.paused[number] = (params["requestId"], params["request"]["url"])
            self.host.send({"request": params["request"]["url"], "id": number})
        elif method == "Runtime.bindingCalled" and params["name"] == BINDING:
            with self.lock:
                source = self.frame_url if params["executionContextId"] == self.context else ""
                self.messages.append((params["payload"], source))
            self.host.send({"message": params["payload"], "source": source})
        elif method == "Page.frameStartedLoading" and params["frameId"] == self.main_frame:
            self.host.send({"started": True})
        elif method == "Page.frameNavigated" and "parentId" not in params["frame"]:
            with self.lock:
                self.frame_url = params["frame"]["url"]
        elif method == "Page.loadEventFired":
            with self.lock:
                url = self.frame_url
            self.host.send({"loaded": url})
        elif method == "Runtime.executionContextCreated":
            context = params["context"]
            aux = context.get("auxData", {})
            if aux.get("isDefault") and aux.get("frameId") == self.main_frame:
                with self.lock:
                    self.context = context["id"]
        elif method == "Runtime.executionContextsCleared":
            with self.lock:
                self.context = None
        elif method == "Runtime.exceptionThrown":
            self.problems.append(params["exceptionDetails"])

    # -- the host's side, on the host's reading thread ---------------------------------------
    def on_post(self, line):
        with self.lock:
            self.posts.append(line["post"])
            context = self.context
        # A post while no document listens is lost, as with WebView2.
        if context is not None:
            self.devtools.send("Runtime.callFunctionOn", {
                "functionDeclaration": DELIVER, "executionContextId": context,
                "arguments": [{"value": line["post"]}]})

    def on_response(self, line):
        with self.lock:
            request, url = self.paused.pop(line["response"])
            self.served.append((url, line["status"], dict(line["headers"])))
        headers = [{"name": name, "value": value} for name, value in line["headers"]]
        self.devtools.send("Fetch.fulfillRequest", {"requestId": request, "responseCode": line["status"],
                                                    "responseHeaders": headers, "body": line["body"]})

    def answered(self, url):
        """The host's answers to requests for `url`: (status, {header: value}) each."""
        with self.lock:
            return [(status, headers) for u, status, headers in self.served if u == url]

    def posted(self, kind):
        """The host's posts of one kind ("answer", "error", "event"), parsed."""
        with self.lock:
            posts = list(self.posts)
        return [p for p in map(json.loads, posts) if kind in p]


class ChromiumWindow(VelmoraWindow):
    """chromedriver with headless Chromium, in a profile of its own; the page's DevTools
    target is the driver's window (chromedriver names windows by their target ids)."""

    def __init__(self, env, profile, output):
        super().__init__(CHROMIUM, env, driver=CHROMEDRIVER, output=output)
        self.profile = profile

    def start(self):
        port = free_port()
        self.base = "http://127.0.0.1:%d" % port
        self.driver_log = open(self.output, "ab")
        self.driver_process = subprocess.Popen([self.driver, "--port=%d" % port], env=self.env,
                                               stdout=self.driver_log, stderr=subprocess.STDOUT)
        wait_until(self._driver_ready, PATIENCE, what="chromedriver to listen")
        args = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + self.profile]
        capabilities = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
            "binary": self.binary, "args": args}}}}
        answer = self._request("POST", "/session", capabilities, timeout=self.startup_timeout)
        self.session = answer["sessionId"]
        self.debugger = answer["capabilities"]["goog:chromeOptions"]["debuggerAddress"]

    def devtools_url(self):
        target = self._session("GET", "/window")
        with urllib.request.urlopen("http://%s/json/list" % self.debugger, timeout=PATIENCE) as r:
            pages = json.load(r)
        return next(p["webSocketDebuggerUrl"] for p in pages if p["id"] == target)

    def navigate(self, url):
        self._session("POST", "/url", {"url": url})


class WebView2BridgeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local", "share"))
        for name in ("VELMORA_ROOT", "VELMORA_DATA", "DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.data = os.path.join(self.env["XDG_DATA_HOME"], "app.velmora.desktop")
        self.host_errors = os.path.join(self.home, "host-errors.txt")
        self.browser_output = os.path.join(self.home, "browser-output.txt")
        self.host = self.relay = self.window = None
        self.faults = []  # the relay's own failures: the test's plumbing, not the app

    def tearDown(self):
        status = None
        if self.window is not None:
            self.window.close()
        if self.relay is not None:
            self.relay.close()
        if self.host is not None:
            status = self.host.close()
        failed = not getattr(self._outcome, "success", True)
        errors = self.read(self.host_errors)
        if failed:
            sys.stderr.write("--- the host's standard error ---\n" + errors[-6000:])
            sys.stderr.write("--- chromedriver ---\n" + self.read(self.browser_output)[-3000:])
            if self.relay is not None and self.relay.devtools is not None:
                sys.stderr.write("--- DevTools errors ---\n%r\n" % self.relay.devtools.failures[-20:])
        self.tmp.cleanup()
        if not failed:
            self.assertEqual(self.faults, [], "the relay failed")
        if self.host is not None and not failed:
            self.assertIsNone(SANITIZER_REPORT.search(errors), "the host reported a fault:\n" + errors[-6000:])
            self.assertEqual(status, 0, "the host ends in order when its view closes:\n" + errors[-3000:])

    @staticmethod
    def read(path):
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def open_page(self, pick_folder=None):
        """Starts the host and the browser, and shows the page from the host in the browser."""
        bridge = subprocess.run([HOST, "--bridge-script"], env=self.env, capture_output=True, text=True,
                                check=True, timeout=PATIENCE).stdout
        with open(self.host_errors, "w") as errors:
            self.host = PageTestHost(self.env, errors, self.faults, pick_folder)
        self.relay = WebView2Relay(self.host, self.faults)
        self.window = ChromiumWindow(dict(self.env), os.path.join(self.home, "chromium"), self.browser_output)
        self.window.start()
        self.relay.start(self.window.devtools_url(), bridge)
        self.window.navigate(PAGE)
        self.window.wait_for_text("#status", lambda t: t != "Loading…", PATIENCE, "the first status")
        return self.window

    def log(self):
        return log_entries(self.window.text("#log"))

    def wait_for_log(self, predicate, what):
        return wait_until(lambda: (lambda e: e if predicate(e) else None)(self.log()), PATIENCE, what=what)

    def click_and_wait(self, command):
        """Presses a command's button; answers the entries its call added ("… label" and its outcome)."""
        before = len(self.log())
        self.window.click("button[data-cmd='%s']" % command)
        return self.wait_for_log(lambda e: len(e) >= before + 2, "the answer of " + command)[before:before + 2]

    def add_button(self, command):
        """A button of the page for `command`, as the page's own are made."""
        self.window.execute("const b = document.createElement('button');"
                            "b.type = 'button'; b.dataset.cmd = arguments[0]; b.textContent = arguments[0];"
                            "document.querySelector('#console-panel .row').append(b);", command)

    def setlist(self):
        """The setlist as shown: per entry its title and whether it is the current song."""
        return self.window.execute(
            "return Array.from(document.querySelectorAll('#setlist li'),"
            "  li => [li.querySelector('.title').textContent, li.classList.contains('current')]);")

    def test_the_page_comes_from_the_host_and_shows_its_answers(self):
        window = self.open_page()
        self.assertEqual(window.url(), PAGE)
        self.assertEqual(window.title(), "Velmora")
        self.assertEqual(window.text("h1"), "Velmora")
        # product_info's answer, through the bridge and the page.
        window.wait_for_text("#subtitle", lambda t: t == SUBTITLE, PATIENCE, "the subtitle")
        self.assertEqual(window.text("#status"), NO_SETLIST)
        self.assertEqual(self.log()[0].split("\n")[0], "Paths")
        self.assertEqual(self.relay.messages[0][1], PAGE, "the page's calls name its document")
        self.assertEqual(self.relay.problems, [], "the page ran without an uncaught exception")

        # The page's files are the host's, with its headers; the document runs under its policy.
        [(status, headers)] = self.relay.answered(PAGE)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        self.assertEqual([status for status, _ in self.relay.answered(ORIGIN + "main.js")], [200])
        policy = headers["Content-Security-Policy"]
        self.assertIn("frame-ancestors 'none'", policy)
        self.assertIn("connect-src 'none'", policy)
        violation = window.execute_async(
            "const done = arguments[0];"
            "document.addEventListener('securitypolicyviolation',"
            "  e => done([e.violatedDirective, e.originalPolicy, e.blockedURI]), {once: true});"
            "fetch('main.js').then(() => done('fetched'), () => {});")
        self.assertEqual(violation, ["connect-src", policy, ORIGIN + "main.js"])
        # Only a header can forbid framing (the page's own meta policy cannot): the page in a
        # frame is served, and Chromium refuses to show it.
        framed = window.execute_async(
            "const done = arguments[0];"
            "const frame = document.createElement('iframe');"
            "frame.onload = () => done(frame.contentDocument === null ? 'refused' : frame.contentDocument.title);"
            "frame.src = 'index.html?framed'; document.body.append(frame);")
        self.assertEqual(framed, "refused")
        self.assertEqual([status for status, _ in self.relay.answered(PAGE + "?framed")], [200])

        # A file that is not the page's is not found; the bridge is installed, never served.
        loads = window.execute_async(
            "const done = arguments[0];"
            "const load = (src) => new Promise(settled => {"
            "  const s = document.createElement('script'); s.src = src;"
            "  s.onload = () => settled(src + ' loaded'); s.onerror = () => settled(src + ' failed');"
            "  document.head.append(s); });"
            "Promise.all(['page_interface.js', 'bridge_webview2.js', 'nothing.js'].map(load)).then(done);")
        self.assertEqual(loads, ["page_interface.js failed", "bridge_webview2.js failed", "nothing.js failed"])
        for name in ("page_interface.js", "bridge_webview2.js", "nothing.js"):
            self.assertEqual([status for status, _ in self.relay.answered(ORIGIN + name)], [404], name)
        # The policy kept the page's fetch from the host: main.js was asked for once, by the page.
        self.assertEqual(len(self.relay.answered(ORIGIN + "main.js")), 1)
        self.assertEqual(window.url(), PAGE)

    def test_refused_calls_reject_with_the_hosts_reason_with_and_without_the_page(self):
        window = self.open_page()
        # Straight through the bridge, as any script would call.
        self.assertEqual(window.invoke("no_such_command"), {"rejected": "Unknown command: no_such_command"})
        self.assertEqual([e["error"] for e in self.relay.posted("error")], ["Unknown command: no_such_command"])
        # And as the page shows a refusal: under the command's own name in the log.
        self.add_button("no_such_other_command")
        self.assertEqual(self.click_and_wait("no_such_other_command"),
                         ["… no_such_other_command",
                          "✗ no_such_other_command: Unknown command: no_such_other_command"])
        # A call that runs but fails answers with its message, and the status stays.
        self.assertEqual(self.click_and_wait("show_start")[1].split("\n")[0], "✗ Start (song 1)")
        self.assertEqual(window.text("#status"), NO_SETLIST)
        # A folder dialog the user cancels (this host has no folder to give) answers so.
        cancelled = window.invoke("pick_show_folder")["answer"]
        self.assertEqual((cancelled["ok"], cancelled["message"]), (False, "Cancelled"))
        self.assertEqual(len(self.relay.dialogs), 1)

        # A document under the origin that is not the page's: the host has no such file, and the
        # bridge installed in it still carries the host's answers and reasons.
        window.navigate(ORIGIN + "nothing")
        self.assertEqual([status for status, _ in self.relay.answered(ORIGIN + "nothing")], [404])
        self.assertEqual(window.execute("return document.body.textContent;"), "Not found")
        self.assertEqual(window.invoke("no_such_command"), {"rejected": "Unknown command: no_such_command"})
        self.assertEqual(window.invoke("get_status")["answer"]["status"], NO_SETLIST)
        # A document from elsewhere: its calls are refused, with the reason.
        window.navigate("data:text/html,<title>elsewhere</title>")
        self.assertEqual(window.invoke("get_status"),
                         {"rejected": "Commands are taken only from Velmora's own page"})
        self.assertEqual(self.relay.messages[-1][1], "data:text/html,<title>elsewhere</title>")

    def test_a_show_from_the_folder_dialog_plays_and_its_events_reach_the_page(self):
        folder = os.path.join(self.home, "Friday")
        make_tone(os.path.join(folder, "01 Opener.wav"), 1)
        make_tone(os.path.join(folder, "02 Finale.wav"), 1, freq=330)
        # After a song the next one is selected and waits: the step is the show's own event.
        os.makedirs(self.data)
        with open(os.path.join(self.data, "config.after_song.json"), "w") as f:
            json.dump({"after_song": "next"}, f)
        window = self.open_page(pick_folder=folder)
        self.assertEqual(window.invoke("pick_show_folder")["answer"]["ok"], True)
        # The dialog opens at the Song Book folder, which start-up made.
        self.assertEqual(self.relay.dialogs, [("Choose MP3/WAV folder for live show",
                                               os.path.join(self.home, "Desktop", "Song Book"))])
        # The setlist comes as the show's event and as show_list's answer.
        self.assertEqual(self.wait_for_setlist(lambda rows: len(rows) == 2, "two songs"),
                         [["01 Opener", False], ["02 Finale", False]])
        wait_until(lambda: any(e["event"] == "show-changed" for e in self.relay.posted("event")), PATIENCE,
                   what="the show's show-changed event")

        self.assertEqual(self.click_and_wait("show_start")[1], "✓ Start (song 1)\nSelected: 01 Opener" + LOADED)
        self.assertEqual(window.text("#status"), "Now playing 1/2: 01 Opener")
        self.assertEqual(self.click_and_wait("transport_play"), ["… Play", "✓ Play\nPlay"])
        # The song ends on the audio thread; the show steps on and says so, on the show's thread.
        self.wait_for_log(lambda e: "After a song: 2. 02 Finale selected" in e, "the step onto song 2")
        self.wait_for_setlist(lambda rows: rows == [["01 Opener", False], ["02 Finale", True]], "song 2 current")
        self.assertIn({"event": "show-log", "payload": "After a song: 2. 02 Finale selected"},
                      self.relay.posted("event"))

    def wait_for_setlist(self, predicate, what):
        return wait_until(lambda: (lambda rows: rows if predicate(rows) else None)(self.setlist()), PATIENCE,
                          what=what)


if __name__ == "__main__":
    unittest.main(verbosity=2)
