#!/usr/bin/env python3
"""The output rule in the real window: the output chosen in the Output selector is unplugged
mid-song and plugged in again; the song stays where it went on until it ends, recorded at both
null sinks of the private PulseAudio server, and the next song is heard on the chosen output.

Runs under tests/tools/with-xvfb.sh and tests/tools/with-pulse.sh, like window_test.py."""

import array
import math
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import VelmoraWindow, log_entries, private_window_env, wait_until  # noqa: E402

WINDOW = os.path.realpath(os.environ["VELMORA_WINDOW"])
PATIENCE = 30  # seconds; generous, so that a loaded machine never fails a test
SINK = os.environ.get("VELMORA_TEST_SINK", "velmora_test")
PULSE_SERVER_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "pulse-server.sh")
IN_EAR = "velmora_in_ear"
WINDOW_FRAMES = 4410  # 100 ms at 44.1 kHz: long enough for a pitch within 2 %
LOUD = 0.05  # RMS, 1.0 = full scale: a tone at -26 dB or louder


def pulse_server(*args):
    subprocess.run([PULSE_SERVER_TOOL, *args], check=True, capture_output=True, timeout=60)


def make_tone(path, seconds, freq):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "2", path, "synth", str(seconds), "sine", str(freq)],
                   check=True)


def plug_in_ear():
    """Plugs in a null sink described as In-ear; answers its module's index."""
    done = subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=" + IN_EAR,
                           "sink_properties=device.description=In-ear", "rate=44100", "channels=2"],
                          check=True, capture_output=True, text=True, timeout=60)
    return done.stdout.strip()


class Recorder:
    """parec on one sink's monitor into a raw file, until the sink goes or the test ends."""

    def __init__(self, raw_file, sink):
        self.raw_file = raw_file
        self.out = open(raw_file, "wb")
        self.proc = subprocess.Popen(["parec", "-d", sink + ".monitor", "--latency-msec=20", "--format=s16le",
                                      "--rate=44100", "--channels=2"], stdout=self.out)
        wait_until(lambda: os.path.getsize(raw_file) > 0, 15, what="parec to deliver from " + sink)

    def mark(self):
        return os.path.getsize(self.raw_file) // 4 * 4

    def loud_windows(self, since):
        """For each 100 ms recorded since `since`: whether it is loud, and its frequency in Hz."""
        with open(self.raw_file, "rb") as f:
            f.seek(since)
            data = f.read()
        samples = array.array("h")
        samples.frombytes(data[: len(data) // 4 * 4])
        windows = []
        for start in range(0, len(samples) // 2 - WINDOW_FRAMES + 1, WINDOW_FRAMES):
            left = samples[2 * start:2 * (start + WINDOW_FRAMES):2]
            rms = math.sqrt(sum(v * v for v in left) / len(left)) / 32768
            crossings = sum(1 for a, b in zip(left, left[1:]) if (a < 0) != (b < 0))
            windows.append((rms >= LOUD, crossings / 2 / (WINDOW_FRAMES / 44100)))
        return windows

    def heard_ms(self, since, freq):
        """How long `freq` (within 5 %) was heard since `since`, in ms."""
        return 100 * sum(1 for loud, f in self.loud_windows(since) if loud and abs(f - freq) <= freq * 0.05)

    def loud_ms(self, since):
        return 100 * sum(1 for loud, _ in self.loud_windows(since) if loud)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=15)
        self.out.close()


class OutputRuleTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.env = private_window_env(self.home)
        self.output = os.path.join(self.home, "window-output.txt")
        self.window = None
        self.recorders = []

    def tearDown(self):
        for recorder in self.recorders:
            recorder.stop()
        if self.window is not None:
            self.window.close()
        if not getattr(self._outcome, "success", True) and os.path.exists(self.output):
            with open(self.output, errors="replace") as f:
                sys.stderr.write("--- output of the driver and the app ---\n" + f.read()[-6000:])
        pulse_server("reset")  # running, only velmora_test, which is the default
        self.tmp.cleanup()

    def record(self, sink):
        recorder = Recorder(os.path.join(self.home, "%d-%s.raw" % (len(self.recorders), sink)), sink)
        self.recorders.append(recorder)
        return recorder

    def log(self):
        return log_entries(self.window.text("#log"))

    def click_and_wait(self, command):
        n = len(self.log())
        self.window.click("button[data-cmd='%s']" % command)
        return wait_until(lambda: (lambda e: e[n:] if len(e) >= n + 2 else None)(self.log()), PATIENCE,
                          what="the answer of " + command)

    def position(self):
        return self.window.invoke("transport_position")["answer"]

    def test_the_chosen_output_back_mid_song_takes_only_the_next_song(self):
        folder = os.path.join(self.home, "Friday")
        make_tone(os.path.join(folder, "01 Opener.wav"), 12, freq=440)
        make_tone(os.path.join(folder, "02 Ballad.wav"), 30, freq=660)
        module = plug_in_ear()
        self.window = window = VelmoraWindow(WINDOW, self.env, output=self.output)
        window.start()
        window.wait_for_text("#status", lambda t: t != "Loading…", PATIENCE, "the first status")
        default = wait_until(lambda: window.invoke("audio_output_state")["answer"]["output"]["output"], PATIENCE,
                             what="the output to open")

        # In-ear chosen in the selector while the window runs, as a performer does.
        wait_until(lambda: window.execute("return !!document.querySelector(\"#output option[value='%s']\");"
                                          % IN_EAR), PATIENCE, what="In-ear in the selector")
        n = len(self.log())
        window.click("#output option[value='%s']" % IN_EAR)
        wait_until(lambda: "✓ Output\nAudio output: In-ear" in self.log()[n:], PATIENCE, what="the choice's answer")
        self.assertTrue(window.invoke("load_show_folder", {"folder": folder})["answer"]["ok"])
        stage = self.record(SINK)
        in_ear = self.record(IN_EAR)
        self.click_and_wait("show_start")
        self.assertEqual(self.click_and_wait("transport_play"), ["… Play", "✓ Play\nPlay"])
        wait_until(lambda: in_ear.heard_ms(0, 440) >= 300, PATIENCE, what="the song on In-ear")

        # Unplugged: the song goes on on the default, and the page says so.
        on_stage = stage.mark()
        subprocess.run(["pactl", "unload-module", module], check=True, timeout=PATIENCE)
        window.wait_for_text("#alert", lambda t: t == "Playing on %s — In-ear is gone" % default, PATIENCE,
                             "the alert that the song moved")
        wait_until(lambda: stage.heard_ms(on_stage, 440) >= 300, PATIENCE, what="the song on the default")

        # Plugged in again mid-song: the song stays on the default to its end; In-ear hears nothing of it.
        plug_in_ear()
        in_ear = self.record(IN_EAR)
        window.wait_for_text("#alert", lambda t: t == "Playing on %s — In-ear is back; the sound returns there once "
                             "nothing plays" % default, PATIENCE, "the alert that In-ear is back")
        since_back = stage.mark()
        back = self.position()
        self.assertEqual(back["state"], "playing", back)
        window.wait_for_text("#badge", lambda t: t == "Ended", PATIENCE, "the song to end")
        left_ms = back["duration_ms"] - back["elapsed_ms"]
        # What stage heard after In-ear came back: the rest of the song (less the recording's lag).
        self.assertGreaterEqual(stage.heard_ms(since_back, 440), left_ms - 800,
                                "the song left the default output before its end (%d ms of it were left)" % left_ms)
        self.assertEqual(in_ear.loud_ms(0), 0, "the song was heard on In-ear in its middle")

        # The next song is heard on In-ear, and only there.
        self.click_and_wait("show_next")
        on_stage, on_in_ear = stage.mark(), in_ear.mark()
        self.assertEqual(self.click_and_wait("transport_play"), ["… Play", "✓ Play\nPlay"])
        wait_until(lambda: in_ear.heard_ms(on_in_ear, 660) >= 1000, PATIENCE, what="the next song on In-ear")
        self.assertEqual(stage.loud_ms(on_stage), 0, "the next song sounds on the default")
        self.click_and_wait("transport_stop")


if __name__ == "__main__":
    unittest.main(verbosity=2)
