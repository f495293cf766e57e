/*
 * Turns JSON recipes into .xlsx files by adding an output path to each, writing them together as
 * batch.json and handing that to one run of make_workbook.py, whose exit status decides whether
 * the paths are returned.
 */
#include "workbook_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace fs = std::filesystem;

namespace velmora::test {

std::map<std::string, fs::path> make_workbooks(const fs::path& folder, const std::vector<WorkbookRecipe>& recipes) {
  const char* fixtures = std::getenv("VELMORA_SONGBOOK_FIXTURES");
  const char* python = std::getenv("VELMORA_PYTHON");
  EXPECT_TRUE(fixtures && python) << "run through ctest: VELMORA_SONGBOOK_FIXTURES and VELMORA_PYTHON are unset";
  // EXPECT_TRUE records the failure but lets the function go on, and a string or path built from a
  // null pointer below would be undefined behaviour.
  if (!fixtures || !python) return {};

  std::map<std::string, fs::path> files;
  nlohmann::json batch = nlohmann::json::array();
  for (const WorkbookRecipe& recipe : recipes) {
    nlohmann::json item = nlohmann::json::parse(recipe.json);
    fs::path out = folder / (recipe.name + ".xlsx");
    item["out"] = out.string();
    batch.push_back(std::move(item));
    // Two recipes with one name would share this entry and one output file.
    files[recipe.name] = out;
  }
  fs::path batch_file = folder / "batch.json";
  write_file(batch_file, batch.dump());
  int status = run_program({python, (fs::path(fixtures) / "make_workbook.py").string(), batch_file.string()});
  EXPECT_EQ(status, 0) << "make_workbook.py failed; is python3-openpyxl installed (scripts/setup-debian.sh)?";
  if (status != 0) return {};
  return files;
}

}  // namespace velmora::test
