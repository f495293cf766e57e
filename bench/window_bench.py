#!/usr/bin/python3
"""The Velmora window: how soon it shows the show's status after the process starts, and how
much memory the app and its web processes hold after start and over a simulated show.

Run under a private X server and sound server (see BENCHMARKS.md):

    tests/tools/with-xvfb.sh tests/tools/with-pulse.sh /usr/bin/python3 bench/window_bench.py \\
        --binary build-winbench/apps/desktop/shell/velmora [--quick] [--env NAME=VALUE ...] [--log-limit N]

1. Start to status. The program is started directly, as a performer starts it, and under
   WebKitWebDriver (velmora --automation); meanwhile a thread reads the status box's pixels from
   the X server every few milliseconds (GetImage on a bare Xvfb: no window manager, the window
   sits at 0,0; the box's place is asked of the page once, in the warm-up start). "Status
   shown" is the first read alike the settled picture (anti-aliasing may differ by a shade); the
   starts under WebDriver check through the page that the settled picture is the status text
   (#status), and all starts that it is the same picture. Also when the web process started.
2. Memory of velmora and all its descendants (WebKitWebProcess, WebKitNetworkProcess): RSS,
   PSS and anonymous PSS per process (/proc/PID/smaps_rollup), and the resident pages of them
   all counted once (/proc/PID/pagemap). After start, and over a show of N actions driven
   through WebDriver: clicks on the eight buttons and real pedal presses (xdotool key alt+N,
   debounce_ms 80), each waited for until its log entry is on the page. PSS by part (Mesa, WebKit,
   flite, heap…) after start and after the show, and the total against the 150 MB target.
"""
import argparse
import array
import collections
import json
import os
import random
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "window"))
from webdriver import VelmoraWindow, wait_until  # noqa: E402

OPENPYXL_PYTHON = "/usr/bin/python3"  # Debian's, with python3-openpyxl
LOADING = "Loading…"
PFN_MASK = (1 << 55) - 1  # of a /proc/PID/pagemap entry
NOTHING = bytes(1 << 20)  # a MiB of pagemap entries of pages not present
# (kind, what, weight): half clicks over all eight buttons, half pedal presses.
ACTIONS = [("click", "show_next", 10), ("click", "show_prev", 7), ("click", "transport_play", 10),
           ("click", "transport_pause", 6), ("click", "transport_stop", 7), ("click", "show_start", 4),
           ("click", "sync_catalog", 3), ("click", "build_show", 3),
           ("pedal", "alt+5", 16), ("pedal", "alt+4", 10), ("pedal", "alt+2", 14), ("pedal", "alt+3", 10)]
PEDAL_SPACING = 0.15  # s between pedal presses: well above the 80 ms debounce


def now():
    return time.clock_gettime(time.CLOCK_BOOTTIME)  # the clock of /proc/PID/stat's starttime


def proc_start(pid):
    """When the process was created, on CLOCK_BOOTTIME (kernel ticks: 10 ms steps)."""
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")


# ---- the screen ----------------------------------------------------------------------------------
class X11:
    """Just enough of the X protocol to read pixels of the root window (no authentication:
    the private Xvfb has none)."""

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

    def _read(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise OSError("the X server closed the connection")
            data += chunk
        return bytes(data)

    def image(self, x, y, w, h):
        self.sock.sendall(struct.pack("<BBHIhhHHI", 73, 2, 5, self.root, x, y, w, h, 0xFFFFFFFF))  # GetImage
        head = self._read(32)
        if head[0] != 1:
            raise OSError("X error %d" % head[1])
        return self._read(struct.unpack_from("<I", head, 4)[0] * 4)


def alike(a, b):
    """Two pictures the same but for anti-aliasing, which varies by a shade or two between starts."""
    return len(a) == len(b) and max(abs(x - y) for x, y in zip(a, b)) <= 2


class ScreenWatch(threading.Thread):
    """Reads `region` of the screen every `interval` seconds until stopped, and keeps each change:
    (time of the read, time of the read before, pixels, number of colours)."""

    def __init__(self, screen, region, interval=0.002):
        super().__init__(daemon=True)
        self.screen, self.region, self.interval = screen, region, interval
        self.changes, self.stopping = [], threading.Event()

    def run(self):
        last_crc, last_t = None, None
        while not self.stopping.is_set():
            pixels = self.screen.image(*self.region)
            t = now()
            crc = zlib.crc32(pixels)
            if crc != last_crc:
                colours = len(set(memoryview(pixels).cast("I")[::7]))
                self.changes.append((t, last_t if last_t is not None else t, pixels, colours))
                last_crc = crc
            last_t = t
            time.sleep(self.interval)

    def settle(self, quiet=1.5, timeout=20):
        """Waits until the region has not changed for `quiet` seconds after the page was drawn."""
        wait_until(lambda: self.changes and self.changes[-1][3] > 2 and now() - self.changes[-1][0] > quiet, timeout,
                   what="the window to settle")

    def stop(self):
        self.stopping.set()
        self.join()

    def timeline(self, start):
        """ms after `start`: window mapped (first change), page drawn (first read with more than two
        colours: "Loading…" in its box), status shown (first read alike the settled picture); the
        time between that read and the one before (the figure's uncertainty); the settled picture."""
        final = self.changes[-1][2]
        mapped = self.changes[1][0]
        page = next(t for t, _, _, colours in self.changes if colours > 2)
        shown, before = next((t, prev) for t, prev, pixels, _ in self.changes if alike(pixels, final))
        return [(t - start) * 1000 for t in (mapped, page, shown)], (shown - before) * 1000, final


# ---- processes and memory --------------------------------------------------------------------------
def process_tree(pid):
    children = collections.defaultdict(list)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    children[int(f.read().rsplit(")", 1)[1].split()[1])].append(int(entry))
            except OSError:
                pass
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children[p])
    return tree


def resident_frames(pid):
    """The physical page frames `pid` has resident (from /proc/PID/pagemap; needs root for the
    frame numbers), read only for the mappings smaps shows resident pages in."""
    frames, page = set(), os.sysconf("SC_PAGE_SIZE")
    with open("/proc/%d/smaps" % pid) as smaps, open("/proc/%d/pagemap" % pid, "rb") as pagemap:
        for line in smaps:
            first = line.split(None, 1)[0]
            if "-" in first and not first.endswith(":"):
                start, end = (int(x, 16) for x in first.split("-"))
            elif first == "Rss:" and int(line.split()[1]) > 0:
                pagemap.seek(start // page * 8)
                for offset in range(0, (end - start) // page * 8, len(NOTHING)):  # some mappings span GiBs
                    chunk = pagemap.read(min(len(NOTHING), (end - start) // page * 8 - offset))
                    if chunk != NOTHING[:len(chunk)]:
                        frames.update(e & PFN_MASK for e in array.array("Q", chunk) if e >> 63 and e & PFN_MASK)
    return frames


def process_name(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return os.path.basename(f.read().split(b"\0")[0].decode())


def other_webkit_users(tree):
    """How many processes outside `tree` have WebKit mapped: they share its pages, so the tree's
    PSS is lower while they run."""
    count = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) not in tree:
            try:
                with open("/proc/%s/maps" % entry) as f:
                    count += "libwebkit2gtk" in f.read()
            except OSError:
                pass
    return count


def memory(pid):
    """Of `pid` and its descendants: {"procs": {name: {"Rss", "Pss", "Pss_Anon"}}, "unique": the
    resident pages of them all, each counted once}, in KiB; and "others" (other_webkit_users)."""
    procs, frames, tree = collections.defaultdict(collections.Counter), set(), process_tree(pid)
    for p in tree:
        try:
            name = process_name(p)
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    key, _, value = line.partition(":")
                    if key in ("Rss", "Pss", "Pss_Anon"):
                        procs[name][key] += int(value.split()[0])
            frames |= resident_frames(p)
        except (OSError, IndexError):
            pass
    return {"procs": procs, "unique": len(frames) * os.sysconf("SC_PAGE_SIZE") // 1024,
            "others": other_webkit_users(set(tree))}


# Where the PSS is, by mapping: the libraries that make up the window's floor, the rest together.
PARTS = (("Mesa (LLVM, driver)", ("libLLVM", "_dri.so", "libgallium", "libglapi", "libEGL_mesa", "libGLX_mesa")),
         ("WebKit", ("libwebkit2gtk",)), ("JavaScriptCore", ("libjavascriptcoregtk",)),
         ("flite voices", ("libflite",)), ("ICU", ("libicu",)), ("GTK, GDK", ("libgtk-3", "libgdk-3")),
         ("heap and anonymous", ("[heap]", "[anon]", "[stack")), ("shared buffers", ("SYSV", "memfd:", "/dev/shm")),
         ("velmora", ("/velmora",)))


def pss_parts(pid):
    """{process name: {part: PSS KiB}} of `pid` and its descendants, from /proc/PID/smaps."""
    parts = collections.defaultdict(collections.Counter)
    for p in process_tree(pid):
        try:
            name, part = process_name(p), None
            with open("/proc/%d/smaps" % p) as f:
                for line in f:
                    first = line.split(None, 1)[0]
                    if "-" in first and not first.endswith(":"):
                        fields = line.split(None, 5)
                        path = fields[5].strip() if len(fields) > 5 else "[anon]"
                        part = next((label for label, keys in PARTS if any(k in path for k in keys)), "other libraries")
                    elif first == "Pss:":
                        parts[name][part] += int(line.split()[1])
        except (OSError, IndexError):
            pass
    return parts


def report_parts(label, parts):
    order = [label for label, _ in PARTS] + ["other libraries"]
    print("\nPSS by part, %s (MiB)\n| part | %s | in all |\n|---|%s---|"
          % (label, " | ".join(NAMES), "---|" * len(NAMES)))
    for part in order:
        cells = [parts[name][part] for name in NAMES]
        print("| %s | %s | %s |" % (part, " | ".join(mib(c) for c in cells), mib(sum(cells))))


TARGET_KIB = 150 * 1000 * 1000 // 1024  # 150 MB


def total(mem, key):
    return sum(m[key] for m in mem["procs"].values())


def mib(kib):
    return "%.1f" % (kib / 1024)


NAMES = ("velmora", "WebKitWebProcess", "WebKitNetworkProcess")
MEMORY_HEADER = ("velmora | WebKitWebProcess | WebKitNetworkProcess | total RSS | total PSS | all pages once | "
                 "other WebKit processes", "---|---|---|---|---|---|---")


PSS_NOTE = ("(PSS shares each page among all processes that map it: other WebKit processes on the machine lower it; "
            "all pages once counts the app's resident pages once each, whatever else runs)")


def memory_cells(mem):
    """Table cells: each process's RSS / PSS / anonymous PSS, then the totals (MiB)."""
    cells = [" / ".join(mib(mem["procs"][name][k]) for k in ("Rss", "Pss", "Pss_Anon")) for name in NAMES]
    unique = mib(mem["unique"]) if mem["unique"] else "n/a (not root)"
    return " | ".join(cells + [mib(total(mem, "Rss")), "**%s**" % mib(total(mem, "Pss")), unique, str(mem["others"])])


def median_memory(mems):
    procs = {name: {k: statistics.median(m["procs"][name][k] for m in mems) for k in ("Rss", "Pss", "Pss_Anon")}
             for name in NAMES}
    return {"procs": procs, "unique": statistics.median(m["unique"] for m in mems),
            "others": max(m["others"] for m in mems)}


def wait_gone(pid, timeout=20):
    wait_until(lambda: not os.path.exists("/proc/%d/stat" % pid) or " Z " in open("/proc/%d/stat" % pid).read(),
               timeout, what="velmora %d to exit" % pid)


# ---- a home of its own -------------------------------------------------------------------------
def make_env(root, extra, debounce_ms=None):
    env = dict(os.environ, HOME=root, XDG_DATA_HOME=os.path.join(root, "data"), **extra)
    for name in ("VELMORA_ROOT", "USERPROFILE"):
        env.pop(name, None)
    if debounce_ms is not None:
        data = os.path.join(root, "data", "app.velmora.desktop")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "config.hotkey.json"), "w") as f:
            json.dump({"debounce_ms": debounce_ms}, f)
    return env


def fill_show_order(workbook):
    """Puts 1, 2, 3... into the "Show Order" column, as a user would in a spreadsheet program."""
    script = """
import sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
sheet = book.worksheets[0]
column = [c.value for c in sheet[1]].index("Show Order") + 1
for order, row in enumerate(range(2, sheet.max_row + 1), 1):
    sheet.cell(row=row, column=column, value=order)
book.save(sys.argv[1])
"""
    subprocess.run([OPENPYXL_PYTHON, "-c", script, workbook], check=True)


# ---- 1. start to status ------------------------------------------------------------------------
# The status box without its border and rounded corners, whose anti-aliasing differs by a shade
# from one start to the next; its text is all inside.
STATUS_RECT = """const r = document.getElementById("status").getBoundingClientRect();
return [r.left + 16, r.top + 16, r.width - 32, r.height - 32].map(Math.round);"""


def status_region(binary, env):
    """Where the status box is on the screen, asked of the page once its status is set. The window
    sits at 0,0 of the bare X server and the web view fills it, so page and screen agree."""
    with VelmoraWindow(binary, env) as window:
        window.wait_for_text("#status", lambda t: t != LOADING)
        region = tuple(window.execute(STATUS_RECT))
        pid = window.app_pid()
    wait_gone(pid)
    return region


def launch(binary, env, screen, region, driver):
    """One start: the timeline (ms: web process started, window mapped, page drawn, status shown),
    its uncertainty, the settled picture, memory after start, and under the driver when the
    session opened and the first read of #status answered (ms), its text then and once settled."""
    wait_until(lambda: len(set(screen.image(*region)[::97])) == 1, 10, what="an empty screen before a launch")
    watch = ScreenWatch(screen, region)
    watch.start()
    extra = {}
    if driver:
        window = VelmoraWindow(binary, env)
        window.start()
        ready = now()
        pid = window.app_pid()
        start = proc_start(pid)
        extra = {"at_session": window.text("#status")}  # the first command waits for the page's load
        extra.update(session=(ready - start) * 1000, first_read=(now() - start) * 1000)
    else:
        start = now()
        process = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pid = process.pid
        assert abs(proc_start(pid) - start) < 0.02, "process start and launch disagree"
    try:
        watch.settle()
        mem = memory(pid)
        spawned = {process_name(p): (proc_start(p) - start) * 1000 for p in process_tree(pid)[1:]}
        if driver:
            extra["settled"] = window.text("#status")
    finally:
        watch.stop()
        if driver:
            window.close()
        else:
            process.terminate()
            process.wait(20)
    wait_gone(pid)
    times, step, picture = watch.timeline(start)
    return dict(extra, times=[spawned["WebKitWebProcess"]] + times, step=step, picture=picture, memory=mem)


def start_to_status(binary, extra_env, launches, screen):
    home = tempfile.TemporaryDirectory(prefix="velmora-bench-start-")
    env = make_env(home.name, extra_env)
    region = status_region(binary, env)  # also the warm-up: creates the data folder, fills caches
    runs = {mode: [launch(binary, env, screen, region, driver=mode == "driver") for _ in range(launches)]
            for mode in ("direct", "driver")}
    home.cleanup()
    return region, runs


def report_start(region, runs):
    print("\n1. From process start to the status text shown (ms; median / max over %d launches)" % len(runs["direct"]))
    print("| launch | web process started | window mapped | page drawn (\"Loading…\") | status shown | read step at "
          "status |\n|---|---|---|---|---|---|")
    for mode, label in (("direct", "velmora"), ("driver", "WebKitWebDriver → velmora --automation")):
        cols = [[r["times"][i] for r in runs[mode]] for i in range(4)] + [[r["step"] for r in runs[mode]]]
        print("| %s | %s |" % (label, " | ".join("%.0f / %.0f" % (statistics.median(c), max(c)) for c in cols)))
    sessions, reads = [r["session"] for r in runs["driver"]], [r["first_read"] for r in runs["driver"]]
    early = sum(r["at_session"] == LOADING for r in runs["driver"])
    reference = runs["driver"][0]["picture"]
    differ = sum(not alike(r["picture"], reference) for mode in runs for r in runs[mode])
    print("Status box read at %s (x, y, width, height); settled #status under WebDriver: %s; settled pictures "
          "unlike the first one under WebDriver: %d" % (region, " / ".join(sorted({r["settled"] for r in runs["driver"]})),
                                                        differ))
    ahead = statistics.median(r["times"][3] - r["first_read"] for r in runs["driver"])
    print("WebDriver: session open %.0f ms after start, first read of #status answered %.0f ms (medians; max %.0f, "
          "%.0f); it read \"Loading…\" in %d of %d launches; the status was on screen %.0f ms after that read "
          "(median)" % (statistics.median(sessions), statistics.median(reads), max(sessions), max(reads), early,
                        len(sessions), ahead))
    print("(start: the moment before fork; under WebDriver /proc starttime, in 10 ms ticks, as is the web process's)")

    print("\nMemory after start (MiB, median over launches; per process RSS / PSS / anonymous PSS)")
    print("| launch | %s |\n|---|%s|" % MEMORY_HEADER)
    for mode in ("direct", "driver"):
        print("| %s | %s |" % (mode, memory_cells(median_memory([r["memory"] for r in runs[mode]]))))
    print(PSS_NOTE)


# ---- 2. a show ---------------------------------------------------------------------------------
WAIT_LOG = """
const [n, ms, done] = arguments;
const log = document.getElementById("log"), end = Date.now() + ms;
(function check() {
  const count = log.childNodes.length;
  if (count >= n || Date.now() > end) done(count); else setTimeout(check, 5);
})();
"""
LOG_STATE = "const log = document.getElementById('log'); return [log.childNodes.length, log.textContent.length];"
# Removes all but the newest arguments[0] log entries; returns how many it removed.
TRIM_LOG = """
const log = document.getElementById("log"), removed = Math.max(0, log.childNodes.length - arguments[0]);
for (let i = 0; i < removed; i++) log.firstChild.remove();
return removed;
"""


def show(binary, extra_env, actions, songs=5, log_limit=None):
    home = tempfile.TemporaryDirectory(prefix="velmora-bench-show-")
    env = make_env(home.name, extra_env, debounce_ms=80)
    book = os.path.join(home.name, "Desktop", "Song Book")
    os.makedirs(book)
    for i in range(songs):
        subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "2", os.path.join(book, "%02d Tone.wav" % (i + 1)),
                        "synth", "3", "sine", str(330 + 55 * i)], check=True)
    samples = []
    with VelmoraWindow(binary, env) as window:
        pid = window.app_pid()
        window.wait_for_text("#status", lambda t: t != LOADING)

        def count():
            return window.execute(LOG_STATE)[0]

        def act(css, entries, timeout=30):
            expected = count() + entries
            window.click(css)
            got = window.execute_async(WAIT_LOG, expected, timeout * 1000)
            assert got >= expected, "no answer to %s in the log" % css

        def sample(label):
            time.sleep(3)  # let the last action's work and the page settle
            samples.append((label, memory(pid), window.execute(LOG_STATE)))

        sample("after start")
        parts = [("after start", pss_parts(pid))]
        act("button[data-cmd='sync_catalog']", 2)
        fill_show_order(os.path.join(book, "catalogs", "Song Book.xlsx"))
        act("button[data-cmd='build_show']", 2)
        act("button[data-cmd='show_start']", 2)
        built = window.text("#status")
        sample("0")

        rng = random.Random(1)
        kinds = collections.Counter()
        expected, missed, last_press, elapsed = count(), 0, 0.0, 0.0
        checkpoints = {round(actions * k / 4) for k in (1, 2, 3, 4)}
        for i in range(1, actions + 1):
            began = time.monotonic()
            kind, what, _ = rng.choices(ACTIONS, weights=[a[2] for a in ACTIONS])[0]
            kinds[kind] += 1
            if kind == "click":
                window.click("button[data-cmd='%s']" % what)
                expected += 2  # "… Label", then "✓ Label" or "✗ Label"
            else:
                time.sleep(max(0.0, last_press + PEDAL_SPACING - time.monotonic()))
                subprocess.run(["xdotool", "key", what], check=True)
                last_press = time.monotonic()
                expected += 1  # the pedal's hotkey-log line
            got = window.execute_async(WAIT_LOG, expected, 10000)
            if got < expected:
                missed += expected - got
                expected = got
            if log_limit is not None and i % 50 == 0:  # as a page that kept only its newest entries
                expected -= window.execute(TRIM_LOG, log_limit)
            elapsed += time.monotonic() - began  # the pauses for samples are not part of the show
            if i in checkpoints:
                sample(str(i))
        parts.append(("after %d actions" % actions, pss_parts(pid)))
        entries = window.execute("return Array.from(document.getElementById('log').childNodes, n => n.textContent)")
        final_status = window.text("#status")
    home.cleanup()
    firsts = [e.split("] ", 1)[-1].split("\n")[0] for e in entries]  # without the "[hh:mm:ss] " stamp
    outcomes = collections.Counter(f.split(":")[0] for f in firsts if f[:1] in "✓✗")
    return dict(samples=samples, kinds=kinds, missed=missed, elapsed=elapsed, built=built,
                final_status=final_status, outcomes=outcomes, parts=parts)


def report_show(result, actions):
    print("\n2. Memory over a show of %d actions (%d clicks, %d pedal presses) in %.0f s (MiB; per process RSS / PSS / "
          "anonymous PSS)"
          % (actions, result["kinds"]["click"], result["kinds"]["pedal"], result["elapsed"]))
    print("| actions | log entries | log text (chars) | %s |\n|---|---|---|%s|" % MEMORY_HEADER)
    for label, mem, (entries, chars) in result["samples"]:
        print("| %s | %d | %d | %s |" % (label, entries, chars, memory_cells(mem)))
    print(PSS_NOTE)
    first, last = result["samples"][1][1], result["samples"][-1][1]
    print("Growth from 0 to %d actions: PSS %+.1f MiB, anonymous PSS %+.1f MiB, all pages once %+.1f MiB" %
          (actions, (total(last, "Pss") - total(first, "Pss")) / 1024,
           (total(last, "Pss_Anon") - total(first, "Pss_Anon")) / 1024, (last["unique"] - first["unique"]) / 1024))
    start, end = result["samples"][0][1], last
    print("PSS in all after start %.1f MiB, after %d actions %.1f MiB (target: under 150 MB = %.1f MiB: %s); other "
          "WebKit processes at those readings: %d, %d"
          % (total(start, "Pss") / 1024, actions, total(end, "Pss") / 1024, TARGET_KIB / 1024,
             "met" if max(total(start, "Pss"), total(end, "Pss")) < TARGET_KIB else "not met", start["others"],
             end["others"]))
    print("Status after the setup: %s; at the end: %s" % (result["built"], result["final_status"]))
    print("Log entries not seen within 10 s (dropped presses): %d" % result["missed"])
    print("Outcomes: " + ", ".join("%s %d" % kv for kv in sorted(result["outcomes"].items())))
    for label, parts in result["parts"]:
        report_parts(label, parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default="build-winbench/apps/desktop/shell/velmora")
    parser.add_argument("--launches", type=int, default=10)
    parser.add_argument("--actions", type=int, default=1000)
    parser.add_argument("--quick", action="store_true", help="3 launches and 100 actions")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="an environment variable for every start (e.g. WEBKIT_DISABLE_COMPOSITING_MODE=1)")
    parser.add_argument("--log-limit", type=int, metavar="N",
                        help="every 50 actions, remove all but the newest N log entries (what the show costs without "
                             "the log)")
    parser.add_argument("--skip-start", action="store_true", help="only the show")
    parser.add_argument("--skip-show", action="store_true", help="only the starts")
    args = parser.parse_args()
    if args.quick:
        args.launches, args.actions = 3, 100
    binary = os.path.abspath(args.binary)
    extra_env = dict(e.split("=", 1) for e in args.env)
    print("velmora window benchmark: %s, %s%s" % (binary, " ".join(args.env) or "default environment",
                                                 ", log kept to %d entries" % args.log_limit if args.log_limit else ""))
    if not args.skip_start:
        report_start(*start_to_status(binary, extra_env, args.launches, X11(os.environ["DISPLAY"])))
    if not args.skip_show:
        report_show(show(binary, extra_env, args.actions, log_limit=args.log_limit), args.actions)


if __name__ == "__main__":
    main()
