#!/usr/bin/env python3
"""MIDI pedals end to end: velmora-cli --pedals reads real MIDI messages that a JACK client
(jack_midi_sender) sends through a private JACK server, and a press drives the show exactly as a
key pedal does: the same debounce, log lines and events, heard through a private PulseAudio
server.

Runs under tests/tools/with-xvfb.sh, with-pulse.sh and with-jack.sh. VELMORA_CLI names the binary,
VELMORA_MIDI_SENDER the JACK client, VELMORA_CLI_TESTS and VELMORA_PEDAL_TESTS the folders whose
helpers are used here."""

import array
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.environ["VELMORA_CLI_TESTS"])
sys.path.insert(0, os.environ["VELMORA_PEDAL_TESTS"])
from cli_test import OPENPYXL_PYTHON, Recorder, make_tone  # noqa: E402
from cli_pedals_test import (LOADED, PATIENCE, PedalCliTestCase, Session, log_messages, press,  # noqa: E402
                             wait_until)

SENDER = os.path.realpath(os.environ["VELMORA_MIDI_SENDER"])
DEBOUNCE = 1.2  # seconds: config.hotkey.json's default
CC64_ON, CC64_OFF = "B0 40 7F", "B0 40 00"
NOTE60_ON = "90 3C 64"
BINDINGS = {
    "previous": [],
    "next": [{"kind": "cc", "channel": 1, "number": 64}],
    "play_pause": [{"kind": "note", "number": 60, "port": "FS-1"}],
    "stop": [],
}


# Where tests/tools/with-jack.sh's server writes; a server restarted by a test writes nowhere.
JACKD_LOG = os.path.join(os.path.dirname(os.environ.get("VELMORA_JACKD_PID_FILE", "")), "jackd.log")


def read_tail(path, size=6000):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()[-size:]
    except OSError as error:
        return "(%s)\n" % error


def jack_connections():
    try:
        return subprocess.run(["jack_lsp", "-c"], capture_output=True, text=True, timeout=PATIENCE).stdout
    except (OSError, subprocess.SubprocessError) as error:
        return "(%s)\n" % error


class MidiPedal:
    """jack_midi_sender as a foot controller named FS-1: its output ports, and messages sent on demand."""

    def __init__(self, env):
        self.proc = subprocess.Popen([SENDER, "FS-1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=env)
        assert self._answer() == "ready"

    def _answer(self):
        line = self.proc.stdout.readline().strip()
        assert line, "jack_midi_sender ended"
        return line

    def tell(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self._answer()

    def add_port(self, name):
        self.assertion(self.tell("port " + name) == "ok", "port " + name)

    def drop_port(self, name):
        self.assertion(self.tell("drop " + name) == "ok", "drop " + name)

    def wait_connected(self, name):
        """Waits until Velmora reads from the port; returns the seconds that took."""
        start = time.monotonic()
        answer = self.tell("connected " + name)
        self.assertion(answer == "connected", "Velmora opens %s: %s" % (name, answer))
        return time.monotonic() - start

    def send(self, port, message):
        """Sends one message; answers steady_clock seconds of its sending."""
        answer = self.tell("send %s %s" % (port, message))
        self.assertion(answer.startswith("sent "), answer)
        return int(answer.split()[1]) / 1e9

    @staticmethod
    def assertion(condition, what):
        if not condition:
            raise AssertionError("MIDI pedal: " + what)

    def kill(self):
        """Ends it as its server's end leaves it: no goodbye to a server that is gone."""
        self.proc.kill()
        self.proc.wait(timeout=PATIENCE)
        self.proc.stdin.close()
        self.proc.stdout.close()

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        self.proc.wait(timeout=PATIENCE)
        self.proc.stdout.close()


class MidiTestCase(PedalCliTestCase):
    def setUp(self):
        super().setUp()
        self.assertIn("JACK_DEFAULT_SERVER", os.environ, "run under tests/tools/with-jack.sh")
        self.midi_config = os.path.join(self.data, "config.midi.json")
        self.pedal = None
        self.session = None

    def tearDown(self):
        # A failed test shows the JACK connections as they were, and what Velmora and the server logged.
        failed = self.failed()
        if failed:
            sys.stderr.write("--- JACK connections ---\n" + jack_connections())
        if self.pedal:
            self.pedal.close()
        code = self.session.finish() if self.session else 0
        if failed:
            sys.stderr.write("--- hotkey.log ---\n" + read_tail(self.log))
            sys.stderr.write("--- jackd.log ---\n" + read_tail(JACKD_LOG))
        super().tearDown()
        # Under the sanitizers, a report ends velmora-cli with another status.
        self.assertEqual(code, 0, "\n".join(self.session.stderr) if self.session else "")

    def failed(self):
        """Whether the test has failed so far. The outcome's own flag starts afresh for tearDown."""
        result = getattr(self._outcome, "result", None)
        return result is not None and any(test is self for test, _ in result.failures + result.errors)

    def bind(self, bindings):
        os.makedirs(self.data, exist_ok=True)
        with open(self.midi_config, "w", encoding="utf-8") as f:
            json.dump(bindings, f)

    def start(self, with_port=True):
        self.session = Session(["--data-dir", self.data, "--pedals"], self.env, self.home)
        self.pedal = MidiPedal(self.env)
        if with_port:
            self.pedal.add_port("out")
            self.pedal.wait_connected("out")

    def load_show(self):
        show = os.path.join(self.home, "Gig")
        make_tone(os.path.join(show, "01 Opener.mp3"), 20)
        make_tone(os.path.join(show, "02 Ballad.wav"), 20, freq=330)
        self.assertEqual(self.session.send("load_show_folder " + json.dumps({"folder": show}))["ok"], True)

    def pedal_events(self):
        return [(e, p) for e, p in self.session.events_after(0) if e.startswith("hotkey-")]

    def wait_pedal_events(self, count):
        wait_until(lambda: len(self.pedal_events()) >= count, "%d pedal events; got %r" % (count, self.pedal_events()))
        return self.pedal_events()

    def learn_with(self, message, action="next", label="Next"):
        """Starts midi_learn for `action`, sends `message` once it waits, and answers its answer."""
        answers_before = len([item for item in self.session.stdout_json() if "ok" in item])
        self.session.proc.stdin.write(json.dumps({"action": action}).join(["midi_learn ", "\n"]))
        self.session.proc.stdin.flush()
        self.midi_status_with("Learning: press the MIDI pedal for " + label)
        self.pedal.send("out", message)
        wait_until(lambda: len([item for item in self.session.stdout_json() if "ok" in item]) > answers_before,
                   "the learn's answer")
        return [item for item in self.session.stdout_json() if "ok" in item][-1]

    def midi_status_with(self, text):
        wait_until(lambda: any(e == "midi-status" and text in p for e, p in self.session.events_after(0, "midi-")),
                   "a midi-status event with " + repr(text))


class MidiPressTest(MidiTestCase):
    def test_a_bound_cc_press_acts_as_a_key_pedal_and_nothing_else_does(self):
        self.bind(BINDINGS)
        self.start()
        self.load_show()
        recorder = Recorder(os.path.join(self.home, "show.raw"))
        try:
            # Next, bound as CC 64 on channel 1, then a release and a second press within the
            # debounce. They are sent at once: on a loaded machine the first press's events may
            # take longer than the debounce to come back.
            first = self.pedal.send("out", CC64_ON)
            for message in (CC64_OFF, CC64_ON):
                last = self.pedal.send("out", message)
            self.assertLess(last - first, DEBOUNCE, "the second press must be sent within the debounce")
            # The first press: the key pedal's events and log line; the second one: dropped, and
            # the window's log says why.
            events = self.wait_pedal_events(3)
            self.assertEqual(events[:2], [
                ("hotkey-log", "✓ Pedal Next: Selected: 01 Opener" + LOADED),
                ("hotkey-status", "Now playing 1/2: 01 Opener"),
            ])
            self.assertEqual(events[2][0], "hotkey-log")
            self.assertRegex(events[2][1], r"^Pedal Next ignored: [01]\.[0-9] s after Next; "
                                           r"presses closer than 1\.2 s are ignored$")
            # Past the debounce, none of these is a bound press: had one acted, the debounce would
            # drop the Play/Pause press that follows.
            time.sleep(max(0.0, first + DEBOUNCE + 0.2 - time.monotonic()))
            for message in ("B0 40 70", CC64_OFF, "B0 41 7F", "B1 40 7F", "90 3D 64", "C0 05", "90 3C 00", "80 3C 40"):
                self.pedal.send("out", message)
            # Play/Pause, bound as note 60 on FS-1's ports: heard.
            self.pedal.send("out", NOTE60_ON)
            self.assertEqual(self.wait_pedal_events(5)[3:], [
                ("hotkey-log", "✓ Pedal Play/Pause: Play"),
                ("hotkey-status", "Now playing 1/2: 01 Opener"),
            ])
            self.assertGreater(recorder.listen(0.8), 0.1, "the MIDI Play/Pause pedal must be heard")
        finally:
            recorder.stop()
        messages = log_messages(self.log)
        self.assertEqual([m for m in messages if m.startswith("Foot pedal fired")],
                         ["Foot pedal fired: Next", "Foot pedal fired: PlayPause"])
        self.assertIn("MIDI port opened: FS-1:out", messages)
        self.assertEqual(len(self.pedal_events()), 5)

    def test_key_and_midi_pedals_share_one_debounce(self):
        self.configure('{"debounce_ms": 3000}')
        self.bind(BINDINGS)
        self.start()
        self.load_show()
        pressed = time.monotonic()
        press("alt+5")  # Next by key, accepted between `pressed` and `typed`
        typed = time.monotonic()
        self.assertEqual(self.wait_pedal_events(1)[0], ("hotkey-log", "✓ Pedal Next: Selected: 01 Opener" + LOADED))
        self.pedal.send("out", CC64_ON)  # Next by MIDI, inside the key's interval: dropped
        self.assertLess(time.monotonic() - pressed, 3.0, "the MIDI press came inside the interval")
        time.sleep(max(0.0, typed + 3.2 - time.monotonic()))
        self.pedal.send("out", NOTE60_ON)  # had the CC acted, this would fall inside its interval
        events = self.wait_pedal_events(5)
        self.assertRegex(events[2][1], r"^Pedal Next ignored: [0-2]\.[0-9] s after Next; ", events)
        self.assertEqual(events[3], ("hotkey-log", "✓ Pedal Play/Pause: Play"), events)
        self.assertEqual([m for m in log_messages(self.log) if m.startswith("Foot pedal fired")],
                         ["Foot pedal fired: Next", "Foot pedal fired: PlayPause"])

    def test_midi_info_names_the_ports_and_bindings(self):
        self.bind(BINDINGS)
        self.start()
        self.assertEqual(self.session.send("midi_info"), {"ok": True, "status": "", "message": "\n".join([
            "MIDI: JACK", "Ports: FS-1:out", "Previous: none", "Next: CC 64 on channel 1",
            "Play/Pause: Note 60 on any channel (FS-1)", "Stop: none", "Fade out: none", "Config: " + self.midi_config]),
            "learn_seconds": 10})


def long_song_book(book_folder, show, catalog):
    """A Song Book as a spreadsheet program leaves it: `show` songs with a Show Order (hard links to
    one short tone, so making them is quick) and `catalog` more rows without one. The Build reads
    every row, so it takes a while (a second or two), beside checking the songs of the show."""
    tone = os.path.join(book_folder, "Song 0001.wav")
    make_tone(tone, 0.2)
    for n in range(2, show + 1):
        os.link(tone, os.path.join(book_folder, "Song %04d.wav" % n))
    os.makedirs(os.path.join(book_folder, "catalogs"), exist_ok=True)
    script = """
import sys, openpyxl
book, show, catalog = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
workbook = openpyxl.Workbook(write_only=True)
sheet = workbook.create_sheet("Song Book")
sheet.append(["Song ID", "Title", "Title (EN)", "Audio Path", "BPM", "Key", "Show Order", "Notes"])
for n in range(1, show + 1):
    sheet.append(["S%05d" % n, "Song %04d" % n, None, "%s/Song %04d.wav" % (book, n), None, None, n])
for n in range(1, catalog + 1):
    sheet.append(["C%06d" % n, "Catalog %06d" % n, None, "%s/Song 0001.wav" % book])
workbook.save(book + "/catalogs/Song Book.xlsx")
"""
    subprocess.run([OPENPYXL_PYTHON, "-c", script, book_folder, str(show), str(catalog)], check=True,
                   timeout=PATIENCE * 4)


class PressDuringABuildTest(MidiTestCase):
    SONGS = 2000
    CATALOG = 100000

    def job_threads(self):
        """velmora-cli's threads: one more while a Build runs as a job of its own."""
        return len(os.listdir("/proc/%d/task" % self.session.proc.pid))

    def test_a_midi_and_a_key_press_act_before_a_long_build_ends_and_the_build_loads_after_them(self):
        self.configure('{"debounce_ms": 80}')
        self.bind(BINDINGS)
        long_song_book(os.path.join(self.home, "Desktop", "Song Book"), self.SONGS, self.CATALOG)
        self.start()
        self.load_show()
        idle = self.job_threads()
        before = self.session_answers()

        self.session.proc.stdin.write("build_show\n")
        self.session.proc.stdin.flush()
        built = lambda: self.session_answers() > before  # noqa: E731
        wait_until(lambda: self.job_threads() > idle or built(), "the Build to start")
        self.pedal.send("out", CC64_ON)  # Next by MIDI
        wait_until(lambda: len(self.pedal_events()) >= 2 or built(), "the MIDI press to act")
        time.sleep(0.1)  # the shortest debounce interval, between two presses of a foot
        press("alt+5")  # Next by key
        wait_until(lambda: len(self.pedal_events()) >= 4 or built(), "the key press to act")
        # Reading 100,000 rows takes minutes on a loaded machine under ThreadSanitizer.
        wait_until(built, "the Build's answer", patience=PATIENCE * 10)
        lines = self.session.stdout_json()
        build = [item for item in lines if "event" not in item][before]
        build_at = lines.index(build)
        acted = [i for i, item in enumerate(lines) if item.get("event") == "hotkey-log"]
        self.assertEqual(len(acted), 2, lines)
        self.assertLess(acted[-1], build_at,
                        "both presses must act while the Build runs; it ended first: %r" % lines)
        self.assertEqual([lines[i]["payload"] for i in acted], [
            "✓ Pedal Next: Selected: 01 Opener" + LOADED,
            "✓ Pedal Next: Selected: 02 Ballad" + LOADED,
        ])
        # The new setlist is loaded after them, in its turn.
        self.assertTrue(build["ok"], build)
        self.assertEqual(build["status"], "%d songs · show not started" % self.SONGS)
        self.assertEqual(self.session.send("get_status")["status"], "%d songs · show not started" % self.SONGS)

    def session_answers(self):
        return sum(1 for item in self.session.stdout_json() if "event" not in item)


class MidiLearnTest(MidiTestCase):
    def test_learn_binds_a_program_change_that_then_acts(self):
        self.start()  # config.midi.json is written without bindings
        with open(self.midi_config, encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"previous": [], "next": [], "play_pause": [], "stop": []})
        self.load_show()
        answer = self.learn_with("C2 07")  # Program 7 on channel 3
        self.assertEqual(answer, {"ok": True, "message": "Next ← Program 7 on channel 3 (FS-1)", "status": ""})
        self.assertEqual(self.pedal_events(), [], "the learned press must not act")
        with open(self.midi_config, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["next"], [{"kind": "program", "channel": 3, "number": 7, "port": "FS-1"}])

        self.pedal.send("out", "C2 07")
        self.assertEqual(self.wait_pedal_events(2), [
            ("hotkey-log", "✓ Pedal Next: Selected: 01 Opener" + LOADED),
            ("hotkey-status", "Now playing 1/2: 01 Opener"),
        ])

    def test_learning_a_press_bound_to_another_pedal_moves_it(self):
        self.bind(BINDINGS)  # Next: CC 64 on channel 1, any port
        self.start()
        self.load_show()
        answer = self.learn_with(CC64_ON, "previous", "Previous")
        self.assertEqual(answer, {"ok": True, "message": "Previous ← CC 64 on channel 1 (FS-1)", "status": ""})
        with open(self.midi_config, encoding="utf-8") as f:
            saved = json.load(f)
        self.assertEqual(saved, dict(BINDINGS, previous=[{"kind": "cc", "channel": 1, "number": 64, "port": "FS-1"}],
                                     next=[]))
        self.assertIn("\nNext: none\n", self.session.send("midi_info")["message"])
        self.assertIn("MIDI CC 64 on channel 1 (FS-1) moved from Next to Previous", log_messages(self.log))

        # The press now acts as Previous alone.
        self.pedal.send("out", CC64_OFF)
        self.pedal.send("out", CC64_ON)
        wait_until(lambda: any(m.startswith("Foot pedal fired") for m in log_messages(self.log)), "the press to act")
        self.assertEqual([m for m in log_messages(self.log) if m.startswith("Foot pedal fired")],
                         ["Foot pedal fired: Prev"])

    def test_a_learn_that_cannot_save_keeps_the_bindings_in_use(self):
        self.bind(BINDINGS)
        self.start()
        os.remove(self.midi_config)
        os.mkdir(self.midi_config)  # a folder in the file's place: the rename onto it fails
        answer = self.learn_with("C0 07")
        self.assertFalse(answer["ok"])
        self.assertTrue(answer["message"].startswith("Cannot write config " + self.midi_config + ": "), answer)
        info = self.session.send("midi_info")["message"]
        self.assertIn("\nNext: CC 64 on channel 1\n", info)
        self.assertNotIn("Learning", info)

    def test_learn_refusals(self):
        self.start()
        cases = [
            ({"action": "jump"}, "Unknown pedal action: \"jump\" (use previous, next, play_pause, stop or fade_out)"),
            ({"action": "stop"}, "No MIDI press within 10 s; nothing was learned for Stop"),  # nothing pressed
        ]
        for args, message in cases:
            self.assertEqual(self.session.send("midi_learn " + json.dumps(args)),
                             {"ok": False, "message": message, "status": ""})
        self.assertEqual(self.session.send("midi_learn_cancel"),
                         {"ok": False, "message": "No MIDI learn is waiting", "status": ""})


class MidiFadeOutTest(MidiTestCase):
    def test_a_learned_fade_out_pedal_fades_the_song_at_the_sink(self):
        self.bind(BINDINGS)  # a file from before Fade out: no "fade_out"
        self.start()
        self.assertIn("\nFade out: none\n", self.session.send("midi_info")["message"])
        self.load_show()
        answer = self.learn_with("B0 43 7F", "fade_out", "Fade out")  # CC 67, a soft pedal
        self.assertEqual(answer, {"ok": True, "message": "Fade out ← CC 67 on channel 1 (FS-1)", "status": ""})
        self.assertEqual(self.pedal_events(), [], "the learned press must not act")
        with open(self.midi_config, encoding="utf-8") as f:
            self.assertEqual(json.load(f), dict(BINDINGS, fade_out=[{"kind": "cc", "channel": 1, "number": 67,
                                                                     "port": "FS-1"}]))
        self.assertIn("\nFade out: CC 67 on channel 1 (FS-1)\n", self.session.send("midi_info")["message"])

        recorder = Recorder(os.path.join(self.home, "fade.raw"))
        try:
            self.assertTrue(self.session.send("show_start")["ok"])
            self.assertTrue(self.session.send("transport_play")["ok"])
            full = recorder.listen(0.5)
            self.assertGreater(full, 0.1, "the song must be heard before the fade")
            self.pedal.send("out", "B0 43 00")
            self.pedal.send("out", "B0 43 7F")
            self.assertEqual(self.wait_pedal_events(2), [
                ("hotkey-log", "✓ Pedal Fade out: Fade out"),
                ("hotkey-status", "Now playing 1/2: 01 Opener"),
            ])
            # The fade (3 s, as transport_fade_out's) began before its events: a second later the
            # song is quieter but still heard, and then it falls silent and stays stopped.
            acted = recorder.mark()
            second = 44100 * 4
            wait_until(lambda: recorder.mark() >= acted + 3 * second // 2, "1.5 s recorded after the press")
            with open(recorder.raw_file, "rb") as f:
                f.seek(acted + second)
                middle = f.read(second // 2)
            level = (sum(s * s for s in array.array("h", middle)) / (len(middle) // 2)) ** 0.5 / 32768.0
            self.assertLess(level, full * 0.85, "the level falls")
            self.assertGreater(level, full * 0.05, "a fade, not a cut")
            wait_until(lambda: recorder.listen(0.1) < 0.01, "silence at the end of the fade")
            self.assertLess(recorder.listen(0.5), 0.01, "the song stays stopped")
        finally:
            recorder.stop()
        self.assertEqual(self.session.send("transport_position")["state"], "stopped")
        self.assertEqual([m for m in log_messages(self.log) if m.startswith("Foot pedal fired")],
                         ["Foot pedal fired: FadeOut"])


class MidiPortsTest(MidiTestCase):
    def test_ports_that_come_and_go(self):
        self.bind(BINDINGS)
        self.start(with_port=False)
        self.assertIn("\nPorts: none\n", self.session.send("midi_info")["message"])
        self.load_show()
        for name in ("a", "b"):
            self.pedal.add_port(name)
        self.assertLess(self.pedal.wait_connected("a"), 2.5, "a port that appears is opened within 2 s")
        self.pedal.wait_connected("b")
        self.midi_status_with("Ports: FS-1:a, FS-1:b")

        self.pedal.drop_port("a")
        self.midi_status_with("Ports: FS-1:b\n")
        self.pedal.send("b", CC64_ON)
        self.assertEqual(self.wait_pedal_events(2)[0], ("hotkey-log", "✓ Pedal Next: Selected: 01 Opener" + LOADED))
        messages = log_messages(self.log)
        self.assertIn("MIDI port closed: FS-1:a", messages)


    def test_a_port_plugged_in_again_under_the_same_name_is_opened_again(self):
        self.bind(BINDINGS)
        self.start()
        self.load_show()
        # Both within one listing of the ports: the names listed do not change.
        self.pedal.drop_port("out")
        self.pedal.add_port("out")
        self.assertLess(self.pedal.wait_connected("out"), 2.5, "a port plugged in again is opened within 2 s")
        self.pedal.send("out", CC64_ON)
        self.assertEqual(self.wait_pedal_events(2)[0], ("hotkey-log", "✓ Pedal Next: Selected: 01 Opener" + LOADED))
        self.assertEqual(log_messages(self.log).count("MIDI port opened: FS-1:out"), 2)

    def test_a_restarted_jack_server_is_used_again(self):
        self.bind(BINDINGS)
        self.start()
        self.load_show()
        with open(os.environ["VELMORA_JACKD_PID_FILE"], encoding="utf-8") as f:
            server = int(f.read())
        os.kill(server, signal.SIGTERM)
        self.addCleanup(start_jack_server)  # the tests after this one need a server, whatever happens here
        wait_until(lambda: not running(server), "the JACK server to end")
        self.pedal.kill()
        self.pedal = None
        gone = "MIDI: JACK server gone; waiting for it\nPorts: none\n"
        wait_until(lambda: self.session.send("midi_info")["message"].startswith(gone), "midi_info: " + repr(gone))
        self.midi_status_with(gone)

        start_jack_server()
        self.pedal = MidiPedal(self.env)
        self.pedal.add_port("out")
        self.assertLess(self.pedal.wait_connected("out"), 2.5, "a port on a restarted server is opened within 2 s")
        self.pedal.send("out", CC64_ON)
        self.assertEqual(self.wait_pedal_events(2)[0], ("hotkey-log", "✓ Pedal Next: Selected: 01 Opener" + LOADED))
        self.assertTrue(self.session.send("midi_info")["message"].startswith("MIDI: JACK\nPorts: FS-1:out\n"))
        self.assertEqual(log_messages(self.log).count("MIDI port opened: FS-1:out"), 2)


RESTARTED_SERVERS = []  # they outlive their test: the tests after it use them


def start_jack_server():
    """Starts the test's JACK server again, as tests/tools/with-jack.sh did, unless it runs."""
    pid_file = os.environ["VELMORA_JACKD_PID_FILE"]
    with open(pid_file, encoding="utf-8") as f:
        if running(int(f.read())):
            return
    jackd = subprocess.Popen(os.environ["VELMORA_JACKD_COMMAND"].split(), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    RESTARTED_SERVERS.append(jackd)
    with open(pid_file, "w", encoding="utf-8") as f:
        f.write("%d\n" % jackd.pid)  # tests/tools/with-jack.sh stops this one
    wait_until(lambda: subprocess.run(["jack_wait", "-s", os.environ["JACK_DEFAULT_SERVER"], "-w"], timeout=5,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0,
               "the JACK server to answer again")


def running(pid):
    """Whether the process runs (a zombie does not)."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class MidiConfigTest(MidiTestCase):
    def test_a_bad_file_is_reported_and_key_pedals_still_work(self):
        bad = '{"next": [{"kind": "cc", "number": 200}]}'
        os.makedirs(self.data, exist_ok=True)
        with open(self.midi_config, "w", encoding="utf-8") as f:
            f.write(bad)
        self.start()
        self.load_show()
        why = "`next`[0]: `number` must be an integer from 0 to 127, found 200"
        info = self.session.send("midi_info")
        self.assertFalse(info["ok"])
        self.assertTrue(info["message"].endswith(
            "\nProblem: config.midi.json rejected (no MIDI bindings are in use): " + why), info["message"])
        wait_until(lambda: "MIDI config load failed: " + why in self.session.stderr, "the line on standard error")

        press("alt+5")
        self.assertEqual(self.wait_pedal_events(2)[0], ("hotkey-log", "✓ Pedal Next: Selected: 01 Opener" + LOADED))
        with open(self.midi_config, encoding="utf-8") as f:
            self.assertEqual(f.read(), bad, "a refused file is left as the user wrote it")


@unittest.skipIf(os.path.exists("/dev/snd/seq"), "this machine has an ALSA sequencer")
class NoMidiSystemTest(PedalCliTestCase):
    def test_no_midi_system_is_no_error(self):
        env = dict(self.env, JACK_DEFAULT_SERVER="velmora-no-such-server")
        session = Session(["--data-dir", self.data, "--pedals"], env, self.home)
        try:
            info = session.send("midi_info")
            self.assertTrue(info["ok"])
            self.assertTrue(info["message"].startswith(
                "MIDI: no MIDI system (neither the ALSA sequencer nor a JACK server is there); "
                "the key pedals work as before\n"), info["message"])
            learn = session.send("midi_learn " + json.dumps({"action": "stop"}))
            self.assertEqual(learn["ok"], False)
            self.assertTrue(learn["message"].startswith("No MIDI input: no MIDI system"), learn)
        finally:
            self.assertEqual(session.finish(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
