#!/usr/bin/env python3
"""The window's Pedals section and its alert for ignored presses, driven as a user would:
WebKitWebDriver types into the real page in the real window under a private X server, xdotool
presses the foot pedal keys, and the show is heard through a private PulseAudio server's null
sink.

Runs under tests/tools/with-xvfb.sh and tests/tools/with-pulse.sh. VELMORA_WINDOW names the
binary, VELMORA_CLI_TESTS the folder of cli_test.py (tones, recorder)."""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.environ["VELMORA_CLI_TESTS"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_test import Recorder, make_tone  # noqa: E402
from webdriver import VelmoraWindow, log_entries, private_window_env, wait_until  # noqa: E402

WINDOW = os.path.realpath(os.environ["VELMORA_WINDOW"])
PATIENCE = 30  # seconds; generous, so that a loaded machine never fails a test
LOADED = " · Loaded (press Play or foot pedal B)"
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak|Thread)Sanitizer|runtime error: ")

KEY = "#pedal-settings input[data-setting='%s']"
DEBOUNCE = "#pedal-debounce"
APPLY = "#pedal-settings-apply"
RESULT = "#pedal-settings-result"
# Whether the element is drawn: in the layout, not hidden, not transparent.
SHOWN = ("const e = document.querySelector(arguments[0]);"
         "return !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility === 'visible';")


def press(keys):
    subprocess.run(["xdotool", "key", keys], check=True, timeout=PATIENCE)


class PedalWindowTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.env = private_window_env(self.home)
        self.data = os.path.join(self.home, ".local", "share", "app.velmora.desktop")
        self.hotkey_config = os.path.join(self.data, "config.hotkey.json")
        self.output = os.path.join(self.home, "window-output.txt")
        self.window = None

    def tearDown(self):
        if self.window is not None:
            self.window.close()
            self.window = None
            if os.path.exists(self.output):
                report = SANITIZER_REPORT.search(self.app_output())
                self.assertIsNone(report, "the app reported a fault:\n" + self.app_output()[-6000:])
        if not getattr(self._outcome, "success", True) and os.path.exists(self.output):
            sys.stderr.write("--- output of the driver and the app ---\n" + self.app_output()[-6000:])
        self.tmp.cleanup()

    def app_output(self):
        with open(self.output, errors="replace") as f:
            return f.read()

    def open_window(self):
        """Starts velmora through the driver; answers once the Pedals section shows the file."""
        self.window = VelmoraWindow(WINDOW, self.env, output=self.output)
        self.window.start()
        self.window.wait_for_text("#status", lambda t: t != "Loading…", PATIENCE, "the first status")
        wait_until(lambda: self.value(KEY % "next_key"), PATIENCE, what="the pedal settings")
        return self.window

    def load_show(self):
        folder = os.path.join(self.home, "Friday")
        make_tone(os.path.join(folder, "01 Opener.wav"), 20)
        make_tone(os.path.join(folder, "02 Finale.wav"), 20, freq=330)
        answer = self.window.invoke("load_show_folder", {"folder": folder})["answer"]
        self.assertEqual(answer["ok"], True, answer)

    def log(self):
        return log_entries(self.window.text("#log"))

    def wait_for_log(self, predicate, what):
        """Waits for a log entry that `predicate` takes; answers it."""
        return wait_until(lambda: next((e for e in self.log() if predicate(e)), None), PATIENCE, what=what)

    def value(self, css):
        return self.window.execute("return document.querySelector(arguments[0]).value;", css)

    def type_into(self, css, text):
        """Clears the field and types `text` into it, key by key."""
        element = self.window.find(css)
        self.window._session("POST", "/element/%s/clear" % element)
        self.window._session("POST", "/element/%s/value" % element, {"text": text})

    def file_text(self):
        with open(self.hotkey_config, encoding="utf-8") as f:
            return f.read()


class PedalSettingsTest(PedalWindowTestCase):
    def test_a_changed_key_and_debounce_are_written_and_in_force(self):
        recorder = Recorder(os.path.join(self.home, "pedals.raw"))
        try:
            window = self.open_window()
            self.assertEqual([self.value(KEY % k) for k in ("prev_key", "next_key", "play_key", "stop_key")],
                             ["4", "5", "2", "3"])
            self.assertEqual(self.value(DEBOUNCE), "1200")
            self.assertEqual(window.text("#pedal-debounce-note"),
                             "presses of any pedal closer than this are ignored; Stop always acts")
            # A key of the user's own in the file stays where it is.
            with open(self.hotkey_config, encoding="utf-8") as f:
                before = json.load(f)
            before["note"] = "the blue board"
            with open(self.hotkey_config, "w", encoding="utf-8") as f:
                json.dump(before, f, indent=2)
            self.load_show()

            self.type_into(KEY % "play_key", "7")
            self.type_into(DEBOUNCE, "5000")
            window.click(APPLY)
            hint = "Alt+4 Previous · Alt+5 Next · Alt+7 Play/Pause · Alt+3 Stop"
            window.wait_for_text(RESULT, lambda t: "Status: " in t, PATIENCE, "the restart's result")
            self.assertEqual(window.text(RESULT),
                             "%s\nStatus: foot pedal hotkeys running (%s, keep app open)" % (hint, hint))
            self.assertTrue(self.wait_for_log(lambda e: e.startswith("✓ Pedal settings\n"), "the log's line")
                            .endswith("\nStatus: foot pedal hotkeys running (%s, keep app open)" % hint))
            with open(self.hotkey_config, encoding="utf-8") as f:
                after = json.load(f)
            self.assertEqual(after, dict(before, play_key="7", debounce_ms=5000, modifier="alt",
                                         require_modifier=True, prev_key="4", next_key="5", stop_key="3"))
            self.assertEqual(list(after), list(before), "every key of the file kept, in its place")
            self.assertTrue(self.file_text().startswith('{\n  "'), "two blanks of indentation, as written")

            # The new key plays the song: Start selects it, Alt+7 is Play/Pause now.
            window.click("button[data-cmd='show_start']")
            window.wait_for_text("#status", lambda t: t == "Now playing 1/2: 01 Opener", PATIENCE, "the first song")
            press("alt+7")
            self.wait_for_log(lambda e: e == "✓ Pedal Play/Pause: Play", "the new key's press")
            self.assertGreater(recorder.listen(0.8), 0.1, "the press of the new key must be heard")
            # The debounce in force is the new one: the next press says so when it is ignored.
            press("alt+7")
            ignored = self.wait_for_log(lambda e: e.startswith("Pedal Play/Pause ignored: "), "the ignored press")
            self.assertRegex(ignored, r"^Pedal Play/Pause ignored: [0-4]\.[0-9] s after Play/Pause; "
                                      r"presses closer than 5 s are ignored$")
            self.assertGreater(recorder.listen(0.5), 0.1, "the ignored press left the song playing")
        finally:
            recorder.stop()

    def test_an_invalid_setting_is_refused_in_the_files_own_words_and_nothing_is_written(self):
        window = self.open_window()
        original = self.file_text()
        cases = [
            (KEY % "next_key", "F12", "Unsupported key: f12"),
            (DEBOUNCE, "20000", "invalid value for `debounce_ms`: expected 0 to 10000 milliseconds, found 20000"),
        ]
        for field, typed, message in cases:
            with self.subTest(typed=typed):
                n = len(self.log())
                kept = self.value(field)
                self.type_into(field, typed)
                window.click(APPLY)
                wait_until(lambda: len(self.log()) >= n + 2, PATIENCE, what="the refusal")
                self.assertEqual(self.log()[n:], ["… Pedal settings", "✗ Pedal settings\n" + message])
                self.assertEqual(window.text(RESULT), "✗ " + message)
                self.assertEqual(self.file_text(), original, "nothing written")
                self.type_into(field, kept)
        # The pedals kept running on the file as it was.
        self.assertNotIn("Status: not running", window.invoke("hotkey_info")["answer"]["message"])
        # The file, given the same key, refuses it in the same words when the pedals read it.
        with open(self.hotkey_config, "w", encoding="utf-8") as f:
            json.dump(dict(json.loads(original), next_key="F12"), f)
        restarted = window.invoke("restart_hotkey")["answer"]
        self.assertTrue(restarted["message"].endswith("\nStatus: not running — Unsupported key: f12"), restarted)


class IgnoredPressTest(PedalWindowTestCase):
    def test_a_play_pressed_just_after_next_is_said_outside_the_log(self):
        # A long interval: the second press falls inside it however busy the machine is.
        os.makedirs(self.data, exist_ok=True)
        with open(self.hotkey_config, "w", encoding="utf-8") as f:
            json.dump({"debounce_ms": 5000}, f)
        window = self.open_window()
        self.load_show()
        self.assertFalse(window.execute(SHOWN, "#alert"), "no alert before")

        pressed = time.monotonic()
        press("alt+5")
        self.wait_for_log(lambda e: e == "✓ Pedal Next: Selected: 01 Opener" + LOADED, "the Next pedal's line")
        time.sleep(max(0.0, pressed + 0.6 - time.monotonic()))
        press("alt+2")
        alert = wait_until(lambda: window.execute(SHOWN, "#alert") and window.text("#alert"), PATIENCE,
                           what="the alert line")
        self.assertRegex(alert, r"^Play/Pause ignored: [0-4]\.[0-9] s after Next$")
        # The log keeps it in full.
        self.assertIn("Pedal %s; presses closer than 5 s are ignored" % alert, self.log())
        self.assertEqual(window.text("#badge"), "Stopped", "nothing plays")
        # The alert line is for the moment: it goes again by itself.
        wait_until(lambda: not window.execute(SHOWN, "#alert"), PATIENCE, what="the alert to go")
        self.assertIn("Pedal %s; presses closer than 5 s are ignored" % alert, self.log())


if __name__ == "__main__":
    unittest.main()
