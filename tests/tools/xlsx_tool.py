#!/usr/bin/env python3
"""Reads and writes workbooks with openpyxl, an independent implementation, for the tests.

  xlsx_tool.py dump FILE         prints the workbook as JSON: every sheet with its cells
                                 (coordinate, value, openpyxl data type, bold) and the sheet
                                 settings a writer might have added (widths, panes, filters)
  xlsx_tool.py write FILE LAYOUT writes a workbook from LAYOUT, a JSON file:
                                 {"sheets": [{"title": "...", "rows": [[value, ...], ...],
                                              "origin": "A1"}]}
                                 JSON strings become text cells, numbers number cells,
                                 booleans boolean cells, null an empty cell.
"""

import json
import sys

import openpyxl
from openpyxl.utils.cell import coordinate_from_string, column_index_from_string


def dump(path):
    workbook = openpyxl.load_workbook(path)
    sheets = []
    for sheet in workbook.worksheets:
        cells = []
        for row in sheet.iter_rows():
            for cell in row:
                if cell.value is None:
                    continue
                value = cell.value
                if not isinstance(value, (str, int, float, bool)):
                    value = str(value)
                cells.append({"ref": cell.coordinate, "value": value, "type": cell.data_type,
                              "bold": bool(cell.font and cell.font.b)})
        widths = {k: d.width for k, d in sheet.column_dimensions.items() if d.customWidth}
        sheets.append({"title": sheet.title, "cells": cells, "column_widths": widths,
                       "freeze_panes": sheet.freeze_panes, "auto_filter": sheet.auto_filter.ref})
    print(json.dumps({"sheets": sheets}, ensure_ascii=False))


def write(path, layout_path):
    with open(layout_path, encoding="utf-8") as f:
        layout = json.load(f)
    workbook = openpyxl.Workbook()
    workbook.remove(workbook.active)
    for sheet_layout in layout["sheets"]:
        sheet = workbook.create_sheet(sheet_layout.get("title", "Sheet"))
        column, first_row = coordinate_from_string(sheet_layout.get("origin", "A1"))
        first_column = column_index_from_string(column)
        for r, values in enumerate(sheet_layout.get("rows", [])):
            for c, value in enumerate(values):
                if value is not None:
                    sheet.cell(row=first_row + r, column=first_column + c, value=value)
    workbook.save(path)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "dump":
        dump(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
