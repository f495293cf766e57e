/*
 * Moves workbooks between tests and a Python script by way of JSON. Reading parses what the script
 * prints on standard output; writing hands it the layout in a file beside the workbook. Two
 * environment variables can replace the interpreter and the script's folder.
 */
#include "xlsx_tool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace fs = std::filesystem;

namespace velmora::test {

namespace {

std::string python() {
  const char* configured = std::getenv("VELMORA_PYTHON");
  return configured != nullptr ? configured : "/usr/bin/python3";
}

std::string tool_path() {
  // The fallback is relative, so it depends on the test's working directory.
  const char* tools = std::getenv("VELMORA_TEST_TOOLS");
  return (fs::path(tools != nullptr ? tools : "tests/tools") / "xlsx_tool.py").string();
}

}  // namespace

nlohmann::json xlsx_dump(const fs::path& file) {
  std::string text;
  int rc = run_program({python(), tool_path(), "dump", file.string()}, text);
  EXPECT_EQ(rc, 0) << "openpyxl could not read " << file;
  // EXPECT_EQ lets the function go on, so this keeps failed output away from parse, which throws
  // on invalid JSON.
  if (rc != 0) return nlohmann::json::object();
  return nlohmann::json::parse(text);
}

void xlsx_write(const fs::path& file, const nlohmann::json& layout) {
  fs::path layout_file = fs::path(file.string() + ".layout.json");
  write_file(layout_file, layout.dump());
  int rc = run_program({python(), tool_path(), "write", file.string(), layout_file.string()});
  fs::remove(layout_file);
  ASSERT_EQ(rc, 0) << "openpyxl could not write " << file;
}

void xlsx_write_rows(const fs::path& file, const nlohmann::json& rows, const std::string& sheet_title) {
  nlohmann::json all =
      nlohmann::json::array({{"Song ID", "Title", "Title (EN)", "Audio Path", "BPM", "Key", "Show Order", "Notes"}});
  // Cells match the header by position: a row's fifth value lands under "BPM".
  for (const auto& row : rows) all.push_back(row);
  xlsx_write(file, {{"sheets", {{{"title", sheet_title}, {"rows", all}}}}});
}

}  // namespace velmora::test
