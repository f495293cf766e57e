// Workbooks read and written by openpyxl (tests/tools/xlsx_tool.py), so tests check what
// Velmora writes with an independent reader and feed it files a real spreadsheet user makes.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

namespace velmora::test {

// The workbook as openpyxl sees it: {"sheets": [{"title", "cells": [{"ref", "value", "type",
// "bold"}], "column_widths", "freeze_panes", "auto_filter"}]}. Fails the test when openpyxl
// cannot read it.
nlohmann::json xlsx_dump(const std::filesystem::path& file);

// Writes a workbook with openpyxl from {"sheets": [{"title", "rows": [[...]], "origin"}]}.
void xlsx_write(const std::filesystem::path& file, const nlohmann::json& layout);

// A one-sheet Song Book: the header row and then the rows, as openpyxl writes them.
void xlsx_write_rows(const std::filesystem::path& file, const nlohmann::json& rows,
                     const std::string& sheet_title = "Song Book");

}  // namespace velmora::test
