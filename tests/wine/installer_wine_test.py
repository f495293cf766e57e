#!/usr/bin/env python3
"""Velmora's Windows installer and portable .zip, the real ones, under wine: a silent install of an
older build, the installed window started without a WebView2 Runtime, an upgrade and an
uninstall refused while velmora-cli runs from the install folder, the upgrade, and the silent
uninstall; the user's data folder and Song Book survive all of it. The steps build on each other and share one wine prefix
(made once: it takes several seconds), whose HOME is private too: wine links the Desktop and
Documents folders into HOME.

Runs under tests/tools/with-xvfb.sh. VELMORA_INSTALLER and VELMORA_OLDER_INSTALLER name the
installer of this build and one of a lower version from the same script, VELMORA_ZIP the .zip,
VELMORA_BIN_DIR the folder of the built programs, VELMORA_VERSION this build's version."""

import os
import re
import select
import subprocess
import tempfile
import unittest
import zipfile

from wine_support import PATIENCE, WinePrefix, answer_with_return, wait_for_message_box, wait_until

INSTALLER = os.environ["VELMORA_INSTALLER"]
OLDER_INSTALLER = os.environ["VELMORA_OLDER_INSTALLER"]
ZIP = os.environ["VELMORA_ZIP"]
BIN_DIR = os.environ["VELMORA_BIN_DIR"]
VERSION = os.environ["VELMORA_VERSION"]
OLDER_VERSION = "0.0.1"

PROGRAMS = ["velmora.exe", "velmora-cli.exe", "WebView2Loader.dll"]
UNINSTALLER = "Uninstall Velmora.exe"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora"
# The licence folders: the libraries built from Debian's source packages and Debian's mingw-w64 parts.
LICENCE_FOLDERS = ["mpg123", "lame", "libsndfile", "libsdl2", "expat", "libzip", "libxlsxwriter", "rtmidi",
                   "libz-mingw-w64", "nlohmann-json3", "mingw-w64", "gcc-mingw-w64"]
NO_WEBVIEW2 = ("velmora: WebView2 runtime not found. Velmora's window needs the Microsoft Edge WebView2 Runtime: "
               "get the Evergreen Runtime from https://developer.microsoft.com/microsoft-edge/webview2/, install it, "
               "then start Velmora again.")
EXIT_RUNNING = 2  # the installer's exit code when Velmora runs from the install folder

PREFIX = None  # made by setUpModule, with a HOME of its own


def wine_env():
    return PREFIX.env()


def wine(*args, timeout=PATIENCE):
    """Runs a Windows program to its end; its output is text in the answer. The output goes
    through files, not pipes: a wine service the program starts (the desktop, say) inherits them
    and outlives it, and reading a pipe to its end would wait for that service."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = subprocess.run(["wine", *args], stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=wine_env(),
                              timeout=timeout)
        out.seek(0)
        err.seek(0)
        done.stdout, done.stderr = (f.read().decode("utf-8", "replace") for f in (out, err))
    return done


def linux_path(windows_path):
    done = wine("winepath", "-u", windows_path)
    if done.returncode != 0:
        raise AssertionError("winepath failed: " + done.stderr)
    return done.stdout.strip()


def windows_folder(variable):
    done = wine("cmd", "/c", "echo %" + variable + "%")
    if done.returncode != 0:
        raise AssertionError("wine cmd failed: " + done.stderr)
    return done.stdout.strip()


def registry_values(key):
    """The values of a registry key as `reg query` shows them ({name: text}), or None without the key."""
    done = wine("reg", "query", key)
    if done.returncode != 0:
        return None
    found = {}
    for line in done.stdout.splitlines():
        match = re.match(r"^\s+(\S+)\s+REG_\w+\s+(.*)$", line)
        if match:
            found[match.group(1)] = match.group(2)
    return found


def file_states(folder):
    """What would show any write to a file in `folder`: each file's inode and change time."""
    states = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            status = os.stat(os.path.join(parent, name))
            states[os.path.relpath(os.path.join(parent, name), folder)] = (status.st_ino, status.st_ctime_ns)
    return states


def read(path):
    with open(path, "rb") as f:
        return f.read()


def setUpModule():
    global PREFIX
    # No menu entries or file associations written into the private HOME.
    PREFIX = WinePrefix("installer", private_home=True,
                        extra_env={"WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d"})
    unittest.addModuleCleanup(PREFIX.remove)
    PREFIX.boot()


class InstallerTest(unittest.TestCase):
    """One user's life with Velmora, step by step (the steps run in the order of their numbers)."""

    @classmethod
    def setUpClass(cls):
        cls.install_win = windows_folder("LOCALAPPDATA") + r"\Programs\Velmora"
        cls.install = linux_path(cls.install_win)
        cls.start_menu = linux_path(windows_folder("APPDATA") + r"\Microsoft\Windows\Start Menu\Programs")
        cls.desktop = linux_path(windows_folder("USERPROFILE") + r"\Desktop")
        cls.data = linux_path(windows_folder("APPDATA") + r"\app.velmora.desktop")
        cls.book = linux_path(windows_folder("USERPROFILE") + r"\Documents\Set lists\Song Book.xlsx")
        # What the user has made, byte for byte: no step may change it.
        cls.user_files = {
            os.path.join(cls.data, "config.catalog.json"): b'{"catalog_file": "C:\\\\Shows\\\\Song Book.xlsx"}',
            os.path.join(cls.data, "show.state.json"): b'{"song": 3}',
            os.path.join(cls.data, "hotkey.log"): b"pedal B: Play\r\n",
            os.path.join(cls.data, "Song Books", "Song Book.xlsx"): b"PK\x03\x04 a workbook",
            cls.book: b"PK\x03\x04 the set lists",
        }

    def assert_installed(self, version):
        for program in PROGRAMS:
            self.assertEqual(read(os.path.join(self.install, program)), read(os.path.join(BIN_DIR, program)), program)
        self.assertTrue(os.path.isfile(os.path.join(self.install, UNINSTALLER)))
        for folder in LICENCE_FOLDERS:
            self.assertTrue(os.path.isfile(os.path.join(self.install, "licenses", folder, "copyright")), folder)
        for name in ("LICENSE.txt", "NOTICE.txt"):
            self.assertTrue(os.path.isfile(os.path.join(self.install, "licenses", "webview2-sdk", name)))
        self.assertIn(b"Velmora %s for Windows" % version.encode(), read(os.path.join(self.install, "licenses",
                                                                                          "README.txt")))
        # Both shortcuts start the installed velmora.exe (a .lnk holds the target's path as text).
        target = (self.install_win + r"\velmora.exe").encode()
        for folder in (self.start_menu, self.desktop):
            self.assertIn(target, read(os.path.join(folder, "Velmora.lnk")), folder)

        values = registry_values(UNINSTALL_KEY)
        self.assertIsNotNone(values, "no uninstall entry")
        size_kib = sum(os.path.getsize(os.path.join(self.install, p)) for p in PROGRAMS) // 1024
        self.assertLessEqual(size_kib, int(values.pop("EstimatedSize"), 16))
        uninstaller = self.install_win + "\\" + UNINSTALLER
        self.assertEqual(values, {
            "DisplayName": "Velmora",
            "DisplayVersion": version,
            "Publisher": "Velmora",
            "DisplayIcon": self.install_win + r"\velmora.exe",
            "InstallLocation": self.install_win,
            "UninstallString": '"%s"' % uninstaller,
            "QuietUninstallString": '"%s" /S' % uninstaller,
            "NoModify": "0x1",
            "NoRepair": "0x1",
        })

    def assert_user_files_kept(self):
        for path, content in self.user_files.items():
            self.assertEqual(read(path), content, path)

    def test_1_a_silent_install_of_an_older_build(self):
        done = wine(OLDER_INSTALLER, "/S")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assert_installed(OLDER_VERSION)

    def test_2_the_installed_window_says_the_webview2_runtime_is_missing(self):
        # A fresh prefix has no WebView2 Runtime: the installed velmora.exe finds its loader and
        # says so, on standard error and in a message box, which a real Return key press closes.
        # (The window's own test under wine checks the rest of what it does then.)
        stderr_file = tempfile.TemporaryFile()
        self.addCleanup(stderr_file.close)
        window = subprocess.Popen(["wine", os.path.join(self.install, "velmora.exe")], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=stderr_file, env=wine_env())
        try:
            answer_with_return(window, wait_for_message_box(window))
        finally:
            if window.poll() is None:
                window.kill()
                window.wait()
        self.assertEqual(window.returncode, 1)
        stderr_file.seek(0)
        stderr = stderr_file.read().decode("utf-8")
        self.assertEqual(stderr.replace("\r\n", "\n"), NO_WEBVIEW2 + "\n")

    def test_3_no_upgrade_or_uninstall_while_velmora_cli_runs_from_the_install_folder(self):
        for path, content in self.user_files.items():
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        # A data folder of its own, so that it changes nothing of the user's.
        cli_data = os.path.join(PREFIX.root, "cli-data")
        os.makedirs(cli_data, exist_ok=True)
        cli = subprocess.Popen(["wine", os.path.join(self.install, "velmora-cli.exe"), "--data-dir",
                                "Z:" + cli_data.replace("/", "\\"), "--stdin"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=wine_env())
        try:
            # An answer shows it runs.
            cli.stdin.write(b"catalog_paths\n")
            cli.stdin.flush()
            ready, _, _ = select.select([cli.stdout], [], [], PATIENCE)
            self.assertTrue(ready and cli.stdout.readline(), "velmora-cli.exe did not answer")
            # The uninstaller runs in place (_?=), so that its answer is its own and not that
            # of the copy it would hand over to.
            for name, command in (("installer", [INSTALLER, "/S"]),
                                  ("uninstaller", [os.path.join(self.install, UNINSTALLER), "/S",
                                                   "_?=" + self.install_win])):
                with self.subTest(name):
                    before = file_states(self.install)
                    done = wine(*command)
                    self.assertEqual(done.returncode, EXIT_RUNNING)
                    # Not one file written or removed: not even those of programs that do not run.
                    self.assertEqual(file_states(self.install), before)
                    self.assert_installed(OLDER_VERSION)
        finally:
            cli.stdin.close()
            cli.wait(timeout=PATIENCE)
            cli.stdout.close()

    def test_4_an_upgrade_in_place_keeps_the_data(self):
        done = wine(INSTALLER, "/S")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assert_installed(VERSION)
        self.assert_user_files_kept()

    def test_5_the_silent_uninstall_leaves_the_data(self):
        # The command Installed Apps runs. The uninstaller hands over to a copy of itself and
        # returns at once: wait for its work.
        quiet = registry_values(UNINSTALL_KEY)["QuietUninstallString"]
        match = re.fullmatch(r'"([^"]+)" (.*)', quiet)
        self.assertIsNotNone(match, quiet)
        done = wine(match.group(1), *match.group(2).split())
        self.assertEqual(done.returncode, 0, done.stderr)
        wait_until(lambda: not os.path.exists(self.install), "the install folder to go")
        wait_until(lambda: registry_values(UNINSTALL_KEY) is None, "the uninstall entry to go")
        for folder in (self.start_menu, self.desktop):
            self.assertFalse(os.path.exists(os.path.join(folder, "Velmora.lnk")), folder)
        self.assert_user_files_kept()
        # And what the installed window wrote there.
        self.assertTrue(os.path.isfile(os.path.join(self.data, "startup.log")))


class PortableZipTest(unittest.TestCase):
    def test_the_zip_holds_the_programs_licences_and_a_readme(self):
        top = "Velmora-%s/" % VERSION
        with zipfile.ZipFile(ZIP) as archive:
            files = {name[len(top):] if name.startswith(top) else name
                     for name in archive.namelist() if not name.endswith("/")}
            expected = set(PROGRAMS) | {"README.txt", "licenses/README.txt", "licenses/webview2-sdk/LICENSE.txt",
                                        "licenses/webview2-sdk/NOTICE.txt"}
            expected |= {"licenses/%s/copyright" % folder for folder in LICENCE_FOLDERS}
            self.assertEqual(files, expected)
            for program in PROGRAMS:
                self.assertEqual(archive.read(top + program), read(os.path.join(BIN_DIR, program)), program)
            licences = archive.read(top + "licenses/README.txt").decode("utf-8").replace("\r\n", "\n")
        # The statically linked LGPL libraries are named with their Debian source versions.
        for library in ("mpg123", "lame", "libsndfile"):
            self.assertRegex(licences, r"\n  %s \d\S*\n" % library)


if __name__ == "__main__":
    unittest.main(verbosity=2)
