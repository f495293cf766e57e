#!/usr/bin/env python3
"""With "After a song: Play next", the window's status line names the new song at once: no later
than 300 ms after the song's first sound at the PulseAudio null sink.

The page records the wall-clock time of every change of its status text (a MutationObserver);
parec records the sink's monitor, and each block it delivers is stamped with the wall-clock time
it arrived. The songs are tones of their own pitch without silence in them, so each song's first
sound is the first sample after the silent gap.

Runs under tests/tools/with-xvfb.sh and tests/tools/with-pulse.sh. VELMORA_WINDOW names the
binary."""

import array
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import VelmoraWindow, private_window_env, wait_until  # noqa: E402

WINDOW = os.path.realpath(os.environ["VELMORA_WINDOW"])
SINK = os.environ.get("VELMORA_TEST_SINK", "velmora_test")
PATIENCE = 30  # seconds; generous, so that a loaded machine never fails a test
RATE = 44100
FRAME = 4  # bytes: 16-bit stereo
LATENCY = 0.020  # parec's --latency-msec, in seconds
BOUND = 0.300  # the status may trail the sound by this much at most

# (title, Hz): one second each, the pitches far enough apart to tell them by their zero crossings.
SONGS = [("01 Opener", 300), ("02 Ballad", 500), ("03 Anthem", 700), ("04 Closer", 900)]

WATCH_STATUS = """
const box = document.getElementById("status");
window.statusChanges = [[Date.now(), box.textContent]];
new MutationObserver(() => window.statusChanges.push([Date.now(), box.textContent]))
  .observe(box, {childList: true, characterData: true, subtree: true});
"""


def make_tone(path, seconds, freq):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["sox", "-q", "-n", "-r", str(RATE), "-c", "2", path, "synth", str(seconds), "sine", str(freq)],
                   check=True)


class StampedRecorder:
    """Records the sink's monitor and notes, for every block parec delivers, the wall-clock time
    it arrived and how many bytes had arrived by then."""

    def __init__(self):
        self.proc = subprocess.Popen(["parec", "-d", SINK + ".monitor", "--latency-msec=%d" % (LATENCY * 1000),
                                      "--format=s16le", "--rate=%d" % RATE, "--channels=2"], stdout=subprocess.PIPE)
        self.lock = threading.Lock()
        self.data = bytearray()
        self.arrivals = []  # (wall-clock seconds, bytes so far)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        wait_until(lambda: self.size() > 0, 15, what="parec to deliver")

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            block = os.read(fd, 65536)
            now = time.time()
            if not block:
                return
            with self.lock:
                self.data += block
                self.arrivals.append((now, len(self.data)))

    def size(self):
        with self.lock:
            return len(self.data) // FRAME * FRAME

    def left_since(self, mark):
        """The left channel's samples from byte `mark` on."""
        with self.lock:
            data = bytes(self.data[mark:len(self.data) // FRAME * FRAME])
        samples = array.array("h")
        samples.frombytes(data)
        return samples[::2]

    def wall_time(self, byte):
        """When the sample at `byte` sounded at the sink, at the earliest. A sample cannot reach
        parec before it sounded and the sink's clock runs at RATE, so the sink started the
        recording no later than the smallest (arrival - bytes so far / rate) of any block. The
        latency parec was asked for is taken off too, so that the time is never later than the
        sound and the status's delay after it is never underrated."""
        with self.lock:
            start = min(at - size / (RATE * FRAME) for at, size in self.arrivals)
        return start + byte / (RATE * FRAME) - LATENCY

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.reader.join(timeout=10)
        self.proc.stdout.close()


def song_starts(left, quiet=RATE // 2, loud=200):
    """The sample index of each first sound after at least `quiet` samples of silence."""
    starts = []
    silent = quiet  # the recording begins before anything plays
    for i, sample in enumerate(left):
        if abs(sample) > loud:
            if silent >= quiet:
                starts.append(i)
            silent = 0
        else:
            silent += 1
    return starts


def pitch(samples):
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))
    return crossings / 2 / (len(samples) / RATE)


class StatusFollowsSoundTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.env = private_window_env(self.home)
        self.output = os.path.join(self.home, "window-output.txt")
        self.window = None
        self.recorder = None

    def tearDown(self):
        if self.recorder is not None:
            self.recorder.stop()
        if self.window is not None:
            self.window.close()
        if not getattr(self._outcome, "success", True) and os.path.exists(self.output):
            with open(self.output, errors="replace") as f:
                sys.stderr.write("--- output of the driver and the app ---\n" + f.read()[-6000:])
        self.tmp.cleanup()

    def test_the_status_names_each_new_song_as_it_starts_to_sound(self):
        folder = os.path.join(self.home, "Friday")
        for title, freq in SONGS:
            make_tone(os.path.join(folder, title + ".wav"), 1, freq)
        self.window = window = VelmoraWindow(WINDOW, self.env, output=self.output)
        window.start()
        window.wait_for_text("#status", lambda t: t != "Loading…", PATIENCE, "the first status")
        self.assertTrue(window.invoke("load_show_folder", {"folder": folder})["answer"]["ok"])
        self.assertTrue(window.invoke("set_after_song", {"after_song": "play_next", "gap_seconds": 1})["answer"]["ok"])
        window.wait_for_text("#status", lambda t: t == "4 songs · show not started", PATIENCE, "the loaded show")
        window.execute(WATCH_STATUS)

        self.recorder = recorder = StampedRecorder()
        mark = recorder.size()
        # As a performer would: the buttons; the show goes on by itself from there.
        window.click("button[data-cmd='show_start']")
        window.wait_for_text("#status", lambda t: t == "Now playing 1/4: 01 Opener", PATIENCE, "song 1 selected")
        window.click("button[data-cmd='transport_play']")

        wanted = ["Now playing %d/4: %s" % (i, title) for i, (title, _) in enumerate(SONGS, 1)]
        # Song 4 heard for a while, and named in the status.
        def four_songs_heard():
            left = recorder.left_since(mark)
            starts = song_starts(left)
            return len(starts) >= 4 and len(left) > starts[3] + RATE // 2

        wait_until(four_songs_heard, PATIENCE, interval=0.2, what="the four songs to sound")
        changes = wait_until(lambda: (lambda c: c if any(text == wanted[3] for _, text in c) else None)(
            window.execute("return window.statusChanges;")), PATIENCE, what="the status of song 4")

        left = recorder.left_since(mark)
        starts = song_starts(left)
        self.assertEqual(len(starts), 4, "one first sound per song: %r" % starts)
        delays = []  # (title, seconds from its first sound to the status naming it; None: never named)
        for k in range(1, 4):
            title, freq = SONGS[k]
            self.assertAlmostEqual(pitch(left[starts[k]:starts[k] + RATE // 10]), freq, delta=30,
                                   msg="song %d's first sound" % (k + 1))
            sounded = recorder.wall_time(mark + starts[k] * FRAME)
            named = next((at / 1000 for at, text in changes if text == wanted[k]), None)
            delays.append((title, None if named is None else round(named - sounded, 3)))
        sys.stderr.write("the status after each song's first sound (s): %r\n" % delays)
        self.assertTrue(all(delay is not None and delay <= BOUND for _, delay in delays),
                        "the status must name each song within %.1f s of its first sound: %r; the status changes: %r"
                        % (BOUND, delays, changes))


if __name__ == "__main__":
    unittest.main()
