#!/usr/bin/env python3
"""velmora-cli.exe end to end under wine: the Windows folders, a Song Book of songs whose names no
ANSI code page holds, built and read back here by openpyxl, a show built from it and heard at a
private PulseAudio null sink through wine's sound driver, a Song Book held open with no sharing
as Excel holds it, and the pedals pressed while a Windows program has the focus.

Runs under tests/tools/with-xvfb.sh and tests/tools/with-pulse.sh. VELMORA_CLI_EXE and
VELMORA_HOLD_OPEN_EXE name the programs; VELMORA_CLI_TESTS the folder of cli_test.py, whose tone
maker, recorder and workbook tools are used here. All tests share one wine prefix, made by this
test in a temporary folder: making one takes several seconds."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

CLI_EXE = os.environ["VELMORA_CLI_EXE"]
HOLD_OPEN_EXE = os.environ["VELMORA_HOLD_OPEN_EXE"]
os.environ.setdefault("VELMORA_CLI", CLI_EXE)  # cli_test reads it at import; nothing here runs it
sys.path.insert(0, os.environ["VELMORA_CLI_TESTS"])
from cli_test import OPENPYXL_PYTHON, EventSession, Recorder, edit_workbook, make_tone, read_workbook  # noqa: E402
from wine_support import PATIENCE, WinePrefix, wait_until  # noqa: E402

STARTED = "Windows foot pedal thread started (dedicated message loop)"
LOADED = " \u00b7 Loaded (press Play or foot pedal B)"

PREFIX = None  # made once by setUpModule


def wine_env(extra=None):
    return PREFIX.env(extra)


def windows_path(path):
    """A Linux path as wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def linux_path(path):
    done = subprocess.run(["winepath", "-u", path], capture_output=True, text=True, env=wine_env(), timeout=PATIENCE,
                          check=True)
    return done.stdout.strip()


def wine_run(*args, data=None, stdin=None):
    command = ["wine", CLI_EXE] + (["--data-dir", windows_path(data)] if data else []) + list(args)
    done = subprocess.run(command, input=stdin, capture_output=True, text=True, encoding="utf-8", env=wine_env(),
                          timeout=PATIENCE)
    return done


def setUpModule():
    global PREFIX
    PREFIX = WinePrefix("wine")
    unittest.addModuleCleanup(PREFIX.remove)
    PREFIX.boot()


class Session(EventSession):
    """velmora-cli.exe --stdin under wine; its output lines are collected as they come, events
    apart from answers."""

    patience = PATIENCE

    def __init__(self, data, *options):
        super().__init__(argv=["wine", CLI_EXE, "--data-dir", windows_path(data), *options, "--stdin"],
                         env=wine_env())


def setlist_song_ids(path):
    """The Song IDs of a setlist workbook, in show order (its rows after the header on row 5)."""
    script = """
import json, sys, openpyxl
sheet = openpyxl.load_workbook(sys.argv[1]).worksheets[0]
print(json.dumps([r[1] for r in sheet.iter_rows(min_row=6, values_only=True)]))
"""
    done = subprocess.run([OPENPYXL_PYTHON, "-c", script, path], check=True, capture_output=True, text=True)
    return json.loads(done.stdout)


class WindowsTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(dir=PREFIX.root)
        self.home = self.tmp.name
        self.data = os.path.join(self.home, "data")
        # A Song Book folder of its own, named in the library configuration.
        self.book = os.path.join(self.home, "Song Book")

    def tearDown(self):
        self.tmp.cleanup()

    def configure_book_folder(self):
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "config.catalog.json"), "w", encoding="utf-8") as f:
            json.dump({"audio_dirs": [windows_path(self.book)], "catalog_file": "catalogs/Song Book.xlsx",
                       "show_file": "setlists/Live Show.xlsx"}, f)


class FoldersTest(WindowsTestCase):
    def test_the_data_folder_and_the_song_book_are_where_a_windows_user_looks(self):
        done = wine_run("catalog_paths")
        self.assertEqual(done.returncode, 0, done.stderr)
        message = json.loads(done.stdout.strip())["message"]
        appdata = subprocess.run(["wine", "cmd", "/c", "echo %APPDATA%"], capture_output=True, text=True,
                                 env=wine_env(), timeout=PATIENCE).stdout.strip()
        self.assertRegex(appdata, r"^C:\\users\\[^\\]+\\AppData\\Roaming$")
        data = appdata + "\\app.velmora.desktop"
        profile = appdata[: -len("\\AppData\\Roaming")]
        book = profile + "\\Desktop\\Song Book"
        self.assertEqual(message, "Song Book folder: %s\nSong Book Excel: %s\nLive show setlist: %s\nConfig: %s" % (
            book, book + "\\catalogs\\Song Book.xlsx", book + "\\setlists\\Live Show.xlsx",
            data + "\\config.catalog.json"))
        self.assertTrue(os.path.isfile(linux_path(data + "\\config.catalog.json")))

        info = json.loads(wine_run("product_info").stdout.strip())
        self.assertEqual(info["platform"], "windows", info)
        diagnostics = wine_run("hotkey_diagnostics", data=self.data)
        self.assertIn("Platform: Windows", json.loads(diagnostics.stdout.strip())["message"])
        self.assertIn("(default\n                  %APPDATA%\\app.velmora.desktop)", wine_run("--help").stdout)


class ShowTest(WindowsTestCase):
    def test_a_song_book_of_non_ascii_names_is_built_read_back_and_its_show_heard(self):
        self.configure_book_folder()
        catalog = os.path.join(self.book, "catalogs", "Song Book.xlsx")
        make_tone(os.path.join(self.book, "\u591c\u66f2.wav"), 20)                     # 夜曲: no ANSI code page
        make_tone(os.path.join(self.book, "Zo\u00eb \u2014 Ballade.mp3"), 20, freq=330)  # ë and an em dash
        make_tone(os.path.join(self.book, "\u0418\u0433\u0440\u0430.wav"), 20, freq=550)  # Игра

        session = Session(self.data)
        ask = session.ask
        recorder = Recorder(os.path.join(self.home, "show.raw"))
        try:
            built = ask("sync_catalog")
            self.assertTrue(built["ok"], built)
            self.assertTrue(built["message"].startswith("Song Book: 3 songs\n" + windows_path(catalog)), built)
            titles = [r["Title"] for r in read_workbook(catalog)]
            self.assertCountEqual(titles, ["\u591c\u66f2", "Zo\u00eb \u2014 Ballade", "\u0418\u0433\u0440\u0430"])

            edit_workbook(catalog, {"\u591c\u66f2": {"Show Order": 1}, "Zo\u00eb \u2014 Ballade": {"Show Order": 2}})
            self.assertEqual(ask("build_show")["message"],
                             "Live show setlist: 2 songs\n" + windows_path(os.path.join(self.book, "setlists",
                                                                                         "Live Show.xlsx")))
            ids = {r["Title"]: r["Song ID"] for r in read_workbook(catalog)}
            self.assertEqual(setlist_song_ids(os.path.join(self.book, "setlists", "Live Show.xlsx")),
                             [ids["\u591c\u66f2"], ids["Zo\u00eb \u2014 Ballade"]])

            self.assertEqual(ask("show_start")["status"], "Now playing 1/2: \u591c\u66f2")
            self.assertEqual(ask("transport_play")["message"], "Play")
            self.assertGreater(recorder.listen(1.0), 0.1, "the first song must be heard")
            self.assertEqual(ask("show_next")["status"], "Now playing 2/2: Zo\u00eb \u2014 Ballade")
            self.assertEqual(ask("transport_play")["message"], "Play")
            self.assertGreater(recorder.listen(1.0), 0.1, "the MP3 must be heard")
            self.assertEqual(ask("transport_stop")["message"], "Stop")
            # wine's sound path adds its own latency: once the sound has stopped, it must stay stopped.
            wait_until(lambda: recorder.listen(0.25) < 0.01, "silence after Stop")
            self.assertLess(recorder.listen(0.5), 0.01, "Stop must silence the song")
        finally:
            recorder.stop()
            returncode = session.close()
        self.assertEqual(returncode, 0, session.stderr)

    def test_a_song_book_held_open_with_no_sharing_is_left_as_it_was(self):
        self.configure_book_folder()
        catalog = os.path.join(self.book, "catalogs", "Song Book.xlsx")
        make_tone(os.path.join(self.book, "Caf\u00e9.wav"), 2)
        self.assertTrue(json.loads(wine_run("sync_catalog", data=self.data).stdout.strip())["ok"])
        with open(catalog, "rb") as f:
            before = f.read()

        holder = subprocess.Popen(["wine", HOLD_OPEN_EXE, windows_path(catalog)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=wine_env())
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held", holder.stderr)
            make_tone(os.path.join(self.book, "Encore.wav"), 2)
            done = wine_run("sync_catalog", data=self.data)
            self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
            self.assertEqual(json.loads(done.stdout.strip()), {
                "ok": False, "status": "",
                "message": "IO: '%s' is open in a spreadsheet program; save and close it, then try again"
                           % windows_path(catalog)})
        finally:
            holder.stdin.close()
            holder.wait(timeout=PATIENCE)
            holder.stdout.close()
            holder.stderr.close()
        with open(catalog, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual([n for n in os.listdir(os.path.dirname(catalog)) if n != "Song Book.xlsx"], [],
                         "no temporary file is left beside the Song Book")
        self.assertTrue(json.loads(wine_run("sync_catalog", data=self.data).stdout.strip())["ok"])
        self.assertCountEqual([r["Title"] for r in read_workbook(catalog)], ["Caf\u00e9", "Encore"])


class LongPathTest(WindowsTestCase):
    def test_a_song_book_folder_deeper_than_260_characters_is_built_and_played(self):
        # Windows' old limit for a whole path; the program declares itself long-path aware.
        self.book = os.path.join(self.home, *["A folder synced from the band's shared drive"] * 6, "Song Book")
        self.assertGreater(len(windows_path(self.book)), 300)
        self.configure_book_folder()
        catalog = os.path.join(self.book, "catalogs", "Song Book.xlsx")
        make_tone(os.path.join(self.book, "Ballade.wav"), 2)
        built = json.loads(wine_run("sync_catalog", data=self.data).stdout.strip())
        self.assertEqual(built["message"].split("\n")[:2], ["Song Book: 1 songs", windows_path(catalog)], built)
        edit_workbook(catalog, {"Ballade": {"Show Order": 1}})
        show = json.loads(wine_run("build_show", data=self.data).stdout.strip())
        self.assertTrue(show["ok"], show)
        self.assertEqual(len(setlist_song_ids(os.path.join(self.book, "setlists", "Live Show.xlsx"))), 1)


class PedalsTest(WindowsTestCase):
    def test_next_and_play_pause_act_while_a_windows_program_has_the_focus(self):
        show = os.path.join(self.home, "Gig")
        make_tone(os.path.join(show, "01 Opener.wav"), 20)
        make_tone(os.path.join(show, "02 Ballad.wav"), 20, freq=330)
        session = Session(self.data, "--pedals")
        notepad = subprocess.Popen(["wine", "notepad"], env=wine_env(), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        recorder = Recorder(os.path.join(self.home, "pedals.raw"))
        try:
            session.wait_for_stderr(STARTED)
            session.wait_for_stderr("Foot pedal hotkeys started (RegisterHotKey)")
            self.assertTrue(session.ask("load_show_folder " + json.dumps({"folder": windows_path(show)}))["ok"])
            self.assertEqual(session.ask("show_start")["status"], "Now playing 1/2: 01 Opener")

            def focus_notepad():
                """Focuses wine's notepad once its window is there and viewable (focusing a window
                that is still being mapped fails with BadMatch)."""
                found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Notepad"],
                                       capture_output=True, text=True, timeout=PATIENCE).stdout.split()
                for window in found:
                    try:
                        if subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True,
                                          timeout=10).returncode == 0:
                            return True
                    except subprocess.TimeoutExpired:
                        pass
                return False
            wait_until(focus_notepad, "wine's notepad window focused")

            subprocess.run(["xdotool", "key", "alt+5"], check=True, timeout=PATIENCE)
            session.wait_for_event(lambda e: e == ("hotkey-log", "\u2713 Pedal Next: Selected: 02 Ballad" + LOADED),
                                   "the Next pedal")
            acted = time.monotonic()
            self.assertEqual(session.ask("get_status")["status"], "Now playing 2/2: 02 Ballad")
            time.sleep(max(0.0, acted + 1.4 - time.monotonic()))  # past the pedals' 1200 ms debounce
            subprocess.run(["xdotool", "key", "alt+2"], check=True, timeout=PATIENCE)
            session.wait_for_event(lambda e: e == ("hotkey-log", "\u2713 Pedal Play/Pause: Play"), "the Play/Pause pedal")
            self.assertGreater(recorder.listen(1.0), 0.1, "Play/Pause must be heard")
        finally:
            recorder.stop()
            notepad.kill()
            notepad.wait(timeout=PATIENCE)
            returncode = session.close()
        self.assertEqual(returncode, 0, session.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
