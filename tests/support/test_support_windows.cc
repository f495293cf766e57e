// The test helpers that need the system, on Windows: processes through CreateProcessW, the C
// runtime's wide environment (which the platform seam reads), temporary folders under %TEMP%, and
// tones written with libsndfile since sox is a Linux program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <stdexcept>

#include "test_support.h"
#include "velmora/platform.h"
#include "velmora/platform_utf16.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#include <sndfile.h>

namespace fs = std::filesystem;

namespace velmora::test {

namespace {

// One argument as CommandLineToArgvW and the C runtime split it again.
void append_quoted(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Starts the program with `output` (or nothing) as its standard output and waits for it. Answers
// its exit status, or -1 if it could not start; `process_id` gets its id.
int run(const std::vector<std::string>& argv, HANDLE output, DWORD& process_id) {
  std::wstring line;
  for (const auto& a : argv) append_quoted(line, platform::to_utf16(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (output != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, output != nullptr, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process))
    return -1;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  const bool got = GetExitCodeProcess(process.hProcess, &status) != 0;
  process_id = process.dwProcessId;
  // With the last handle closed the process object goes, and its id with it.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return got ? static_cast<int>(status) : -1;
}

}  // namespace

TempDir::TempDir() {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / ("velmora-test-" + std::to_string(platform::current_process_id()) + "-" +
                                       std::to_string(random() % 1000000));
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder under " + platform::path_to_utf8(base));
}

// The C runtime's wide environment: what platform::environment_path and _wgetenv read. Setting a
// variable to "" removes it there; Windows has no set-but-empty variable.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  previous_ = platform::environment_text(name_.c_str());
  _wputenv_s(platform::to_utf16(name_).c_str(), value ? platform::to_utf16(*value).c_str() : L"");
}

ScopedEnv::~ScopedEnv() {
  _wputenv_s(platform::to_utf16(name_).c_str(), previous_ ? platform::to_utf16(*previous_).c_str() : L"");
}

int run_program(const std::vector<std::string>& argv) {
  DWORD id = 0;
  return run(argv, nullptr, id);
}

int run_program(const std::vector<std::string>& argv, std::string& output) {
  TempDir dir;
  const fs::path file = dir / "output";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  DWORD id = 0;
  const int status = run(argv, handle, id);
  CloseHandle(handle);
  output = read_file(file);
  return status;
}

fs::path leftover_of_a_dead_process(const fs::path& folder, const std::string& file_name,
                                    const std::string& extension) {
  DWORD id = 0;
  const int status = run({"cmd.exe", "/c", "exit 0"}, nullptr, id);
  EXPECT_EQ(status, 0);
  const fs::path created =
      folder / platform::path_from_utf8("." + file_name + ".tmp-" + std::to_string(id) + "-7f3a" + extension);
  write_file(created, "");
  EXPECT_TRUE(fs::exists(created)) << created;
  return created;
}

void make_tone(const fs::path& file, double seconds, int frequency, int rate, int channels) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  const bool mp3 = file.extension() == ".mp3" || file.extension() == ".MP3";
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = mp3 ? SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III : SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* out = sf_wchar_open(file.c_str(), SFM_WRITE, &info);
  ASSERT_NE(out, nullptr) << "libsndfile cannot write " << file << ": " << sf_strerror(nullptr);
  const auto frames = static_cast<sf_count_t>(seconds * rate);
  std::vector<float> samples(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels));
  for (sf_count_t i = 0; i < frames; ++i) {
    const float value = static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * frequency * i / rate));
    for (int c = 0; c < channels; ++c) samples[static_cast<std::size_t>(i * channels + c)] = value;
  }
  const sf_count_t written = sf_writef_float(out, samples.data(), frames);
  const int closed = sf_close(out);
  ASSERT_EQ(written, frames) << "short write to " << file;
  ASSERT_EQ(closed, 0) << "libsndfile could not finish " << file;
}

}  // namespace velmora::test
