#!/usr/bin/env python3
"""velmora-cli end to end: exit codes, rejections, start-up failures and a whole show driven
through --stdin, with the sound recorded from the PulseAudio null sink; the audio outputs and
the events of a sound server that goes away (tools/pulse-server.sh).

Runs under tests/tools/with-pulse.sh; VELMORA_CLI names the binary."""

import array
import json
import math
import os
import re
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

CLI = os.environ["VELMORA_CLI"]
# Debian's python3, which has python3-openpyxl (a python3 earlier on PATH may not).
OPENPYXL_PYTHON = os.environ.get("VELMORA_PYTHON", "/usr/bin/python3")
SINK = os.environ.get("VELMORA_TEST_SINK", "velmora_test")
NO_SETLIST = "No setlist loaded yet (build live show setlist first)"
LOADED = " · Loaded (press Play or foot pedal B)"
PULSE_SERVER_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "pulse-server.sh")
PATIENCE = 30  # seconds; generous, so that a loaded machine never fails a test


def pulse_server(*args):
    """Acts on the private sound server: start, stop, add-sink NAME, reset (tools/pulse-server.sh)."""
    subprocess.run([PULSE_SERVER_TOOL, *args], check=True, capture_output=True, timeout=60)


def make_tone(path, seconds, freq=440):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    wav = path if path.endswith(".wav") else path + ".src.wav"
    subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "2", wav, "synth", str(seconds), "sine", str(freq)],
                   check=True)
    if wav != path:
        subprocess.run(["lame", "--quiet", wav, path], check=True)
        os.remove(wav)


def load_stage_pa():
    """Plugs in a null sink described as Stage_PA (velmora_stage); answers its module's index."""
    done = subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=velmora_stage",
                           "sink_properties=device.description=Stage_PA", "rate=44100", "channels=2"],
                          check=True, capture_output=True, text=True, timeout=60)
    return done.stdout.strip()


class Recorder:
    """Records the sink's monitor with parec into a raw file for the whole test; rms_since()
    measures what arrived after a mark, so no sound is lost to parec's start-up."""

    def __init__(self, raw_file):
        self.raw_file = raw_file
        self.out = open(raw_file, "wb")
        self.proc = subprocess.Popen(["parec", "-d", SINK + ".monitor", "--latency-msec=20", "--format=s16le",
                                      "--rate=44100", "--channels=2"], stdout=self.out)
        # The null sink starts delivering a moment after the first recording stream connects.
        deadline = time.monotonic() + 15
        while os.path.getsize(raw_file) == 0 and time.monotonic() < deadline:
            time.sleep(0.02)
        if os.path.getsize(raw_file) == 0:
            raise AssertionError("parec delivered nothing")

    def mark(self):
        return os.path.getsize(self.raw_file) // 4 * 4

    def samples_since(self, mark):
        """The 16-bit samples (left and right interleaved, whole frames) recorded since `mark`."""
        with open(self.raw_file, "rb") as f:
            f.seek(mark)
            data = f.read()
        samples = array.array("h")
        samples.frombytes(data[: len(data) // 4 * 4])
        return samples

    def rms_since(self, mark):
        """RMS (1.0 = full scale) of the samples recorded since `mark`."""
        samples = self.samples_since(mark)
        if not samples:
            raise AssertionError("nothing was recorded since the mark")
        return math.sqrt(sum(s * s for s in samples) / len(samples)) / 32768.0

    def listen(self, seconds):
        start = self.mark()
        time.sleep(seconds)
        return self.rms_since(start)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=10)
        self.out.close()


class CliTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.data = os.path.join(self.home, "data")
        self.env = dict(os.environ, HOME=self.home)
        self.env.pop("USERPROFILE", None)
        self.env.pop("VELMORA_ROOT", None)

    def tearDown(self):
        self.tmp.cleanup()

    def run_cli(self, *args, stdin=None):
        return subprocess.run([CLI, "--data-dir", self.data, *args], input=stdin, capture_output=True, text=True,
                              env=self.env, cwd=self.home, timeout=60)


class StdinSession:
    """A running `velmora-cli --stdin` of a test: ask() sends one line and reads its answer."""

    def __init__(self, test):
        self.proc = subprocess.Popen([CLI, "--data-dir", test.data, "--stdin"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=test.env)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        """Ends the input and returns the exit status."""
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


class OneCommandTest(CliTestCase):
    def test_answers_and_exit_codes(self):
        cases = [
            (["get_status"], 0, {"ok": True, "message": "", "status": NO_SETLIST}),
            (["show_next", "{}"], 0, {"ok": True, "message": "Already on last song", "status": NO_SETLIST}),
            (["show_start"], 1, {"ok": False, "message": "Internal: Setlist is empty. Fill Show Order in Song "
                                 "Book.xlsx, click Build Live Show Setlist, then Start.", "status": ""}),
            (["load_show_folder", json.dumps({"folder": os.path.join(self.home, "none")})], 1,
             {"ok": False, "message": "IO: No such file or directory (os error 2)", "status": ""}),
        ]
        for args, code, answer in cases:
            with self.subTest(args=args):
                done = self.run_cli(*args)
                self.assertEqual(done.returncode, code, done.stderr)
                lines = done.stdout.splitlines()
                self.assertEqual(len(lines), 1, done.stdout)
                self.assertEqual(json.loads(lines[0]), answer)
                self.assertEqual(list(json.loads(lines[0])), ["ok", "message", "status"])

    def test_rejections_exit_2_with_the_reason_on_stderr(self):
        cases = [
            (["no_such_command"], "Unknown command: no_such_command"),
            (["load_show_folder"], "Command load_show_folder is missing the argument `folder`"),
            (["load_show_folder", '{"folder": 3}'], "Argument `folder` of load_show_folder must be a string"),
            (["get_status", "{not json"], "Invalid arguments JSON: "),
            ([], "no command given"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                done = self.run_cli(*args)
                self.assertEqual(done.returncode, 2, done.stdout)
                self.assertEqual(done.stdout, "")
                self.assertIn(reason, done.stderr)

    def test_catalog_paths_and_default_library(self):
        done = self.run_cli("catalog_paths")
        self.assertEqual(done.returncode, 0, done.stderr)
        book = os.path.join(self.home, "Desktop", "Song Book")
        self.assertEqual(json.loads(done.stdout)["message"],
                         "Song Book folder: %s\nSong Book Excel: %s\nLive show setlist: %s\nConfig: %s" % (
                             book, os.path.join(book, "catalogs", "Song Book.xlsx"),
                             os.path.join(book, "setlists", "Live Show.xlsx"),
                             os.path.join(self.data, "config.catalog.json")))
        self.assertTrue(os.path.isfile(os.path.join(self.data, "config.catalog.json")))

    def test_start_up_failure_names_the_step_and_exits_1(self):
        os.makedirs(self.data)
        with open(os.path.join(self.data, "config.catalog.json"), "w") as f:
            f.write('{"catalog_file": "a.xlsx"}')
        done = self.run_cli("get_status")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertIn("init show controller: Internal: Invalid config JSON: ", done.stderr)
        self.assertIn("show_file", done.stderr)

    def test_a_named_pipe_as_the_configuration_stops_start_up_at_once(self):
        os.makedirs(self.data)
        config = os.path.join(self.data, "config.catalog.json")
        os.mkfifo(config)  # nobody writes into it: a program that read it would wait for ever
        done = self.run_cli("get_status")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertIn("init show controller: IO: Cannot read config %s: it is a named pipe (FIFO), not a regular file"
                      % config, done.stderr)
        self.assertTrue(stat.S_ISFIFO(os.lstat(config).st_mode), "not replaced by the defaults")

    def test_version_and_help_start_nothing(self):
        done = self.run_cli("--version")
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, "velmora-cli %s\n" % os.environ["VELMORA_VERSION"], ""))
        done = self.run_cli("--help")
        self.assertEqual(done.returncode, 0, done.stderr)
        for option in ("--data-dir DIR", "--stdin", "--pedals", "-h, --help", "--version"):
            self.assertRegex(done.stdout, r"\n  %s " % option)
        self.assertFalse(os.path.exists(self.data), "no data folder may be made")
        # Every command listed is one the surface knows: arguments that are no object are refused
        # by name before any handler runs.
        listed = done.stdout.split("\nCommands:\n")[1].split("\n\n")[0].split()
        self.assertIn("load_show_folder", listed)
        session = self.run_cli("--stdin", stdin="".join("%s []\n" % command for command in listed))
        self.assertEqual([json.loads(line) for line in session.stdout.splitlines()],
                         [{"error": "Arguments of %s must be a JSON object" % command} for command in listed])

    def test_default_data_dir_follows_xdg_data_home(self):
        self.env["XDG_DATA_HOME"] = os.path.join(self.home, "xdg")
        done = subprocess.run([CLI, "catalog_paths"], capture_output=True, text=True, env=self.env, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("Config: " + os.path.join(self.home, "xdg"), json.loads(done.stdout)["message"])


class StdinSessionTest(CliTestCase):
    def test_lines_are_answered_in_order_and_rejections_do_not_end_the_session(self):
        show = os.path.join(self.home, "Set")
        for name in ("One.wav", "Two.mp3"):
            make_tone(os.path.join(show, name), 0.3)
        script = "\n".join([
            "get_status",
            "",
            "   ",
            "load_show_folder " + json.dumps({"folder": show}),
            "bogus",
            "load_show_folder",
            # Copying a value this deep would overflow the stack.
            "show_next " + "[" * 100000 + "]" * 100000,
            "show_next {}",
            "show_next",
            "show_next",
            "show_prev",
            "get_status {",
        ]) + "\n"
        done = self.run_cli("--stdin", stdin=script)
        self.assertEqual(done.returncode, 0, done.stderr)
        answers = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual(answers, [
            {"ok": True, "message": "", "status": NO_SETLIST},
            {"ok": True, "message": "Loaded 2 songs", "status": "2 songs · show not started"},
            {"error": "Unknown command: bogus"},
            {"error": "Command load_show_folder is missing the argument `folder`"},
            {"error": "Invalid arguments JSON: nested deeper than 256 levels"},
            {"ok": True, "message": "Selected: One" + LOADED, "status": "Now playing 1/2: One"},
            {"ok": True, "message": "Selected: Two" + LOADED, "status": "Now playing 2/2: Two"},
            {"ok": True, "message": "Already on last song", "status": "Now playing 2/2: Two"},
            {"ok": True, "message": "Selected: One" + LOADED, "status": "Now playing 1/2: One"},
            answers[-1],
        ])
        self.assertTrue(answers[-1]["error"].startswith("Invalid arguments JSON: "), answers[-1])

    def test_a_show_is_heard_through_the_sound_server(self):
        show = os.path.join(self.home, "Gig")
        make_tone(os.path.join(show, "01 Opener.mp3"), 20)
        make_tone(os.path.join(show, "02 Ballad.wav"), 20, freq=330)
        session = StdinSession(self)
        ask = session.ask
        recorder = Recorder(os.path.join(self.home, "show.raw"))
        try:
            self.assertEqual(ask("load_show_folder " + json.dumps({"folder": show}))["message"], "Loaded 2 songs")
            self.assertEqual(ask("show_start")["status"], "Now playing 1/2: 01 Opener")
            self.assertLess(recorder.listen(0.5), 0.01, "selecting a song must not start the sound")
            self.assertEqual(ask("transport_play"),
                             {"ok": True, "message": "Play", "status": "Now playing 1/2: 01 Opener"})
            self.assertGreater(recorder.listen(0.8), 0.1, "Play must be heard")
            self.assertEqual(ask("transport_pause")["message"], "Pause")
            time.sleep(0.2)
            self.assertLess(recorder.listen(0.5), 0.01, "Pause must silence the song")
            self.assertEqual(ask("show_next")["status"], "Now playing 2/2: 02 Ballad")
            self.assertEqual(ask("transport_play")["message"], "Play")
            self.assertGreater(recorder.listen(0.8), 0.1, "the second song must be heard")
            self.assertEqual(ask("transport_stop")["message"], "Stop")
            time.sleep(0.2)
            self.assertLess(recorder.listen(0.5), 0.01, "Stop must silence the song")
            self.assertEqual(ask("show_list")["message"], "  1. 01 Opener\n\u25b6 2. 02 Ballad")
            self.assertEqual(ask('show_select {"index": 1}'),
                             {"ok": True, "message": "Selected: 01 Opener" + LOADED, "status": "Now playing 1/2: 01 Opener"})
            self.assertEqual(ask("show_list")["show"]["next"], 2)
        finally:
            recorder.stop()
            returncode = session.close()
        self.assertEqual(returncode, 0)


class EventSession:
    """A running `velmora-cli --stdin` whose output is read as it comes, so that events printed
    between answers can be waited for: ask() answers the next line that is not an event."""

    # How long a wait for the program may take; a session under an emulator waits longer.
    patience = PATIENCE

    def __init__(self, test=None, argv=None, env=None):
        """For `test`'s data folder and environment, or with `argv` and `env` of its own (another
        build of the program, or the program started by another one)."""
        self.proc = subprocess.Popen(argv or [CLI, "--data-dir", test.data, "--stdin"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8",
                                     env=test.env if env is None else env)
        self.lines, self.stderr = [], []
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(stream, lines), daemon=True)
                        for stream, lines in ((self.proc.stdout, self.lines), (self.proc.stderr, self.stderr))]
        for reader in self.readers:
            reader.start()

    def _read(self, stream, lines):
        for line in stream:
            with self.changed:
                lines.append(line.rstrip("\r\n"))  # a Windows program ends its lines with \r\n
                self.changed.notify_all()

    def _items(self):
        return [json.loads(line) for line in self.lines]

    def answers(self):
        with self.changed:
            return [item for item in self._items() if "event" not in item]

    def events(self):
        with self.changed:
            return [(item["event"], item["payload"]) for item in self._items() if "event" in item]

    def ask(self, line):
        before = len(self.answers())
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        with self.changed:
            if not self.changed.wait_for(lambda: len([i for i in self._items() if "event" not in i]) > before,
                                         timeout=self.patience):
                raise AssertionError("no answer to %r; output: %r %r" % (line, self.lines, self.stderr))
        return self.answers()[before]

    def wait_for_stderr(self, line):
        """Waits until `line` has been written to standard error."""
        with self.changed:
            if not self.changed.wait_for(lambda: line in self.stderr, timeout=self.patience):
                raise AssertionError("timed out waiting for %r on standard error: %r" % (line, self.stderr))

    def wait_for_event(self, wanted, what):
        """The first event (name, payload) for which wanted() is true, waiting for it if need be."""
        with self.changed:
            found = []
            def seen():
                found[:] = [e for e in ((i["event"], i["payload"]) for i in self._items() if "event" in i) if wanted(e)]
                return found
            if not self.changed.wait_for(seen, timeout=self.patience):
                raise AssertionError("timed out waiting for %s; output: %r %r" % (what, self.lines, self.stderr))
            return found[0]

    def close(self):
        """Ends the input and returns the exit status."""
        self.proc.stdin.close()
        try:
            code = self.proc.wait(timeout=self.patience)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the session did not end within %s s; output: %r %r" % (
                self.patience, self.lines[-20:], self.stderr[-40:])) from None
        for reader in self.readers:
            reader.join(timeout=self.patience)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code


class AudioTest(CliTestCase):
    """Fading out, the position, the outputs and config.audio.json, against the private server."""

    def tearDown(self):
        pulse_server("reset")  # running, only velmora_test, which is the default
        super().tearDown()

    def outputs(self):
        done = self.run_cli("audio_outputs")
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_audio_outputs_lists_the_servers_sink_in_words_and_as_a_list(self):
        answer = self.outputs()
        self.assertEqual(list(answer), ["ok", "message", "status", "outputs"])
        self.assertEqual(answer["status"], NO_SETLIST)
        ours = [o for o in answer["outputs"] if o["name"] == SINK]
        self.assertEqual(len(ours), 1, answer)
        self.assertEqual(list(ours[0]), ["name", "description", "is_default", "in_use"])
        self.assertTrue(ours[0]["is_default"])
        self.assertTrue(ours[0]["in_use"])
        self.assertIn("%s (%s) · default · in use" % (ours[0]["description"], SINK), answer["message"].split("\n"))

    def test_the_chosen_output_is_taken_again_at_the_next_start(self):
        pulse_server("add-sink", "velmora_second")
        done = self.run_cli("set_audio_output", json.dumps({"name": "velmora_second"}))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(json.loads(done.stdout)["message"].startswith("Audio output: "), done.stdout)
        with open(os.path.join(self.data, "config.audio.json"), encoding="utf-8") as f:
            self.assertEqual(f.read(), '{\n  "output": "velmora_second"\n}')
        in_use = [o["name"] for o in self.outputs()["outputs"] if o["in_use"]]
        self.assertEqual(in_use, ["velmora_second"])

        # A bad file costs one line on standard error, and the default output.
        with open(os.path.join(self.data, "config.audio.json"), "w", encoding="utf-8") as f:
            f.write('{"output": 3}')
        done = self.run_cli("audio_outputs")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("velmora: config.audio.json ignored: invalid type for `output`: expected text, found 3; "
                      "sounding on the system default output\n", done.stderr)
        self.assertEqual([o["name"] for o in json.loads(done.stdout)["outputs"] if o["in_use"]], [SINK])

    def test_fade_out_lengths_outside_a_tenth_to_a_minute_are_rejected(self):
        for seconds, found in ((61, "61"), (0, "0"), ("3", '"3"')):
            with self.subTest(seconds=seconds):
                done = self.run_cli("transport_fade_out", json.dumps({"seconds": seconds}))
                self.assertEqual(done.returncode, 2, done.stdout)
                self.assertEqual(done.stdout, "")
                self.assertIn("Argument `seconds` of transport_fade_out must be a number from 0.1 to 60, found "
                              + found, done.stderr)

    def test_a_lost_output_is_printed_as_an_audio_log_event_and_positions_are_not(self):
        show = os.path.join(self.home, "Gig")
        make_tone(os.path.join(show, "Opener.wav"), 30)
        session = EventSession(self)
        try:
            self.assertEqual(session.ask("load_show_folder " + json.dumps({"folder": show}))["message"],
                             "Loaded 1 songs")
            self.assertEqual(session.ask("show_start")["status"], "Now playing 1/1: Opener")
            self.assertEqual(session.ask("transport_play")["message"], "Play")
            first = session.ask("transport_position")
            self.assertEqual(list(first), ["ok", "message", "status", "state", "elapsed_ms", "duration_ms", "title"])
            self.assertEqual((first["state"], first["duration_ms"], first["title"]), ("playing", 30000, "Opener"))
            deadline = time.monotonic() + PATIENCE
            while session.ask("transport_position")["elapsed_ms"] < first["elapsed_ms"] + 500:
                self.assertLess(time.monotonic(), deadline, "the song must advance")
                time.sleep(0.05)

            pulse_server("stop")
            session.wait_for_event(
                lambda e: e[0] == "audio-log" and e[1].startswith("Audio output lost: "), "the lost output's line")
            _, lost = session.wait_for_event(lambda e: e[0] == "audio-output" and '"lost"' in e[1],
                                             "the lost output's condition")
            lost = json.loads(lost)
            self.assertEqual(list(lost), ["condition", "output", "wanted", "alert"])
            self.assertEqual((lost["condition"], lost["output"], lost["wanted"]), ("lost", "", ""))
            self.assertTrue(lost["alert"].startswith("Audio output lost: the sound server went away"), lost)
            self.assertTrue(lost["alert"].endswith("; waiting for it to come back"), lost)
            pulse_server("start")
            session.wait_for_event(lambda e: e[0] == "audio-log" and e[1].startswith("Audio output back: "),
                                   "the output's return")
            conditions = lambda: [json.loads(p)["condition"] for n, p in session.events() if n == "audio-output"]
            session.wait_for_event(lambda e: conditions()[-1:] == ["ok"] and "lost" in conditions(),
                                   "the output's condition back to ok")
            self.assertEqual(session.ask("transport_fade_out")["message"], "Fade out")
        finally:
            code = session.close()
        self.assertEqual(code, 0, "\n".join(session.stderr))
        # Several positions a second were reported while the song played: none is printed. The
        # server that came back may have shown a changed list of outputs on its way up.
        self.assertEqual({name for name, _ in session.events()} - {"audio-outputs"}, {"audio-log", "audio-output"},
                         session.lines)
        for line in session.lines:
            self.assertIn(list(json.loads(line))[:2], (["ok", "message"], ["event", "payload"]), line)


class AfterSongTest(CliTestCase):
    """"Play next" after a song, heard at the sink: the first song ends, the gap is silent, then
    the second song's tone sounds, and the step is said as a show-log event, its wait as show-gap
    events."""

    WINDOW = 2205  # frames: 50 ms

    def windows(self, samples):
        """(rms, zero crossings of the left channel) of each 50 ms of interleaved stereo samples."""
        out = []
        for start in range(0, len(samples) // 2 - self.WINDOW + 1, self.WINDOW):
            left = samples[2 * start:2 * (start + self.WINDOW):2]
            rms = math.sqrt(sum(s * s for s in left) / len(left)) / 32768.0
            crossings = sum(1 for a, b in zip(left, left[1:]) if (a < 0) != (b < 0))
            out.append((rms, crossings))
        return out

    def test_play_next_plays_the_next_song_after_the_gap(self):
        show = os.path.join(self.home, "Gig")
        make_tone(os.path.join(show, "01 Short.wav"), 0.6, freq=440)
        make_tone(os.path.join(show, "02 Second.wav"), 20, freq=330)
        session = EventSession(self)
        ask = session.ask
        recorder = Recorder(os.path.join(self.home, "show.raw"))
        try:
            self.assertEqual(ask('set_after_song {"after_song": "play_next", "gap_seconds": 1}'), {
                "ok": True, "message": "After a song: Play next (1 s gap)", "status": "",
                "after_song": "play_next", "gap_seconds": 1, "label": "Play next"})
            self.assertEqual(ask("load_show_folder " + json.dumps({"folder": show}))["message"], "Loaded 2 songs")
            entries = ask("show_list")["show"]["entries"]
            self.assertEqual([e["length_ms"] for e in entries], [600, 20000])
            self.assertEqual(ask("show_start")["status"], "Now playing 1/2: 01 Short")
            before = recorder.mark()
            self.assertEqual(ask("transport_play")["message"], "Play")
            session.wait_for_event(lambda e: e == ("show-log", "After a song: playing 2. 02 Second"),
                                   "the step onto song 2")
            self.assertEqual(ask("get_status")["status"], "Now playing 2/2: 02 Second")
            # The wait was said as it began (the song to come, the whole gap) and as it ended, before the step.
            told = [e for e in session.events() if e[0] in ("show-gap", "show-log")]
            self.assertEqual(told, [("show-gap", '{"index":2,"title":"02 Second","seconds":1}'), ("show-gap", "{}"),
                                    ("show-log", "After a song: playing 2. 02 Second")])
            # Listen until song 2 has sounded for a while.
            deadline = time.monotonic() + PATIENCE
            while True:
                heard = self.windows(recorder.samples_since(before))
                loud = [i for i, (rms, _) in enumerate(heard) if rms > 0.1]
                if loud and len(heard) - loud[-1] < 3 and len([i for i in loud if i > loud[0] + 30]) >= 10:
                    break
                self.assertLess(time.monotonic(), deadline, "song 2 was never heard")
                time.sleep(0.05)
            # Song 1 (440 Hz: 44 crossings in 50 ms), a silence of about the gap, then song 2 (330 Hz: 33).
            first = loud[0]
            quiet = next(i for i in range(first, len(heard)) if heard[i][0] < 0.01)
            again = next(i for i in range(quiet, len(heard)) if heard[i][0] > 0.1)
            self.assertGreaterEqual(again - quiet, 16, "the gap must be about a second of silence")
            self.assertLess(again - quiet, 60, "song 2 must start soon after the gap")
            self.assertTrue(all(42 <= c <= 46 for _, c in heard[first + 2:quiet - 2]), heard[first:quiet])
            self.assertTrue(all(31 <= c <= 35 for _, c in heard[again + 2:again + 10]), heard[again:again + 12])
        finally:
            recorder.stop()
            returncode = session.close()
        self.assertEqual(returncode, 0)
        # Remembered for the next start.
        done = self.run_cli("get_after_song")
        self.assertEqual(json.loads(done.stdout), {"ok": True, "message": "", "status": "", "after_song": "play_next",
                                                   "gap_seconds": 1, "label": "Play next"})


class StagePaTest(CliTestCase):
    """The chosen output unplugged mid-song, as the performer must see it: a null sink described
    as Stage_PA comes, goes and comes back."""

    def tearDown(self):
        pulse_server("reset")
        super().tearDown()

    def test_an_unplugged_chosen_output_is_moved_by_description_and_ok_once_back(self):
        show = os.path.join(self.home, "Gig")
        make_tone(os.path.join(show, "Opener.wav"), 30)
        session = EventSession(self)
        try:
            self.assertEqual(session.ask("load_show_folder " + json.dumps({"folder": show}))["message"],
                             "Loaded 1 songs")
            # Once the output is open, a sink plugged in is news. A healthy start prints no condition.
            deadline = time.monotonic() + PATIENCE
            while not session.ask("audio_output_state")["output"]["output"]:
                self.assertLess(time.monotonic(), deadline, "the output must open")
                time.sleep(0.05)
            self.assertEqual([e for e in session.events() if e[0] == "audio-output"], [])
            test_sink = [o["description"] for o in session.ask("audio_outputs")["outputs"] if o["name"] == SINK][0]
            seen = len(session.events())
            module = load_stage_pa()
            session.wait_for_event(lambda e: e in session.events()[seen:] and e[0] == "audio-outputs",
                                   "the new sink's audio-outputs event")
            self.assertIn(("audio-outputs", ""), session.events()[seen:])
            listed = session.ask("audio_outputs")["outputs"]
            self.assertIn(("velmora_stage", "Stage_PA"), [(o["name"], o["description"]) for o in listed], listed)

            self.assertEqual(session.ask('set_audio_output {"name": "velmora_stage"}')["message"],
                             "Audio output: Stage_PA")
            state = session.ask("audio_output_state")
            self.assertEqual(list(state), ["ok", "message", "status", "output"])
            self.assertEqual((state["ok"], state["message"]), (True, ""))
            self.assertEqual(state["output"], {"condition": "ok", "output": "Stage_PA", "wanted": "Stage_PA",
                                               "alert": ""})
            self.assertEqual(session.ask("show_start")["status"], "Now playing 1/1: Opener")
            self.assertEqual(session.ask("transport_play")["message"], "Play")

            # Unplugged mid-song: the song goes on on the default output, and that is said.
            seen = len(session.events())
            subprocess.run(["pactl", "unload-module", module], check=True, timeout=60)
            alert = "Playing on %s — Stage_PA is gone" % test_sink
            moved = {"condition": "moved", "output": test_sink, "wanted": "Stage_PA", "alert": alert}
            session.wait_for_event(lambda e: e in session.events()[seen:] and e[0] == "audio-output"
                                   and json.loads(e[1]) == moved, "the moved condition")
            session.wait_for_event(lambda e: e == ("audio-log", "Audio output Stage_PA is gone; playing on %s"
                                                   % test_sink), "the log line naming both by description")
            state = session.ask("audio_output_state")
            self.assertEqual((state["message"], state["output"]), (alert, moved))
            self.assertEqual(session.ask("transport_position")["state"], "playing")

            # Back while nothing plays: taken again, and all is well.
            self.assertEqual(session.ask("transport_stop")["ok"], True)
            seen = len(session.events())
            load_stage_pa()
            ok = {"condition": "ok", "output": "Stage_PA", "wanted": "Stage_PA", "alert": ""}
            session.wait_for_event(lambda e: e in session.events()[seen:] and e[0] == "audio-output"
                                   and json.loads(e[1]) == ok, "the ok condition once Stage_PA is back")
            self.assertEqual(session.ask("audio_output_state")["output"], ok)
        finally:
            code = session.close()
        self.assertEqual(code, 0, "\n".join(session.stderr))


class UnansweringFileTest(CliTestCase):
    """A named pipe where a song should be (as a file on a share that stopped answering) never
    stalls the show: it is refused at once, and the next song plays."""

    def wait_for_sound(self, recorder, since, what):
        deadline = time.monotonic() + PATIENCE
        while True:
            if len(recorder.samples_since(since)) >= 44100 and recorder.rms_since(since) > 0.1:
                return
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def test_a_named_pipe_in_the_show_folder_and_in_place_of_a_loaded_song_is_refused(self):
        refused = "Cannot open file: it is a named pipe (FIFO), not a regular file"
        show = os.path.join(self.home, "Gig")
        make_tone(os.path.join(show, "01 Opener.wav"), 20)
        os.mkfifo(os.path.join(show, "02 Pipe.mp3"))  # nobody writes into it: opening it would wait for ever
        closer = os.path.join(show, "03 Closer.wav")
        make_tone(closer, 20, freq=330)
        session = EventSession(self)
        recorder = Recorder(os.path.join(self.home, "show.raw"))
        try:
            # Each answer comes at once: a stalled audio thread would answer "Audio thread not
            # responding" after 2 s, a stalled listing never.
            self.assertEqual(session.ask("load_show_folder " + json.dumps({"folder": show}))["message"],
                             "Loaded 3 songs")
            self.assertEqual(session.ask("show_start")["status"], "Now playing 1/3: 01 Opener")
            self.assertEqual(session.ask("show_next"),
                             {"ok": False, "message": "Cannot load 2. 02 Pipe: %s — press Next to skip it" % refused,
                              "status": "Cannot load 2/3: 02 Pipe"})
            self.assertEqual(session.ask("show_next")["status"], "Now playing 3/3: 03 Closer")

            # The loaded song is replaced by a named pipe: Play is refused, the next press works.
            os.rename(closer, os.path.join(self.home, "kept.wav"))
            os.mkfifo(closer)
            answer = session.ask("transport_play")
            self.assertFalse(answer["ok"], answer)
            self.assertEqual(answer["message"], "Audio: IO: " + refused)
            self.assertEqual(session.ask('show_select {"index": 1}')["status"], "Now playing 1/3: 01 Opener")
            since = recorder.mark()
            self.assertEqual(session.ask("transport_play")["message"], "Play")
            self.wait_for_sound(recorder, since, "the next song must be heard")
        finally:
            recorder.stop()
            code = session.close()
        self.assertEqual(code, 0, "\n".join(session.stderr))


class NoSoundServerTest(CliTestCase):
    """With no sound server at all, the sound libraries keep quiet and Velmora says why there is
    no output once, in its own words, however often it tries the output again."""

    def test_the_reason_is_said_once_and_alsa_prints_nothing(self):
        self.env["PULSE_SERVER"] = "unix:/nonexistent/velmora"
        self.env.pop("SDL_AUDIODRIVER", None)  # SDL tries everything it knows, ALSA too
        session = EventSession(self)
        try:
            self.assertEqual(session.ask("get_status")["status"], NO_SETLIST)
            session.wait_for_event(lambda e: e[0] == "audio-log" and e[1].startswith("Cannot open audio output: "),
                                   "the reason the output is missing")
            # Nothing to wait for: the output is tried again every half second, and each try used
            # to print ALSA's lines and could repeat the reason. Watch a few tries.
            time.sleep(2)
            answer = session.ask("audio_outputs")
            self.assertFalse(answer["ok"], answer)
            self.assertIn("Cannot open audio output: ", answer["message"])
            state = session.ask("audio_output_state")
            self.assertEqual(state["output"]["condition"], "none", state)
            self.assertEqual(state["message"], state["output"]["alert"])
            self.assertTrue(state["message"].startswith("Cannot open audio output: "), state)
        finally:
            code = session.close()
        self.assertEqual(code, 0, "\n".join(session.stderr))
        reasons = [payload for name, payload in session.events()
                   if name == "audio-log" and payload.startswith("Cannot open audio output: ")]
        self.assertEqual(len(reasons), 1, session.lines)
        conditions = [json.loads(payload) for name, payload in session.events() if name == "audio-output"]
        self.assertEqual([c["condition"] for c in conditions], ["none"], session.lines)
        self.assertEqual(conditions[0]["alert"], reasons[0])
        self.assertEqual([line for line in session.stderr if "ALSA" in line], [], session.stderr)


class ResumeTest(CliTestCase):
    """--resume: the show a session had when it ended comes back in the next one."""

    def lines(self, done):
        return [json.loads(line) for line in done.stdout.splitlines()]

    def test_the_show_comes_back_only_with_resume_and_a_gone_song_costs_one_line(self):
        gig = os.path.join(self.home, "Gig")
        make_tone(os.path.join(gig, "01 Opener.wav"), 0.3)
        make_tone(os.path.join(gig, "02 Ballad.wav"), 0.3, freq=330)
        load = "load_show_folder " + json.dumps({"folder": gig})
        first = self.run_cli("--resume", "--stdin", stdin=load + "\nshow_next\nshow_next\n")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(self.lines(first)[-1]["status"], "Now playing 2/2: 02 Ballad")

        again = self.run_cli("--resume", "show_list")
        self.assertEqual(again.returncode, 0, again.stderr)
        restored, answer = self.lines(again)
        self.assertEqual(restored, {"event": "show-log", "payload": "Show restored: song 2/2: 02 Ballad"})
        self.assertEqual(answer["status"], "Now playing 2/2: 02 Ballad")
        self.assertEqual(answer["message"], "  1. 01 Opener\n▶ 2. 02 Ballad")

        # Scripts that do not ask for it start from nothing, and change nothing remembered.
        plain = self.run_cli("--stdin", stdin=load + "\nshow_start\n")
        self.assertEqual(self.lines(plain)[-1]["status"], "Now playing 1/2: 01 Opener")
        self.assertEqual(self.lines(self.run_cli("get_status"))[0]["status"],
                         "No setlist loaded yet (build live show setlist first)")
        self.assertEqual(self.lines(self.run_cli("--resume", "get_status"))[-1]["status"], "Now playing 2/2: 02 Ballad")

        os.remove(os.path.join(gig, "01 Opener.wav"))
        gone = self.run_cli("--resume", "get_status")
        self.assertEqual(gone.returncode, 0, gone.stderr)
        note, status = self.lines(gone)
        self.assertEqual(note, {"event": "show-log", "payload": "Show not restored: the songs of %s changed" % gig})
        self.assertEqual(status["status"], "No setlist loaded yet (build live show setlist first)")

    def test_a_built_show_survives_a_song_book_rebuild_and_a_crash(self):
        """Build Song Book, Build Live Show Setlist, Start, Next, one MP3 added, Build Song Book
        again, then the program killed: the next start is on song 2."""
        book = os.path.join(self.home, "Desktop", "Song Book")
        catalog = os.path.join(book, "catalogs", "Song Book.xlsx")
        state_file = os.path.join(self.data, "show.state.json")
        make_tone(os.path.join(book, "01 Opener.wav"), 0.3)
        make_tone(os.path.join(book, "02 Ballad.mp3"), 0.3, freq=330)
        make_tone(os.path.join(book, "03 Closer.wav"), 0.3, freq=550)
        session = EventSession(self, argv=[CLI, "--data-dir", self.data, "--resume", "--stdin"])
        try:
            self.assertTrue(session.ask("sync_catalog")["ok"])
            edit_workbook(catalog, {title: {"Show Order": order}
                                    for order, title in enumerate(("01 Opener", "02 Ballad", "03 Closer"), 1)})
            self.assertEqual(session.ask("build_show")["status"], "3 songs \u00b7 show not started")
            self.assertEqual(session.ask("show_start")["status"], "Now playing 1/3: 01 Opener")
            self.assertEqual(session.ask("show_next")["status"], "Now playing 2/3: 02 Ballad")
            make_tone(os.path.join(book, "04 Encore.mp3"), 0.3, freq=660)
            self.assertTrue(session.ask("sync_catalog")["message"].startswith("Song Book: 4 songs\n"))

            def on_song_2():
                try:
                    with open(state_file, encoding="utf-8") as f:
                        return json.load(f)["position"] == 2
                except (OSError, ValueError):
                    return False  # not written yet, or being replaced
            deadline = time.monotonic() + PATIENCE
            while not on_song_2():
                self.assertLess(time.monotonic(), deadline, "show.state.json never reached song 2")
                time.sleep(0.05)
        finally:
            session.proc.kill()  # as a crash would: nothing more is written
            session.close()

        again = self.run_cli("--resume", "show_list")
        self.assertEqual(again.returncode, 0, again.stderr)
        restored, answer = self.lines(again)
        self.assertEqual(restored, {"event": "show-log", "payload": "Show restored (the Song Book changed since the "
                                                                   "setlist was built): song 2/3: 02 Ballad"})
        self.assertEqual(answer["status"], "Now playing 2/3: 02 Ballad")
        self.assertEqual(answer["message"], "  1. 01 Opener\n\u25b6 2. 02 Ballad\n  3. 03 Closer \u00b7 Next")


def edit_workbook(path, edits):
    """Edits a workbook the way a user's spreadsheet program would: openpyxl opens it, sets
    cells by (row, header) and saves it. `edits` maps a title to {header: value}."""
    script = """
import json, sys, openpyxl
path, edits = sys.argv[1], json.loads(sys.argv[2])
book = openpyxl.load_workbook(path)
sheet = book.worksheets[0]
headers = [c.value for c in sheet[1]]
for row in sheet.iter_rows(min_row=2):
    title = row[headers.index("Title")].value
    for header, value in edits.get(title, {}).items():
        row[headers.index(header)].value = value
book.save(path)
"""
    subprocess.run([OPENPYXL_PYTHON, "-c", script, path, json.dumps(edits)], check=True)


def read_workbook(path):
    """The rows of the first sheet as dicts by header, values as openpyxl reads them."""
    script = """
import json, sys, openpyxl
sheet = openpyxl.load_workbook(sys.argv[1]).worksheets[0]
rows = [[c.value for c in r] for r in sheet.iter_rows()]
print(json.dumps([dict(zip(rows[0], r)) for r in rows[1:]]))
"""
    done = subprocess.run([OPENPYXL_PYTHON, "-c", script, path], check=True, capture_output=True, text=True)
    return json.loads(done.stdout)


class LibrarySessionTest(CliTestCase):
    """Build Song Book, edit it as a user would, Build Live Show Setlist, play the show."""

    def test_typed_values_survive_every_rebuild_and_the_show_plays(self):
        book_folder = os.path.join(self.home, "Desktop", "Song Book")
        catalog = os.path.join(book_folder, "catalogs", "Song Book.xlsx")
        show_file = os.path.join(book_folder, "setlists", "Live Show.xlsx")
        make_tone(os.path.join(book_folder, "01 Intro.wav"), 20)
        make_tone(os.path.join(book_folder, "02 Song.mp3"), 20, freq=330)
        make_tone(os.path.join(book_folder, "Encore.wav"), 20, freq=550)
        next_line = "\n\nNext: open the Excel file \u2192 fill Show Order (1, 2, 3\u2026) \u2192 Build Live Show Setlist \u2192 Start."

        session = StdinSession(self)
        ask = session.ask
        recorder = Recorder(os.path.join(self.home, "library.raw"))
        try:
            self.assertEqual(ask("sync_catalog"), {"ok": True, "message": "Song Book: 3 songs\n" + catalog + next_line,
                                                   "status": NO_SETLIST})
            self.assertEqual([r["Title"] for r in read_workbook(catalog)], ["Encore", "02 Song", "01 Intro"])
            self.assertEqual(ask("build_show")["message"],
                             "Internal: No Show Order values in the Song Book.\nOpen catalogs/Song Book.xlsx, fill "
                             "Show Order with 1, 2, 3\u2026, then click Build Live Show Setlist.")

            edit_workbook(catalog, {"01 Intro": {"Show Order": 1, "BPM": 120, "Notes": "count in"},
                                    "Encore": {"Show Order": "2", "Title (EN)": "Encore!"}})
            self.assertTrue(ask("sync_catalog")["ok"])
            rows = {r["Title"]: r for r in read_workbook(catalog)}
            self.assertEqual(rows["01 Intro"]["Show Order"], "1")
            self.assertEqual(rows["01 Intro"]["BPM"], "120")
            self.assertEqual(rows["01 Intro"]["Notes"], "count in")
            self.assertEqual(rows["Encore"]["Title (EN)"], "Encore!")

            self.assertEqual(ask("build_show"), {"ok": True, "message": "Live show setlist: 2 songs\n" + show_file,
                                                 "status": "2 songs \u00b7 show not started"})
            self.assertEqual(ask("show_start")["status"], "Now playing 1/2: 01 Intro")
            self.assertEqual(ask("transport_play")["message"], "Play")
            self.assertGreater(recorder.listen(0.8), 0.1, "the first song of the built show must be heard")
            self.assertEqual(ask("show_next")["status"], "Now playing 2/2: Encore")
            self.assertEqual(ask("transport_stop")["message"], "Stop")

            # A failed build keeps the running show.
            os.remove(os.path.join(book_folder, "Encore.wav"))
            failed = ask("build_show")
            self.assertFalse(failed["ok"])
            self.assertEqual(failed["status"], "")
            self.assertTrue(failed["message"].startswith("Internal: Setlist validation failed:\n  - Song 2 file missing: "),
                            failed["message"])
            self.assertEqual(ask("get_status")["status"], "Now playing 2/2: Encore")

            # Rebuilding without the file drops its row, and with it typed values: a backup is kept.
            synced = ask("sync_catalog")
            self.assertTrue(synced["ok"])
            self.assertIn("The previous Song Book is kept as:", synced["message"])
            self.assertEqual([r["Title"] for r in read_workbook(catalog)], ["02 Song", "01 Intro"])
            self.assertEqual({r["Title"]: r["Notes"] for r in read_workbook(catalog)}["01 Intro"], "count in")
        finally:
            recorder.stop()
            returncode = session.close()
        self.assertEqual(returncode, 0)


    def test_a_read_only_song_book_with_relative_paths_loads_its_show_from_any_folder(self):
        book_folder = os.path.join(self.home, "Desktop", "Song Book")
        catalog = os.path.join(book_folder, "catalogs", "Song Book.xlsx")
        show_file = os.path.join(book_folder, "setlists", "Live Show.xlsx")
        make_tone(os.path.join(book_folder, "Opener.wav"), 2)
        self.assertTrue(json.loads(self.run_cli("sync_catalog").stdout)["ok"])
        # Written by hand, relative to the Song Book's folder, as on a stick moved between computers.
        edit_workbook(catalog, {"Opener": {"Show Order": 1, "Audio Path": "../Opener.wav"}})
        # A stick with its write switch on. Root writes through file modes, so the folder is
        # mounted read-only over itself.
        if subprocess.run(["mount", "--bind", book_folder, book_folder], capture_output=True).returncode != 0:
            self.skipTest("cannot bind-mount a folder here; a read-only Song Book folder needs it")
        try:
            if subprocess.run(["mount", "-o", "remount,bind,ro", book_folder], capture_output=True).returncode != 0:
                self.skipTest("cannot make a bind mount read-only here")
            session = StdinSession(self)  # in the test's own working folder, not the Song Book's
            try:
                built = session.ask("build_show")
                self.assertTrue(built["ok"], built)
                self.assertEqual(built["status"], "1 songs \u00b7 show not started")
                self.assertRegex(built["message"], "^" + re.escape(
                    "Live show setlist: 1 songs\n%s\nCould not write %s: " % (show_file, show_file)) +
                    r".*Read-only file system \(os error 30\)\)?; the show is loaded$")
                self.assertEqual(session.ask("show_start")["status"], "Now playing 1/1: Opener")
            finally:
                self.assertEqual(session.close(), 0)
        finally:
            subprocess.run(["umount", book_folder], check=True)
        self.assertFalse(os.path.exists(show_file))

    def test_a_latin1_file_name_plays_and_an_open_song_book_is_left_alone(self):
        book_folder = os.path.join(self.home, "Desktop", "Song Book")
        catalog = os.path.join(book_folder, "catalogs", "Song Book.xlsx")
        show_file = os.path.join(book_folder, "setlists", "Live Show.xlsx")
        make_tone(os.path.join(book_folder, "tone.wav"), 2)
        # A name from an old drive: Latin-1 bytes, not UTF-8.
        os.rename(os.path.join(book_folder, "tone.wav"), os.path.join(os.fsencode(book_folder), b"Caf\xe9.wav"))

        session = StdinSession(self)
        ask = session.ask
        try:
            self.assertTrue(ask("sync_catalog")["ok"])
            self.assertEqual([r["Title"] for r in read_workbook(catalog)], ["Caf\ufffd"])
            edit_workbook(catalog, {"Caf\ufffd": {"Show Order": 1, "Notes": "opener"}})
            self.assertEqual(ask("build_show")["message"], "Live show setlist: 1 songs\n" + show_file)
            self.assertEqual(ask("show_start")["status"], "Now playing 1/1: Caf\ufffd")

            # The user has the Song Book open in LibreOffice: nothing is written until it is closed.
            lock = os.path.join(book_folder, "catalogs", ".~lock.Song Book.xlsx#")
            with open(lock, "w") as f:
                f.write(",Jane Doe,stagebox,05.12.2026 10:00,file:///home/jane/.config/libreoffice/4;")
            with open(catalog, "rb") as f:
                before = f.read()
            self.assertEqual(ask("sync_catalog"), {
                "ok": False, "status": "",
                "message": "IO: '%s' is open in a spreadsheet program (by Jane Doe); save and close it, then try again\n"
                           "Lock file: %s (user Jane Doe, computer stagebox, written 05.12.2026 10:00); if no "
                           "spreadsheet program has the file open (one that ended without closing it, or one on "
                           "another computer), delete the lock file" % (catalog, lock)})
            with open(catalog, "rb") as f:
                self.assertEqual(f.read(), before)
            os.remove(lock)
            self.assertTrue(ask("sync_catalog")["ok"])
            self.assertEqual(read_workbook(catalog)[0]["Notes"], "opener")
        finally:
            returncode = session.close()
        self.assertEqual(returncode, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
