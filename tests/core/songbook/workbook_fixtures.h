// Workbooks for the tests, written by make_workbook.py (openpyxl, or python's zipfile for parts
// written by hand), all of a table in one run so that python starts once.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velmora::test {

struct WorkbookRecipe {
  std::string name;  // the file is `name`.xlsx
  std::string json;  // the description make_workbook.py reads, without "out"
};

// Writes every workbook of `recipes` into `folder`; returns name -> file. Records a test failure
// and returns nothing when python or the script fails.
std::map<std::string, std::filesystem::path> make_workbooks(const std::filesystem::path& folder,
                                                            const std::vector<WorkbookRecipe>& recipes);

}  // namespace velmora::test
