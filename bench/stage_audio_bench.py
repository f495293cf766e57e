#!/usr/bin/python3
"""Velmora's sound as a performer meets it on stage, measured at the sound server's sink, for two
builds of velmora-cli / velmora (say "before" and "after" a change) beside ordinary players
(mpv, paplay), all in one run:

1. Press to sound: Stop pedal, silence at the sink, then the Play/Pause pedal (a real keystroke
   grabbed by `velmora-cli --pedals --stdin`), timed from just before the trigger to the first
   loud 2 ms chunk recorded from the null sink's monitor by one `parec --latency-msec=2` kept
   running throughout. Presses alternate between two triggers: `xdotool key alt+2` (a new
   process each time; what it costs up to a grabbing X client reading the press is timed before
   every such press on Alt+9, grabbed by this script) and XTEST fake key events sent on this
   script's open X connection (costing a fraction of a millisecond, also timed). The peer: mpv
   started paused with the tone loaded; "stop" is pause and seek to 0, "play" is
   `set_property pause false` sent on its already-connected IPC socket, timed from just before
   that send. Then a quick restart, 30 times: Stop, and Play 100 ms after the Stop was sent.
2. Gaps under load: a 60 s tone through each player while two CPU-bound shell loops run; runs of
   digital silence (every sample within 1 LSB of zero) longer than 2 ms between the tone's first
   and last loud sample, per minute and the longest.
3. Idle cost: CPU (utime + stime from /proc, % of one core; also from the threads' schedstat)
   and wake-ups of the whole idle process tree and of the sound server over the same interval,
   and PSS; velmora-cli with nothing loaded, with a song played (until heard) and stopped, and
   with a song played and stopped in the new sound server's first two seconds; the window
   `velmora` (all its processes); mpv paused after playing the tone; the sound server alone.
4. Output return: a song playing, the private PulseAudio daemon killed and started again with the
   same arguments and runtime folder; from `pactl info` answering again to the player's stream on
   the new server, to that stream uncorked, and to the first loud chunk at the new server's
   monitor (which includes the new null sink's first block of up to 2 s).

Every subject gets its own private PulseAudio (a null sink, the arguments of
tests/tools/with-pulse.sh) and its own private Xvfb. Standard library only; needs the Debian
packages pulseaudio, pulseaudio-utils, xvfb, xdotool and sox, and installs mpv when missing.

    /usr/bin/python3 bench/stage_audio_bench.py --build before=/tmp/velmora-before/build \\
        --build after=build-bench [--presses 60] [--gap-seconds 60] [--idle-seconds 20] [--quick]

A build folder is a CMake build of this project holding apps/cli/velmora-cli (and, for the idle
window figure, apps/desktop/shell/velmora). See BENCHMARKS.md.
"""
import argparse
import array
import bisect
import collections
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

RATE, CHANNELS = 44100, 2
FRAME = 2 * CHANNELS                  # bytes per s16le stereo frame
CHUNK_FRAMES = RATE * 2 // 1000       # 2 ms = 88 frames
CHUNK = CHUNK_FRAMES * FRAME
LOUD = 328                            # a chunk whose peak reaches -40 dBFS is sound (the tone is at -6 dBFS)
SILENT = 1                            # |sample| <= 1 LSB is digital silence
GAP_FRAMES = CHUNK_FRAMES             # a gap is a silent run longer than 2 ms
SINK = "stage_bench"
RETURN_TIMEOUT = 15                   # s to wait for sound after the sound server is back
TICK = os.sysconf("SC_CLK_TCK")


def now():
    return time.monotonic()


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def quantiles(values):
    """(median, p90, max) of `values`; p90 by nearest rank."""
    ordered = sorted(values)
    return (statistics.median(ordered), ordered[min(len(ordered) - 1, int(0.9 * len(ordered) + 0.5) - 1)],
            ordered[-1])


def wait_for(predicate, timeout, step=0.002):
    end = now() + timeout
    while now() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


# ---- processes -----------------------------------------------------------------------------------
def stat_fields(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def process_tree(pid):
    """`pid` and all its descendants (through the parent links in /proc)."""
    children = collections.defaultdict(list)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                children[int(stat_fields(int(entry))[1])].append(int(entry))
            except (OSError, IndexError):
                pass
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children[p])
    return tree


def cpu_ticks(pids):
    """{pid: utime + stime in clock ticks} of those still alive."""
    ticks = {}
    for p in pids:
        try:
            fields = stat_fields(p)
            ticks[p] = int(fields[11]) + int(fields[12])
        except (OSError, IndexError):
            pass
    return ticks


def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except OSError:
            pass
    return total


def end_process(process, timeout=10):
    """Ends a process this script started: SIGTERM, then SIGKILL."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def ensure_packages():
    """Installs the Debian packages the benchmark drives when they are missing (mpv is the peer
    player; the test suite does not need it)."""
    wanted = {"mpv": "mpv", "parec": "pulseaudio-utils", "paplay": "pulseaudio-utils", "pulseaudio": "pulseaudio",
              "Xvfb": "xvfb", "xdotool": "xdotool", "sox": "sox"}
    missing = sorted({package for tool, package in wanted.items() if shutil.which(tool) is None})
    if missing:
        log("installing", " ".join(missing))
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        if subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + missing, env=env).returncode:
            subprocess.run(["apt-get", "update"], env=env, check=True)
            subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + missing, env=env, check=True)


# ---- a private X server and sound server -------------------------------------------------------
class Stage:
    """A private Xvfb and a private PulseAudio daemon whose default sink is a null sink; the
    daemon can be killed and started again with the same arguments and runtime folder."""

    def __init__(self, root):
        self.dir = tempfile.mkdtemp(prefix="stage-", dir=root)
        self.runtime = os.path.join(self.dir, "pulse")
        os.makedirs(self.runtime)
        self.env = dict(os.environ, PULSE_RUNTIME_PATH=self.runtime, PULSE_STATE_PATH=self.runtime + "/state",
                        PULSE_CONFIG_PATH=self.runtime + "/config", PULSE_SERVER="unix:%s/native" % self.runtime,
                        HOME=self.dir, XDG_DATA_HOME=os.path.join(self.dir, "xdg-data"), SDL_AUDIODRIVER="pulseaudio",
                        DBUS_SESSION_BUS_ADDRESS="unix:path=%s/no-session-bus" % self.dir)
        for name in ("VELMORA_ROOT", "XDG_RUNTIME_DIR", "PULSE_SINK"):
            self.env.pop(name, None)
        self.xvfb = None
        self._start_x()
        self.start_pulse()
        self.run(["pactl", "set-default-sink", SINK])

    def _start_x(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(write_fd,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        while not number.endswith(b"\n"):
            piece = os.read(read_fd, 16)
            if not piece:
                raise RuntimeError("Xvfb did not start")
            number += piece
        os.close(read_fd)
        self.env["DISPLAY"] = ":" + number.decode().strip()

    def run(self, argv, **kw):
        return subprocess.run(argv, env=self.env, check=True, stdout=subprocess.DEVNULL, **kw)

    def start_pulse(self):
        subprocess.run(["pulseaudio", "-n", "--daemonize=yes", "--exit-idle-time=-1", "--use-pid-file=yes",
                        "--disallow-exit",
                        "-L", "module-native-protocol-unix socket=%s/native auth-anonymous=1" % self.runtime,
                        "-L", "module-null-sink sink_name=%s rate=%d channels=%d" % (SINK, RATE, CHANNELS)],
                       env=self.env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def listed(self, kind, short=True):
        """`pactl list [short] KIND` as text (empty when the server does not answer)."""
        return subprocess.run(["pactl", "list"] + (["short"] if short else []) + [kind], env=self.env,
                              capture_output=True, text=True).stdout

    def pulse_answers(self):
        return subprocess.run(["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def pulse_pid(self):
        try:
            with open(os.path.join(self.runtime, "pid")) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def kill_pulse(self):
        pid = self.pulse_pid()
        if pid is None:
            return
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        wait_for(lambda: not os.path.exists("/proc/%d" % pid) or stat_fields(pid)[0] == "Z", 10, 0.001)

    def close(self):
        self.kill_pulse()
        end_process(self.xvfb)
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- the sink's monitor, recorded ----------------------------------------------------------------
class Monitor:
    """One `parec` on the null sink's monitor, read by a thread that time-stamps each read as it
    arrives and keeps, per 2 ms chunk, (arrival time, peak |sample|). Optionally keeps the raw
    recording too (for the gap count)."""

    def __init__(self, stage, latency_ms=2, keep=False):
        self.chunks = []  # (arrival, peak)
        self.raw = bytearray() if keep else None
        self.process = subprocess.Popen(["parec", "-d", SINK + ".monitor", "--latency-msec=%d" % latency_ms,
                                         "--format=s16le", "--rate=%d" % RATE, "--channels=%d" % CHANNELS,
                                         "--raw"], env=stage.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.started = now()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fd, rest = self.process.stdout.fileno(), b""
        while True:
            try:
                data = os.read(fd, 1 << 16)
            except OSError:
                break
            t = now()
            if not data:
                break
            if self.raw is not None:
                self.raw += data
            data = rest + data
            whole = len(data) // CHUNK * CHUNK
            for at in range(0, whole, CHUNK):
                samples = array.array("h", data[at:at + CHUNK])
                self.chunks.append((t, max(max(samples), -min(samples))))
            rest = data[whole:]

    def first_data(self):
        return self.chunks[0][0] if self.chunks else None

    def first_loud_after(self, since, level=LOUD):
        """(arrival, index) of the first chunk at or above `level` that arrived after `since`, or None."""
        chunks = self.chunks
        for i in range(bisect.bisect_left(chunks, since, key=lambda chunk: chunk[0]), len(chunks)):
            t, peak = chunks[i]
            if peak >= level:
                return t, i
        return None

    def wait_loud(self, since, timeout):
        found = wait_for(lambda: self.first_loud_after(since), timeout, 0.0005)
        return found[0] if found else None

    def wait_silent(self, since, quiet_s=0.03, timeout=5):
        """Waits until `quiet_s` of digital silence has arrived after `since`."""
        need = int(quiet_s * 1000 / 2)

        def quiet():
            run = 0
            for t, peak in reversed(self.chunks):
                if t < since:
                    return False
                if peak > SILENT:
                    return False
                run += 1
                if run >= need:
                    return True
            return False
        return wait_for(quiet, timeout)

    def stop(self):
        """Stops recording with SIGINT (parec then writes out what it holds) and waits for the reader."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.thread.join(5)


# ---- keys: a raw X client of our own ---------------------------------------------------------------
class XClient:
    """A raw X11 client (no Xlib) that grabs Alt+9 on the root window, as the pedals grab their
    keys, and presses keys through the XTEST extension on its open connection. With it the
    benchmark times what a trigger costs: `xdotool key alt+9` (a new process) or a fake press on
    the open connection, from just before the call to the press being read here."""

    ALT_L, NINE, ALT = 0xFFE9, 0x39, 8  # keysyms Alt_L and "9"; Mod1Mask

    def __init__(self, display):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect("/tmp/.X11-unix/X" + display.split(":")[1].split(".")[0])
        self.sock.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        head = self._read(8)
        if head[0] != 1:
            raise OSError("the X server refused the connection")
        setup = self._read(struct.unpack_from("<H", head, 6)[0] * 4)
        vendor_length, formats = struct.unpack_from("<H", setup, 16)[0], setup[21]
        self.root = struct.unpack_from("<I", setup, 32 + (vendor_length + 3) // 4 * 4 + 8 * formats)[0]
        low, high = setup[26], setup[27]
        self.sock.sendall(struct.pack("<BxHBBxx", 101, 2, low, high - low + 1))  # GetKeyboardMapping
        reply = self._reply()
        per = reply[1]
        syms = struct.unpack_from("<%dI" % ((len(reply) - 32) // 4), reply, 32)
        self.keycodes = {}
        for i, sym in enumerate(syms):
            self.keycodes.setdefault(sym, low + i // per)
        name = b"XTEST"
        self.sock.sendall(struct.pack("<BxHHxx", 98, 2 + (len(name) + 3) // 4, len(name)) + name.ljust(8, b"\0"))
        reply = self._reply()  # QueryExtension
        if not reply[8]:
            raise OSError("the X server has no XTEST")
        self.xtest = reply[9]
        for extra in (0, 2, 16, 18):  # with CapsLock and NumLock too, as the pedals grab
            self.sock.sendall(struct.pack("<BBHIHBBBxxx", 33, 1, 4, self.root, self.ALT | extra,
                                          self.keycodes[self.NINE], 1, 1))  # GrabKey, asynchronous
        self.sync()

    def _read(self, n):
        data = bytearray()
        while len(data) < n:
            piece = self.sock.recv(n - len(data))
            if not piece:
                raise OSError("the X server closed the connection")
            data += piece
        return bytes(data)

    def _reply(self):
        while True:
            head = self._read(32)
            if head[0] == 0:
                raise OSError("X error %d (is Alt+9 grabbed by another client?)" % head[1])
            if head[0] == 1:
                return head + self._read(struct.unpack_from("<I", head, 4)[0] * 4)

    def sync(self):
        self.sock.sendall(struct.pack("<BxH", 43, 1))  # GetInputFocus: a round trip
        self._reply()

    def press_alt(self, key):
        """Alt+`key` ("2", "3", "9") through XTEST: four fake events in one write."""
        alt, code = self.keycodes[self.ALT_L], self.keycodes[ord(key)]
        fake = lambda kind, keycode: struct.pack("<BBHBBHIIIIhhIHBB", self.xtest, 2, 9, kind, keycode, 0, 0,
                                                 self.root, 0, 0, 0, 0, 0, 0, 0, 0)
        self.sock.sendall(fake(2, alt) + fake(2, code) + fake(3, code) + fake(3, alt))

    def _drain(self):
        self.sock.setblocking(False)
        try:
            while self.sock.recv(4096):
                pass
        except BlockingIOError:
            pass
        self.sock.setblocking(True)

    def _seen(self):
        while True:
            event = self._read(32)
            if event[0] & 0x7F == 2:  # KeyPress
                return now()

    def time_xdotool(self, env):
        """ms from just before spawning `xdotool key alt+9` to this client reading the press, and
        to xdotool's exit."""
        self._drain()
        t0 = now()
        process = subprocess.Popen(["xdotool", "key", "alt+9"], env=env)
        seen = self._seen()
        process.wait()
        return (seen - t0) * 1000, (now() - t0) * 1000

    def time_xtest(self):
        """ms from just before the fake Alt+9 to this client reading the press."""
        self._drain()
        t0 = now()
        self.press_alt("9")
        seen = self._seen()
        self.sync()  # the releases too, before the next press
        self._drain()
        return (seen - t0) * 1000


# ---- the players -----------------------------------------------------------------------------------
class Velmora:
    """`velmora-cli --pedals --stdin` with a data folder of its own; answers and pedal events are
    read by a thread."""

    def __init__(self, stage, binary, pedals=True):
        self.data = tempfile.mkdtemp(prefix="data-", dir=stage.dir)
        with open(os.path.join(self.data, "config.hotkey.json"), "w") as f:
            json.dump({"debounce_ms": 0}, f)
        argv = [binary, "--data-dir", self.data] + (["--pedals"] if pedals else []) + ["--stdin"]
        self.process = subprocess.Popen(argv, env=stage.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines, self.errors = [], []
        self.changed = threading.Condition()
        threading.Thread(target=self._pump, args=(self.process.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.process.stderr, self.errors), daemon=True).start()
        self.pid = self.process.pid
        if pedals and not wait_for(lambda: any("Foot pedal hotkeys" in e for e in self.errors), 10, 0.01):
            raise RuntimeError("velmora-cli: no word from the pedals: %s" % self.errors)
        if pedals and not any("started (X11" in e for e in self.errors):
            raise RuntimeError("velmora-cli: pedals did not start: %s" % self.errors)

    def _pump(self, stream, into):
        for line in stream:
            with self.changed:
                into.append(line.rstrip("\n"))
                self.changed.notify_all()

    def command(self, line, timeout=10):
        with self.changed:
            before = sum(1 for x in self.lines if not x.startswith('{"event"'))
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        with self.changed:
            ok = self.changed.wait_for(
                lambda: sum(1 for x in self.lines if not x.startswith('{"event"')) > before, timeout)
            if not ok:
                raise RuntimeError("velmora-cli: no answer to %s" % line)
            answer = [x for x in self.lines if not x.startswith('{"event"')][before]
        parsed = json.loads(answer)
        if not parsed.get("ok"):
            raise RuntimeError("velmora-cli: %s answered %s" % (line, answer))
        return parsed

    def pedal_logs(self):
        with self.changed:
            return [json.loads(x)["payload"] for x in self.lines if x.startswith('{"event":"hotkey-log"')]

    def wait_pedal_log(self, count, timeout=5):
        with self.changed:
            self.changed.wait_for(
                lambda: sum(1 for x in self.lines if x.startswith('{"event":"hotkey-log"')) > count, timeout)
        logs = self.pedal_logs()
        return logs[count] if len(logs) > count else None

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            end_process(self.process)


class Mpv:
    """mpv started paused (no video, PulseAudio output, no configuration files) with a file
    loaded, driven through its JSON IPC socket."""

    def __init__(self, stage, path, extra=()):
        self.socket_path = os.path.join(stage.dir, "mpv-%d.sock" % random.randrange(1 << 30))
        argv = ["mpv", "--no-config", "--idle=yes", "--keep-open=yes", "--pause", "--no-video", "--no-terminal",
                "--ao=pulse", "--input-ipc-server=" + self.socket_path] + list(extra) + [path]
        self.process = subprocess.Popen(argv, env=stage.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.process.pid
        wait_for(lambda: os.path.exists(self.socket_path), 10, 0.01)
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(self.socket_path)
        self.buffer, self.request_id = b"", 0
        wait_for(lambda: self.get("duration") is not None, 10, 0.02)

    def send(self, *command):
        """Sends a command and returns its reply (events in between are skipped)."""
        self.request_id += 1
        self.sock.sendall(json.dumps({"command": list(command), "request_id": self.request_id}).encode() + b"\n")
        while True:
            while b"\n" not in self.buffer:
                self.buffer += self.sock.recv(4096)
            line, self.buffer = self.buffer.split(b"\n", 1)
            message = json.loads(line)
            if message.get("request_id") == self.request_id:
                return message

    def get(self, name):
        return self.send("get_property", name).get("data")

    def close(self):
        try:
            self.send("quit")
        except OSError:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            end_process(self.process)


# ---- 1. press to sound ---------------------------------------------------------------------------
def press_to_sound_velmora(root, binary, tone, presses, restarts, rng):
    """Stop, silence, Play/Pause: `presses` times with `xdotool key` as the trigger and as many
    with XTEST on an open connection, in turns; then `restarts` times Stop and Play 100 ms apart
    (XTEST)."""
    stage = Stage(root)
    player = monitor = None
    try:
        x = XClient(stage.env["DISPLAY"])
        player = Velmora(stage, binary)
        player.command("load_show_folder " + json.dumps({"folder": os.path.dirname(tone)}))
        player.command("show_start")
        monitor = Monitor(stage)
        time.sleep(0.5)

        def press(key, xdotool):
            count = len(player.pedal_logs())
            t0 = now()
            if xdotool:
                subprocess.run(["xdotool", "key", "alt+" + key], env=stage.env, check=True)
            else:
                x.press_alt(key)
            said = player.wait_pedal_log(count)
            return t0, said, now()

        # Warm-up, not counted: the first playback on a fresh output.
        t0, _, _ = press("2", True)
        warm = monitor.wait_loud(t0, 10)
        warm_ms = (warm - t0) * 1000 if warm else None
        time.sleep(0.3)
        r = dict(raw=[], xdo_seen=[], xdo_exit=[], xtest=[], xtest_seen=[], said_xdo=[], said_xtest=[], audible_xdo=[],
                 audible_xtest=[], lost=0, stop_xdo=[], stop_xtest=[], warm=warm_ms)
        for i in range(2 * presses):
            xdotool = i % 2 == 0
            if xdotool:
                seen, done = x.time_xdotool(stage.env)
                r["xdo_seen"].append(seen)
                r["xdo_exit"].append(done)
            else:
                r["xtest_seen"].append(x.time_xtest())
            t_stop, said, _ = press("3", xdotool)
            if said is None or not monitor.wait_silent(t_stop):
                r["lost"] += 1
                log("  lost Stop: %s" % said)
                continue
            silent = silence_start(monitor, t_stop)
            if silent is not None:
                r["stop_xdo" if xdotool else "stop_xtest"].append((silent - t_stop) * 1000)
            time.sleep(rng.uniform(0.15, 0.4))
            t0, said, t_said = press("2", xdotool)
            heard = monitor.wait_loud(t0, 5)
            if heard is None or said is None or not said.endswith("Play"):
                r["lost"] += 1
                log("  lost press: %s, heard %s" % (said, heard))
                continue
            r["raw" if xdotool else "xtest"].append((heard - t0) * 1000)
            audible = monitor.first_loud_after(t0, SILENT + 1)[0]
            r["audible_xdo" if xdotool else "audible_xtest"].append((audible - t0) * 1000)
            r["said_xdo" if xdotool else "said_xtest"].append((t_said - t0) * 1000)
            time.sleep(0.15)
        r["restart"] = quick_restarts(monitor, lambda: press("3", False), lambda: press("2", False), restarts)
        return r
    finally:
        if monitor:
            monitor.stop()
        if player:
            player.close()
        stage.close()


def quick_restarts(monitor, stop, play, count, gap=0.1):
    """Stop, then Play `gap` s after the Stop was sent, `count` times: ms from Play to the first loud
    chunk after a silent one that arrived after the Stop (None when the sound never stopped)."""
    times = []
    for _ in range(count):
        t_stop = now()
        stop()
        time.sleep(max(0.0, t_stop + gap - now()))
        t0 = now()
        play()
        silent = wait_for(lambda: silence_start(monitor, t_stop), 5)
        heard = monitor.wait_loud(max(t0, silent), 5) if silent else None
        times.append((heard - t0) * 1000 if heard else None)
        time.sleep(0.3)
        t_settle = now()
        stop()
        monitor.wait_silent(t_settle)
        time.sleep(0.3)
        t0 = now()
        play()
        monitor.wait_loud(t0, 5)
        time.sleep(0.3)
    return times


def silence_start(monitor, since):
    """Arrival of the first silent chunk after `since`: when Stop was heard as silence."""
    chunks = monitor.chunks
    start = bisect.bisect_left(chunks, since, key=lambda chunk: chunk[0])
    return next((t for t, peak in chunks[start:] if peak <= SILENT), None)


def press_to_sound_mpv(root, tone, presses, restarts, rng):
    stage = Stage(root)
    player = monitor = None
    try:
        player = Mpv(stage, tone)
        monitor = Monitor(stage)
        time.sleep(0.5)
        t0 = now()
        player.send("set_property", "pause", False)
        warm = monitor.wait_loud(t0, 10)
        warm_ms = (warm - t0) * 1000 if warm else None
        time.sleep(0.3)
        raw, audible, lost, stop_silence = [], [], 0, []
        for _ in range(presses):
            t_stop = now()
            player.send("set_property", "pause", True)
            player.send("seek", 0, "absolute")
            if not monitor.wait_silent(t_stop):
                lost += 1
                continue
            silent = silence_start(monitor, t_stop)
            if silent is not None:
                stop_silence.append((silent - t_stop) * 1000)
            time.sleep(rng.uniform(0.15, 0.4))
            t0 = now()
            player.sock.sendall(b'{"command": ["set_property", "pause", false]}\n')
            heard = monitor.wait_loud(t0, 5)
            if heard is None:
                lost += 1
                continue
            raw.append((heard - t0) * 1000)
            audible.append((monitor.first_loud_after(t0, SILENT + 1)[0] - t0) * 1000)
            time.sleep(0.15)

        def stop():
            player.send("set_property", "pause", True)
            player.send("seek", 0, "absolute")
        restart = quick_restarts(monitor, stop, lambda: player.send("set_property", "pause", False), restarts)
        return dict(raw=raw, audible=audible, lost=lost, warm=warm_ms, stop=stop_silence, restart=restart)
    finally:
        if monitor:
            monitor.stop()
        if player:
            player.close()
        stage.close()


# ---- 2. gaps under load ------------------------------------------------------------------------------
SILENT_FRAME = re.compile(rb"(?:(?:\x00\x00|\x01\x00|\xff\xff){2}){%d,}" % (GAP_FRAMES + 1), re.S)


def gaps(raw):
    """Gaps inside the tone: runs of silent frames longer than 2 ms between the first and the last
    loud sample. Returns (tone seconds, [gap lengths in ms], [their starts in s into the tone])."""
    samples = array.array("h", bytes(raw[:len(raw) // FRAME * FRAME]))
    first = next((i for i, s in enumerate(samples) if abs(s) >= LOUD), None)
    if first is None:
        return 0.0, [], []
    first //= CHANNELS
    last = next(i for i in range(len(samples) - 1, -1, -1) if abs(samples[i]) >= LOUD) // CHANNELS
    found, where = [], []
    for match in SILENT_FRAME.finditer(raw, first * FRAME, (last + 1) * FRAME):
        start = -(-match.start() // FRAME)  # whole frames inside the match, checked sample by sample
        end = match.end() // FRAME
        run = best = best_end = 0
        for frame in range(start, end):
            if abs(samples[2 * frame]) <= SILENT and abs(samples[2 * frame + 1]) <= SILENT:
                run += 1
                if run > best:
                    best, best_end = run, frame + 1
            else:
                run = 0
        if best > GAP_FRAMES:
            found.append(best * 1000 / RATE)
            where.append((best_end - best - first) / RATE)
    return (last - first) / RATE, found, where


def load_loops():
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(2)]


def gap_run(root, label, start, seconds):
    """Plays a `seconds` tone with `start(stage)` (which returns (process, stop function)) under
    load, recording the monitor (20 ms recorder latency, so that the recorder does not set the
    sink's pace)."""
    stage = Stage(root)
    monitor, loops, handle = None, [], None
    try:
        monitor = Monitor(stage, latency_ms=20, keep=True)
        time.sleep(1.0)
        loops = load_loops()
        time.sleep(0.5)
        handle = start(stage)
        pids = handle["pids"]()
        server = stage.pulse_pid()
        cpu0, server0, t0 = cpu_ticks(pids), cpu_ticks([server]), now()
        time.sleep(seconds - 1)  # CPU while the tone plays (a player that exits at its end is still there)
        cpu1, server1, elapsed = cpu_ticks(handle["pids"]()), cpu_ticks([server]), now() - t0
        time.sleep(3)
        wait_for(lambda: handle["done"](), 10, 0.1)
        for loop in loops:
            loop.kill()
            loop.wait()
        loops = []
        time.sleep(0.5)
        monitor.stop()
        tone_s, found, where = gaps(monitor.raw)
        return dict(tone=tone_s, gaps=found, at=where,
                    cpu=100.0 * sum(cpu1[p] - cpu0.get(p, cpu1[p]) for p in cpu1) / TICK / elapsed,
                    server=100.0 * sum(server1[p] - server0.get(p, 0) for p in server1) / TICK / elapsed)
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
        if monitor:
            monitor.stop()
        if handle:
            handle["close"]()
        stage.close()


def velmora_gap_starter(binary, folder):
    def start(stage):
        player = Velmora(stage, binary, pedals=False)
        player.command("load_show_folder " + json.dumps({"folder": folder}))
        player.command("show_start")
        player.command("transport_play")
        return dict(pids=lambda: process_tree(player.pid), done=lambda: True, close=player.close)
    return start


def process_starter(argv_for):
    def start(stage):
        process = subprocess.Popen(argv_for(stage), env=stage.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        return dict(pids=lambda: process_tree(process.pid), done=lambda: process.poll() is not None,
                    close=lambda: end_process(process))
    return start


# ---- 3. idle cost ----------------------------------------------------------------------------------
def thread_use(pids):
    """{(pid, tid): (ns on the CPU from schedstat, context switches)} of every thread of `pids`."""
    use = {}
    for p in pids:
        try:
            tids = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        for tid in tids:
            base = "/proc/%d/task/%s/" % (p, tid)
            try:
                with open(base + "schedstat") as f:
                    ns = int(f.read().split()[0])
                with open(base + "status") as f:
                    switches = sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
            except (OSError, ValueError, IndexError):
                continue
            use[(p, tid)] = (ns, switches)
    return use


def measure_idle(stage, pids_of, seconds):
    """Over `seconds`, of the tree and of the sound server: % of one core from utime + stime (10 ms
    ticks), the same from the threads' schedstat (nanoseconds), wake-ups per second (context
    switches of all threads); and PSS (MiB)."""
    server = [stage.pulse_pid()]
    pids = pids_of()
    cpu0, server0, threads0, server_threads0, t0 = (cpu_ticks(pids), cpu_ticks(server), thread_use(pids),
                                                     thread_use(server), now())
    time.sleep(seconds)
    pids = pids_of()
    cpu1, server1, threads1, server_threads1, elapsed = (cpu_ticks(pids), cpu_ticks(server), thread_use(pids),
                                                          thread_use(server), now() - t0)

    def ticks(after, before):
        return 100.0 * sum(after[p] - before.get(p, after[p]) for p in after) / TICK / elapsed

    def exact(after, before):
        ns = sum(v[0] - before.get(k, v)[0] for k, v in after.items())
        switches = sum(v[1] - before.get(k, v)[1] for k, v in after.items())
        return 100.0 * ns / 1e9 / elapsed, switches / elapsed
    cpu_ns, wakeups = exact(threads1, threads0)
    server_ns, server_wakeups = exact(server_threads1, server_threads0)
    return dict(cpu=ticks(cpu1, cpu0), server=ticks(server1, server0), cpu_ns=cpu_ns, server_ns=server_ns,
                wakeups=wakeups, server_wakeups=server_wakeups, pss=pss_kib(pids) / 1024, procs=len(pids),
                server_pss=pss_kib(server) / 1024)


def play_heard_then_stop(stage, play, stop):
    """Plays until the sound is heard at the sink (a recorder with 20 ms latency, ended before the
    idle measurement), half a second more, then stops and waits for silence."""
    monitor = Monitor(stage, latency_ms=20)
    try:
        t0 = now()
        play()
        if monitor.wait_loud(t0, 10) is None:
            raise RuntimeError("no sound before the idle measurement")
        time.sleep(0.5)
        t_stop = now()
        stop()
        monitor.wait_silent(t_stop, quiet_s=0.1)
    finally:
        monitor.stop()


def idle_velmora(root, binary, folder, mode, seconds):
    """mode: "empty" (nothing loaded), "stopped" (a song loaded, played until heard, stopped) or
    "early" (a song played for 1 s from the moment the sound server started, then stopped: the
    stop comes while the new null sink is still in its first 2 s block and has taken nothing)."""
    stage = Stage(root)
    player = None
    try:
        player = Velmora(stage, binary)
        if mode != "empty":
            player.command("load_show_folder " + json.dumps({"folder": folder}))
            player.command("show_start")
        if mode == "stopped":
            play_heard_then_stop(stage, lambda: player.command("transport_play"),
                                 lambda: player.command("transport_stop"))
        elif mode == "early":
            player.command("transport_play")
            time.sleep(1.0)
            player.command("transport_stop")
        time.sleep(3)
        return measure_idle(stage, lambda: process_tree(player.pid), seconds)
    finally:
        if player:
            player.close()
        stage.close()


def idle_window(root, binary, seconds):
    stage = Stage(root)
    process = None
    try:
        process = subprocess.Popen([binary], env=stage.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Settled: the web process is up and a few seconds have passed (the page asks for the status every 5 s).
        wait_for(lambda: len(process_tree(process.pid)) >= 3, 30, 0.1)
        time.sleep(8)
        if process.poll() is not None:
            raise RuntimeError("velmora exited with %s" % process.returncode)
        return measure_idle(stage, lambda: process_tree(process.pid), seconds)
    finally:
        end_process(process, 20)
        stage.close()


def idle_mpv(root, tone, seconds):
    stage = Stage(root)
    player = None
    try:
        player = Mpv(stage, tone)
        play_heard_then_stop(stage, lambda: player.send("set_property", "pause", False),
                             lambda: player.send("set_property", "pause", True))
        time.sleep(3)
        return measure_idle(stage, lambda: process_tree(player.pid), seconds)
    finally:
        if player:
            player.close()
        stage.close()


def idle_server(root, seconds):
    stage = Stage(root)
    try:
        time.sleep(2)
        return measure_idle(stage, lambda: [], seconds)
    finally:
        stage.close()


# ---- 4. output return -----------------------------------------------------------------------------
def output_return(root, start_player, repetitions, rng, timeout):
    """For each repetition: play from the start, after a second kill the daemon, leave it down
    0.5-2 s, start it again; from `pactl info` answering to the player's stream on the new server,
    to that stream uncorked (both polled with pactl every 5 ms or so), and to the first loud chunk
    at the new monitor. A player that is not heard within `timeout` is asked to play once more
    (Stop, Play), and the repetitions end."""
    stage = Stage(root)
    player, monitor, results = None, None, []
    try:
        player = start_player(stage)
        for _ in range(repetitions):
            monitor = Monitor(stage)
            time.sleep(0.3)
            t0 = now()
            player["play"]()
            if monitor.wait_loud(t0, 10) is None:
                results.append(dict(error="no sound before the server was killed"))
                break
            time.sleep(1.0)
            stage.kill_pulse()
            monitor.stop()
            time.sleep(rng.uniform(0.5, 2.0))
            t_spawn = now()
            stage.start_pulse()
            t_back = wait_for(lambda: stage.pulse_answers() and now(), 10, 0.0)
            stream = {}

            def watch_streams():  # when the player's stream shows on the new server, and runs
                end = t_back + timeout
                while now() < end and "uncorked" not in stream:
                    listed = stage.listed("sink-inputs", short=False)
                    t = now()
                    if "Sink Input #" in listed:
                        stream.setdefault("at", t)
                    if "Corked: no" in listed:
                        stream["uncorked"] = t
                    time.sleep(0.005)
            watcher = threading.Thread(target=watch_streams, daemon=True)
            watcher.start()
            monitor = Monitor(stage)
            heard = monitor.wait_loud(t_back, timeout)
            watcher.join()
            first = monitor.first_data()
            result = dict(heard=(heard - t_back) * 1000 if heard else None,
                          recorder=(first - t_back) * 1000 if first else None,
                          daemon=(t_back - t_spawn) * 1000,
                          already=bool(heard is not None and monitor.chunks[0][1] >= LOUD),
                          **{key: (stream[key] - t_back) * 1000 for key in stream})
            results.append(result)
            if heard is None:
                try:
                    player["stop"]()
                    t0 = now()
                    player["play"]()
                    result["replay"] = monitor.wait_loud(t0, 5) is not None
                except (OSError, RuntimeError) as problem:
                    result["replay"] = "failed: %s" % problem
                break
            monitor.stop()
            monitor = None
            player["stop"]()
            time.sleep(0.3)
        return results
    finally:
        if monitor:
            monitor.stop()
        if player:
            player["close"]()
        stage.close()


def velmora_return_player(binary, folder):
    def start(stage):
        player = Velmora(stage, binary, pedals=False)
        player.command("load_show_folder " + json.dumps({"folder": folder}))
        player.command("show_start")
        return dict(play=lambda: player.command("transport_play"), stop=lambda: player.command("transport_stop"),
                    close=player.close)
    return start


def mpv_return_player(tone):
    def start(stage):
        player = Mpv(stage, tone)

        def stop():
            try:
                player.send("set_property", "pause", True)
                player.send("seek", 0, "absolute")
            except OSError:
                pass
        return dict(play=lambda: player.send("set_property", "pause", False), stop=stop, close=player.close)
    return start


# ---- the run ---------------------------------------------------------------------------------------
def fmt(values, digits=1):
    if not values:
        return "–"
    m, p90, top = quantiles(values)
    return " / ".join("%.*f" % (digits, v) for v in (m, p90, top))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append", default=[], metavar="LABEL=DIR",
                        help="a build folder to measure under LABEL (repeatable; in order)")
    parser.add_argument("--presses", type=int, default=60)
    parser.add_argument("--restarts", type=int, default=30, help="Stop and Play 100 ms apart, per player")
    parser.add_argument("--gap-seconds", type=int, default=60)
    parser.add_argument("--idle-seconds", type=int, default=20)
    parser.add_argument("--returns", type=int, default=6, help="output-return repetitions per player")
    parser.add_argument("--quick", action="store_true", help="10 presses, 10 s songs, 5 s idle, 2 returns")
    parser.add_argument("--only", default="latency,gaps,idle,return", help="which parts, comma-separated")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    if args.quick:
        args.presses, args.restarts, args.gap_seconds, args.idle_seconds, args.returns = 10, 5, 10, 5, 2
    parts = set(args.only.split(","))
    builds = []
    for item in args.build:
        label, _, folder = item.partition("=")
        cli = os.path.join(os.path.abspath(folder), "apps", "cli", "velmora-cli")
        window = os.path.join(os.path.abspath(folder), "apps", "desktop", "shell", "velmora")
        if not os.access(cli, os.X_OK):
            sys.exit("no velmora-cli in %s" % folder)
        builds.append((label, cli, window if os.access(window, os.X_OK) else None))
    ensure_packages()
    rng = random.Random(args.seed)
    root = tempfile.mkdtemp(prefix="velmora-stage-bench-")
    results = {"builds": {label: cli for label, cli, _ in builds}}
    try:
        # Tones at -6 dBFS: a 10 s song for the presses, the gap length (+ margin) for the gap run.
        short = os.path.join(root, "short")
        long_ = os.path.join(root, "long")
        os.makedirs(short)
        os.makedirs(long_)
        tone = os.path.join(short, "01 Tone.wav")
        long_tone = os.path.join(long_, "01 Long Tone.wav")
        subprocess.run(["sox", "-q", "-n", "-r", str(RATE), "-c", "2", tone, "synth", "10", "sine", "440", "vol",
                        "0.5"], check=True)
        subprocess.run(["sox", "-q", "-n", "-r", str(RATE), "-c", "2", long_tone, "synth", str(args.gap_seconds),
                        "sine", "440", "vol", "0.5"], check=True)
        print("stage audio benchmark — %s; %s; load average at start %s" % (
            ", ".join("%s = %s" % (label, cli) for label, cli, _ in builds), mpv_version(),
            open("/proc/loadavg").read().split()[:3]))

        if "latency" in parts:
            results["latency"] = {}
            for label, cli, _ in builds:
                log("press to sound:", label)
                results["latency"][label] = press_to_sound_velmora(root, cli, tone, args.presses,
                                                                    args.restarts, rng)
            log("press to sound: mpv")
            results["latency"]["mpv"] = press_to_sound_mpv(root, tone, args.presses, args.restarts, rng)
            report_latency(results["latency"])

        if "gaps" in parts:
            results["gaps"] = {}
            for label, cli, _ in builds:
                log("gaps:", label)
                results["gaps"][label] = gap_run(root, label, velmora_gap_starter(cli, long_), args.gap_seconds)
            log("gaps: paplay")
            results["gaps"]["paplay"] = gap_run(root, "paplay", process_starter(lambda stage: ["paplay", long_tone]),
                                                args.gap_seconds)
            log("gaps: mpv")
            results["gaps"]["mpv"] = gap_run(root, "mpv", process_starter(
                lambda stage: ["mpv", "--no-config", "--no-video", "--no-terminal", "--ao=pulse", long_tone]),
                args.gap_seconds)
            report_gaps(results["gaps"], args.gap_seconds)

        if "idle" in parts:
            results["idle"] = collections.OrderedDict()
            log("idle: sound server alone")
            results["idle"]["sound server, no client"] = idle_server(root, args.idle_seconds)
            for label, cli, window in builds:
                log("idle:", label)
                for mode, what in (("empty", "nothing loaded"), ("stopped", "song played, stopped"),
                                   ("early", "song played 1 s from the server's start, stopped")):
                    results["idle"]["%s: velmora-cli, %s" % (label, what)] = idle_velmora(
                        root, cli, short, mode, args.idle_seconds)
                if window:
                    results["idle"]["%s: velmora window, nothing loaded" % label] = idle_window(
                        root, window, args.idle_seconds)
            log("idle: mpv")
            results["idle"]["mpv --idle, file played, paused"] = idle_mpv(root, tone, args.idle_seconds)
            report_idle(results["idle"], args.idle_seconds)

        if "return" in parts:
            results["return"] = {}
            for label, cli, _ in builds:
                log("output return:", label)
                results["return"][label] = output_return(root, velmora_return_player(cli, long_), args.returns, rng,
                                                        RETURN_TIMEOUT)
            log("output return: mpv")
            results["return"]["mpv"] = output_return(root, mpv_return_player(long_tone), args.returns, rng,
                                                    RETURN_TIMEOUT)
            report_return(results["return"], RETURN_TIMEOUT)
        print("load average at the end %s" % open("/proc/loadavg").read().split()[:3])
    finally:
        shutil.rmtree(root, ignore_errors=True)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(results, f, indent=1)


def mpv_version():
    try:
        out = subprocess.run(["mpv", "--version"], capture_output=True, text=True).stdout.split("\n")[0]
        return " ".join(out.split()[:2])
    except OSError:
        return "no mpv"


def report_latency(latency):
    print("\n1. Press to sound at the sink (ms; median / p90 / max)")
    print("| player, trigger | presses (lost) | trigger → first loud 2 ms chunk | the trigger alone (→ a grabbing "
          "client reads the press) | press → sound (trigger's median taken off) | trigger → first non-silent "
          "chunk | stop → silence (trigger included) | first play (not counted) |")
    print("|---|---|---|---|---|---|---|---|")
    for label, r in latency.items():
        if "xtest" in r:
            rows = (("`xdotool key alt+2` (it exits after %s)" % fmt(r["xdo_exit"]), "raw", "xdo_seen",
                     "audible_xdo", "stop_xdo"),
                    ("XTEST Alt+2 on an open X connection", "xtest", "xtest_seen", "audible_xtest", "stop_xtest"))
        else:
            rows = (("`set_property pause false` on its open IPC socket (stop: pause, seek 0)", "raw", None,
                     "audible", "stop"),)
        lost = " (%d)" % r["lost"]
        for name, key, cost_key, audible_key, stop_key in rows:
            cost = statistics.median(r[cost_key]) if cost_key and r[cost_key] else 0.0
            print("| %s: %s | %d%s | %s | %s | **%s** | %s | %s | %s |" % (
                label, name, len(r[key]), lost, fmt(r[key]), fmt(r[cost_key], 2) if cost_key else "–",
                fmt([v - cost for v in r[key]]), fmt(r[audible_key]), fmt(r[stop_key]), warm(r)))
            lost = ""
    print("\nStop, then Play 100 ms after it (XTEST for Velmora, IPC for mpv)")
    print("| player | restarts (lost: never silent) | Play → first loud chunk after the silence "
          "(ms; median / p90 / max) |")
    print("|---|---|---|")
    for label, r in latency.items():
        heard = [v for v in r.get("restart", []) if v is not None]
        print("| %s | %d (%d) | %s |" % (label, len(heard), len(r.get("restart", [])) - len(heard), fmt(heard)))


def warm(r):
    return "%.0f" % r["warm"] if r.get("warm") is not None else "no sound"


def report_gaps(results, seconds):
    print("\n2. Gaps in a %d s tone under two CPU-bound loops (runs of |sample| <= 1 LSB longer than 2 ms)" % seconds)
    print("| player | tone heard (s) | gaps | gaps per minute | longest gap (ms) | silent in all (ms) | "
          "player CPU while playing (% of a core) | sound server CPU | the first gaps: ms at s into the song |")
    print("|---|---|---|---|---|---|---|---|---|")
    for label, r in results.items():
        g = r["gaps"]
        per_minute = len(g) * 60 / r["tone"] if r["tone"] else float("nan")
        print("| %s | %.1f | %d | %.1f | %s | %.0f | %.1f | %.1f | %s |" % (
            label, r["tone"], len(g), per_minute, "%.1f" % max(g) if g else "–", sum(g), r["cpu"], r["server"],
            ", ".join("%.1f at %.2f" % pair for pair in list(zip(g, r["at"]))[:5]) or "–"))


def report_idle(results, seconds):
    print("\n3. Idle cost over %d s (%% of one core; PSS in MiB)" % seconds)
    print("| what | processes | their CPU: utime+stime / schedstat | wake-ups per s | sound server CPU: utime+stime "
          "/ schedstat | its wake-ups per s | together (utime+stime) | together (schedstat) | their PSS | "
          "sound server PSS |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for label, r in results.items():
        print("| %s | %d | %.2f / %.2f | %.0f | %.2f / %.2f | %.0f | **%.2f** | %.2f | %.1f | %.1f |" % (
            label, r["procs"], r["cpu"], r["cpu_ns"], r["wakeups"], r["server"], r["server_ns"], r["server_wakeups"],
            r["cpu"] + r["server"], r["cpu_ns"] + r["server_ns"], r["pss"], r["server_pss"]))


def report_return(results, timeout):
    print("\n4. Output return: ms from `pactl info` answering again; median (max) of the repetitions")
    print("| player | returns heard | to first sound (the null sink's first block included) | each | to the player's "
          "stream on the server | to it uncorked | to the recorder's first data | daemon start to answer |")
    print("|---|---|---|---|---|---|---|---|")
    for label, runs in results.items():
        heard = [r["heard"] for r in runs if r.get("heard") is not None]
        each = []
        for r in runs:
            if r.get("heard") is not None:
                each.append("%.0f%s" % (r["heard"], " (≤)" if r["already"] else ""))
            elif "error" in r:
                each.append(r["error"])
            else:
                replay = {True: "heard", False: "not heard"}.get(r.get("replay"), r.get("replay"))
                each.append("none in %d s (a new Play then: %s)" % (timeout, replay))

        def column(key):
            values = [r[key] for r in runs if r.get(key) is not None]
            return "%.0f (%.0f)" % (statistics.median(values), max(values)) if values else "–"
        print("| %s | %d of %d | %s | %s | %s | %s | %s | %s |" % (
            label, len(heard), len(runs), column("heard"), ", ".join(each), column("at"), column("uncorked"),
            column("recorder"), column("daemon")))
    print("(≤: the recorder's very first chunk was already loud: the sound came back no later than the recorder, "
          "whose first data waits for the null sink's first block after the daemon starts)")


if __name__ == "__main__":
    main()
