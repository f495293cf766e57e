#!/usr/bin/env python3
"""The Velmora window end to end, driven as a user would: WebKitWebDriver clicks the real page in
the real window under a private X server, xdotool presses the foot pedal keys, and the show is
heard through a private PulseAudio server's null sink.

Runs under tests/tools/with-xvfb.sh and tests/tools/with-pulse.sh. VELMORA_WINDOW names the
binary, VELMORA_CLI_TESTS the folder of cli_test.py (tones, recorder, workbook editing),
VELMORA_GRAB_HELPER the program that holds a keystroke, VELMORA_ARTIFACTS where the screenshot
is kept."""

import json
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.environ["VELMORA_CLI_TESTS"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from cli_test import Recorder, edit_workbook, load_stage_pa, make_tone  # noqa: E402
from webdriver import KEY_DOWN, KEY_ENTER, KEY_HOME, KEY_SHIFT, KEY_TAB, VelmoraWindow, log_entries, private_window_env, wait_until  # noqa: E402
import screenshot  # noqa: E402

WINDOW = os.path.realpath(os.environ["VELMORA_WINDOW"])
GRAB_HELPER = os.environ.get("VELMORA_GRAB_HELPER")
ARTIFACTS = os.environ.get("VELMORA_ARTIFACTS", tempfile.gettempdir())
PATIENCE = 30  # seconds; generous, so that a loaded machine never fails a test
SINK = os.environ.get("VELMORA_TEST_SINK", "velmora_test")

NO_SETLIST = "No setlist loaded yet (build live show setlist first)"
SUBTITLE = "Velmora · v%s · Desktop · After a song: Stop" % os.environ["VELMORA_VERSION"]
HINT = ("Foot pedals: Alt+4 Previous · Alt+5 Next · Alt+2 Play/Pause · Alt+3 Stop "
        "(keep the app running; window need not be frontmost)")
LOADED = " · Loaded (press Play or foot pedal B)"
EMPTY_SETLIST = ("Internal: Setlist is empty. Fill Show Order in Song Book.xlsx, click Build Live Show Setlist, "
                 "then Start.")
# The time display: elapsed / length · −remaining.
TIME = re.compile(r"^(\d+):(\d\d) / \d+:\d\d · \u2212\d+:\d\d$")
PULSE_SERVER_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "pulse-server.sh")
SETLIST_PLACEHOLDER = "No setlist yet"
CANNOT_LOAD = re.compile(r"^✗ Select song\nCannot load .+")
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak|Thread)Sanitizer|runtime error: ")
# The texts of the controls marked busy (a command of theirs waits for its answer).
BUSY = "Array.from(document.querySelectorAll('[aria-busy=\"true\"]'), e => e.textContent)"


def button(command):
    return "button[data-cmd='%s']" % command


def pulse_server(*args):
    """Acts on the private sound server: start, stop, add-sink NAME, reset (tools/pulse-server.sh)."""
    subprocess.run([PULSE_SERVER_TOOL, *args], check=True, capture_output=True, timeout=60)


def elapsed_seconds(time_text):
    match = TIME.match(time_text)
    return int(match.group(1)) * 60 + int(match.group(2)) if match else None


def press(keys):
    subprocess.run(["xdotool", "key", keys], check=True, timeout=PATIENCE)


def pitch_since(recorder, mark):
    """The frequency (Hz) of the tone recorded since `mark`, from the left channel's zero crossings."""
    left = recorder.samples_since(mark)[::2]
    crossings = sum(1 for a, b in zip(left, left[1:]) if (a < 0) != (b < 0))
    return crossings / 2 / (len(left) / 44100)


# Every displayed text of the page: its element, and the contrast of its colour with the
# background it is drawn on (WCAG 2 relative luminance; translucent layers composited). With an
# element argument, only that element.
CONTRAST_SCRIPT = """
const parse = (text) => {
  const p = text.match(/\\(([^)]*)\\)/)[1].split(/[\\s,\\/]+/).filter(Boolean).map(Number);
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
};
const over = (top, under) => under.map((v, i) => top[i] * top[3] + v * (1 - top[3]));
const luminance = (rgb) => {
  const [r, g, b] = rgb.map((v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const background = (element) => {
  const layers = [];
  for (let e = element; e; e = e.parentElement) {
    const colour = parse(getComputedStyle(e).backgroundColor);
    if (colour[3] > 0) layers.push(colour);
    if (colour[3] >= 1) break;
  }
  return layers.reverse().reduce((under, top) => over(top, under), [255, 255, 255]);
};
const name = (e) => e.id ? "#" + e.id : e.tagName.toLowerCase() + (e.className ? "." + e.className : "") +
  " " + JSON.stringify(e.textContent.trim().slice(0, 30));
const texts = arguments[0] ? [arguments[0]] : Array.from(document.querySelectorAll("body *")).filter((e) =>
  e.getClientRects().length > 0 && getComputedStyle(e).visibility === "visible" &&
  (e.tagName === "SELECT" || Array.from(e.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim())));
return texts.map((e) => {
  const under = background(e);
  const [a, b] = [luminance(over(parse(getComputedStyle(e).color), under)), luminance(under)].sort((x, y) => y - x);
  return [name(e), Math.round(((a + 0.05) / (b + 0.05)) * 100) / 100];
});
"""


def window_ids(name, visible=False):
    done = subprocess.run(["xdotool", "search", *(["--onlyvisible"] if visible else []), "--name", "^%s$" % re.escape(name)],
                          capture_output=True, text=True)
    return done.stdout.split()


class WindowTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.env = private_window_env(self.home)
        self.data = os.path.join(self.home, ".local", "share", "app.velmora.desktop")
        self.book = os.path.join(self.home, "Desktop", "Song Book")
        self.output = os.path.join(self.home, "window-output.txt")
        self.window = None

    def tearDown(self):
        if self.window is not None:
            self.window.close()
            self.window = None
            # The driver is the app's parent, so the app's exit status is out of reach; its
            # sanitizer reports (in sanitizer builds) are not.
            if os.path.exists(self.output):
                report = SANITIZER_REPORT.search(self.app_output())
                self.assertIsNone(report, "the app reported a fault:\n" + self.app_output()[-6000:])
        # A failed test shows what the app and the driver printed.
        if not getattr(self._outcome, "success", True) and os.path.exists(self.output):
            with open(self.output, errors="replace") as f:
                sys.stderr.write("--- output of the driver and the app ---\n" + f.read()[-6000:])
        self.tmp.cleanup()

    def open_window(self):
        """Starts velmora through the driver and waits for its first status text."""
        self.window = VelmoraWindow(WINDOW, self.env, output=self.output)
        self.window.start()
        self.window.wait_for_text("#status", lambda t: t != "Loading…", PATIENCE, "the first status")
        return self.window

    def log(self):
        return log_entries(self.window.text("#log"))

    def busy(self):
        return self.window.execute("return %s;" % BUSY)

    def wait_for_log(self, count, what):
        """Waits until the log has at least `count` entries; answers them all."""
        return wait_until(lambda: (lambda e: e if len(e) >= count else None)(self.log()), PATIENCE, what=what)

    def click_and_wait(self, command, entries_before):
        """Clicks a button; answers the entries the command added ("… label" and its outcome)."""
        self.window.click(button(command))
        return self.wait_for_log(entries_before + 2, "the answer of " + command)[entries_before:]

    def app_output(self):
        with open(self.output, errors="replace") as f:
            return f.read()

    def setlist(self):
        """The setlist as shown: per entry its number, title, Key/BPM line, marks, and whether it
        is the current song (highlighted and aria-current)."""
        return self.window.execute(
            "return Array.from(document.querySelectorAll('#setlist li'), li => {"
            "  const text = (css) => li.querySelector(css)?.textContent ?? '';"
            "  const current = li.classList.contains('current');"
            "  if (current !== (li.getAttribute('aria-current') === 'true')) return 'highlight without aria-current';"
            "  return [text('.num'), text('.title'), text('.meta'),"
            "          Array.from(li.querySelectorAll('.tag'), t => t.textContent), current];"
            "});")

    def wait_for_setlist(self, predicate, what):
        return wait_until(lambda: (lambda rows: rows if predicate(rows) else None)(self.setlist()), PATIENCE,
                          what=what)

    def song_book_show(self, songs):
        """A Song Book show through the app's commands: `songs` are (title, seconds, Hz, key, BPM)
        in show order; key and BPM may be None (empty cells)."""
        for title, seconds, freq, _, _ in songs:
            make_tone(os.path.join(self.book, title + ".wav"), seconds, freq=freq)
        self.assertTrue(self.window.invoke("sync_catalog")["answer"]["ok"])
        edits = {}
        for order, (title, _, _, key, bpm) in enumerate(songs, 1):
            edits[title] = {"Show Order": order, **({"Key": key} if key else {}), **({"BPM": bpm} if bpm else {})}
        edit_workbook(os.path.join(self.book, "catalogs", "Song Book.xlsx"), edits)

    def tab_to(self, css, backwards=False):
        """Moves the keyboard focus with Tab (Shift+Tab) until it is on the element `css` names."""
        for _ in range(60):
            if self.window.execute("return document.activeElement.matches(arguments[0]);", css):
                return
            self.window.keys((KEY_SHIFT, KEY_TAB) if backwards else KEY_TAB)
        self.fail("Tab never reached " + css)

    def press_key(self, key, entries_before):
        """Presses a key on the focused control; answers the entries the command added."""
        self.window.keys(key)
        return self.wait_for_log(entries_before + 2, "the answer of the key press")[entries_before:]

    def stage_texts(self):
        return [self.window.text("#stage-" + part) for part in ("now-title", "now-meta", "next-title", "next-meta")]

    def contrasts(self, element=None):
        return self.window.execute(CONTRAST_SCRIPT, self.window.element(element) if element else None)


class StartUpTest(WindowTestCase):
    def test_the_page_fills_in_as_it_starts(self):
        window = self.open_window()
        self.assertEqual(window.title(), "Velmora")
        self.assertEqual(window.url(), "velmora://app/index.html")
        self.assertEqual(window.text("#subtitle"), SUBTITLE)
        self.assertEqual(window.text("#hotkey-hint"), HINT)
        self.assertTrue(window.execute("return document.getElementById('hotkey-problems').hidden;"),
                        "pedals that hold all their keys have no problems to show")
        self.assertEqual(window.text("#status"), NO_SETLIST)
        self.assertEqual(window.text("h1"), "Velmora")

        # The paths report is the first entry: "Paths" and four lines under one time stamp.
        first = self.log()[0]
        self.assertEqual(first, "\n".join([
            "Paths",
            "Song Book folder: " + self.book,
            "Song Book Excel: " + os.path.join(self.book, "catalogs", "Song Book.xlsx"),
            "Live show setlist: " + os.path.join(self.book, "setlists", "Live Show.xlsx"),
            "Config: " + os.path.join(self.data, "config.catalog.json"),
        ]))

        labels = [window.text(button(c)) for c in ("sync_catalog", "build_show", "show_start", "show_prev",
                                                   "show_next", "transport_play", "transport_pause", "transport_stop",
                                                   "transport_fade_out")]
        self.assertEqual(labels, ["Build Song Book", "Build Live Show Setlist", "Start (song 1)", "Previous", "Next",
                                  "Play", "Pause", "Stop", "Fade out"])
        # Read as written: the labels' style shows them in capitals.
        self.assertEqual(window.execute("return document.querySelector(\"label[for='output']\").textContent;"),
                         "Output")
        # Nothing is loaded: no time is shown.
        self.assertTrue(window.execute("return document.getElementById('time').hidden;"))

        # Answers reach the page as the program wrote them: key order included.
        keys = window.execute_async(
            "const done = arguments[0];"
            "Promise.all([window.__VELMORA__.invoke('product_info'), window.__VELMORA__.invoke('get_status')])"
            "  .then(([info, status]) => done([Object.keys(info), Object.keys(status), info.platform]));")
        self.assertEqual(keys, [["auto_play_on_change", "edition_label", "hotkey_hint", "name", "platform", "version"],
                                ["ok", "message", "status"], "linux"])
        self.assertIn("Foot pedal hotkeys started (X11 key grab)", self.app_output())

    def test_a_rejected_library_configuration_ends_start_up_with_the_step_named(self):
        os.makedirs(self.data)
        with open(os.path.join(self.data, "config.catalog.json"), "w") as f:
            f.write('{"audio_dirs": 3}')
        done = subprocess.run([WINDOW], env=self.env, capture_output=True, text=True, timeout=PATIENCE)
        self.assertNotEqual(done.returncode, 0)
        self.assertRegex(done.stderr, r"velmora: init show controller: Internal: .+")
        self.assertEqual(window_ids("Velmora"), [], "no window may open")

    def test_without_a_display_it_says_so_and_exits(self):
        env = dict(self.env)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        done = subprocess.run([WINDOW], env=env, capture_output=True, text=True, timeout=PATIENCE)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("velmora: running the application failed: cannot open a window without a display",
                      done.stderr)

    def test_version_and_help_need_no_display_and_open_nothing(self):
        env = dict(self.env)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        cases = [
            (["--version"], "velmora %s\n" % os.environ["VELMORA_VERSION"]),
            (["--help"], "Usage: velmora [--automation]\n"),
            (["-h"], "Usage: velmora [--automation]\n"),
        ]
        for args, start in cases:
            with self.subTest(args=args):
                done = subprocess.run([WINDOW, *args], env=env, capture_output=True, text=True, timeout=PATIENCE)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout.startswith(start), done.stdout)
                self.assertEqual(done.stderr, "")
        help_text = subprocess.run([WINDOW, "--help"], env=env, capture_output=True, text=True,
                                   timeout=PATIENCE).stdout
        for option in ("--automation", "--help", "--version"):
            self.assertRegex(help_text, r"\n  (-h, )?%s " % option)
        self.assertFalse(os.path.exists(self.data), "no data folder may be made")

    def test_pedals_that_cannot_start_leave_the_window_working(self):
        os.makedirs(self.data)
        with open(os.path.join(self.data, "config.hotkey.json"), "w") as f:
            f.write('{"next_key": "q"}')
        window = self.open_window()
        self.assertEqual(window.text("#subtitle"), SUBTITLE)
        self.assertEqual(window.text("#status"), NO_SETLIST)
        self.assertIn("Foot pedal hotkeys not started: ", self.app_output())
        info = window.invoke("hotkey_info")["answer"]
        self.assertFalse(info["ok"])
        self.assertEqual(info["status"], "")
        self.assertIn("Unsupported key: q", info["message"])
        # The hint shows the pedals a fresh installation has, not what the file says; why the
        # pedals are not running stands under it.
        self.assertEqual(window.text("#hotkey-hint"), HINT)
        window.wait_for_text("#hotkey-problems", lambda t: t == "⚠ not running — Unsupported key: q", PATIENCE)

    def test_a_log_that_cannot_be_written_leaves_the_window_and_the_pedals_working(self):
        os.makedirs(self.data)
        log = os.path.join(self.data, "hotkey.log")
        os.mkfifo(log)  # nobody reads it: opening it for writing would wait for ever
        window = self.open_window()
        self.assertEqual(window.text("#status"), NO_SETLIST)
        problem = "Cannot write log %s: it is a named pipe (FIFO), not a regular file; the pedals go on without it" % (
            log)
        window.wait_for_text("#hotkey-problems", lambda t: t == "⚠ " + problem, PATIENCE)
        self.assertIn("Foot pedal hotkeys started (X11 key grab) with problems: " + problem, self.app_output())
        self.assertTrue(stat.S_ISFIFO(os.stat(log).st_mode), "the pipe is left as it is")

    def test_pedal_problems_stand_under_the_hint_until_mended(self):
        os.makedirs(self.data)
        with open(os.path.join(self.data, "config.hotkey.json"), "w") as f:
            f.write('{"debounce_ms": -5}')
        self.env["XDG_SESSION_TYPE"] = "wayland"
        holder = subprocess.Popen([GRAB_HELPER, "5", "alt"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline(), "ready\n")
            window = self.open_window()
            rejected = ("⚠ config.hotkey.json rejected (the default pedals are in use): invalid value for "
                        "`debounce_ms`: expected an unsigned 64-bit integer, found -5")
            wayland = ("⚠ Wayland session: the pedals work only while an X11 (XWayland) window, such as Velmora's, "
                       "has the focus; while a Wayland window (a PDF or sheet-music viewer, say) has the focus, their "
                       "presses do not reach Velmora")
            taken = "⚠ 1 of 4 keys is taken by another program: Alt+5 (Next) — retrying every 3 s"
            window.wait_for_text("#hotkey-problems", lambda t: t == "\n".join([rejected, wayland, taken]), PATIENCE)
            self.assertEqual(window.text("#hotkey-hint"), HINT)
            # The hint is at the foot of the page; the log, in view, says it once.
            wait_until(lambda: "\n".join(["Foot pedal problems", rejected, wayland, taken]) in self.log(), PATIENCE,
                       what="the problems in the log")
        finally:
            holder.stdin.close()
            holder.wait(timeout=PATIENCE)
            holder.stdout.close()
        # The key is taken at the next retry; the page hears of it and drops that problem.
        wait_until(lambda: "Pedal keys taken: Alt+5 (Next)" in self.log(), PATIENCE, what="the line of the key taken")
        window.wait_for_text("#hotkey-problems", lambda t: t == "\n".join([rejected, wayland]), PATIENCE)


class PageSafetyTest(WindowTestCase):
    def test_the_page_cannot_leave_the_app_or_reach_the_network(self):
        window = self.open_window()
        window.execute("window.location.href = 'https://example.com/';")
        time.sleep(1)
        self.assertEqual(window.url(), "velmora://app/index.html")
        fetched = window.execute_async(
            "const done = arguments[0];"
            "fetch('https://example.com/').then(() => done('fetched'), e => done('refused'));")
        self.assertEqual(fetched, "refused")
        # The interface cannot be replaced by a script of the page.
        replaced = window.execute(
            "try { window.__VELMORA__ = {}; window.__VELMORA__.invoke = null; } catch (e) {}"
            "return typeof window.__VELMORA__.invoke;")
        self.assertEqual(replaced, "function")
        # A call nested too deep to copy safely is refused by name, and the window goes on.
        deep = window.execute_async(
            "const done = arguments[0];"
            "let args = []; for (let i = 0; i < 1000; ++i) args = [args];"
            "window.__VELMORA__.invoke('get_status', args).then(a => done('answered ' + JSON.stringify(a)),"
            "  e => done(e && e.message ? e.message : String(e)));")
        self.assertEqual(deep, "Not a command call: nested deeper than 256 levels")
        # Deeper still, straight into the channel past the page's interface.
        window.execute(
            "window.webkit.messageHandlers.velmora.postMessage("
            "  '{\"id\": 0, \"cmd\": \"get_status\", \"args\": ' + '['.repeat(100000) + ']'.repeat(100000) + '}');")
        status = window.execute_async(
            "const done = arguments[0]; window.__VELMORA__.invoke('get_status').then(a => done(a.ok));")
        self.assertIs(status, True)


class ButtonsTest(WindowTestCase):
    def test_build_the_library_and_play_the_show_from_the_buttons(self):
        catalog = os.path.join(self.book, "catalogs", "Song Book.xlsx")
        show_file = os.path.join(self.book, "setlists", "Live Show.xlsx")
        make_tone(os.path.join(self.book, "01 Intro.wav"), 20)
        make_tone(os.path.join(self.book, "02 Ballad.mp3"), 20, freq=330)
        make_tone(os.path.join(self.book, "03 Closer.wav"), 20, freq=550)
        next_step = "\n\nNext: open the Excel file → fill Show Order (1, 2, 3…) → Build Live Show Setlist → Start."
        recorder = Recorder(os.path.join(self.home, "show.raw"))
        try:
            window = self.open_window()
            n = len(self.log())

            self.assertEqual(self.click_and_wait("sync_catalog", n),
                             ["… Build Song Book", "✓ Build Song Book\nSong Book: 3 songs\n" + catalog + next_step])
            edit_workbook(catalog, {"01 Intro": {"Show Order": 1}, "03 Closer": {"Show Order": 2}})

            self.assertEqual(self.click_and_wait("build_show", n + 2),
                             ["… Build Live Show Setlist",
                              "✓ Build Live Show Setlist\nLive show setlist: 2 songs\n" + show_file])
            self.assertEqual(window.text("#status"), "2 songs · show not started")
            self.assertTrue(os.path.exists(show_file))

            self.assertEqual(self.click_and_wait("show_start", n + 4),
                             ["… Start (song 1)", "✓ Start (song 1)\nSelected: 01 Intro" + LOADED])
            self.assertEqual(window.text("#status"), "Now playing 1/2: 01 Intro")

            self.assertEqual(self.click_and_wait("transport_play", n + 6), ["… Play", "✓ Play\nPlay"])
            self.assertGreater(recorder.listen(0.8), 0.1, "Play must be heard")
            self.assertEqual(self.click_and_wait("transport_pause", n + 8), ["… Pause", "✓ Pause\nPause"])
            time.sleep(0.3)
            self.assertLess(recorder.listen(0.5), 0.01, "Pause must be silent")

            self.assertEqual(self.click_and_wait("show_next", n + 10)[1],
                             "✓ Next\nSelected: 03 Closer" + LOADED)
            self.assertEqual(window.text("#status"), "Now playing 2/2: 03 Closer")
            self.assertEqual(self.click_and_wait("show_prev", n + 12)[1], "✓ Previous\nSelected: 01 Intro" + LOADED)
            self.assertEqual(self.click_and_wait("transport_stop", n + 14), ["… Stop", "✓ Stop\nStop"])
        finally:
            recorder.stop()

    def test_failed_and_refused_commands_are_logged_and_keep_the_status(self):
        window = self.open_window()
        n = len(self.log())
        self.assertEqual(self.click_and_wait("show_start", n), ["… Start (song 1)", "✗ Start (song 1)\n" + EMPTY_SETLIST])
        self.assertEqual(window.text("#status"), NO_SETLIST)

        # A button for a command the program does not know: the call is refused, and the page
        # logs the refusal under the command's own name.
        window.execute("const b = document.createElement('button');"
                       "b.type = 'button'; b.dataset.cmd = 'no_such_command'; b.textContent = 'X';"
                       "document.querySelector('#console-panel .row').append(b);")
        self.assertEqual(self.click_and_wait("no_such_command", n + 2),
                         ["… no_such_command", "✗ no_such_command: Unknown command: no_such_command"])
        self.assertEqual(window.text("#status"), NO_SETLIST)

    def test_a_press_while_a_command_of_its_group_runs_adds_nothing_and_sends_nothing(self):
        make_tone(os.path.join(self.book, "01 Intro.wav"), 2)
        window = self.open_window()
        n = len(self.log())
        # Four presses in one turn of the page: each comes while the ones before it wait for their
        # answers. A library press and a show press are dropped while one of their own group
        # waits, not while one of another group does. A press that is sent is logged at once and
        # its button marked busy, so the page's state in that same turn tells which were sent;
        # had the Build been, the setlist file would be written too.
        busy, log = window.execute(
            "for (const cmd of ['sync_catalog', 'show_next', 'build_show', 'show_prev']) {"
            "  document.querySelector(`button[data-cmd='${cmd}']`).dispatchEvent("
            "    new PointerEvent('pointerdown', {bubbles: true, cancelable: true, pointerType: 'mouse'}));"
            "}"
            "return [%s, document.getElementById('log').textContent];" % BUSY)
        self.assertEqual(busy, ["Next", "Build Song Book"])  # in the page's order
        self.assertEqual(log_entries(log.rstrip("\n"))[n:], ["… Build Song Book", "… Next"])
        added = self.wait_for_log(n + 4, "the answers of the two commands sent")[n:]
        self.assertEqual(len(added), 4, added)
        # The two answers come in whichever order the app finishes them.
        answers = {answer.split("\n")[0]: answer for answer in added[2:]}
        self.assertEqual(set(answers), {"✓ Build Song Book", "✓ Next"}, added)
        self.assertEqual(answers["✓ Next"], "✓ Next\nAlready on last song")
        self.assertTrue(answers["✓ Build Song Book"].startswith("✓ Build Song Book\nSong Book: 1 songs"), added)
        self.assertEqual(self.busy(), [])
        self.assertFalse(os.path.exists(os.path.join(self.book, "setlists", "Live Show.xlsx")))
        # Once the answers are in, presses count again.
        self.assertEqual(self.click_and_wait("build_show", n + 4)[0], "… Build Live Show Setlist")
        self.assertEqual(self.click_and_wait("show_prev", n + 6)[0], "… Previous")


class PedalsTest(WindowTestCase):
    def test_pedal_presses_reach_the_log_and_the_status_box(self):
        folder = os.path.join(self.home, "Friday")
        make_tone(os.path.join(folder, "01 Opener.wav"), 20)
        make_tone(os.path.join(folder, "02 Finale.mp3"), 20, freq=330)
        recorder = Recorder(os.path.join(self.home, "pedals.raw"))
        try:
            window = self.open_window()
            loaded = window.invoke("load_show_folder", {"folder": folder})["answer"]
            self.assertEqual(loaded, {"ok": True, "message": "Loaded 2 songs", "status": "2 songs · show not started"})
            n = len(self.log())

            press("alt+5")
            self.assertEqual(self.wait_for_log(n + 1, "the Next pedal's line")[n], "✓ Pedal Next: Selected: 01 Opener" + LOADED)
            window.wait_for_text("#status", lambda t: t == "Now playing 1/2: 01 Opener", PATIENCE, "the pedal's status")

            time.sleep(1.3)  # the pedals' debounce interval
            press("alt+2")
            self.assertEqual(self.wait_for_log(n + 2, "the Play pedal's line")[n + 1], "✓ Pedal Play/Pause: Play")
            self.assertGreater(recorder.listen(0.8), 0.1, "the Play pedal must be heard")
        finally:
            recorder.stop()


class LongBuildTest(WindowTestCase):
    """A Build Live Show Setlist that takes a while: a Song Book as a spreadsheet program writes it,
    of a large catalog with 2,000 songs in the show, each a hard link to one short tone. The
    show, the pedals and the page act while it runs."""

    SHOW = 2000
    # Songs of the catalog not in the show: the Build reads them all. With them it takes one and a
    # half to two seconds in a Release build on a 2-core machine, some three times what the
    # presses below take. (Checking 2,000 songs alone takes 0.15 s; a setlist long enough to take
    # seconds would take the page longer still to lay out.)
    CATALOG = 100000
    LABEL = "Build Live Show Setlist"
    BUILDING = "… " + LABEL

    def long_song_book(self):
        tone = os.path.join(self.home, "tone.wav")
        make_tone(tone, 1)
        os.makedirs(os.path.join(self.book, "catalogs"), exist_ok=True)
        for number in range(1, self.SHOW + 1):
            os.link(tone, os.path.join(self.book, "Song %04d.wav" % number))
        script = (
            "import sys, openpyxl\n"
            "book, show, catalog = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
            "workbook = openpyxl.Workbook(write_only=True)\n"
            "sheet = workbook.create_sheet('Song Book')\n"
            "sheet.append(['Song ID', 'Title', 'Title (EN)', 'Audio Path', 'BPM', 'Key', 'Show Order', 'Notes'])\n"
            "for n in range(1, show + 1):\n"
            "    sheet.append(['S%05d' % n, 'Song %04d' % n, None, '%s/Song %04d.wav' % (book, n), None, None, n])\n"
            "for n in range(1, catalog + 1):\n"
            "    sheet.append(['C%06d' % n, 'Catalog %06d' % n, None, '%s/Song 0001.wav' % book])\n"
            "workbook.save(book + '/catalogs/Song Book.xlsx')\n")
        subprocess.run([os.environ["VELMORA_PYTHON"], "-c", script, self.book, str(self.SHOW), str(self.CATALOG)],
                       check=True, timeout=PATIENCE * 4)

    def build_answer(self, since):
        """The Build's answer among the log's entries since `since`, or None."""
        answers = ("✓ " + self.LABEL, "✗ " + self.LABEL)
        return next((entry for entry in self.log()[since:] if entry.startswith(answers)), None)

    def assert_building(self, since, what):
        """Fails, saying so, when the Build has answered (among the entries since `since`)."""
        if self.build_answer(since):
            self.fail("the Build answered before %s (a press dropped, or too small a Song Book for this machine): "
                      "%r" % (what, self.log()[since:]))

    def wait_during_build(self, since, wanted, what):
        """Waits until the log has the entry `wanted` since entry `since`, the Build still running."""
        def seen():
            if wanted in self.log()[since:]:
                return True
            self.assert_building(since, what)
            return False
        wait_until(seen, PATIENCE, what=what)

    def test_the_show_pedals_and_page_act_while_a_long_build_runs(self):
        folder = os.path.join(self.home, "Friday")
        make_tone(os.path.join(folder, "01 Opener.wav"), 60)
        make_tone(os.path.join(folder, "02 Finale.wav"), 20, freq=330)
        pedal_next = "✓ Pedal Next: Selected: 02 Finale" + LOADED
        recorder = Recorder(os.path.join(self.home, "build.raw"))
        try:
            window = self.open_window()
            self.long_song_book()
            self.assertTrue(window.invoke("load_show_folder", {"folder": folder})["answer"]["ok"])
            self.assertTrue(window.invoke("show_start")["answer"]["ok"])
            self.assertTrue(window.invoke("transport_play")["answer"]["ok"])
            self.assertGreater(recorder.listen(0.5), 0.1, "the song must be heard before the Build")
            n = len(self.log())

            # A song plays: the first press only arms the button, the second builds.
            window.click(button("build_show"))
            window.click(button("build_show"))
            self.wait_during_build(n, self.BUILDING, "the Build was under way")
            window.click(button("transport_stop"))
            # The page answers a script meanwhile, its log showing the Build under way and not its
            # answer. A second Build clicked then is dropped: nothing sent, nothing logged.
            self.assertEqual(window.execute("const log = document.getElementById('log').textContent;"
                                            "return arguments[0].map(text => log.includes(text));",
                                            [self.BUILDING, "✓ " + self.LABEL]), [True, False])
            window.click(button("build_show"))

            # Stop acts at once: answered, and heard as silence, while the Build runs.
            self.wait_during_build(n, "✓ Stop\nStop", "Stop answered")
            answered = recorder.mark()
            # A key pedal too.
            press("alt+5")
            self.wait_during_build(n, pedal_next, "the Next pedal acted")
            # From 0.15 s after Stop's answer (what the player, the sink and the recorder still
            # held), 0.15 s of silence recorded before the Build ends.
            heard, enough = answered + int(0.15 * 44100) * 4, answered + int(0.3 * 44100) * 4
            wait_until(lambda: recorder.mark() >= enough, PATIENCE, what="0.3 s recorded after Stop's answer")
            self.assert_building(n, "the silence after Stop was recorded")
            self.assertLess(recorder.rms_since(heard), 0.01, "Stop must be heard as silence at once")

            # The Build answers after them all, and its setlist is the show.
            wait_until(lambda: self.build_answer(n), PATIENCE * 4, what="the Build's answer")
            built = "✓ %s\nLive show setlist: %d songs\n%s" % (
                self.LABEL, self.SHOW, os.path.join(self.book, "setlists", "Live Show.xlsx"))
            self.assertEqual(self.log()[n:], [self.BUILDING, "… Stop", "✓ Stop\nStop", pedal_next, built])
            window.wait_for_text("#status", lambda t: t == "%d songs · show not started" % self.SHOW, PATIENCE)
            wait_until(lambda: window.execute("return document.querySelectorAll('#setlist li').length;") == self.SHOW,
                       PATIENCE, what="the new setlist in the page")
        finally:
            recorder.stop()


class SetlistTest(WindowTestCase):
    SONGS = [("01 Intro", 20, 440, "G", 120), ("02 Ballad", 20, 330, "Em", 72), ("03 Closer", 25, 550, "D", 140)]

    def test_the_list_follows_the_show_and_a_double_click_picks_the_song_that_plays(self):
        recorder = Recorder(os.path.join(self.home, "setlist.raw"))
        try:
            window = self.open_window()
            self.assertEqual(window.text("#setlist-empty"), SETLIST_PLACEHOLDER)
            self.song_book_show(self.SONGS)
            n = len(self.log())
            self.click_and_wait("build_show", n)
            self.assertEqual(self.wait_for_setlist(lambda rows: len(rows) == 3, "the built setlist"), [
                ["1", "01 Intro", "Key G · 120 BPM", ["Next"], False],
                ["2", "02 Ballad", "Key Em · 72 BPM", [], False],
                ["3", "03 Closer", "Key D · 140 BPM", [], False],
            ])
            self.assertFalse(window.execute("return document.getElementById('setlist-empty').checkVisibility();"))

            # A pedal moves the highlight and the Next mark; the page learns of it from the app.
            press("alt+5")
            self.wait_for_setlist(lambda rows: [r[4] for r in rows] == [True, False, False], "the pedal's song")
            wait_until(lambda: any(e.startswith("✓ Pedal Next: ") for e in self.log()), PATIENCE,
                       what="the pedal's line")
            self.assertEqual([r[3] for r in self.setlist()], [[], ["Next"], []])

            # A single click only focuses; the double-click after it is the one selection.
            n = len(self.log())
            window.click("#setlist li[data-index='2']")
            window.double_click("#setlist li[data-index='3']")
            self.assertEqual(self.wait_for_log(n + 2, "the selection's answer")[n:],
                             ["… Select song", "✓ Select song\nSelected: 03 Closer" + LOADED])
            window.wait_for_text("#status", lambda t: t == "Now playing 3/3: 03 Closer", PATIENCE)
            rows = self.wait_for_setlist(lambda rows: rows[2][4], "the highlight on the selected song")
            self.assertEqual([(r[3], r[4]) for r in rows], [([], False), ([], False), ([], True)],
                             "no Next on the last song")

            self.assertEqual(self.click_and_wait("transport_play", n + 2), ["… Play", "✓ Play\nPlay"])
            self.assertGreater(recorder.listen(0.8), 0.1, "Play must be heard")
            mark = recorder.mark()
            recorder.listen(0.5)
            self.assertAlmostEqual(pitch_since(recorder, mark), 550, delta=25, msg="the song chosen must be heard")
            window.wait_for_text("#time", lambda t: TIME.match(t) and " / 0:25 · " in t, PATIENCE, "the song's length")
            self.click_and_wait("transport_stop", n + 4)

            # A file gone since the build: selecting it fails, and the list says why.
            os.remove(os.path.join(self.book, "02 Ballad.wav"))
            window.double_click("#setlist li[data-index='2']")
            self.assertRegex(self.wait_for_log(n + 8, "the failed selection")[n + 7], CANNOT_LOAD)
            rows = self.wait_for_setlist(lambda rows: rows[1][3] == ["File missing"], "the missing file marked")
            self.assertEqual([r[4] for r in rows], [False, True, False], "selected all the same, as Next does")
        finally:
            recorder.stop()

    def test_the_stage_view_shows_now_and_next_large_and_is_remembered(self):
        window = self.open_window()
        self.song_book_show([("01 Intro", 30, 440, "G", 120), ("02 Finale", 20, 330, None, None)])
        self.assertTrue(window.invoke("build_show")["answer"]["ok"])
        self.wait_for_setlist(lambda rows: len(rows) == 2, "the setlist")
        self.assertEqual(window.execute("return document.getElementById('view-toggle').getAttribute('aria-pressed');"),
                         "false")

        window.click("#view-toggle")
        self.assertEqual(window.execute("return document.getElementById('view-toggle').getAttribute('aria-pressed');"),
                         "true")
        shown = window.execute(
            "return arguments[0].map(css => document.querySelector(css).checkVisibility());",
            ["#stage", "#setlist", "#log", button("sync_catalog"), button("show_next"), button("transport_play"),
             button("transport_stop"), "#status"])
        self.assertEqual(shown, [True, False, False, False, True, True, True, True],
                         "the stage view keeps the show and transport buttons and the status")
        self.assertEqual(self.stage_texts(), ["Not started", "", "01 Intro", "Key G"])

        # The log is out of view here: the stage view itself shows what the buttons did.
        window.click(button("show_start"))
        wait_until(lambda: self.stage_texts() == ["01 Intro", "Key G · 120 BPM", "02 Finale", ""], PATIENCE,
                   what="Now and Next after Start")
        window.click(button("transport_play"))
        window.wait_for_text("#stage-now-time", lambda t: TIME.match(t) and " / 0:30 · " in t, PATIENCE,
                             "the time in the stage view")
        sizes = window.execute("return ['#stage-now-title', '#stage-now-meta', '#stage-now-time', '#stage-next-title']"
                               "  .map(css => parseFloat(getComputedStyle(document.querySelector(css)).fontSize));")
        self.assertTrue(all(size >= 40 for size in sizes), sizes)

        # The choice outlives the window.
        self.window.close()
        window = self.open_window()
        wait_until(lambda: window.execute("return document.getElementById('stage').checkVisibility();"), PATIENCE,
                   what="the stage view at start")
        self.assertEqual(window.execute("return document.getElementById('view-toggle').getAttribute('aria-pressed');"),
                         "true")
        # And goes back the same way, by keyboard too.
        self.tab_to("#view-toggle")
        window.keys(" ")
        wait_until(lambda: window.invoke("get_view")["answer"]["view"] == "console", PATIENCE, what="the console view")
        self.assertEqual(window.execute("return ['stage', 'setlist-heading', 'log']"
                                        "  .map(id => document.getElementById(id).checkVisibility());"),
                         [False, True, True])


class KeyboardTest(WindowTestCase):
    def test_a_whole_show_by_keyboard_alone(self):
        titles = ["01 Intro", "02 Ballad", "03 Closer"]
        for title in titles:
            make_tone(os.path.join(self.book, title + ".wav"), 20)
        recorder = Recorder(os.path.join(self.home, "keyboard.raw"))
        try:
            window = self.open_window()
            n = len(self.log())
            # Each press runs its command once: Enter and Space, never twice.
            self.tab_to(button("sync_catalog"))
            self.assertEqual(self.press_key(KEY_ENTER, n)[0], "… Build Song Book")
            edit_workbook(os.path.join(self.book, "catalogs", "Song Book.xlsx"),
                          {title: {"Show Order": order} for order, title in enumerate(titles, 1)})
            self.tab_to(button("build_show"))
            self.assertEqual(self.press_key(" ", n + 2)[1],
                             "✓ Build Live Show Setlist\nLive show setlist: 3 songs\n" +
                             os.path.join(self.book, "setlists", "Live Show.xlsx"))
            self.tab_to(button("show_start"))
            self.assertEqual(self.press_key(KEY_ENTER, n + 4),
                             ["… Start (song 1)", "✓ Start (song 1)\nSelected: 01 Intro" + LOADED])
            self.tab_to(button("transport_play"))
            self.assertEqual(self.press_key(" ", n + 6), ["… Play", "✓ Play\nPlay"])
            self.assertGreater(recorder.listen(0.8), 0.1, "Play must be heard")

            # Back up to the setlist: one Tab stop, on the current song; the arrows move in it.
            self.tab_to("#setlist li[data-index='1']", backwards=True)
            for expected in ("2", "3", "3"):
                window.keys(KEY_DOWN)
                wait_until(lambda: window.execute("return document.activeElement.dataset.index || '';") == expected,
                           PATIENCE, what="the focus on song " + expected)
            self.assertEqual(self.press_key(KEY_ENTER, n + 8)[1], "✓ Select song\nSelected: 03 Closer" + LOADED)
            window.wait_for_text("#status", lambda t: t == "Now playing 3/3: 03 Closer", PATIENCE)
            self.wait_for_setlist(lambda rows: [r[4] for r in rows] == [False, False, True], "the highlight on song 3")
            # The list was redrawn under the keyboard; the focus stays on the song.
            self.assertTrue(window.execute("return document.activeElement.matches(\"#setlist li[data-index='3']\");"))
            self.tab_to(button("transport_stop"))
            self.assertEqual(self.press_key(KEY_ENTER, n + 10), ["… Stop", "✓ Stop\nStop"])
            self.assertEqual(len(self.log()), n + 12, self.log()[n:])
        finally:
            recorder.stop()


class AccessibilityTest(WindowTestCase):
    def test_roles_headings_marks_and_the_contrast_of_every_text_in_both_views(self):
        folder = os.path.join(self.home, "Friday")
        make_tone(os.path.join(folder, "01 Opener.wav"), 20)
        with open(os.path.join(folder, "02 Broken.wav"), "wb") as f:
            f.write(b"RIFF this is not a sound file" * 40)
        make_tone(os.path.join(folder, "03 Finale.wav"), 20, freq=330)
        window = self.open_window()
        self.assertTrue(window.invoke("load_show_folder", {"folder": folder})["answer"]["ok"])
        # A folder show has titles only.
        self.wait_for_setlist(lambda rows: [r[:3] for r in rows] == [["1", "01 Opener", ""], ["2", "02 Broken", ""],
                                                                       ["3", "03 Finale", ""]], "the folder show")

        # Focus by a click, select by Enter: the file that is not sound is marked.
        n = len(self.log())
        window.click("#setlist li[data-index='2']")
        self.assertEqual(self.press_key(KEY_ENTER, n)[0], "… Select song")
        self.assertRegex(self.log()[n + 1], CANNOT_LOAD)
        rows = self.wait_for_setlist(lambda rows: rows[1][3][-1:] == ["Cannot be decoded"], "the broken file marked")
        self.assertEqual([r[4] for r in rows], [False, True, False])
        self.assertEqual(rows[2][3], ["Next"])

        roles = window.execute(
            "const s = document.getElementById('status'), log = document.getElementById('log');"
            "return [s.getAttribute('role'), s.getAttribute('aria-live'), log.getAttribute('role'),"
            "        Array.from(document.querySelectorAll('h2.label'), h => h.textContent),"
            "        document.querySelectorAll('#console-panel div.label').length];")
        captions = ["Now", "Next", "Live Show", "Transport", "Then", "Setlist", "Library", "Music folders", "Log",
                    "MIDI pedals", "Pedals"]
        self.assertEqual(roles, ["status", "polite", "log", captions, 0])

        for view in ("console", "stage"):
            if view == "stage":
                window.click("#view-toggle")
                wait_until(lambda: window.execute("return document.getElementById('stage').checkVisibility();"),
                           PATIENCE, what="the stage view")
            with self.subTest(view=view):
                texts = self.contrasts()
                self.assertGreater(len(texts), 15 if view == "console" else 10, texts)
                self.assertEqual([t for t in texts if t[1] < 4.5], [])
                # Each button as the pointer rests on it.
                for element in window.find_all("button"):
                    if window.execute("return arguments[0].checkVisibility();", window.element(element)):
                        window.hover(element)
                        (name, contrast), = self.contrasts(element)
                        self.assertGreaterEqual(contrast, 4.5, name + " under the pointer")


class MidiPageTest(WindowTestCase):
    def test_the_midi_section_shows_the_ports_and_learns_without_holding_the_window(self):
        sys.path.insert(0, os.environ["VELMORA_MIDI_TESTS"])
        from midi_pedals_test import MidiPedal  # noqa: E402 (needs the JACK server of with-jack.sh)
        folder = os.path.join(self.home, "Friday")
        make_tone(os.path.join(folder, "01 Opener.wav"), 20)
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "config.midi.json"), "w", encoding="utf-8") as f:
            json.dump({"next": [{"kind": "cc", "channel": 1, "number": 64}]}, f)
        pedal = MidiPedal(self.env)
        try:
            pedal.add_port("out")  # there before the window: the start finds it
            window = self.open_window()
            window.wait_for_text("#midi-info", lambda t: "Ports: FS-1:out" in t, PATIENCE, "the MIDI port")
            self.assertEqual(window.text("#midi-info"), "\n".join([
                "MIDI: JACK", "Ports: FS-1:out", "Previous: none", "Next: CC 64 on channel 1", "Play/Pause: none",
                "Stop: none", "Fade out: none"]))
            self.assertTrue(window.invoke("load_show_folder", {"folder": folder})["answer"]["ok"])
            n = len(self.log())

            learn = "button[data-cmd='midi_learn'][data-action='%s']"
            window.click(learn % "stop")
            window.wait_for_text("#midi-info", lambda t: "Learning: press the MIDI pedal for Stop" in t, PATIENCE,
                                 "the learn under way")
            self.assertEqual(self.busy(), ["Learn Stop"])
            # A second learn meanwhile is dropped, a key press like a click: nothing is sent, nothing
            # logged. A show button acts at once, while the learn still waits.
            window.execute("document.querySelector(arguments[0]).focus();", learn % "next")
            window.keys(KEY_ENTER)
            window.click(button("show_next"))
            self.assertEqual(self.wait_for_log(n + 3, "Next's answer")[n:],
                             ["… MIDI learn", "… Next", "✓ Next\nSelected: 01 Opener" + LOADED])
            self.assertEqual(self.busy(), ["Learn Stop"])
            # The learn waits off the UI thread: other commands still answer.
            self.assertEqual(window.invoke("get_status")["answer"]["status"], "Now playing 1/1: 01 Opener")
            pedal.send("out", "C0 05")
            self.assertEqual(self.wait_for_log(n + 4, "the learn's answer")[n + 3:],
                             ["✓ MIDI learn\nStop ← Program 5 on channel 1 (FS-1)"])
            self.assertEqual(self.busy(), [])
            window.wait_for_text("#midi-info", lambda t: "Stop: Program 5 on channel 1 (FS-1)" in t, PATIENCE,
                                 "the new binding")

            pedal.drop_port("out")
            window.wait_for_text("#midi-info", lambda t: "Ports: none" in t, PATIENCE, "the port gone")
        finally:
            pedal.close()


    def test_a_midi_learn_counts_down_and_can_be_cancelled(self):
        window = self.open_window()
        n = len(self.log())
        window.click("button[data-cmd='midi_learn'][data-action='next']")
        window.wait_for_text("#midi-learn", lambda t: t.startswith("Press the MIDI pedal for Next · 10 s"), PATIENCE,
                             "the countdown")
        window.wait_for_text("#midi-learn", lambda t: re.match(r"Press the MIDI pedal for Next · [0-9] s", t),
                             PATIENCE, "the countdown to run")
        window.click(button("midi_learn_cancel"))
        entries = self.wait_for_log(n + 4, "both answers")[n:]
        self.assertEqual(sorted(entries), sorted(["… MIDI learn", "✗ MIDI learn\nMIDI learn cancelled",
                                                  "… Cancel MIDI learn", "✓ Cancel MIDI learn\nMIDI learn cancelled"]))
        wait_until(lambda: window.execute("return document.getElementById('midi-learn').hidden;"), PATIENCE,
                   what="the countdown to go")
        self.assertEqual(self.busy(), [])


class AudioTest(WindowTestCase):
    """The time display, Fade out and the Output selector, against the private sound server."""

    def tearDown(self):
        super().tearDown()
        pulse_server("reset")  # running, only velmora_test, which is the default

    def options(self):
        """The Output selector's entries: [value, text, selected], and whether it is enabled."""
        return self.window.execute(
            "const s = document.getElementById('output');"
            "return [Array.from(s.options, o => [o.value, o.text, o.selected]), !s.disabled];")

    def test_the_time_runs_by_itself_while_playing_and_fade_out_ends_the_song(self):
        folder = os.path.join(self.home, "Friday")
        make_tone(os.path.join(folder, "01 Opener.wav"), 30)
        window = self.open_window()
        self.assertTrue(window.invoke("load_show_folder", {"folder": folder})["answer"]["ok"])
        n = len(self.log())
        self.assertEqual(self.click_and_wait("show_start", n)[1], "✓ Start (song 1)\nSelected: 01 Opener" + LOADED)
        self.assertEqual(self.click_and_wait("transport_play", n + 2), ["… Play", "✓ Play\nPlay"])

        first = window.wait_for_text("#time", lambda t: elapsed_seconds(t) is not None, PATIENCE, "the time display")
        self.assertTrue(first.split(" / ")[1].startswith("0:30 · "), first)
        # No click from here on: the audio thread's positions move the display.
        later = window.wait_for_text("#time", lambda t: (elapsed_seconds(t) or 0) > elapsed_seconds(first), PATIENCE,
                                     "the elapsed time to advance")
        self.assertRegex(later, TIME)
        self.assertEqual(len(self.log()), n + 4, "nothing was clicked")
        width = window.execute("return document.getElementById('time-bar').style.width;")
        self.assertGreater(float(width.rstrip("%")), 0, width)

        self.assertEqual(self.click_and_wait("transport_fade_out", n + 4), ["… Fade out", "✓ Fade out\nFade out"])
        wait_until(lambda: window.invoke("transport_position")["answer"]["state"] == "stopped", PATIENCE,
                   what="the fade to end in a stop")

    def test_the_output_selector_shows_and_chooses_the_servers_outputs(self):
        pulse_server("add-sink", "velmora_second")
        window = self.open_window()
        described = {o["name"]: o["description"] for o in window.invoke("audio_outputs")["answer"]["outputs"]}
        self.assertEqual(set(described), {SINK, "velmora_second"})
        options, enabled = wait_until(lambda: (lambda o: o if len(o[0]) == 2 else None)(self.options()), PATIENCE,
                                      what="the outputs in the selector")
        self.assertTrue(enabled)
        by_value = {value: (text, selected) for value, text, selected in options}
        # Two null sinks share their description; the name tells them apart.
        self.assertEqual(by_value[SINK], ("%s (%s)" % (described[SINK], SINK), True))
        self.assertEqual(by_value["velmora_second"], ("%s (velmora_second)" % described["velmora_second"], False))

        n = len(self.log())
        window.click("#output option[value='velmora_second']")
        self.assertEqual(self.wait_for_log(n + 2, "the choice's answer")[n:],
                         ["… Output", "✓ Output\nAudio output: " + described["velmora_second"]])
        wait_until(lambda: [v for v, _, selected in self.options()[0] if selected] == ["velmora_second"], PATIENCE,
                   what="the selector to show the output in use")
        with open(os.path.join(self.data, "config.audio.json"), encoding="utf-8") as f:
            self.assertEqual(f.read(), '{\n  "output": "velmora_second"\n}')

    def test_the_audio_threads_log_lines_reach_the_log_and_refill_the_outputs(self):
        folder = os.path.join(self.home, "Friday")
        make_tone(os.path.join(folder, "01 Opener.wav"), 30)
        window = self.open_window()
        self.assertTrue(window.invoke("load_show_folder", {"folder": folder})["answer"]["ok"])
        self.assertTrue(window.invoke("show_start")["answer"]["ok"])
        self.assertTrue(window.invoke("transport_play")["answer"]["ok"])
        wait_until(lambda: self.options()[1], PATIENCE, what="the outputs in the selector")
        n = len(self.log())

        pulse_server("stop")
        lost = wait_until(lambda: [e for e in self.log()[n:] if e.startswith("Audio output lost: ")], PATIENCE,
                          what="the lost output in the log")
        self.assertEqual(len(lost), 1, self.log()[n:])
        # Without an output there is nothing to choose.
        wait_until(lambda: not self.options()[1], PATIENCE, what="the selector to be disabled")

        pulse_server("start")
        wait_until(lambda: [e for e in self.log()[n:] if e.startswith("Audio output back: ")], PATIENCE,
                   what="the output's return in the log")
        options, _ = wait_until(lambda: (lambda o: o if o[1] else None)(self.options()), PATIENCE,
                                what="the selector to be filled again")
        self.assertEqual([v for v, _, selected in options if selected], [SINK])


    def test_the_alert_says_where_the_song_went_and_the_badge_a_lost_output(self):
        folder = os.path.join(self.home, "Friday")
        make_tone(os.path.join(folder, "01 Opener.wav"), 120)
        window = self.open_window()
        default = wait_until(lambda: window.invoke("audio_output_state")["answer"]["output"]["output"], PATIENCE,
                             what="the output to open")

        def listed():
            return [value for value, _, _ in self.options()[0]]

        # Plugged in while the window runs: it joins the selector with nothing clicked.
        module = load_stage_pa()
        wait_until(lambda: "velmora_stage" in listed(), PATIENCE, what="Stage_PA in the selector")
        n = len(self.log())
        window.click("#output option[value='velmora_stage']")
        self.assertEqual(self.wait_for_log(n + 2, "the choice's answer")[n + 1], "✓ Output\nAudio output: Stage_PA")
        self.assertTrue(window.invoke("load_show_folder", {"folder": folder})["answer"]["ok"])
        n = len(self.log())
        self.click_and_wait("show_start", n)
        self.click_and_wait("transport_play", n + 2)
        self.window.wait_for_text("#badge", lambda t: t == "Playing", PATIENCE, "the badge to read Playing")
        self.assertIsNone(window.execute("const a = document.getElementById('alert'); return a.hidden ? null : 1;"))

        # Unplugged mid-song: the song goes on elsewhere, and the page says where, by description.
        n = len(self.log())
        subprocess.run(["pactl", "unload-module", module], check=True, timeout=PATIENCE)
        moved = "Playing on %s — Stage_PA is gone" % default
        window.wait_for_text("#alert", lambda t: t == moved, PATIENCE, "the alert that the song moved")
        self.assertEqual(window.text("#badge"), "Playing")
        wait_until(lambda: "velmora_stage" not in listed(), PATIENCE, what="Stage_PA gone from the selector")
        self.assertIn("Audio output Stage_PA is gone; playing on %s" % default, self.log()[n:])

        # No output at all: the badge says so, and the alert why.
        pulse_server("stop")
        window.wait_for_text("#badge", lambda t: t == "Output lost (waiting)", PATIENCE, "the badge of a lost output")
        self.assertTrue(window.text("#alert").startswith("Audio output lost: "), window.text("#alert"))
        pulse_server("start")
        window.wait_for_text("#badge", lambda t: t == "Playing", PATIENCE, "the song to go on")
        window.wait_for_text("#alert", lambda t: t == moved, PATIENCE, "the song on the default again")

        # Back mid-song: the song stays where it is heard, and the alert says when it moves.
        load_stage_pa()
        window.wait_for_text("#alert", lambda t: t == "Playing on %s — Stage_PA is back; the sound returns there "
                             "once nothing plays" % default, PATIENCE, "the alert that the output is back")
        self.assertEqual(window.text("#badge"), "Playing")
        # Once nothing plays, the chosen output is taken again, and that is said for a while.
        n = len(self.log())
        self.click_and_wait("transport_stop", n)
        window.wait_for_text("#alert", lambda t: t == "Audio output back: Stage_PA", PATIENCE, "the output back")
        self.assertTrue(window.execute("return document.getElementById('alert').classList.contains('good');"))
        self.assertGreaterEqual(self.contrasts(window.find("#alert"))[0][1], 4.5)
        wait_until(lambda: window.execute("return document.getElementById('alert').hidden;"), PATIENCE,
                   what="the good news to go")


# The controls a show needs, and the CSS of each: they must be inside the viewport.
SHOW_CONTROLS = ["#status", "#badge", "#view-toggle"] + [
    "button[data-cmd='%s']" % c for c in ("show_start", "show_prev", "show_next", "transport_play",
                                         "transport_pause", "transport_stop", "transport_fade_out")]
OUTSIDE_SCRIPT = """
const outside = arguments[0].filter((css) => {
  const e = document.querySelector(css);
  if (!e) return true;
  const r = e.getBoundingClientRect();
  return !(r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight);
});
const page = document.scrollingElement;
return {outside, scrolls: page.scrollHeight > innerHeight || page.scrollWidth > innerWidth};
"""


# The show controls that must never move: their boxes in the viewport, to the hundredth of a pixel.
STEADY_CONTROLS = [button(c) for c in ("show_start", "show_prev", "show_next", "transport_play", "transport_pause",
                                        "transport_stop", "transport_fade_out", "sync_catalog", "build_show")]
BOXES_SCRIPT = """
return arguments[0].map((css) => {
  const r = document.querySelector(css).getBoundingClientRect();
  return [r.x, r.y, r.width, r.height].map((v) => Math.round(v * 100) / 100);
});
"""
# The three screens, each in both views, in an order that changes one thing at a time.
LAYOUTS = [(1280, 720, "console"), (1280, 720, "stage"), (1366, 768, "stage"), (1366, 768, "console"),
           (1920, 1080, "console"), (1920, 1080, "stage")]
# Whether an element's text is shown whole (not cut by an ellipsis), and inside the viewport.
SHOWN_WHOLE = """
const e = document.querySelector(arguments[0]);
const r = e.getBoundingClientRect();
return e.checkVisibility() && e.scrollWidth <= e.clientWidth && r.top >= 0 && r.bottom <= innerHeight ?
  e.textContent : null;
"""
# The 200-character title of a song.
LONG_TITLE = "02 " + ("A title that goes on and on " * 8)[:197]


class PerformerViewTest(WindowTestCase):
    """What a performer sees at a glance: the badge, the alert line, the time of the current song,
    the buttons that ask before they cut a song, and a layout that keeps every show control in
    view on a laptop screen."""

    def resize(self, width, height):
        """Sizes the window as a user would, and waits for the page to have that viewport."""
        for wid in window_ids("Velmora"):
            subprocess.run(["xdotool", "windowsize", wid, str(width), str(height)], check=True, timeout=PATIENCE)
        wait_until(lambda: self.window.execute("return [innerWidth, innerHeight];") == [width, height], PATIENCE,
                   what="a %dx%d viewport" % (width, height))

    def badge(self):
        return self.window.text("#badge")

    def wait_for_badge(self, text):
        return self.window.wait_for_text("#badge", lambda t: t == text, PATIENCE, "the badge to read " + text)

    def alert(self):
        """The alert line's text, or None while it is hidden."""
        return self.window.execute("const a = document.getElementById('alert'); return a.hidden ? null : a.textContent;")

    def test_the_badge_and_the_alert_follow_the_song_and_a_song_that_cannot_load(self):
        folder = os.path.join(self.home, "Friday")
        make_tone(os.path.join(folder, "01 Short.wav"), 2)
        with open(os.path.join(folder, "02 Broken.mp3"), "wb") as f:
            f.write(b"not an mp3 at all" * 64)
        window = self.open_window()
        self.assertTrue(window.invoke("load_show_folder", {"folder": folder})["answer"]["ok"])
        n = len(self.log())
        self.click_and_wait("show_start", n)
        self.assertEqual(self.badge(), "Stopped")
        self.assertIsNone(self.alert())

        self.click_and_wait("transport_play", n + 2)
        self.wait_for_badge("Playing")
        self.assertEqual(window.execute("return document.getElementById('badge').dataset.state;"), "playing")
        self.assertGreaterEqual(self.contrasts(window.find("#badge"))[0][1], 4.5)
        self.click_and_wait("transport_pause", n + 4)
        self.wait_for_badge("Paused")
        self.assertGreaterEqual(self.contrasts(window.find("#badge"))[0][1], 4.5)
        self.click_and_wait("transport_play", n + 6)
        self.wait_for_badge("Playing")
        # The two seconds run out by themselves.
        self.wait_for_badge("Ended")
        self.assertFalse(window.execute("return document.getElementById('time').hidden;"))

        self.click_and_wait("show_next", n + 8)
        self.wait_for_badge("Cannot load")
        alert = wait_until(self.alert, PATIENCE, what="the alert")
        self.assertTrue(alert.startswith("Cannot load 2/2: 02 Broken"), alert)
        for element in ("#alert", "#badge"):
            self.assertGreaterEqual(self.contrasts(window.find(element))[0][1], 4.5, element)
        # The time belongs to the current song: the song before's is gone.
        self.assertTrue(window.execute("return document.getElementById('time').hidden;"))
        self.assertEqual(window.text("#stage-now-time"), "")

        # Back on a song that loads, the alert ends.
        self.click_and_wait("show_prev", n + 10)
        self.wait_for_badge("Stopped")
        wait_until(lambda: self.alert() is None, PATIENCE, what="the alert to end")

    def test_start_and_build_ask_before_they_stop_a_playing_song(self):
        folder = os.path.join(self.home, "Friday")
        make_tone(os.path.join(folder, "01 Long.wav"), 60)
        window = self.open_window()
        self.assertTrue(window.invoke("load_show_folder", {"folder": folder})["answer"]["ok"])
        n = len(self.log())
        self.click_and_wait("show_start", n)
        self.click_and_wait("transport_play", n + 2)
        self.wait_for_badge("Playing")
        recorder = Recorder(os.path.join(self.home, "sink.raw"))
        try:
            for command, label, armed in (
                    ("show_start", "Start (song 1)", "Press again to stop the song and start from song 1"),
                    ("build_show", "Build Live Show Setlist", "Press again to stop the song and build the setlist")):
                with self.subTest(command=command):
                    mark = recorder.mark()
                    window.click(button(command))
                    # The button says "Press again"; what a second press does stands over its
                    # section's caption.
                    self.assertEqual(window.text(button(command)), "Press again")
                    self.assertEqual(window.text("#show-confirm" if command == "show_start" else "#library-confirm"),
                                     armed)
                    # Unanswered, the button gives up by itself and nothing was sent.
                    window.wait_for_text(button(command), lambda t, label=label: t == label, PATIENCE,
                                         "the armed button to disarm")
                    self.assertEqual(len(self.log()), n + 4, self.log()[n:])
                    self.assertEqual(window.invoke("transport_position")["answer"]["state"], "playing")
                    self.assertGreater(recorder.rms_since(mark), 0.05, "the song was cut")

            # Two presses act; another press in between disarms.
            window.click(button("show_start"))
            window.click(button("transport_pause"))
            self.assertEqual(window.text(button("show_start")), "Start (song 1)")
            self.wait_for_log(n + 6, "the pause's answer")
            self.wait_for_badge("Paused")
            self.click_and_wait("transport_play", n + 6)
            self.wait_for_badge("Playing")
            window.click(button("show_start"))
            self.assertEqual(self.click_and_wait("show_start", n + 8),
                             ["… Start (song 1)", "✓ Start (song 1)\nSelected: 01 Long" + LOADED])
            # From 0.15 s after the answer (what the player, the sink and the recorder still held).
            answered = recorder.mark()
            heard, enough = answered + int(0.15 * 44100) * 4, answered + int(0.4 * 44100) * 4
            wait_until(lambda: recorder.mark() >= enough, PATIENCE, what="0.4 s recorded after the answer")
            self.assertLess(recorder.rms_since(heard), 0.01, "the song still sounds")
            self.wait_for_badge("Stopped")

            # From the keyboard the same: Enter arms, Enter again acts.
            self.click_and_wait("transport_play", n + 10)
            self.wait_for_badge("Playing")
            self.tab_to(button("show_start"))
            window.keys(KEY_ENTER)
            self.assertEqual(window.text(button("show_start")), "Press again")
            self.assertEqual(window.text("#show-confirm"), "Press again to stop the song and start from song 1")
            self.assertEqual(self.press_key(KEY_ENTER, n + 12)[0], "… Start (song 1)")
            self.wait_for_badge("Stopped")
        finally:
            recorder.stop()

    def test_every_show_control_fits_a_laptop_screen(self):
        songs = [("%02d A song whose title runs on and on %d" % (i, i), 1, 440, "Am", "120") for i in range(1, 16)]
        window = self.open_window()
        self.song_book_show(songs)
        self.assertTrue(window.invoke("build_show")["answer"]["ok"])
        self.wait_for_setlist(lambda rows: len(rows) == 15, "the 15 songs")
        # A song that went missing puts an alert line above everything.
        os.remove(os.path.join(self.book, songs[0][0] + ".wav"))
        n = len(self.log())
        self.click_and_wait("show_start", n)
        wait_until(self.alert, PATIENCE, what="the alert")
        for width, height in ((1366, 768), (1280, 720)):
            self.resize(width, height)
            for view in ("console", "stage"):
                with self.subTest(size="%dx%d" % (width, height), view=view):
                    if window.execute("return document.body.classList.contains('stage-view');") != (view == "stage"):
                        window.click("#view-toggle")
                    shown = SHOW_CONTROLS + (["#stage-now-title", "#stage-next-title", "#alert"] if view == "stage"
                                             else ["#alert", "#setlist li.current"])
                    fit = window.execute(OUTSIDE_SCRIPT, shown)
                    self.assertEqual(fit, {"outside": [], "scrolls": False})
            if window.execute("return document.body.classList.contains('stage-view');"):
                window.click("#view-toggle")

        # The setlist's keyboard cursor is where the mouse put it, and visible.
        window.click("#setlist li[data-index='5']")
        window.keys(KEY_DOWN)
        focused = window.execute("const e = document.activeElement;"
                                 "return [e.dataset.index, getComputedStyle(e).outlineStyle];")
        self.assertEqual(focused[0], "6")
        self.assertNotEqual(focused[1], "none")

    def view(self, view):
        """Switches to the console or the stage view, as a user would."""
        if self.window.execute("return document.body.classList.contains('stage-view');") != (view == "stage"):
            self.window.click("#view-toggle")

    def boxes(self):
        return self.window.execute(BOXES_SCRIPT, STEADY_CONTROLS)

    def screenshot(self, name):
        """The window as it is now, kept as ARTIFACTS/name."""
        geometry = None
        for wid in window_ids("Velmora"):
            done = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True)
            values = dict(line.split("=", 1) for line in done.stdout.split())
            if int(values["WIDTH"]) > 100:
                geometry = [int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")]
        shot = screenshot.grab().crop(*geometry)
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot.save_png(os.path.join(ARTIFACTS, name))

    def test_no_show_control_moves_or_resizes_on_any_change_of_state(self):
        folder = os.path.join(self.home, "Friday")
        make_tone(os.path.join(folder, "01 Opener.wav"), 120)
        make_tone(os.path.join(folder, LONG_TITLE + ".wav"), 1, freq=330)
        make_tone(os.path.join(folder, "03 Closer.wav"), 120, freq=550)
        stage_pa = load_stage_pa()
        window = self.open_window()
        self.assertTrue(window.invoke("set_audio_output", {"name": "velmora_stage"})["answer"]["ok"])
        self.assertTrue(window.invoke("set_after_song", {"after_song": "play_next", "gap_seconds": 10})["answer"]["ok"])
        self.assertTrue(window.invoke("load_show_folder", {"folder": folder})["answer"]["ok"])
        self.assertTrue(window.invoke("show_start")["answer"]["ok"])
        self.assertTrue(window.invoke("transport_play")["answer"]["ok"])
        self.wait_for_badge("Playing")

        def visit(check=None, act=None):
            """Each layout in turn: `act` (a layout) first, then the boxes, which must be those of
            the same layout at the start; `check` (a layout) says whether the change is in view."""
            for layout in LAYOUTS:
                width, height, view = layout
                if window.execute("return [innerWidth, innerHeight];") != [width, height]:
                    self.resize(width, height)
                self.view(view)
                if act:
                    act(layout)
                if check:
                    self.assertTrue(check(layout), "%s: the change is not in view at %r" % (case, layout))
                if case == "before":
                    before[layout] = self.boxes()
                else:
                    self.assertEqual(self.boxes(), before[layout], "%s moved a show control at %r" % (case, layout))

        before = {}
        case = "before"
        visit()
        self.assertEqual(window.execute("return document.scrollingElement.scrollTop;"), 0)
        n = len(self.log())

        def arm(layout):
            """Arms Start (and Build, in the console view, where it is) with a real click; each
            disarms the one before."""
            armed = {"show_start": "Press again to stop the song and start from song 1",
                     "build_show": "Press again to stop the song and build the setlist"}
            for command in ("show_start", "build_show") if layout[2] == "console" else ("show_start",):
                # Still armed from the layout before, it stays so: a second press would act.
                if not window.execute("return document.querySelector(arguments[0]).classList.contains('armed');",
                                      button(command)):
                    window.click(button(command))
                self.assertEqual(window.text(button(command)), "Press again")
                hint = "#library-confirm" if command == "build_show" else "#show-confirm"
                self.assertEqual(window.execute(SHOWN_WHOLE, hint), armed[command], "%s at %r" % (hint, layout))
                self.assertEqual(self.boxes(), before[layout],
                                 "arming %s moved a show control at %r" % (command, layout))
                # Under the pointer, as it is right after the press: readable.
                (name, contrast), = self.contrasts(window.find(button(command) + " .again"))
                self.assertGreaterEqual(contrast, 4.5, "%s armed at %r" % (name, layout))

        case = "arming Start and Build"
        visit(act=arm)
        window.wait_for_text(button("show_start"), lambda t: t == "Start (song 1)", PATIENCE, "Start to disarm")
        self.assertEqual(len(self.log()), n, "arming sends nothing")
        self.assertEqual(window.invoke("transport_position")["answer"]["state"], "playing")

        case = "the log folding"
        self.view("console")
        window.click("#log-toggle")
        visit(lambda layout: window.execute("return document.getElementById('log').hidden;"))
        self.view("console")
        window.click("#log-toggle")
        case = "the log unfolding"
        visit(lambda layout: layout[2] == "stage" or
              window.execute("return document.getElementById('log').checkVisibility();"))

        # The chosen output unplugged mid-song: the alert line comes, and goes once it is back and
        # nothing plays.
        subprocess.run(["pactl", "unload-module", stage_pa], check=True, timeout=PATIENCE)
        case = "an alert coming"
        wait_until(lambda: (self.alert() or "").endswith("Stage_PA is gone"), PATIENCE, what="the alert")
        visit(lambda layout: window.execute("return document.getElementById('alert').checkVisibility();"))
        # Plugged in again and nothing playing: the alert goes (after the ten seconds of "Audio
        # output back"), while the cases below run.
        load_stage_pa()
        self.assertTrue(window.invoke("transport_stop")["answer"]["ok"])

        # A song with a 200-character title becomes current.
        case = "a 200-character title"
        self.assertTrue(window.invoke("show_select", {"index": 2})["answer"]["ok"])
        self.wait_for_setlist(lambda rows: rows[1][4], "the long title current")
        window.wait_for_text("#status", lambda t: LONG_TITLE in t, PATIENCE, "the long title in the status")
        visit(lambda layout: LONG_TITLE in window.text("#stage-now-title" if layout[2] == "stage" else "#status"))

        # It ends, and "Play next" counts down its gap.
        case = "the gap's countdown"
        self.assertTrue(window.invoke("transport_play")["answer"]["ok"])
        countdown = re.compile(r"^Next: 03 Closer in ([0-9]|10) s$")
        countdown_text = "return document.getElementById('gap-countdown').textContent;"
        wait_until(lambda: countdown.match(window.execute(countdown_text)), PATIENCE, what="the countdown")
        shots = []

        def counting(layout):
            shown = window.execute(SHOWN_WHOLE, "#stage-gap" if layout[2] == "stage" else "#gap-countdown")
            if layout[:2] == (1366, 768):
                self.screenshot("performer-%s.png" % layout[2])
                shots.append(layout)
            return shown and countdown.match(shown)

        visit(counting)
        self.assertEqual(len(shots), 2)
        # Next ends the wait.
        case = "the countdown's end"
        self.assertTrue(window.invoke("show_next")["answer"]["ok"])
        wait_until(lambda: window.execute(countdown_text) == "", PATIENCE, what="the countdown to end")
        visit()

        case = "the alert going"
        wait_until(lambda: self.alert() is None, PATIENCE, what="the alert to go")
        visit()

    def test_the_setlist_follows_the_current_song_unless_the_performer_scrolled_it(self):
        folder = os.path.join(self.home, "Friday")
        for number in range(1, 16):
            make_tone(os.path.join(folder, "%02d A song whose title runs on and on.wav" % number), 1)
        window = self.open_window()
        self.resize(1366, 768)
        # At first start, the first steps and the pedal keys are in view without scrolling.
        for css in (".hint", "#hotkey-hint"):
            self.assertTrue(window.execute(
                "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                "return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight;", css), css + " out of view")
        self.assertEqual(window.execute("return document.querySelector('.side-column').scrollTop;"), 0)

        self.assertTrue(window.invoke("load_show_folder", {"folder": folder})["answer"]["ok"])
        self.wait_for_setlist(lambda rows: len(rows) == 15, "the 15 songs")
        inside = ("const list = document.getElementById('setlist').getBoundingClientRect();"
                  "const row = document.querySelector(`#setlist li[data-index='${arguments[0]}']`)"
                  "  .getBoundingClientRect();"
                  "return row.top >= list.top && row.bottom <= list.bottom;")
        self.assertTrue(window.invoke("show_select", {"index": 14})["answer"]["ok"])
        self.wait_for_setlist(lambda rows: rows[13][4], "song 14 current")
        wait_until(lambda: window.execute(inside, 14), PATIENCE, what="song 14 inside the list's box")
        self.assertEqual(window.execute("return document.scrollingElement.scrollTop;"), 0, "the page never scrolls")

        # The performer goes to the top of the list by keyboard: a change of song within 10 s
        # leaves the list where they put it.
        window.click("#setlist li[data-index='13']")
        window.keys(KEY_HOME)
        wait_until(lambda: window.execute("return document.getElementById('setlist').scrollTop;") == 0, PATIENCE,
                   what="the list at its top")
        self.assertTrue(window.invoke("show_select", {"index": 12})["answer"]["ok"])
        self.wait_for_setlist(lambda rows: rows[11][4], "song 12 current")
        self.assertEqual(window.execute("return document.getElementById('setlist').scrollTop;"), 0)
        self.assertFalse(window.execute(inside, 12))

        # The log follows its new lines, until the reader scrolls it up.
        log_end = ("const log = document.getElementById('log');"
                   "return [log.scrollHeight > log.clientHeight,"
                   "        log.scrollTop + log.clientHeight >= log.scrollHeight - 1];")
        for _ in range(4):
            self.click_and_wait("show_next", len(self.log()))
        self.assertEqual(window.execute(log_end), [True, True])
        window.execute("document.getElementById('log').scrollTop = 0;")
        self.click_and_wait("show_prev", len(self.log()))
        self.assertEqual(window.execute("return document.getElementById('log').scrollTop;"), 0)

    def test_the_stage_view_grows_with_the_window_and_a_long_title_stops_at_two_lines(self):
        folder = os.path.join(self.home, "Friday")
        make_tone(os.path.join(folder, "01 " + "A title that goes on " * 8 + "and ends.wav"), 1)
        window = self.open_window()
        self.assertTrue(window.invoke("load_show_folder", {"folder": folder})["answer"]["ok"])
        self.click_and_wait("show_start", len(self.log()))
        window.click("#view-toggle")
        sizes = []
        for width, height in ((1000, 700), (1600, 900)):
            self.resize(width, height)
            size, lines = window.execute(
                "const t = document.getElementById('stage-now-title'); const s = getComputedStyle(t);"
                "return [parseFloat(s.fontSize), t.getBoundingClientRect().height / parseFloat(s.lineHeight)];")
            self.assertLessEqual(lines, 2.05, "the title runs past two lines at %d px" % width)
            sizes.append(size)
        self.assertGreater(sizes[1], sizes[0] * 1.2, sizes)

    def test_after_a_song_the_show_goes_on_as_chosen(self):
        folder = os.path.join(self.home, "Friday")
        make_tone(os.path.join(folder, "01 Short.wav"), 1, freq=440)
        make_tone(os.path.join(folder, "02 Long.wav"), 60, freq=330)
        make_tone(os.path.join(folder, "03 Last.wav"), 1, freq=550)
        window = self.open_window()
        self.assertTrue(window.invoke("load_show_folder", {"folder": folder})["answer"]["ok"])
        window.wait_for_text("#subtitle", lambda t: t == SUBTITLE, PATIENCE, "the subtitle")

        # Play next, with a gap of one second typed in.
        window.click("#after-song option[value='play_next']")
        window.wait_for_text("#subtitle", lambda t: t.endswith("After a song: Play next (2 s gap)"), PATIENCE,
                             "Play next in the subtitle")
        window.click("#after-song-gap")
        window.execute("document.getElementById('after-song-gap').select();")
        window.keys("1", KEY_TAB)
        window.wait_for_text("#subtitle", lambda t: t.endswith("After a song: Play next (1 s gap)"), PATIENCE,
                             "the gap in the subtitle")
        with open(os.path.join(self.data, "config.after_song.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"after_song": "play_next", "gap_seconds": 1})

        recorder = Recorder(os.path.join(self.home, "sink.raw"))
        try:
            n = len(self.log())
            self.click_and_wait("show_start", n)
            self.click_and_wait("transport_play", n + 2)
            wait_until(lambda: "After a song: playing 2. 02 Long" in self.log()[n + 4:], PATIENCE,
                       what="the step onto song 2")
            self.wait_for_setlist(lambda rows: rows[1][4], "song 2 current")
            self.wait_for_badge("Playing")
            mark = recorder.mark()
            wait_until(lambda: len(recorder.samples_since(mark)) > 44100, PATIENCE, what="half a second recorded")
            self.assertAlmostEqual(pitch_since(recorder, mark), 330, delta=15)

            # Go to next and wait: song 2 is selected after song 1, and nothing sounds.
            window.click("#after-song option[value='next']")
            window.wait_for_text("#subtitle", lambda t: t.endswith("After a song: Go to next and wait"), PATIENCE,
                                 "the choice in the subtitle")
            n = len(self.log())
            self.click_and_wait("transport_stop", n)
            self.click_and_wait("show_start", n + 2)
            self.click_and_wait("transport_play", n + 4)
            wait_until(lambda: "After a song: 2. 02 Long selected" in self.log()[n + 6:], PATIENCE,
                       what="the step onto song 2")
            self.wait_for_setlist(lambda rows: rows[1][4], "song 2 current")
            self.wait_for_badge("Stopped")
            answered = recorder.mark()
            heard, enough = answered + int(0.15 * 44100) * 4, answered + int(0.6 * 44100) * 4
            wait_until(lambda: recorder.mark() >= enough, PATIENCE, what="0.6 s recorded after the step")
            self.assertLess(recorder.rms_since(heard), 0.01, "song 2 must wait for Play")
        finally:
            recorder.stop()

    def test_the_setlist_shows_lengths_the_time_left_and_the_notes_of_the_song(self):
        window = self.open_window()
        make_tone(os.path.join(self.book, "Opener.wav"), 2)
        make_tone(os.path.join(self.book, "Closer.wav"), 3)
        self.assertTrue(window.invoke("sync_catalog")["answer"]["ok"])
        edit_workbook(os.path.join(self.book, "catalogs", "Song Book.xlsx"), {
            "Opener": {"Show Order": 1, "Notes": "Capo 2 · count in slowly"},
            "Closer": {"Show Order": 2}})
        self.assertTrue(window.invoke("build_show")["answer"]["ok"])
        rows = self.wait_for_setlist(lambda rows: len(rows) == 2, "the two songs")
        self.assertEqual(window.execute("return Array.from(document.querySelectorAll('#setlist .len'),"
                                        " e => e.textContent);"), ["0:02", "0:03"], rows)
        self.assertEqual(window.text("#set-summary"), "2 songs · 0:05 total · 0:05 left")

        n = len(self.log())
        self.click_and_wait("show_start", n)
        window.click("#view-toggle")
        window.wait_for_text("#stage-now-notes", lambda t: t == "Capo 2 · count in slowly", PATIENCE,
                             "the notes under Now")
        window.click("#view-toggle")
        self.click_and_wait("transport_play", n + 2)
        self.wait_for_badge("Ended")
        # Song 1 is over: what is left is song 2.
        window.wait_for_text("#set-summary", lambda t: t == "2 songs · 0:05 total · 0:03 left", PATIENCE,
                             "the time left after song 1")

    def test_the_window_comes_back_at_the_size_it_had(self):
        window = self.open_window()
        self.resize(1000, 700)
        window.close()
        window = self.open_window()
        wait_until(lambda: window.execute("return [innerWidth, innerHeight];") == [1000, 700], PATIENCE,
                   what="the window at its remembered size")

    def test_the_log_folds_away_and_stays_folded(self):
        window = self.open_window()
        self.assertEqual(window.text("#log-toggle"), "Hide log")
        # From the keyboard as from the mouse.
        self.tab_to("#log-toggle")
        window.keys(KEY_ENTER)
        self.assertTrue(window.execute("return document.getElementById('log').hidden;"))
        window.keys(" ")
        self.assertFalse(window.execute("return document.getElementById('log').hidden;"))
        window.click("#log-toggle")
        self.assertTrue(window.execute("return document.getElementById('log').hidden;"))
        self.assertEqual(window.execute("return document.getElementById('log-toggle').getAttribute('aria-expanded');"),
                         "false")
        wait_until(lambda: window.invoke("get_view")["answer"]["log"] == "folded", PATIENCE, what="the fold saved")
        # The view's own toggle keeps the log as it is.
        window.click("#view-toggle")
        window.click("#view-toggle")
        wait_until(lambda: window.invoke("get_view")["answer"] == {"ok": True, "message": "", "status": "",
                                                                   "view": "console", "log": "folded"},
                   PATIENCE, what="the console view saved")
        window.close()

        window = self.open_window()
        window.wait_for_text("#log-toggle", lambda t: t == "Show log", PATIENCE, "the log folded at start")
        self.assertTrue(window.execute("return document.getElementById('log').hidden;"))
        window.click("#log-toggle")
        self.assertFalse(window.execute("return document.getElementById('log').hidden;"))


class FolderDialogTest(WindowTestCase):
    """pick_show_folder: the page has no button for it, so the test calls it through the page's
    interface and answers the real dialog with keys."""

    def start_pick(self):
        self.window.execute("window.__pick = null;"
                            "window.__VELMORA__.invoke('pick_show_folder').then("
                            "  a => { window.__pick = {answer: a}; }, e => { window.__pick = {rejected: e.message}; });")
        return wait_until(lambda: window_ids("Choose MP3/WAV folder for live show", visible=True), PATIENCE,
                          what="the dialog")[0]

    def keys(self, dialog, *actions):
        """Types into the dialog as a user would: focus, then real key events (GTK does not
        take the synthetic ones `xdotool --window` sends)."""
        subprocess.run(["xdotool", "windowfocus", "--sync", dialog], check=True, timeout=PATIENCE)
        for action in actions:
            time.sleep(0.3)  # let the dialog take in what came before
            subprocess.run(["xdotool", *action], check=True, timeout=PATIENCE)

    def pick_answer(self):
        return wait_until(lambda: self.window.execute("return window.__pick;"), PATIENCE, what="the dialog's answer")

    def test_cancel_answers_cancelled_and_a_chosen_folder_becomes_the_show(self):
        folder = os.path.join(self.home, "Saturday")
        make_tone(os.path.join(folder, "01 Opener.wav"), 2)
        window = self.open_window()

        dialog = self.start_pick()
        # The page keeps working while the dialog is open.
        self.assertEqual(window.invoke("get_status")["answer"]["status"], NO_SETLIST)
        self.keys(dialog, ["key", "Escape"])
        self.assertEqual(self.pick_answer(), {"answer": {"ok": False, "message": "Cancelled", "status": ""}})

        dialog = self.start_pick()
        self.keys(dialog, ["key", "ctrl+l"], ["type", folder + "/"], ["key", "Return"])
        self.assertEqual(self.pick_answer(),
                         {"answer": {"ok": True, "message": "Loaded 1 songs", "status": "1 songs · show not started"}})



class MusicFoldersTest(WindowTestCase):
    """Music folders from the window: the empty Song Book says why, a folder added through the
    real dialog counts at the next Build with no restart, and Remove takes it out again."""

    keys = FolderDialogTest.keys

    def test_a_folder_added_from_the_window_joins_the_next_build(self):
        album = os.path.join(self.book, "Albums", "First Album")
        make_tone(os.path.join(album, "Opener.wav"), 1)
        make_tone(os.path.join(album, "Closer.wav"), 1)
        window = self.open_window()

        def folders():
            return window.execute(
                "return Array.from(document.querySelectorAll('#music-folders li'), li => ["
                "  li.querySelector('.path').textContent,"
                "  Array.from(li.querySelectorAll('.tag'), t => t.textContent),"
                "  !!li.querySelector('button[data-cmd=\"remove_music_folder\"]')]);")

        wait_until(lambda: folders() == [[self.book, ["Song Book"], False]], PATIENCE, what="the Song Book folder")
        n = len(self.log())
        built = self.click_and_wait("sync_catalog", n)[1]
        self.assertIn("No MP3 or WAV files directly in %s; sub-folders are not scanned: add them under Music folders"
                      % self.book, built)

        n = len(self.log())
        window.click(button("pick_music_folder"))
        dialog = wait_until(lambda: window_ids("Choose a music folder", visible=True), PATIENCE, what="the dialog")[0]
        self.keys(dialog, ["key", "ctrl+l"], ["type", album + "/"], ["key", "Return"])
        self.assertEqual(self.wait_for_log(n + 2, "the folder's answer")[n:],
                         ["… Add music folder", "✓ Add music folder\nAdded music folder " + album])
        wait_until(lambda: folders() == [[self.book, ["Song Book"], False], [album, [], True]], PATIENCE,
                   what="the folder listed")
        with open(os.path.join(self.data, "config.catalog.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["audio_dirs"][-1], album)

        # The next Build, with no restart, takes the folder's songs.
        n = len(self.log())
        self.assertTrue(self.click_and_wait("sync_catalog", n)[1].startswith("✓ Build Song Book\nSong Book: 2 songs"))

        n = len(self.log())
        window.click("#music-folders button[data-cmd='remove_music_folder']")
        self.assertEqual(self.wait_for_log(n + 2, "the removal's answer")[n:],
                         ["… Remove music folder", "✓ Remove music folder\nRemoved music folder " + album])
        wait_until(lambda: folders() == [[self.book, ["Song Book"], False]], PATIENCE, what="the folder gone")
        with open(os.path.join(self.data, "config.catalog.json"), encoding="utf-8") as f:
            self.assertNotIn(album, json.load(f)["audio_dirs"])


class ScreenshotTest(WindowTestCase):
    def test_the_window_shows_the_page(self):
        window = self.open_window()
        ids = window_ids("Velmora")
        self.assertTrue(ids, "the window must be on screen")
        geometry = {}
        for wid in ids:
            done = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True)
            values = dict(line.split("=", 1) for line in done.stdout.split())
            if int(values["WIDTH"]) > 100:
                geometry = {k: int(v) for k, v in values.items() if k in ("X", "Y", "WIDTH", "HEIGHT")}
        # A first start opens at a size that fits the screen (1920×1080 here).
        self.assertEqual((geometry["WIDTH"], geometry["HEIGHT"]), (1100, 820))

        total = geometry["WIDTH"] * geometry["HEIGHT"]
        # The first steps and the pedal keys come first in the right-hand column; the log is under
        # them, in view once the column is scrolled.
        window.execute("document.getElementById('log').scrollIntoView({block: 'end'});")

        def page_drawn():
            # The first paint may follow the page's first status by a moment.
            shot = screenshot.grab().crop(geometry["X"], geometry["Y"], geometry["WIDTH"], geometry["HEIGHT"])
            os.makedirs(ARTIFACTS, exist_ok=True)
            shot.save_png(os.path.join(ARTIFACTS, "window.png"))
            colours = shot.colours()
            # The page's background fills most of the window.
            return colours if colours.get((0xf5, 0xf5, 0xf7), 0) > total // 3 else None

        colours = wait_until(page_drawn, PATIENCE, interval=0.5, what="the page's background in the window")
        # Every kind of button is drawn, and the status and log boxes.
        for name, rgb in [("primary button", (0x00, 0x71, 0xe3)), ("secondary button", (0xe8, 0xe8, 0xed)),
                          ("Play button", (0xb2, 0x50, 0x00)), ("Stop button", (0xd7, 0x00, 0x15)),
                          ("log", (0x1e, 0x1e, 0x1e)), ("status box", (0xff, 0xff, 0xff))]:
            with self.subTest(name=name):
                self.assertGreater(colours.get(rgb, 0), 500, name + " not drawn")


class RestoreTest(WindowTestCase):
    """The show outlives the window: killed mid-show, it comes back on its song."""

    def saved_position(self):
        try:
            with open(os.path.join(self.data, "show.state.json"), encoding="utf-8") as f:
                return json.load(f)["position"]
        except (OSError, ValueError, KeyError):
            return None

    def test_a_window_killed_mid_show_comes_back_on_its_song_and_a_gone_song_costs_one_line(self):
        window = self.open_window()
        self.song_book_show([("01 Intro", 30, 440, "G", 120), ("02 Ballad", 30, 330, "Am", 72),
                             ("03 Finale", 20, 550, None, None)])
        self.assertTrue(window.invoke("build_show")["answer"]["ok"])
        self.assertTrue(window.invoke("show_start")["answer"]["ok"])
        self.assertEqual(window.invoke("show_next")["answer"]["status"], "Now playing 2/3: 02 Ballad")
        window.click("#view-toggle")
        wait_until(lambda: window.invoke("get_view")["answer"]["view"] == "stage", PATIENCE, what="the stage view")
        wait_until(lambda: self.saved_position() == 2, PATIENCE, what="the show written down")

        # As a crash or a flat battery ends it: no orderly exit.
        os.kill(window.pid, signal.SIGKILL)
        window.close()
        window = self.open_window()
        self.wait_for_setlist(lambda rows: len(rows) == 3 and rows[1][4], "the setlist back on song 2")
        # The stage view hides the log; its entries are there all the same.
        whole_log = lambda: log_entries(window.execute("return document.getElementById('log').textContent;"))  # noqa: E731
        wait_until(lambda: "Show restored: song 2/3: 02 Ballad" in [e.strip() for e in whole_log()], PATIENCE,
                   what="the line that says so")
        window.wait_for_text("#status", lambda t: t == "Now playing 2/3: 02 Ballad", PATIENCE, "the status back")
        self.assertEqual(self.stage_texts(), ["02 Ballad", "Key Am · 72 BPM", "03 Finale", ""])
        position = window.invoke("transport_position")["answer"]
        self.assertEqual((position["state"], position["title"]), ("stopped", "02 Ballad"), "selected, not playing")

        # A song gone since: one line, and the window starts as from nothing.
        window.close()
        os.remove(os.path.join(self.book, "03 Finale.wav"))
        window = self.open_window()
        wait_until(lambda: any(e.startswith("Show not restored: File missing: ") for e in whole_log()), PATIENCE,
                   what="the line that says why")
        self.assertEqual(self.setlist(), [])
        self.assertEqual(window.text("#status"), "No setlist loaded yet (build live show setlist first)")


if __name__ == "__main__":
    unittest.main(verbosity=2)
