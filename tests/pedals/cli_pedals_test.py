#!/usr/bin/env python3
"""velmora-cli --pedals end to end: real key presses (xdotool) through a private X server drive a
show loaded from a folder, and the show is heard through a private PulseAudio server's null sink.

Runs under tests/tools/with-xvfb.sh and tests/tools/with-pulse.sh. VELMORA_CLI names the binary,
VELMORA_CLI_TESTS the folder of cli_test.py, whose tone maker and recorder are used here."""

import json
import os
import re
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.environ["VELMORA_CLI_TESTS"])
from cli_test import Recorder, make_tone  # noqa: E402

CLI = os.path.realpath(os.environ["VELMORA_CLI"])
PATIENCE = 30  # seconds; generous, so that a loaded machine never fails a test
HINT = "Alt+4 Previous · Alt+5 Next · Alt+2 Play/Pause · Alt+3 Stop"
LOADED = " · Loaded (press Play or foot pedal B)"
STARTED = "Linux foot pedal thread started (dedicated message loop)"
STOPPED = "Linux foot pedal thread stopped"
NOT_STARTED = "Foot pedal hotkeys not started: velmora-cli starts them with --pedals"
LOG_LINE = re.compile(r"^\[(0|[1-9][0-9]*)\] (.*)$")


def press(keys):
    subprocess.run(["xdotool", "key", keys], check=True, timeout=PATIENCE)


def log_messages(path):
    """The hotkey log's messages, each line's "[seconds] " checked and removed."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    assert lines[-1] == "", "the log ends with a line feed"
    messages = []
    for line in lines[:-1]:
        match = LOG_LINE.match(line)
        assert match, "not a hotkey log line: %r" % line
        messages.append(match.group(2))
    return messages


def wait_until(condition, what, patience=PATIENCE):
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Session:
    """velmora-cli --stdin running in the background; its output lines are collected as they come."""

    def __init__(self, args, env, cwd):
        self.proc = subprocess.Popen([CLI, *args, "--stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, encoding="utf-8", env=env, cwd=cwd)
        self.stdout, self.stderr = [], []
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(stream, lines), daemon=True)
                        for stream, lines in ((self.proc.stdout, self.stdout), (self.proc.stderr, self.stderr))]
        for reader in self.readers:
            reader.start()

    def _read(self, stream, lines):
        for line in stream:
            with self.changed:
                lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait_for_lines(self, lines, count, what):
        with self.changed:
            if not self.changed.wait_for(lambda: len(lines) >= count, timeout=PATIENCE):
                raise AssertionError("timed out waiting for " + what + "; got " + repr(lines))

    def stdout_json(self):
        with self.changed:
            return [json.loads(line) for line in self.stdout]

    def send(self, line):
        """Sends one command line and returns its answer, the next line that is not an event."""
        answers_before = sum(1 for item in self.stdout_json() if "event" not in item)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            answers = [item for item in self.stdout_json() if "event" not in item]
            if len(answers) > answers_before:
                return answers[answers_before]
            time.sleep(0.01)
        raise AssertionError("no answer to " + line)

    def events_after(self, count, prefix="hotkey-"):
        """Waits until `count` events whose names begin with `prefix` were printed; returns them as
        (event, payload) pairs. By default the pedals' own: the audio thread may speak between them
        (an output that does not open on a loaded machine)."""
        def events():
            return [(item["event"], item["payload"]) for item in self.stdout_json()
                    if "event" in item and item["event"].startswith(prefix)]
        wait_until(lambda: len(events()) >= count, "%d pedal events; got %r" % (count, self.stdout))
        return events()

    def finish(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=PATIENCE)
        for reader in self.readers:
            reader.join(timeout=PATIENCE)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code


class PedalCliTestCase(unittest.TestCase):
    def setUp(self):
        self.assertIn("DISPLAY", os.environ, "run under tests/tools/with-xvfb.sh")
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.data = os.path.join(self.home, "data")
        self.log = os.path.join(self.data, "hotkey.log")
        self.env = dict(os.environ, HOME=self.home)
        for name in ("USERPROFILE", "VELMORA_ROOT", "VELMORA_DATA"):
            self.env.pop(name, None)

    def tearDown(self):
        self.tmp.cleanup()

    def configure(self, text):
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "config.hotkey.json"), "w", encoding="utf-8") as f:
            f.write(text)

    def run_cli(self, *args):
        return subprocess.run([CLI, "--data-dir", self.data, *args], capture_output=True, text=True,
                              encoding="utf-8", env=self.env, cwd=self.home, timeout=PATIENCE)


class PedalShowTest(PedalCliTestCase):
    def test_pedals_select_and_play_the_first_song_audibly(self):
        show = os.path.join(self.home, "Gig")
        make_tone(os.path.join(show, "01 Opener.mp3"), 20)
        make_tone(os.path.join(show, "02 Ballad.wav"), 20, freq=330)
        session = Session(["--data-dir", self.data, "--pedals"], self.env, self.home)
        recorder = None
        try:
            wait_until(lambda: STARTED in log_messages(self.log), "the hotkey thread")
            self.assertEqual(session.send("load_show_folder " + json.dumps({"folder": show})),
                             {"ok": True, "message": "Loaded 2 songs", "status": "2 songs · show not started"})
            recorder = Recorder(os.path.join(self.home, "show.raw"))

            press("alt+5")  # Next: selects song 1, silently
            self.assertEqual(session.events_after(2), [
                ("hotkey-log", "✓ Pedal Next: Selected: 01 Opener" + LOADED),
                ("hotkey-status", "Now playing 1/2: 01 Opener"),
            ])
            acted = time.monotonic()
            self.assertLess(recorder.listen(0.5), 0.01, "selecting a song must not start the sound")

            time.sleep(max(0.0, acted + 1.4 - time.monotonic()))  # past the 1200 ms debounce
            press("alt+2")  # Play/Pause: plays
            self.assertEqual(session.events_after(4)[2:], [
                ("hotkey-log", "✓ Pedal Play/Pause: Play"),
                ("hotkey-status", "Now playing 1/2: 01 Opener"),
            ])
            acted = time.monotonic()
            self.assertGreater(recorder.listen(0.8), 0.1, "the Play/Pause pedal must be heard")

            time.sleep(max(0.0, acted + 1.4 - time.monotonic()))
            press("alt+2")  # Play/Pause again: pauses
            self.assertEqual(session.events_after(6)[4:], [
                ("hotkey-log", "✓ Pedal Play/Pause: Pause"),
                ("hotkey-status", "Now playing 1/2: 01 Opener"),
            ])
            time.sleep(0.2)
            self.assertLess(recorder.listen(0.5), 0.01, "Pause must silence the song")

            self.assertEqual(session.send("hotkey_info"), {
                "ok": True, "status": "",
                "message": "%s\nConfig: %s\nStatus: foot pedal hotkeys running (%s, keep app open)" % (
                    HINT, os.path.join(self.data, "config.hotkey.json"), HINT)})
        finally:
            if recorder:
                recorder.stop()
            code = session.finish()
        self.assertEqual(code, 0, "\n".join(session.stderr))

        # Every line of standard output is one JSON object, answers and events apart.
        for line in session.stdout:
            item = json.loads(line)
            self.assertIn(list(item), (["ok", "message", "status"], ["event", "payload"]), line)
        self.assertEqual(len(session.stdout), 8)

        pedal_lines = [
            "Registering foot pedals via X11 key grab (process: %s)" % CLI,
            "Foot pedals registered: %s (keep the app running)" % HINT,
            STARTED,
            "Foot pedal fired: Next",
            "Foot pedal fired: PlayPause",
            "Foot pedal fired: PlayPause",
            STOPPED,
        ]
        self.assertEqual(log_messages(self.log), pedal_lines)
        # Standard error echoes each log message and has the one start-up line, after the
        # registration lines and before the first press.
        echoed = [line for line in session.stderr if line in pedal_lines or line.startswith("Foot pedal hotkeys")]
        started = "Foot pedal hotkeys started (X11 key grab)"
        self.assertEqual([line for line in echoed if line != started], pedal_lines)
        self.assertEqual(echoed.count(started), 1, session.stderr)
        self.assertLess(echoed.index(pedal_lines[1]), echoed.index(started))
        self.assertLess(echoed.index(started), echoed.index("Foot pedal fired: Next"))

    def test_a_restart_command_starts_the_pedals_of_a_cli_run_without_them(self):
        session = Session(["--data-dir", self.data], self.env, self.home)
        try:
            self.assertEqual(session.send("hotkey_info"), {"ok": False, "message": NOT_STARTED, "status": ""})
            self.assertEqual(session.send("restart_hotkey")["ok"], True)
            wait_until(lambda: STARTED in log_messages(self.log), "the hotkey thread")
            press("alt+4")
            self.assertEqual(session.events_after(2), [
                ("hotkey-log", "✓ Pedal Previous: Already on first song"),
                ("hotkey-status", "No setlist loaded yet (build live show setlist first)"),
            ])
        finally:
            code = session.finish()
        self.assertEqual(code, 0)
        self.assertNotIn("Foot pedal hotkeys started (X11 key grab)", session.stderr, "no start-up line without --pedals")


class PedalDebounceTest(PedalCliTestCase):
    def test_stop_acts_right_after_play_and_a_dropped_press_says_why(self):
        show = os.path.join(self.home, "Gig")
        make_tone(os.path.join(show, "01 Opener.wav"), 20)
        session = Session(["--data-dir", self.data, "--pedals"], self.env, self.home)  # the 1.2 s default
        recorder = None
        try:
            wait_until(lambda: STARTED in log_messages(self.log), "the hotkey thread")
            self.assertTrue(session.send("load_show_folder " + json.dumps({"folder": show}))["ok"])
            recorder = Recorder(os.path.join(self.home, "show.raw"))

            # Next, then Play/Pause 0.6 s later: dropped, with a line that says why.
            pressed = time.monotonic()
            press("alt+5")
            time.sleep(max(0.0, pressed + 0.6 - time.monotonic()))
            press("alt+2")
            ignored = lambda: [m for m in log_messages(self.log) if m.startswith("Pedal ")]  # noqa: E731
            wait_until(ignored, "the dropped press's line")
            self.assertEqual(len(ignored()), 1, ignored())
            match = re.fullmatch(r"Pedal Play/Pause ignored: ([0-9]+\.[0-9]) s after Next; "
                                 r"presses closer than 1\.2 s are ignored", ignored()[0])
            self.assertTrue(match, ignored()[0])
            self.assertLess(float(match.group(1)), 1.2)
            events = session.events_after(3)
            self.assertEqual(events[0], ("hotkey-log", "✓ Pedal Next: Selected: 01 Opener" + LOADED))
            self.assertEqual(events[2], ("hotkey-log", ignored()[0]), "the window's log says it too")
            next_acted = time.monotonic()  # after the filter took Next, so its interval has begun

            # Play, then Stop 0.5 s later: the Stop acts at once and the song falls silent.
            time.sleep(max(0.0, next_acted + 1.3 - time.monotonic()))
            pressed = time.monotonic()
            press("alt+2")
            time.sleep(max(0.0, pressed + 0.5 - time.monotonic()))
            press("alt+3")
            self.assertEqual([payload for event, payload in session.events_after(7)[3:] if event == "hotkey-log"],
                             ["✓ Pedal Play/Pause: Play", "✓ Pedal Stop: Stop"])
            wait_until(lambda: recorder.listen(0.1) < 0.01, "silence after the Stop")
            self.assertLess(recorder.listen(1.0), 0.01, "the song stays stopped")
        finally:
            if recorder:
                recorder.stop()
            code = session.finish()
        self.assertEqual(code, 0, "\n".join(session.stderr))
        self.assertEqual([m for m in log_messages(self.log) if m.startswith(("Foot pedal fired", "Pedal "))], [
            "Foot pedal fired: Next", ignored()[0], "Foot pedal fired: PlayPause", "Foot pedal fired: Stop"])


class BareXServer:
    """An X server of its own without -noreset, as a bare X session runs: it resets when its last
    client goes and refuses connections meanwhile."""

    def __init__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "640x480x24",
                                      "-nolisten", "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()  # written once the server accepts connections
        if not number:
            self.proc.kill()
            self.proc.wait(timeout=PATIENCE)
            raise AssertionError("Xvfb gave no display")
        self.display = ":" + number

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=PATIENCE)


class PedalRestartTest(PedalCliTestCase):
    def test_many_restarts_in_a_row_all_end_running_and_a_press_acts(self):
        server = BareXServer()
        env = dict(self.env, DISPLAY=server.display)
        session = None
        try:
            session = Session(["--data-dir", self.data, "--pedals"], env, self.home)
            wait_until(lambda: STARTED in log_messages(self.log), "the hotkey thread")
            for number in range(1, 201):
                answer = session.send("restart_hotkey")
                self.assertTrue(answer["ok"] and "\nStatus: foot pedal hotkeys running (" in answer["message"],
                                "restart %d: %r" % (number, answer))
            subprocess.run(["xdotool", "key", "alt+5"], check=True, timeout=PATIENCE, env=env)
            event, payload = session.events_after(1)[0]
            self.assertEqual(event, "hotkey-log")
            self.assertTrue(payload.startswith("✓ Pedal Next"), payload)
        finally:
            code = session.finish() if session else None
            server.stop()
        self.assertEqual(code, 0, "\n".join(session.stderr))
        messages = log_messages(self.log)
        self.assertEqual(messages.count(STARTED), 201)
        self.assertFalse([m for m in messages if "cannot" in m], messages)


class SecondCopyTest(PedalCliTestCase):
    def test_a_second_copy_names_the_keys_the_first_holds_and_takes_them_when_it_ends(self):
        first_data = os.path.join(self.home, "first")
        first = Session(["--data-dir", first_data, "--pedals"], self.env, self.home)
        try:
            wait_until(lambda: STARTED in log_messages(os.path.join(first_data, "hotkey.log")), "the first copy")
            second = Session(["--data-dir", self.data, "--pedals"], self.env, self.home)
        except BaseException:
            first.finish()
            raise
        try:
            taken = ("4 of 4 keys are taken by another program: Alt+4 (Previous), Alt+5 (Next), Alt+2 (Play/Pause), "
                     "Alt+3 (Stop) — retrying every 3 s")
            wait_until(lambda: any(line.startswith("Foot pedal hotkeys") for line in second.stderr), "its start-up line")
            self.assertIn("Foot pedal hotkeys started (X11 key grab) with problems: " + taken, second.stderr)
            info = second.send("hotkey_info")
            self.assertTrue(info["ok"])
            self.assertTrue(info["message"].endswith("\nProblem: " + taken), info["message"])
            self.assertIn("\nHotkeys: Running with problems\nProblem: " + taken + "\n",
                          second.send("hotkey_diagnostics")["message"])

            self.assertEqual(first.finish(), 0)
            # The first copy gives its keys back one by one, so they may come in more than one retry.
            def keys_taken():
                keys = []
                for event, payload in second.events_after(0):
                    if event == "hotkey-log" and payload.startswith("Pedal keys taken: "):
                        keys += payload[len("Pedal keys taken: "):].split(", ")
                return keys
            wait_until(lambda: len(keys_taken()) == 4, "the four keys taken")
            self.assertEqual(sorted(keys_taken()), ["Alt+2 (Play/Pause)", "Alt+3 (Stop)", "Alt+4 (Previous)",
                                                    "Alt+5 (Next)"])
            info = second.send("hotkey_info")
            self.assertTrue(info["message"].endswith("\nStatus: foot pedal hotkeys running (%s, keep app open)" % HINT),
                            info["message"])
            events = len(second.events_after(0))
            press("alt+5")
            self.assertTrue(second.events_after(events + 1)[events][1].startswith("✓ Pedal Next"))
        finally:
            if first.proc.poll() is None:
                first.finish()
            code = second.finish()
        self.assertEqual(code, 0)
        self.assertIn("Pedal keys taken: ", "\n".join(log_messages(self.log)))


class PedalStartTest(PedalCliTestCase):
    def test_without_pedals_the_hotkey_commands_say_they_were_not_started(self):
        done = self.run_cli("hotkey_info")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(json.loads(done.stdout), {"ok": False, "message": NOT_STARTED, "status": ""})
        self.assertNotIn("Foot pedal hotkeys", done.stderr)
        self.assertFalse(os.path.exists(self.log))

        done = self.run_cli("hotkey_diagnostics")
        self.assertEqual(json.loads(done.stdout), {
            "ok": False, "status": "",
            "message": "Platform: Linux\nHotkeys: Stopped\nProcess: %s\nLog: %s\n---\n(no log yet)" % (CLI, self.log)})

    def test_the_start_up_line_tells_how_the_pedals_started(self):
        cmd = 'Modifier "cmd" is not one of alt, ctrl, shift, win: the keys use Alt'
        cases = [
            ("{}", "Foot pedal hotkeys started (X11 key grab)", 0,
             "Status: foot pedal hotkeys running (%s, keep app open)" % HINT),
            ('{"modifier": "Cmd"}', "Foot pedal hotkeys started (X11 key grab) with problems: " + cmd, 0,
             "Status: foot pedal hotkeys running with problems (%s, keep app open)\nProblem: %s"
             % (HINT.replace("Alt+", "cmd+"), cmd)),
            ('{"play_key": "F12"}', "Foot pedal hotkeys not started: Unsupported key: f12", 1,
             "Status: not running — Unsupported key: f12"),
            ('{"enabled": false}', None, 1, "Status: foot pedal hotkeys disabled"),
        ]
        for config, line, code, status in cases:
            with self.subTest(config=config):
                self.configure(config)
                done = self.run_cli("--pedals", "hotkey_info")
                self.assertEqual(done.returncode, code, done.stderr)
                answer = json.loads(done.stdout)
                self.assertTrue(answer["message"].endswith("\n" + status), answer)
                start_up = [l for l in done.stderr.splitlines() if l.startswith("Foot pedal hotkeys")]
                self.assertEqual(start_up, [line] if line else [])

    def test_a_log_that_cannot_be_written_is_named_and_the_pedals_start(self):
        os.makedirs(self.data)
        os.mkfifo(self.log)  # nobody reads it: a program that opened it for writing would wait for ever
        problem = "Cannot write log %s: it is a named pipe (FIFO), not a regular file; the pedals go on without it" % (
            self.log)
        for command in ("hotkey_info", "restart_hotkey"):
            with self.subTest(command=command):
                done = self.run_cli("--pedals", command)
                self.assertEqual(done.returncode, 0, done.stderr)
                answer = json.loads(done.stdout)
                self.assertTrue(answer["ok"], answer)
                self.assertIn("\nProblem: " + problem, answer["message"])
                self.assertIn("Foot pedal hotkeys started (X11 key grab) with problems: " + problem,
                              done.stderr.splitlines())
                self.assertEqual(done.stderr.splitlines().count(problem), 1, "said once")
                self.assertIn(STARTED, done.stderr)
        self.assertTrue(stat.S_ISFIFO(os.stat(self.log).st_mode), "the pipe is left as it is")

    def test_usage_names_the_pedals_option(self):
        done = subprocess.run([CLI, "--help"], capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(done.returncode, 0)
        self.assertIn("[--pedals] [--resume] --stdin", done.stdout)
        self.assertIn('{"event":"hotkey-log","payload":"..."}', done.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
