#!/usr/bin/python3
"""Writes the workbooks the Song Book reader tests read, with writers other than our own.

    make_workbook.py BATCH.json

BATCH.json is a list of workbook descriptions, each with "out" (the file to write) and a
"writer":

- "openpyxl": what a spreadsheet program writes. "sheets" is a list of
  {"title", "rows": [[value, ...], ...], "start": "C3"}; a value is a JSON string (text),
  number, boolean or null (no cell), or {"date": "2024-03-01"}, {"datetime": "..."},
  {"time": "18:30:00"}, {"formula": "=1+2"}, {"number": 3, "format": "0.00"}.
  "active" names the sheet shown on opening.
- "zip": the parts written by hand, for what openpyxl 3.0 cannot write (shared strings, rich
  text, cached formula results, cells without references, prefixed elements). "sheet" is the inner XML of
  <worksheet> (sheetData and all); "shared_strings" a list of the inner XML of each <si>;
  "styles" the whole styles part; "parts" adds or replaces parts by name, null removing one;
  "method" is "deflate" (default), "store" or "bzip2". "one_string_everywhere":
  {"bytes", "cells"} makes a single shared string of `bytes` letters used by `cells` cells
  (rows of ten), in place of "sheet" and "shared_strings".

After writing, these change the file as damage would:
- "rename": {"old part": "new part", ...}: renames parts and every reference to them;
- "bomb": {"part", "size", "method"}: replaces the part with a worksheet of `size` bytes that
  are nearly all blanks;
- "lie_size": {"part", "size"}: makes the zip directory declare `size` inflated bytes;
- "corrupt": {"part", "find", "replace"}: changes the part's stored data (without "find",
  flips bytes in its middle);
- "truncate": N: keeps only the first N bytes of the file.
"""
import datetime
import json
import struct
import sys
import zipfile

MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"

METHODS = {"deflate": zipfile.ZIP_DEFLATED, "store": zipfile.ZIP_STORED, "bzip2": zipfile.ZIP_BZIP2}


def openpyxl_value(value):
    if isinstance(value, dict):
        if "date" in value:
            return datetime.date.fromisoformat(value["date"]), None
        if "datetime" in value:
            return datetime.datetime.fromisoformat(value["datetime"]), None
        if "time" in value:
            return datetime.time.fromisoformat(value["time"]), None
        if "formula" in value:
            return value["formula"], None
        if "number" in value:
            return value["number"], value.get("format")
        raise ValueError("unknown value %r" % value)
    return value, None


def write_openpyxl(recipe, out):
    import openpyxl
    from openpyxl.utils.cell import coordinate_from_string, column_index_from_string

    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for sheet in recipe["sheets"]:
        ws = wb.create_sheet(sheet["title"])
        column_letter, first_row = coordinate_from_string(sheet.get("start", "A1"))
        first_column = column_index_from_string(column_letter)
        for r, row in enumerate(sheet.get("rows", [])):
            for c, raw in enumerate(row):
                if raw is None:
                    continue
                value, number_format = openpyxl_value(raw)
                cell = ws.cell(row=first_row + r, column=first_column + c, value=value)
                if number_format:
                    cell.number_format = number_format
    if "active" in recipe:
        wb.active = wb.sheetnames.index(recipe["active"])
    wb.save(out)


def one_string_everywhere(recipe):
    shape = recipe.pop("one_string_everywhere", None)
    if shape is None:
        return
    rows = []
    for r in range(shape["cells"] // 10):
        cells = "".join('<c r="%s%d" t="s"><v>0</v></c>' % (chr(ord("A") + c), r + 1) for c in range(10))
        rows.append('<row r="%d">%s</row>' % (r + 1, cells))
    recipe["sheet"] = "<sheetData>%s</sheetData>" % "".join(rows)
    recipe["shared_strings"] = ["<t>%s</t>" % ("x" * shape["bytes"])]


def write_zip(recipe, out):
    one_string_everywhere(recipe)
    sheet_xml = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet xmlns="%s" xmlns:r="%s">%s</worksheet>' % (
        MAIN_NS, REL_NS, recipe.get("sheet", "<sheetData/>"))
    parts = {
        "[Content_Types].xml":
            '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/></Types>',
        "_rels/.rels":
            '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="%s">'
            '<Relationship Id="rId1" Type="%s/officeDocument" Target="xl/workbook.xml"/></Relationships>' % (PKG_REL_NS, REL_NS),
        "xl/workbook.xml":
            '<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="%s" xmlns:r="%s"><sheets>'
            '<sheet name="Song Book" sheetId="1" r:id="rId1"/></sheets></workbook>' % (MAIN_NS, REL_NS),
        "xl/_rels/workbook.xml.rels":
            '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="%s">'
            '<Relationship Id="rId1" Type="%s/worksheet" Target="worksheets/sheet1.xml"/>'
            '<Relationship Id="rId2" Type="%s/sharedStrings" Target="sharedStrings.xml"/>'
            '<Relationship Id="rId3" Type="%s/styles" Target="styles.xml"/></Relationships>' % (PKG_REL_NS, REL_NS, REL_NS, REL_NS),
        "xl/worksheets/sheet1.xml": sheet_xml,
        "xl/styles.xml": recipe.get(
            "styles",
            '<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="%s"><cellXfs count="1">'
            '<xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellXfs></styleSheet>' % MAIN_NS),
    }
    strings = recipe.get("shared_strings", [])
    parts["xl/sharedStrings.xml"] = '<?xml version="1.0" encoding="UTF-8"?><sst xmlns="%s" count="%d" uniqueCount="%d">%s</sst>' % (
        MAIN_NS, len(strings), len(strings), "".join("<si>%s</si>" % s for s in strings))
    for name, content in recipe.get("parts", {}).items():
        if content is None:
            parts.pop(name, None)
        else:
            parts[name] = content
    method = METHODS[recipe.get("method", "deflate")]
    with zipfile.ZipFile(out, "w", method) as z:
        for name, content in parts.items():
            z.writestr(name, content.encode("utf-8"))


def rewrite(out, change):
    """Rewrites the zip, changing entries with change(name, data) -> [(name, data, method)]."""
    with zipfile.ZipFile(out) as z:
        entries = [(info.filename, z.read(info.filename), info.compress_type) for info in z.infolist()]
    with zipfile.ZipFile(out, "w") as z:
        for name, data, method in entries:
            for new_name, new_data, new_method in change(name, data, method):
                z.writestr(zipfile.ZipInfo(new_name, (2024, 1, 1, 0, 0, 0)), new_data, compress_type=new_method)


def rename_parts(out, renames):
    def change(name, data, method):
        if name.endswith(".rels") or name == "[Content_Types].xml":
            text = data.decode("utf-8")
            for old, new in renames.items():
                text = text.replace(old.split("/")[-1], new.split("/")[-1])
            data = text.encode("utf-8")
        return [(renames.get(name, name), data, method)]
    rewrite(out, change)


def write_bomb(out, bomb):
    method = METHODS[bomb.get("method", "deflate")]
    head = ('<worksheet xmlns="%s"><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>Song ID</t></is></c></row>' % MAIN_NS).encode()
    tail = b"</sheetData></worksheet>"

    def change(name, data, old_method):
        return [] if name == bomb["part"] else [(name, data, old_method)]
    rewrite(out, change)
    with zipfile.ZipFile(out, "a") as z:
        info = zipfile.ZipInfo(bomb["part"], (2024, 1, 1, 0, 0, 0))
        info.compress_type = method
        with z.open(info, "w") as part:
            part.write(head)
            left = bomb["size"] - len(head) - len(tail)
            block = b" " * (1 << 20)
            while left > 0:
                n = min(left, len(block))
                part.write(block[:n])
                left -= n
            part.write(tail)


def patch_entry(out, part, patch):
    """Calls patch(data, local_header_offset, central_header_offset) on the file's bytes."""
    with zipfile.ZipFile(out) as z:
        local = z.getinfo(part).header_offset
    with open(out, "rb") as f:
        data = bytearray(f.read())
    central = -1
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        name_length = struct.unpack_from("<H", data, at + 28)[0]
        if data[at + 46:at + 46 + name_length] == part.encode():
            central = at
            break
        at = data.find(b"PK\x01\x02", at + 4)
    patch(data, local, central)
    with open(out, "wb") as f:
        f.write(data)


def lie_about_size(out, lie):
    def patch(data, local, central):
        struct.pack_into("<I", data, local + 22, lie["size"])
        if central >= 0:
            struct.pack_into("<I", data, central + 24, lie["size"])
    patch_entry(out, lie["part"], patch)


def corrupt(out, target):
    """Changes the part's stored bytes: "find" replaced by "replace" (same length), else four
    bytes in the middle flipped."""
    with zipfile.ZipFile(out) as z:
        info = z.getinfo(target["part"])
    with open(out, "rb") as f:
        data = bytearray(f.read())
    name_length, extra_length = struct.unpack_from("<HH", data, info.header_offset + 26)
    start = info.header_offset + 30 + name_length + extra_length
    if "find" in target:
        find, replace = target["find"].encode(), target["replace"].encode()
        at = data.find(find, start, start + info.compress_size)
        assert at >= 0 and len(find) == len(replace)
        data[at:at + len(find)] = replace
    else:
        middle = start + info.compress_size // 2
        for i in range(middle, min(middle + 4, start + info.compress_size)):
            data[i] ^= 0x55
    with open(out, "wb") as f:
        f.write(data)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        batch = json.load(f)
    for recipe in batch:
        out = recipe["out"]
        writer = recipe.get("writer", "openpyxl")
        if writer == "openpyxl":
            write_openpyxl(recipe, out)
        elif writer == "zip":
            write_zip(recipe, out)
        else:
            raise ValueError("unknown writer %r" % writer)
        if "rename" in recipe:
            rename_parts(out, recipe["rename"])
        if "bomb" in recipe:
            write_bomb(out, recipe["bomb"])
        if "lie_size" in recipe:
            lie_about_size(out, recipe["lie_size"])
        if "corrupt" in recipe:
            corrupt(out, recipe["corrupt"])
        if "truncate" in recipe:
            with open(out, "rb") as f:
                data = f.read()
            with open(out, "wb") as f:
                f.write(data[:recipe["truncate"]])


if __name__ == "__main__":
    main()
