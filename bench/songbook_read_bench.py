#!/usr/bin/python3
"""The python3-openpyxl side of songbook_read_bench.

    songbook_read_bench.py make FILE ROWS   writes a Song Book of ROWS songs with openpyxl
    songbook_read_bench.py serve FILE       reads FILE with openpyxl as the reader does (header
                                            row to keys, one dict per Song ID) each time a line
                                            "normal" or "read-only" comes in, and answers
                                            "<wall seconds> <cpu seconds> <entries>"
"""
import sys
import time

import openpyxl

HEADER = ["Song ID", "Title", "Title (EN)", "Audio Path", "BPM", "Key", "Show Order", "Notes"]
KEYS = ["song_id", "title", "title_en", "path", "bpm", "key", "show_order", "notes"]


def make(path, rows):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Song Book"
    ws.append(HEADER)
    keys = ["C", "G", "D", "Am", "Em", "F#m"]
    for i in range(1, rows + 1):
        # Every value is text, as the Song Book is written; about a third have a Show Order.
        ws.append([
            "T%05d" % i, "Song number %d" % i, "English title %d" % i if i % 2 else "",
            "Songs/Artist %d/Track %05d.mp3" % (i % 97, i), str(60 + i % 120), keys[i % len(keys)],
            str(i // 3) if i % 3 == 0 else "", "notes for song %d, with a comma" % i if i % 5 == 0 else "",
        ])
    wb.save(path)


def read_once(path, read_only):
    wb = openpyxl.load_workbook(path, read_only=read_only)
    rows = wb.worksheets[0].iter_rows(values_only=True)
    header = [str(v).strip().lower().replace(" ", "_") if v is not None else "" for v in next(rows)]
    book = {}
    for row in rows:
        entry = {header[i]: ("" if v is None else str(v).strip()) for i, v in enumerate(row) if i < len(header)}
        if entry.get("song_id") and entry.get("audio_path"):
            book[entry["song_id"]] = entry
    wb.close()
    return len(book)


def serve(path):
    for line in sys.stdin:
        mode = line.strip()
        wall, cpu = time.perf_counter(), time.process_time()
        entries = read_once(path, mode == "read-only")
        print("%.6f %.6f %d" % (time.perf_counter() - wall, time.process_time() - cpu, entries), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]))
    else:
        serve(sys.argv[2])
