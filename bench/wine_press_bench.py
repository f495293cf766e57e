#!/usr/bin/python3
"""Press to sound of the Windows build under wine, beside the Linux build, in one run.

For each subject, `velmora-cli --pedals --stdin` (Linux) or `wine velmora-cli.exe --pedals
--stdin` (Windows, in a fresh wine prefix) plays a 20 s tone; wine's notepad has the focus for
both (the Windows pedals only hear keys while a wine window has it; the X11 grab hears them
anyway). Each round: the Stop pedal (`xdotool key alt+3`), silence at the sink, a short random
pause, then the Play/Pause pedal (`xdotool key alt+2`), timed from just before xdotool starts to
the first loud 2 ms chunk recorded from the null sink's monitor by one `parec --latency-msec=2`
kept running (the Monitor of stage_audio_bench.py). Both subjects get the same private Xvfb and
PulseAudio (a Stage of stage_audio_bench.py) and the same pedal configuration ({"debounce_ms": 0}).

Under wine the sound also crosses wine's own audio path (winepulse and its buffer): the Windows
figure is indicative of the program, not of Windows.

    /usr/bin/python3 bench/wine_press_bench.py --linux build-release/apps/cli/velmora-cli \\
        --windows build-windows/velmora-cli.exe [--presses 40]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stage_audio_bench import Monitor, Stage, Velmora, end_process, log, now, quantiles, wait_for  # noqa: E402


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WineStage(Stage):
    """A Stage whose programs may also be Windows ones: a wine prefix of its own, made at once."""

    def __init__(self, root):
        super().__init__(root)
        self.env.update(WINEPREFIX=os.path.join(self.dir, "wine-prefix"), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        subprocess.run(["wineboot", "-i"], env=self.env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        super().close()


class WineVelmora(Velmora):
    """velmora-cli.exe under wine, driven as Velmora drives velmora-cli."""

    def __init__(self, stage, exe):
        wrapper = os.path.join(stage.dir, "velmora-cli-under-wine")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec wine %s "$@"\n' % json.dumps(exe))
        os.chmod(wrapper, 0o755)
        self.windows = True
        try:
            super().__init__(stage, wrapper)
        except RuntimeError as error:
            # The parent's checks are for the X11 pedals and a quick start; wine starts slower and
            # its pedals say RegisterHotKey. (The data folder, a Linux path, is reached through
            # wine's Z: drive.)
            if not wait_for(lambda: any("started (RegisterHotKey" in e for e in self.errors), 60, 0.05):
                raise error


def focus_notepad(stage):
    notepad = subprocess.Popen(["wine", "notepad"], env=stage.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)

    def focused():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Notepad"], env=stage.env,
                               capture_output=True, text=True).stdout.split()
        return any(subprocess.run(["xdotool", "windowfocus", "--sync", w], env=stage.env, capture_output=True,
                                  timeout=10).returncode == 0 for w in found)
    if not wait_for(focused, 60, 0.05):
        raise RuntimeError("wine's notepad could not be focused")
    return notepad


def press_to_sound(root, label, start_player, tone, presses, rng):
    stage = WineStage(root)
    notepad = player = monitor = None
    try:
        notepad = focus_notepad(stage)
        player = start_player(stage)
        folder = os.path.dirname(tone)
        player.command("load_show_folder " + json.dumps(
            {"folder": windows_path(folder) if getattr(player, "windows", False) else folder}))
        player.command("show_start")
        monitor = Monitor(stage)
        time.sleep(0.5)

        def press(key):
            count = len(player.pedal_logs())
            t0 = now()
            subprocess.run(["xdotool", "key", "alt+" + key], env=stage.env, check=True)
            return t0, player.wait_pedal_log(count, 10)

        t0, _ = press("2")  # warm-up: the first playback on a fresh output, not counted
        if not monitor.wait_loud(t0, 20):
            raise RuntimeError("%s: the first Play/Pause was not heard" % label)
        time.sleep(0.3)  # past the pedals' 80 ms floor between presses
        heard, lost = [], 0
        for _ in range(presses):
            t_stop, said = press("3")
            if said is None or not monitor.wait_silent(t_stop, timeout=10):
                lost += 1
                continue
            time.sleep(rng.uniform(0.15, 0.4))
            t0, said = press("2")
            loud = monitor.wait_loud(t0, 10)
            if loud is None or said is None or not said.endswith("Play"):
                lost += 1
                log("  %s: lost press: %s" % (label, said))
                continue
            heard.append((loud - t0) * 1000)
            time.sleep(0.15)
        return heard, lost
    finally:
        if monitor:
            monitor.stop()
        if player:
            player.close()
        if notepad:
            end_process(notepad)
        stage.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--linux", required=True, help="velmora-cli built for Linux")
    parser.add_argument("--windows", required=True, help="velmora-cli.exe built by scripts/build-windows.sh")
    parser.add_argument("--presses", type=int, default=40)
    args = parser.parse_args()
    rng = random.Random(7)
    root = tempfile.mkdtemp(prefix="velmora-wine-bench-")
    tone = os.path.join(root, "show", "01 Tone.wav")
    os.makedirs(os.path.dirname(tone))
    subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "2", "-b", "16", tone, "synth", "20", "sine", "440",
                    "vol", "0.5"], check=True)
    subjects = [("Linux velmora-cli", lambda stage: Velmora(stage, os.path.abspath(args.linux))),
                ("velmora-cli.exe under wine", lambda stage: WineVelmora(stage, os.path.abspath(args.windows)))]
    print("| press to first sound at the sink (ms) | median | p90 | max | lost |")
    print("|---|---|---|---|---|")
    for label, start in subjects:
        heard, lost = press_to_sound(root, label, start, tone, args.presses, rng)
        if not heard:
            print("| %s | – | – | – | %d |" % (label, lost))
            continue
        median, p90, top = quantiles(heard)
        print("| %s (%d presses) | %.1f | %.1f | %.1f | %d |" % (label, len(heard), median, p90, top, lost))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
