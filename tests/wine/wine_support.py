"""What the tests under wine share: a wine prefix of their own, the environment that runs programs
in it, waiting for a condition, and a program's message box answered with the keyboard, as a user
would, in the X server the tests run under (tests/tools/with-xvfb.sh)."""

import os
import shutil
import subprocess
import tempfile
import time

PATIENCE = 60  # seconds; wine starts slowly on a loaded machine


def wait_until(condition, what, patience=PATIENCE):
    """Polls condition() until it answers something true, and answers that."""
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class WinePrefix:
    """A wine prefix in a temporary folder: boot() makes it, remove() ends its wine server and
    removes it. With `private_home`, HOME is a folder of its own too, as wine links the Desktop
    and Documents folders into HOME."""

    def __init__(self, tag, private_home=False, extra_env=None):
        self.root = tempfile.mkdtemp(prefix="velmora-%s-" % tag)
        self.home = os.path.join(self.root, "home") if private_home else None
        self.extra_env = dict(extra_env or {})

    def env(self, extra=None):
        env = dict(os.environ, WINEPREFIX=os.path.join(self.root, "prefix"), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=", LANG="C.UTF-8")
        if self.home:
            env["HOME"] = self.home
        env.update(self.extra_env)
        env.update(extra or {})
        return env

    def boot(self):
        if self.home:
            os.makedirs(self.home, exist_ok=True)
        os.makedirs(os.path.join(self.root, "prefix"), exist_ok=True)
        # The wine server started here, with its output on /dev/null: one that a wine command
        # starts itself inherits that command's output pipes, and reading them would wait for the
        # server. It ends by itself a minute after the last program, should the test be killed.
        subprocess.run(["wineserver", "-p60"], env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=PATIENCE, check=True)
        with tempfile.TemporaryFile() as err:
            done = subprocess.run(["wineboot", "-i"], env=self.env(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=err, timeout=300)
            if done.returncode != 0:
                err.seek(0)
                raise AssertionError("wineboot failed: " + err.read().decode("utf-8", "replace"))

    def remove(self):
        subprocess.run(["wineserver", "-k"], env=self.env(), capture_output=True, timeout=PATIENCE)
        shutil.rmtree(self.root, ignore_errors=True)


def visible_windows(name):
    """The X windows whose name matches the regular expression `name`."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True, text=True,
                           timeout=PATIENCE)
    return found.stdout.split()


def wait_for_message_box(process, name="^Velmora$"):
    """Waits for `process` to show the window called `name`, and answers its id; fails when the
    process ends first."""
    def shown():
        if process.poll() is not None:
            raise AssertionError("the program ended before showing its message box, status %d" % process.returncode)
        return visible_windows(name)
    return wait_until(shown, "the message box " + name)[0]


def answer_with_return(process, box):
    """Presses Return in the message box `box` until `process` ends: a box still being mapped may
    not take the first press."""
    def answered():
        if process.poll() is not None:
            return True
        if subprocess.run(["xdotool", "windowfocus", "--sync", box], capture_output=True,
                          timeout=PATIENCE).returncode == 0:
            subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], check=True, timeout=PATIENCE)
        try:
            process.wait(timeout=2)
            return True
        except subprocess.TimeoutExpired:
            return False
    wait_until(answered, "the program to end once its message box was answered")
