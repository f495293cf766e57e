// Helpers for tests that work on real files, folders and environment variables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Writes `content` to `path`, creating missing folders.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// The system's own text for why reading `path`, creating it as a new file, replacing it with
// another file or listing it as a folder fails, as os_error_text gives it: what a message about that failure ends with.
// The texts differ between systems ("Is a directory (os error 21)" on Linux, "Access denied (os error 5)" on Windows).
// Empty when the step succeeds (replace_failure_text then has replaced `target`).
std::string read_failure_text(const std::filesystem::path& path);
std::string create_failure_text(const std::filesystem::path& path);
std::string replace_failure_text(const std::filesystem::path& target);
// The same for listing the folder `folder`.
std::string list_failure_text(const std::filesystem::path& folder);

// Runs a program (no shell) and waits; returns its exit status, or -1 if it could not start.
int run_program(const std::vector<std::string>& argv);

// As run_program, with the program's standard output stored in `output`.
int run_program(const std::vector<std::string>& argv, std::string& output);

// Leaves in `folder` the temporary file that a write killed half-way leaves behind, as
// temporary_path_beside names it for `file_name` (then `extension`), under the id of a process
// that has ended when this returns (a shell that creates it; on Windows a cmd.exe that exits).
// Answers the file's path.
std::filesystem::path leftover_of_a_dead_process(const std::filesystem::path& folder, const std::string& file_name,
                                                 const std::string& extension = "");

// Makes a sine tone file with sox (WAV) or sox + lame (MP3, when the name ends in .mp3); on
// Windows, where sox cannot run, with libsndfile (16-bit WAV, or MP3 through its LAME encoder).
void make_tone(const std::filesystem::path& file, double seconds, int frequency = 440, int rate = 44100,
               int channels = 2);

}  // namespace velmora::test
