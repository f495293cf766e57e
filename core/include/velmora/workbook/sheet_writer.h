// SheetWriter: writes a workbook of one named worksheet (text and number cells, an optional
// bold font) and saves it whole: the workbook is written into a temporary file beside the
// target and put in its place in one step, so a failed or interrupted save leaves the previous
// file intact.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "velmora/app_error.h"

namespace velmora::workbook {

class SheetWriter {
 public:
  // A new workbook that will replace `target` on save(), with one worksheet named
  // `sheet_name`. Fails with Internal and the writer's message.
  static Result<std::unique_ptr<SheetWriter>> create(const std::filesystem::path& target, std::string_view sheet_name);
  ~SheetWriter();  // an unsaved workbook leaves nothing behind

  SheetWriter(const SheetWriter&) = delete;
  SheetWriter& operator=(const SheetWriter&) = delete;

  enum class Font { Plain, Bold };

  // Rows and columns count from 0. An empty text leaves the cell empty. Fail with Internal and
  // the writer's message.
  Status write_text(std::uint32_t row, std::uint16_t column, std::string_view text, Font font = Font::Plain);
  Status write_number(std::uint32_t row, std::uint16_t column, double value);

  // Writes the workbook and puts it in the place of the target. Fails with Io "Cannot write
  // {}: {}" (the target, the writer's or the system's message, or "it is a named pipe (FIFO),
  // not a regular file" when a special file stands there; it is left as it is). Call at most
  // once.
  Status save();

 private:
  struct Handles;
  explicit SheetWriter(std::filesystem::path target);

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::unique_ptr<Handles> handles_;
};

}  // namespace velmora::workbook
