#include "velmora/workbook/sheet_writer.h"

#include <xlsxwriter.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "velmora/files.h"
#include "velmora/platform.h"
#include "velmora/text.h"

namespace fs = std::filesystem;

namespace velmora::workbook {

struct SheetWriter::Handles {
  lxw_workbook* workbook = nullptr;
  lxw_worksheet* worksheet = nullptr;
  lxw_format* bold = nullptr;
};

namespace {

// libxlsxwriter opens its file by name with the narrow fopen(), which on Windows reads the name in
// the ANSI code page; a name with characters outside it is reached through its short form, which
// only an existing file has. So the file is made first, empty; the writer truncates it.
std::string writer_file_name(const fs::path& file) {
  if (std::FILE* placeholder = platform::open_file(file, "wb")) std::fclose(placeholder);
  // Without a form, the writer fails on the name when it saves, and says so.
  return platform::narrow_file_name(file).value_or(platform::path_to_utf8(file));
}

AppError writer_error(lxw_error error) { return AppError::internal(lxw_strerror(error)); }

}  // namespace

SheetWriter::SheetWriter(fs::path target)
    : target_(std::move(target)),
      temporary_(temporary_path_beside(target_, platform::path_to_utf8(target_.extension()))),
      handles_(std::make_unique<Handles>()) {}

SheetWriter::~SheetWriter() {
  // workbook_close is the only way to free the workbook; it writes the file, which goes again.
  if (handles_->workbook != nullptr) workbook_close(handles_->workbook);
  // After a save the temporary file is the target already and this finds nothing.
  std::error_code ignored;
  fs::remove(temporary_, ignored);
}

Result<std::unique_ptr<SheetWriter>> SheetWriter::create(const fs::path& target, std::string_view sheet_name) {
  std::unique_ptr<SheetWriter> writer(new SheetWriter(target));
  Handles& h = *writer->handles_;
  // A build killed while saving left its temporary workbook here; clear it before adding one.
  remove_stale_temporaries(writer->temporary_.parent_path());
  lxw_workbook_options options{};
  options.use_zip64 = LXW_FALSE;
  const std::string file_name = writer_file_name(writer->temporary_);
  h.workbook = workbook_new_opt(file_name.c_str(), &options);
  if (h.workbook == nullptr) return AppError::internal("Cannot create workbook: out of memory");
  const std::string name(sheet_name);
  if (lxw_error invalid = workbook_validate_sheet_name(h.workbook, name.c_str()); invalid != LXW_NO_ERROR)
    return writer_error(invalid);
  h.worksheet = workbook_add_worksheet(h.workbook, name.c_str());
  if (h.worksheet == nullptr) return AppError::internal(velmora::fill("Cannot add worksheet {}", name));
  h.bold = workbook_add_format(h.workbook);
  if (h.bold == nullptr) return AppError::internal("Cannot create the bold format: out of memory");
  format_set_bold(h.bold);
  return writer;
}

Status SheetWriter::write_text(std::uint32_t row, std::uint16_t column, std::string_view text, Font font) {
  if (text.empty()) return {};
  // The writer takes C strings and refuses invalid UTF-8 nowhere; repair it here so the
  // workbook stays readable by every spreadsheet program.
  const std::string value = valid_utf8(text);
  lxw_format* format = font == Font::Bold ? handles_->bold : nullptr;
  if (lxw_error error = worksheet_write_string(handles_->worksheet, row, column, value.c_str(), format);
      error != LXW_NO_ERROR)
    return writer_error(error);
  return {};
}

Status SheetWriter::write_number(std::uint32_t row, std::uint16_t column, double value) {
  if (lxw_error error = worksheet_write_number(handles_->worksheet, row, column, value, nullptr); error != LXW_NO_ERROR)
    return writer_error(error);
  return {};
}

Status SheetWriter::save() {
  auto fail = [this](const std::string& why) {
    std::error_code ignored;
    fs::remove(temporary_, ignored);
    return AppError::io(velmora::fill("Cannot write {}: {}", display_path(target_), why));
  };
  // A pipe or device in the target's place is the user's, not ours to replace.
  if (Status usable = refuse_special_file(target_, "Cannot write"); !usable) return usable;
  lxw_workbook* workbook = handles_->workbook;
  handles_->workbook = nullptr;
  if (workbook == nullptr) return fail("the workbook was already saved");
  // workbook_close reports only its own code; errno tells what the system refused.
  errno = 0;
  if (lxw_error error = workbook_close(workbook); error != LXW_NO_ERROR) {
    std::string why = lxw_strerror(error);
    if (errno != 0) why += velmora::fill(" ({})", os_error_text(errno));
    return fail(why);
  }
  // libxlsxwriter closes the file without flushing it; the bytes must be on disk before the
  // replace makes them the target.
  if (std::error_code error = platform::flush_file(temporary_)) return fail(os_error_text(error));
  if (std::error_code error = platform::replace_file(temporary_, target_)) return fail(os_error_text(error));
  (void)platform::flush_folder(temporary_.parent_path());  // the file is in place already
  return {};
}

}  // namespace velmora::workbook
