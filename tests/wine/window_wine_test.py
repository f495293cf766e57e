#!/usr/bin/env python3
"""velmora.exe under wine, which has no WebView2 Runtime: what a performer sees when the runtime or
the loader is missing (the line on standard error, startup.log in the data folder, a message box
closed with the keyboard, exit status 1), a second start while the first runs, --version and --help, and the program file itself (a GUI
program with its icon, version and manifest, the loader loaded at run time, not imported).

Runs under tests/tools/with-xvfb.sh: the message box is found and answered in that X server.
VELMORA_WINDOW_EXE names the program, VELMORA_VERSION the version it must carry. The tests share
one wine prefix, made here in a temporary folder."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import pefile

from wine_support import PATIENCE, WinePrefix, answer_with_return, visible_windows, wait_for_message_box

WINDOW_EXE = os.environ["VELMORA_WINDOW_EXE"]
VERSION = os.environ["VELMORA_VERSION"]

RUNTIME_MISSING = ("WebView2 runtime not found. Velmora's window needs the Microsoft Edge WebView2 Runtime: get the "
                   "Evergreen Runtime from https://developer.microsoft.com/microsoft-edge/webview2/, install it, "
                   "then start Velmora again.")
LOADER_MISSING = "WebView2Loader.dll is missing beside velmora.exe; reinstall Velmora"

PREFIX = None  # made once by setUpModule


def wine_env():
    return PREFIX.env()


def setUpModule():
    global PREFIX
    PREFIX = WinePrefix("window-wine")
    unittest.addModuleCleanup(PREFIX.remove)
    PREFIX.boot()


def data_folder():
    """The prefix's %APPDATA%\\app.velmora.desktop, as a Linux path."""
    appdata = subprocess.run(["wine", "cmd", "/c", "echo %APPDATA%"], capture_output=True, text=True, env=wine_env(),
                             timeout=PATIENCE, check=True).stdout.strip()
    folder = subprocess.run(["winepath", "-u", appdata + "\\app.velmora.desktop"], capture_output=True, text=True,
                            env=wine_env(), timeout=PATIENCE, check=True).stdout.strip()
    return folder


class StartupFailureTest(unittest.TestCase):
    def run_until_message_box(self, exe, while_shown=None):
        """Starts `exe`, waits for its message box titled "Velmora", calls `while_shown`, closes the
        box with Return as a user would and answers the program's exit status, standard output and
        standard error."""
        process = subprocess.Popen(["wine", exe], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   encoding="utf-8", env=wine_env())
        try:
            box = wait_for_message_box(process)
            self.assertIsNone(process.poll(), "the program waits for the message to be read")
            if while_shown:
                while_shown()
            answer_with_return(process, box)
            out, err = process.communicate(timeout=PATIENCE)
            return process.returncode, out, err
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()

    def test_without_the_webview2_runtime_the_user_is_told_where_to_get_it(self):
        log = os.path.join(data_folder(), "startup.log")
        os.makedirs(os.path.dirname(log), exist_ok=True)
        earlier = "2026-01-02 03:04:05 velmora 0.0.9: an earlier start\r\n"
        with open(log, "w", encoding="utf-8", newline="") as f:
            f.write(earlier)

        def start_again():
            # One Velmora per session: a second start leaves the first to it and ends at once.
            second = subprocess.run(["wine", WINDOW_EXE], capture_output=True, text=True, encoding="utf-8",
                                    env=wine_env(), timeout=PATIENCE)
            self.assertEqual((second.returncode, second.stdout, second.stderr), (0, "", ""))
            self.assertEqual(len(visible_windows("^Velmora$")), 1, "one message, not two")

        status, out, err = self.run_until_message_box(WINDOW_EXE, while_shown=start_again)
        self.assertEqual(status, 1, err)
        self.assertEqual(out, "")
        self.assertEqual(err, "velmora: " + RUNTIME_MISSING + "\n")

        with open(log, encoding="utf-8", newline="") as f:
            content = f.read()
        self.assertTrue(content.startswith(earlier), "startup.log keeps what it had: " + content)
        added = content[len(earlier):].splitlines()
        self.assertEqual(len(added), 1, content)
        self.assertRegex(added[0], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d velmora " + re.escape(VERSION) + ": "
                         + re.escape(RUNTIME_MISSING) + "$")

    def test_without_the_loader_beside_it_the_user_is_told_to_reinstall(self):
        alone = tempfile.mkdtemp(dir=PREFIX.root)
        exe = os.path.join(alone, "velmora.exe")
        shutil.copy(WINDOW_EXE, exe)
        status, out, err = self.run_until_message_box(exe)
        self.assertEqual(status, 1, err)
        self.assertEqual(err, "velmora: " + LOADER_MISSING + "\n")
        with open(os.path.join(data_folder(), "startup.log"), encoding="utf-8") as f:
            self.assertIn(" velmora %s: %s\n" % (VERSION, LOADER_MISSING), f.read())


class CommandLineTest(unittest.TestCase):
    def run_quick(self, *args):
        return subprocess.run(["wine", WINDOW_EXE, *args], capture_output=True, text=True, encoding="utf-8",
                              env=wine_env(), timeout=PATIENCE)

    def test_version_and_help_need_no_runtime(self):
        done = self.run_quick("--version")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "velmora %s\n" % VERSION, ""))
        done = self.run_quick("--help")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith("Usage: velmora\n"), done.stdout)
        self.assertIn("Microsoft Edge WebView2 Runtime", done.stdout)

    def test_an_unknown_argument_is_a_usage_error(self):
        done = self.run_quick("--bogus")
        self.assertEqual(done.returncode, 2)
        self.assertTrue(done.stderr.startswith("velmora: unknown argument --bogus\nUsage: velmora\n"), done.stderr)


class ProgramFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(WINDOW_EXE)

    def resources(self, kind):
        for entry in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if entry.id == kind:
                return entry.directory.entries
        return []

    def resource_bytes(self, kind):
        entry = self.resources(kind)[0].directory.entries[0].data.struct
        return self.pe.get_data(entry.OffsetToData, entry.Size)

    def test_it_is_a_windows_gui_program_without_a_console(self):
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem, pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])

    def test_it_has_the_icon_and_the_version(self):
        self.assertTrue(self.resources(pefile.RESOURCE_TYPE["RT_GROUP_ICON"]), "an icon group")
        self.assertGreaterEqual(len(self.resources(pefile.RESOURCE_TYPE["RT_ICON"])), 4, "icons of several sizes")
        strings = {}
        for info in self.pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                for table in info.StringTable:
                    strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        self.assertEqual(strings["ProductVersion"], VERSION)
        self.assertEqual(strings["FileVersion"], VERSION)
        self.assertEqual(strings["OriginalFilename"], "velmora.exe")
        self.assertEqual(strings["ProductName"], "Velmora")
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        major, minor, patch = (int(p) for p in VERSION.split("."))
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), ((major << 16) | minor, patch << 16))

    def test_its_manifest_asks_for_per_monitor_scaling_utf8_long_paths_and_no_elevation(self):
        manifest = self.resource_bytes(pefile.RESOURCE_TYPE["RT_MANIFEST"]).decode("utf-8")
        for wanted in ("PerMonitorV2", "<activeCodePage", ">UTF-8<", "<longPathAware", ">true<",
                       'level="asInvoker"', "Microsoft.Windows.Common-Controls"):
            self.assertIn(wanted, manifest)

    def test_it_loads_the_webview2_loader_itself_and_needs_no_mingw_runtime(self):
        imported = {entry.dll.decode().lower() for entry in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertNotIn("webview2loader.dll", imported)
        self.assertFalse({d for d in imported if d.startswith(("libstdc++", "libgcc", "libwinpthread"))}, imported)
        self.assertTrue(os.path.isfile(os.path.join(os.path.dirname(WINDOW_EXE), "WebView2Loader.dll")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
