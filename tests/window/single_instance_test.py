#!/usr/bin/env python3
"""One Velmora window per data folder: a second start of velmora brings the open window to the
front (restored when minimised) and ends with status 0 within 5 s, with a session bus and
without one; a killed window keeps no later start from opening its own; and windows of different
data folders stay apart.

Runs under tests/tools/with-xvfb.sh and tests/tools/with-pulse.sh. VELMORA_WINDOW names the
binary. velmora is started as a user starts it (no WebDriver); the X server's windows and the
processes say what happened. Each case has its own HOME (so its own data folder), its own
runtime folder and, where it has one, its own session bus (dbus-daemon)."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from webdriver import private_window_env, wait_until

WINDOW = os.path.realpath(os.environ["VELMORA_WINDOW"])
PATIENCE = 30  # seconds; generous, so that a loaded machine never fails a test
# Seconds: a second start ends within this. Sanitizer builds (their test presets set these
# variables) run GTK's start-up many times slower, so there only the general patience holds.
SANITIZED = any(os.environ.get(name) for name in ("ASAN_OPTIONS", "TSAN_OPTIONS"))
SECOND_START_LIMIT = PATIENCE if SANITIZED else 5
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak|Thread)Sanitizer|runtime error: ")
APPLICATION_ID = "app.velmora.desktop"


def run(*args, env=None):
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=PATIENCE)


def map_state(wid):
    """IsViewable, IsUnMapped or IsUnviewable; None once the window is gone."""
    match = re.search(r"Map State: (\w+)", run("xwininfo", "-id", wid).stdout)
    return match.group(1) if match else None


def velmora_windows():
    """The application windows titled Velmora on the display, mapped or not: {window id: pid}.
    GTK's hidden client leader window bears the title too, but is no normal window."""
    windows = {}
    for wid in run("xdotool", "search", "--name", "^Velmora$").stdout.split():
        if "_NET_WM_WINDOW_TYPE_NORMAL" not in run("xprop", "-id", wid, "_NET_WM_WINDOW_TYPE").stdout:
            continue
        pid = run("xdotool", "getwindowpid", wid).stdout.strip()
        windows[wid] = int(pid) if pid else None
    return windows


def bus_call(env, method, *args):
    """A call to the session bus's own interface through dbus-send; its printed reply."""
    done = run("dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus." + method, *args, env=env)
    if done.returncode != 0:
        raise AssertionError("dbus-send %s failed: %s" % (method, done.stderr))
    return done.stdout


class SingleInstanceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.processes = []  # (Popen, output file) of every velmora started in the background
        self.outputs = []  # the output files of every start
        self.bus = None

    def tearDown(self):
        for process, _ in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        if self.bus is not None:
            self.bus.terminate()
            self.bus.wait()
        failed = not getattr(self._outcome, "success", True)
        for path in self.outputs:
            with open(path, errors="replace") as f:
                text = f.read()
            if failed:
                sys.stderr.write("--- %s ---\n%s" % (os.path.basename(path), text[-4000:]))
        self.tmp.cleanup()

    # -- environments ----------------------------------------------------------------------
    def session_bus(self):
        """Starts a private session bus; its address."""
        if self.bus is None:
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.bus_address = self.bus.stdout.readline().strip()
            self.assertTrue(self.bus_address, "dbus-daemon gave no address")
        return self.bus_address

    def environment(self, name, bus):
        """A user of its own (HOME, so a data folder of its own) with `bus`: "bus" (a private
        session bus and a runtime folder), "nowhere" (a bus address that leads nowhere, and a
        runtime folder) or "unset" (neither a bus address nor a runtime folder)."""
        home = os.path.join(self.tmp.name, name)
        runtime = os.path.join(self.tmp.name, "runtime")
        os.makedirs(home, exist_ok=True)
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = private_window_env(home, XDG_RUNTIME_DIR=runtime)
        if bus == "bus":
            env["DBUS_SESSION_BUS_ADDRESS"] = self.session_bus()
        elif bus == "nowhere":
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.tmp.name, "no-bus-here")
        else:
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            env.pop("XDG_RUNTIME_DIR")
        return env

    def output_file(self):
        path = os.path.join(self.tmp.name, "velmora-%d.txt" % len(self.outputs))
        self.outputs.append(path)
        return path

    # -- starts ----------------------------------------------------------------------------
    def first_start(self, env):
        """Starts velmora and waits for its window on screen; (process, window id)."""
        output = open(self.output_file(), "w")
        process = subprocess.Popen([WINDOW], env=env, stdout=output, stderr=subprocess.STDOUT)
        self.processes.append((process, output))

        def shown():
            if process.poll() is not None:
                raise AssertionError("velmora ended with status %s before its window showed" % process.returncode)
            return next((wid for wid, pid in velmora_windows().items()
                         if pid == process.pid and map_state(wid) == "IsViewable"), None)

        return process, wait_until(shown, PATIENCE, what="the window of velmora %d" % process.pid)

    def second_start(self, env):
        """Starts velmora while a window is open: it must end with status 0 within 5 s."""
        path = self.output_file()
        started = time.monotonic()
        with open(path, "w") as output:
            try:
                done = subprocess.run([WINDOW], env=env, stdout=output, stderr=subprocess.STDOUT, timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                self.fail("a second start did not end within %d s" % PATIENCE)
        took = time.monotonic() - started
        with open(path, errors="replace") as f:
            printed = f.read()
        self.assertEqual(done.returncode, 0, "a second start failed:\n" + printed)
        self.assertLess(took, SECOND_START_LIMIT, "a second start took %.1f s" % took)
        self.assertIsNone(SANITIZER_REPORT.search(printed), printed)

    def end(self, process):
        """Ends a window as a logout does; it exits with status 0 and reports no fault."""
        process.send_signal(signal.SIGTERM)
        status = process.wait(PATIENCE)
        for path in self.outputs:
            with open(path, errors="replace") as f:
                text = f.read()
            self.assertIsNone(SANITIZER_REPORT.search(text), text[-6000:])
        printed = "".join(open(path, errors="replace").read() for path in self.outputs)
        self.assertEqual(status, 0, "velmora %d ended with status %d:\n%s" % (process.pid, status, printed[-6000:]))

    def minimise(self, wid):
        # No window manager runs on the private display, so the test does what one does to
        # minimise a window: it unmaps it (GTK then counts it iconified).
        run("xdotool", "windowunmap", wid)
        wait_until(lambda: map_state(wid) == "IsUnMapped", PATIENCE, what="the window minimised")

    def velmora_names_on_the_bus(self, env):
        names = re.findall(r'string "([^"]*)"', bus_call(env, "ListNames"))
        return [name for name in names if name.startswith(APPLICATION_ID)]

    # -- the cases -------------------------------------------------------------------------
    def test_a_second_start_brings_the_open_window_forward_and_ends(self):
        for bus in ("bus", "nowhere", "unset"):
            with self.subTest(bus=bus):
                env = self.environment("user-" + bus, bus)
                first, wid = self.first_start(env)
                if bus == "bus":
                    # The window holds its application id on the session bus.
                    names = self.velmora_names_on_the_bus(env)
                    self.assertEqual(len(names), 1, names)
                    owner = bus_call(env, "GetConnectionUnixProcessID", "string:" + names[0])
                    self.assertEqual(int(re.search(r"uint32 (\d+)", owner).group(1)), first.pid)

                self.second_start(env)
                self.assertEqual(velmora_windows(), {wid: first.pid}, "one window, the first one's")
                self.assertIsNone(first.poll(), "the first window must go on")

                # Minimised, it comes back.
                self.minimise(wid)
                self.second_start(env)
                wait_until(lambda: map_state(wid) == "IsViewable", PATIENCE, what="the window restored")
                self.assertEqual(velmora_windows(), {wid: first.pid})

                # Killed, it leaves nothing that keeps the next start from opening a window,
                # which a second start then brings forward in its turn.
                first.kill()
                first.wait()
                wait_until(lambda: velmora_windows() == {}, PATIENCE, what="the killed window gone")
                if bus == "bus":
                    wait_until(lambda: self.velmora_names_on_the_bus(env) == [], PATIENCE, what="its id gone from the bus")
                again, again_wid = self.first_start(env)
                self.minimise(again_wid)
                self.second_start(env)
                wait_until(lambda: map_state(again_wid) == "IsViewable", PATIENCE, what="the new window restored")
                self.assertEqual(velmora_windows(), {again_wid: again.pid})
                if bus == "bus":
                    self.assertEqual(len(self.velmora_names_on_the_bus(env)), 1)
                self.end(again)
                wait_until(lambda: velmora_windows() == {}, PATIENCE, what="the window closed")

    def test_windows_of_different_data_folders_stay_apart(self):
        # Two users of one session bus and one runtime folder, as two test runs with their own
        # data folders are: each has its own window, and a second start of one leaves the other.
        one_env, other_env = self.environment("one", "bus"), self.environment("other", "bus")
        one, one_wid = self.first_start(one_env)
        other, other_wid = self.first_start(other_env)
        self.assertNotEqual(one_wid, other_wid)
        self.assertEqual(velmora_windows(), {one_wid: one.pid, other_wid: other.pid})
        self.assertEqual(len(self.velmora_names_on_the_bus(one_env)), 2)
        self.minimise(other_wid)
        self.second_start(one_env)
        self.assertEqual(velmora_windows(), {one_wid: one.pid, other_wid: other.pid})
        self.assertEqual(map_state(other_wid), "IsUnMapped", "the other data folder's window is left alone")
        self.end(one)
        self.end(other)


if __name__ == "__main__":
    unittest.main(verbosity=2)
