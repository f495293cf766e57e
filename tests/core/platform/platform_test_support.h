// What the platform seam's test needs from the system beside the seam itself, one file per
// platform (platform_test_posix.cc, platform_test_windows.cc), so that the test runs unchanged on
// both.
#pragma once

#include <filesystem>
#include <memory>

#include "velmora/platform.h"

namespace velmora::test {

// The id of a process that this call started and that has ended since, its last trace gone.
platform::ProcessId ended_process_id();

// Asks this process to end as the user would: SIGTERM on POSIX, Ctrl+C on Windows. False when it
// cannot be asked: on Windows a process without a console gets no console events.
bool ask_this_process_to_end();

// Opens `file` as a spreadsheet program holds a workbook, on Windows sharing nothing, until the
// answer's last copy goes. Nullptr when it cannot be opened.
std::shared_ptr<void> hold_open_without_sharing(const std::filesystem::path& file);

}  // namespace velmora::test
