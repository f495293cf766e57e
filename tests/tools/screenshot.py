#!/usr/bin/env python3
"""Screenshots of an X server, with nothing but xwd and the standard library.

    screenshot.py OUT.png [X Y WIDTH HEIGHT]

grab(display) -> Image; Image.crop(...), Image.save_png(path), Image.pixel(x, y) -> (r, g, b).
Reads the 24/32-bit True/DirectColor dumps Xvfb gives (xwd -root); other visuals are refused.
"""
import struct
import subprocess
import sys
import zlib


class Image:
    def __init__(self, width, height, rows):
        self.width, self.height, self.rows = width, height, rows  # rows: bytes, RGB, 3 per pixel

    def pixel(self, x, y):
        row = self.rows[y]
        return tuple(row[3 * x:3 * x + 3])

    def crop(self, x, y, width, height):
        x, y = max(0, x), max(0, y)
        width, height = min(width, self.width - x), min(height, self.height - y)
        return Image(width, height, [r[3 * x:3 * (x + width)] for r in self.rows[y:y + height]])

    def colours(self):
        """How often each colour occurs."""
        counts = {}
        for row in self.rows:
            for i in range(0, len(row), 3):
                key = row[i:i + 3]
                counts[key] = counts.get(key, 0) + 1
        return {tuple(k): v for k, v in counts.items()}

    def save_png(self, path):
        raw = b"".join(b"\x00" + bytes(row) for row in self.rows)

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        png = b"\x89PNG\r\n\x1a\n"
        png += chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(raw, 6))
        png += chunk(b"IEND", b"")
        with open(path, "wb") as out:
            out.write(png)


def parse_xwd(data):
    fields = struct.unpack(">25I", data[:100])
    header_size, _, _, depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    visual_class, red_mask, green_mask, blue_mask = fields[13], fields[14], fields[15], fields[16]
    ncolors = fields[19]
    # Xvfb's depth-24 screen packs pixels in 3 bytes (bits_per_pixel 24) within padded lines.
    size = bits_per_pixel // 8
    if visual_class not in (4, 5) or size not in (3, 4) or bytes_per_line < size * width:
        raise ValueError("only 24/32-bit True/DirectColor dumps are supported (class %d, depth %d, %d bpp)"
                         % (visual_class, depth, bits_per_pixel))
    offset = header_size + 12 * ncolors
    order = "little" if byte_order == 0 else "big"
    shifts = [(m & -m).bit_length() - 1 for m in (red_mask, green_mask, blue_mask)]
    rows = []
    for y in range(height):
        start = offset + y * bytes_per_line
        line = data[start:start + size * width]
        row = bytearray(3 * width)
        for x in range(width):
            v = int.from_bytes(line[size * x:size * x + size], order)
            row[3 * x] = (v >> shifts[0]) & 0xFF
            row[3 * x + 1] = (v >> shifts[1]) & 0xFF
            row[3 * x + 2] = (v >> shifts[2]) & 0xFF
        rows.append(bytes(row))
    return Image(width, height, rows)


def grab(env=None):
    """The whole screen of the X server in DISPLAY."""
    data = subprocess.run(["xwd", "-root", "-silent"], check=True, capture_output=True, env=env).stdout
    return parse_xwd(data)


if __name__ == "__main__":
    image = grab()
    if len(sys.argv) == 6:
        image = image.crop(*map(int, sys.argv[2:6]))
    image.save_png(sys.argv[1])
