#!/usr/bin/env python3
"""Does a show action wait for Build Live Show Setlist? Press-to-action of the foot pedals and the
page's script round trip, with the show idle and while a Build of a large Song Book runs, for one
or more builds of Velmora measured in the same run (see BENCHMARKS.md, "The show during a Build").

Run it under a private X server and sound server (standard library only, but for Debian's
python3-openpyxl, used once to fill the Show Order column):

    tests/tools/with-xvfb.sh tests/tools/with-pulse.sh /usr/bin/python3 bench/show_road_bench.py \\
        --build before=/work/wt-old/build-release --build after=build-release

Each --build LABEL=DIR names a build folder holding apps/cli/velmora-cli and
apps/desktop/shell/velmora. Everything is measured from outside the program, so the same script
times every build:

1. Pedals (velmora-cli --pedals --stdin): a real key press through the X server with
   `xdotool key alt+5` (Next) or `alt+4` (Previous), timed from just before xdotool starts to the
   arrival of the action's "Pedal Next"/"Pedal Previous" hotkey-log line on standard output, and
   to the hotkey thread's "Foot pedal fired" line on standard error (the press read, before the
   action). Idle: a show of five songs started, one press at a time, each waited for. During a
   Build: the same show started again, `build_show` sent, and presses every --press-spacing
   seconds, not waiting for their actions, until the Build's answer line arrives; then every
   press's action is waited for.
2. The window (velmora --automation under WebKitWebDriver): two kinds of WebDriver round trip,
   each timed from the request to its answer, back to back, one kind per Build in turn:
   `execute/sync` of "return 1" (through the UI process to the page's script and back), and
   `GET /window/rect` (answered by the UI process alone, so it tells a busy UI thread from a busy
   page). Idle; then from a click on Build Live Show Setlist (sent from another thread: in a
   build whose UI thread does the Build, the click's own answer waits for it) until 1.5 s after
   the setlist file is written, split at the moment the page's log got the Build's answer
   (stamped in the page by a MutationObserver); then with the built show loaded, 1.5 s after a
   Next pedal press, to time the page drawing the long setlist anew without a Build.
   The page's clock (Date.now()) is taken onto this one through the wall clock.

The Song Book: --songs hard links of one 2-second WAV tone (sox) in HOME/Desktop/Song Book, made
into a Song Book by sync_catalog, with Show Order 1..N filled by openpyxl.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "window"))
from webdriver import VelmoraWindow  # noqa: E402
from window_bench import fill_show_order  # noqa: E402

LOADING = "Loading…"
KEYS = [("alt+5", "Next"), ("alt+4", "Previous")]
BUILD_LABEL = "Build Live Show Setlist"


def now():
    return time.monotonic()


def ms(seconds):
    return seconds * 1000.0


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ---- the library ------------------------------------------------------------------------------
def make_library(home, songs, cli):
    book = os.path.join(home, "Desktop", "Song Book")
    show = os.path.join(home, "Show")
    os.makedirs(book)
    os.makedirs(show)
    tone = os.path.join(home, "tone.wav")
    subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "2", tone, "synth", "2", "sine", "440"], check=True)
    for i in range(1, songs + 1):
        os.link(tone, os.path.join(book, "%04d Song.wav" % i))
    for i in range(1, 6):
        shutil.copy(tone, os.path.join(show, "%02d Show song.wav" % i))
    data = os.path.join(home, "data-sync")
    done = subprocess.run([cli, "--data-dir", data, "sync_catalog"], env=make_env(home), capture_output=True,
                          text=True, timeout=120)
    answer = json.loads(done.stdout)
    assert answer["ok"], answer
    workbook = os.path.join(book, "catalogs", "Song Book.xlsx")
    fill_show_order(workbook)
    return show


def make_env(home, data_home=None):
    env = dict(os.environ, HOME=home)
    for name in ("VELMORA_ROOT", "USERPROFILE"):
        env.pop(name, None)
    if data_home is not None:
        env["XDG_DATA_HOME"] = data_home
    return env


def write_hotkey_config(data):
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "config.hotkey.json"), "w") as f:
        json.dump({"debounce_ms": 80}, f)


# ---- 1. pedals through velmora-cli ------------------------------------------------------------
class Cli:
    """A velmora-cli --pedals --stdin session whose output lines are stamped as they arrive."""

    def __init__(self, binary, data, env):
        write_hotkey_config(data)
        self.proc = subprocess.Popen([binary, "--data-dir", data, "--pedals", "--stdin"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.changed = threading.Condition()
        self.out = []  # (arrival, parsed JSON)
        self.err = []  # (arrival, text)
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.out, True), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.err, False), daemon=True)]
        for reader in self.readers:
            reader.start()
        self.wait(lambda: self._find(self.err, 0, lambda t: "Foot pedal hotkeys" in t), 20, "the pedals to start")
        started = self._find(self.err, 0, lambda t: "Foot pedal hotkeys" in t)[1]
        if "started" not in started or "not started" in started or "problems" in started:
            raise RuntimeError("pedals: " + started)

    def _read(self, stream, lines, parse):
        for raw in stream:
            arrived = now()
            text = raw.decode("utf-8", "replace").rstrip("\n")
            item = json.loads(text) if parse else text
            with self.changed:
                lines.append((arrived, item))
                self.changed.notify_all()

    @staticmethod
    def _find(lines, start, predicate):
        for i in range(start, len(lines)):
            if predicate(lines[i][1]):
                return i, lines[i][1], lines[i][0]
        return None

    def wait(self, predicate, timeout, what):
        deadline = now() + timeout
        with self.changed:
            while True:
                found = predicate()
                if found:
                    return found
                left = deadline - now()
                if left <= 0:
                    raise AssertionError("timed out waiting for " + what)
                self.changed.wait(left)

    def send(self, line):
        mark = len(self.out)
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        return mark

    def answer_after(self, mark):
        """The first answer line at or after `mark`, or None."""
        return self._find(self.out, mark, lambda item: "event" not in item)

    def ask(self, line, timeout=60):
        mark = self.send(line)
        found = self.wait(lambda: self.answer_after(mark), timeout, line)
        return found[1]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def is_action(item, name):
    if item.get("event") != "hotkey-log":
        return False
    payload = item.get("payload", "")
    return payload[:1] in "✓✗" and payload[1:].lstrip().startswith("Pedal " + name)


def press(key):
    began = now()
    subprocess.run(["xdotool", "key", key], check=True)
    return began, now()


def start_show(cli, show):
    answer = cli.ask("load_show_folder " + json.dumps({"folder": show}))
    assert answer["ok"], answer
    answer = cli.ask("show_start")
    assert answer["ok"], answer
    time.sleep(0.3)  # the first song's load done


def pedals(binary, home, data, show, idle_presses, builds, spacing):
    """Press-to-action, idle and during Builds: lists of ms, and the Builds' own durations."""
    env = make_env(home)
    cli = Cli(binary, data, env)
    got = {key: [] for key in ("idle", "idle_fired", "idle_after_fired", "during", "during_fired",
                               "during_after_fired", "build_ms", "presses_per_build")}
    got.update(lost=0, unread=0, before_answer=0, failed=0)
    try:
        start_show(cli, show)
        # Idle: one press at a time, each waited for.
        for i in range(idle_presses):
            key, name = KEYS[i % 2]
            out_mark, err_mark = len(cli.out), len(cli.err)
            began, _ = press(key)
            found = cli.wait(lambda: cli._find(cli.out, out_mark, lambda item: is_action(item, name)), 10,
                             "the idle press's action")
            got["idle"].append(ms(found[2] - began))
            fired = cli._find(cli.err, err_mark, lambda t: "Foot pedal fired" in t)
            if fired:
                got["idle_fired"].append(ms(fired[2] - began))
                got["idle_after_fired"].append(ms(found[2] - fired[2]))
            time.sleep(max(0.0, began + spacing - now()))
        # During a Build: presses at a steady pace until the Build answers.
        for _ in range(builds):
            start_show(cli, show)
            err_mark = len(cli.err)
            mark = cli.send("build_show")
            sent = now()
            presses = []  # [began, name, fired, acted]
            i = 0
            while True:
                slot = sent + 0.02 + i * spacing
                while now() < slot and not cli.answer_after(mark):
                    time.sleep(min(0.002, max(0.0, slot - now())))
                if cli.answer_after(mark):
                    break
                key, name = KEYS[i % 2]
                began, _ = press(key)
                presses.append([began, name, None, None])
                i += 1
            answered = cli.answer_after(mark)
            got["build_ms"].append(ms(answered[2] - sent))
            got["presses_per_build"].append(len(presses))
            if not answered[1].get("ok"):
                raise RuntimeError("build_show: %r" % answered[1])
            # Every press's action; the k-th press of a kind goes with the k-th line of that kind
            # (where presses wait for the Build, they go on in no set order once it is over, all
            # within a millisecond or two, so the pairing costs the figures next to nothing).
            for name in ("Next", "Previous"):
                mine = [p for p in presses if p[1] == name]
                try:
                    cli.wait(lambda: len([1 for _, item in cli.out[mark:] if is_action(item, name)]) >= len(mine),
                             15, "the actions of the presses during the Build")
                except AssertionError:
                    pass
                lines = [(t, item) for t, item in cli.out[mark:] if is_action(item, name)]
                got["lost"] += max(0, len(mine) - len(lines))
                for p, (arrived, item) in zip(mine, lines):
                    p[3] = arrived
                    got["failed"] += item["payload"].startswith("✗")
                    got["before_answer"] += arrived < answered[2]
            # The hotkey thread reads presses one after another: the k-th "fired" is the k-th press.
            fired = [t for t, text in cli.err[err_mark:] if "Foot pedal fired" in text]
            got["unread"] += max(0, len(presses) - len(fired))  # two presses closer than the debounce
            for p, t in zip(presses, fired):
                p[2] = t
            for began, _, fired_at, acted in presses:
                if acted is not None:
                    got["during"].append(ms(acted - began))
                if fired_at is not None:
                    got["during_fired"].append(ms(fired_at - began))
                if fired_at is not None and acted is not None:
                    got["during_after_fired"].append(ms(acted - fired_at))
            time.sleep(0.3)
    finally:
        cli.close()
    return got


# ---- 2. the page's script round trip in the window ------------------------------------------
# Page-side clocks (Date.now(), the wall clock in ms): when the Build's answer reached the log, and
# when the setlist was drawn anew (a MutationObserver's callback runs once the drawing script is
# done).
WATCH = """
const bench = window.__bench || (window.__bench = {});
(bench.observers || []).forEach((o) => o.disconnect());
const log = document.getElementById("log"), list = document.getElementById("setlist");
const from = log.textContent.length;
bench.answer = 0;
bench.drawn = [];
bench.observers = [
  new MutationObserver(() => {
    const text = log.textContent.slice(from);
    if (!bench.answer && (text.includes("✓ %s") || text.includes("✗ %s"))) bench.answer = Date.now();
  }),
  new MutationObserver(() => bench.drawn.push(Date.now())),
];
bench.observers[0].observe(log, {childList: true, characterData: true, subtree: true});
bench.observers[1].observe(list, {childList: true});
return 1;
""" % (BUILD_LABEL, BUILD_LABEL)
WATCHED = "return [window.__bench.answer, window.__bench.drawn];"


def probe(w, kind):
    if kind == "script":
        assert w.execute("return 1") == 1
    else:  # the window's size: answered by the UI process alone, without the web process
        w._session("GET", "/window/rect")


def probe_until(w, kind, stop, gap=0.005):
    """Back-to-back round trips of one kind until stop() is true: [(sent, ms)]. One kind at a
    time: with both kinds in flight at once, "return 1" took 16-20 ms instead of 3 throughout a
    Build in one of the builds measured, which would hide what the Build itself does."""
    probes = []
    while not stop():
        sent = now()
        probe(w, kind)
        probes.append((sent, ms(now() - sent)))
        time.sleep(gap)
    return probes


KINDS = ("script", "rect")


def window(binary, home, data_home, idle_probes, builds, presses, output):
    write_hotkey_config(os.path.join(data_home, "app.velmora.desktop"))
    show_file = os.path.join(home, "Desktop", "Song Book", "setlists", "Live Show.xlsx")
    wall = time.time() - now()  # page clock (wall, ms) to this one: t / 1000 - wall
    got = {"build_ms": [], "click_ms": [], "drawn_ms": [], "draws": [], "press_drawn_ms": []}
    for kind in KINDS:
        for phase in ("idle", "during", "after", "press"):
            got["%s_%s" % (phase, kind)] = []
    with VelmoraWindow(binary, make_env(home, data_home), output=output) as w:
        w.wait_for_text("#status", lambda t: t != LOADING)
        time.sleep(1.0)
        for _ in range(idle_probes):
            for kind in KINDS:
                sent = now()
                probe(w, kind)
                got["idle_" + kind].append(ms(now() - sent))
                time.sleep(0.01)
        for i in range(builds):
            kind = KINDS[i % 2]
            w.execute(WATCH)
            before = os.stat(show_file).st_mtime_ns if os.path.exists(show_file) else 0
            clicked = {}

            def click():
                w.click("button[data-cmd='build_show']")
                clicked["at"] = now()

            thread = threading.Thread(target=click)
            began = now()
            thread.start()
            written = []

            def done():
                # The setlist file is written at the end of the Build; go on for 1.5 s after it
                # so that the answer and the new list reach the page.
                if not written and os.path.exists(show_file) and os.stat(show_file).st_mtime_ns != before:
                    written.append(now())
                if now() - began > 120:
                    raise AssertionError("the Build wrote no setlist")
                return written and now() > written[0] + 1.5 and not thread.is_alive()

            probes = probe_until(w, kind, done)
            thread.join()
            answer, drawn = w.execute(WATCHED)
            if not answer:
                raise AssertionError("the Build's answer is not in the page's log")
            answer = answer / 1000.0 - wall
            got["build_ms"].append(ms(answer - began))
            got["click_ms"].append(ms(clicked["at"] - began))
            got["draws"].append(len(drawn))
            if drawn:
                got["drawn_ms"].append(ms(drawn[-1] / 1000.0 - wall - began))
            got["during_" + kind] += [rt for sent, rt in probes if sent < answer]
            got["after_" + kind] += [rt for sent, rt in probes if sent >= answer]
            time.sleep(0.5)
        # The same list drawn without a Build: a Next pedal with the built show loaded.
        for i in range(presses):
            w.execute(WATCH)
            began = now()
            key = subprocess.Popen(["xdotool", "key", "alt+5"])  # Next: the current song moves on
            probes = probe_until(w, KINDS[i % 2], lambda: now() > began + 1.5)
            key.wait()
            _, drawn = w.execute(WATCHED)
            if drawn:
                got["press_drawn_ms"].append(ms(drawn[-1] / 1000.0 - wall - began))
            got["press_" + KINDS[i % 2]] += [rt for _, rt in probes]
            time.sleep(0.3)
    return got


# ---- report -----------------------------------------------------------------------------------
def summary(values):
    if not values:
        return "–"
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(round(0.9 * (len(values) - 1))))]
    return "%.1f / %.1f / %.1f (n=%d)" % (statistics.median(values), p90, values[-1], len(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append", required=True, metavar="LABEL=DIR",
                        help="a build folder with apps/cli/velmora-cli and apps/desktop/shell/velmora")
    parser.add_argument("--songs", type=int, default=2000)
    parser.add_argument("--builds", type=int, default=30, help="Builds with pedal presses, per build folder")
    parser.add_argument("--window-builds", type=int, default=18, help="Builds clicked in the window, per build folder")
    parser.add_argument("--idle-presses", type=int, default=45)
    parser.add_argument("--idle-probes", type=int, default=60)
    parser.add_argument("--list-presses", type=int, default=6,
                        help="window: pedal presses with the built show loaded, to time drawing the list")
    parser.add_argument("--press-spacing", type=float, default=0.15, help="s between presses (debounce: 80 ms)")
    parser.add_argument("--rounds", type=int, default=3,
                        help="measure every build this many times in turn, with builds/rounds Builds each")
    parser.add_argument("--only", default="pedals,window")
    parser.add_argument("--json", help="write the raw figures here")
    args = parser.parse_args()
    subjects = []
    for item in args.build:
        label, _, folder = item.partition("=")
        subjects.append((label, os.path.abspath(folder)))
    parts = args.only.split(",")
    if not os.environ.get("DISPLAY") or not os.environ.get("PULSE_SERVER"):
        sys.exit("run under tests/tools/with-xvfb.sh tests/tools/with-pulse.sh")

    home = tempfile.mkdtemp(prefix="velmora-show-road-")
    results = {label: {} for label, _ in subjects}
    try:
        began = now()
        show = make_library(home, args.songs, os.path.join(subjects[-1][1], "apps", "cli", "velmora-cli"))
        print("library: %d songs with Show Order in %.1f s; load %s" % (args.songs, now() - began, load_average()),
              flush=True)
        per_round = max(1, args.builds // args.rounds)
        window_per_round = max(1, args.window_builds // args.rounds)
        for r in range(args.rounds):
            for label, folder in subjects:
                tag = "%s-%d" % (label, r)
                if "pedals" in parts:
                    load = load_average()
                    got = pedals(os.path.join(folder, "apps", "cli", "velmora-cli"), home,
                                 os.path.join(home, "data-" + tag), show, args.idle_presses // args.rounds,
                                 per_round, args.press_spacing)
                    got["load"] = [load, load_average()]
                    merge(results[label].setdefault("pedals", {}), got)
                    print("%s pedals round %d: load %s; idle %s; during %s; Build %s" % (
                        label, r + 1, load, summary(got["idle"]), summary(got["during"]), summary(got["build_ms"])),
                        flush=True)
                if "window" in parts:
                    load = load_average()
                    got = window(os.path.join(folder, "apps", "desktop", "shell", "velmora"), home,
                                 os.path.join(home, "xdg-" + tag), args.idle_probes // args.rounds,
                                 window_per_round, args.list_presses // args.rounds,
                                 os.path.join(home, "window-%s.log" % tag))
                    got["load"] = [load, load_average()]
                    merge(results[label].setdefault("window", {}), got)
                    print("%s window round %d: load %s; return 1 idle %s, during %s; Build %s" % (
                        label, r + 1, load, summary(got["idle_script"]), summary(got["during_script"]),
                        summary(got["build_ms"])),
                        flush=True)
        print("total %.0f s" % (now() - began))
    finally:
        shutil.rmtree(home, ignore_errors=True)

    print("\nms: median / p90 / max (n)")
    for label, _ in subjects:
        got = results[label]
        if "pedals" in got:
            p = got["pedals"]
            print("%s pedals (load %s):" % (label, ", ".join(p["load"])))
            print("  idle       press → action  %s" % summary(p["idle"]))
            print("  idle       press → fired   %s" % summary(p["idle_fired"]))
            print("  Build      press → action  %s" % summary(p["during"]))
            print("  Build      press → fired   %s" % summary(p["during_fired"]))
            print("  idle       fired → action  %s" % summary(p["idle_after_fired"]))
            print("  Build      fired → action  %s" % summary(p["during_after_fired"]))
            print("  Build duration             %s" % summary(p["build_ms"]))
            print("  presses per Build: %s" % p["presses_per_build"])
            print("  presses during Builds: %d acted before the Build's answer, %d without action (%d of them not"
                  " fired: debounce), %d answered ✗" % (p["before_answer"], p["lost"], p["unread"], p["failed"]))
        if "window" in got:
            w = got["window"]
            print("%s window (load %s):" % (label, ", ".join(w["load"])))
            for kind, what in (("script", "return 1 (UI + web process)"), ("rect", "window rect (UI process)")):
                print("  %s:" % what)
                print("    idle                       %s" % summary(w["idle_" + kind]))
                print("    Build, before its answer   %s" % summary(w["during_" + kind]))
                print("    1.5 s after the answer     %s" % summary(w["after_" + kind]))
                print("    1.5 s after a pedal press  %s" % summary(w["press_" + kind]))
            print("  Build click request        %s" % summary(w["click_ms"]))
            print("  Build duration (page)      %s  (click to the answer in the log)" % summary(w["build_ms"]))
            print("  list drawn (last time)     %s  (click to the new setlist on the page)" % summary(w["drawn_ms"]))
            print("  list drawings per Build: %s" % w["draws"])
            print("  list drawn after a press   %s" % summary(w["press_drawn_ms"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1, ensure_ascii=False)


def merge(into, got):
    for key, value in got.items():
        if isinstance(value, list):
            into.setdefault(key, []).extend(value)
        else:
            into[key] = into.get(key, 0) + value


if __name__ == "__main__":
    main()
