// The test helpers that need the system: POSIX processes, environment and temporary folders.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "test_support.h"

// Gives tests scratch folders, environment changes that are undone on destruction, and child
// processes. Both run_program overloads look the program up on PATH, pass on the test's current
// environment, so a live ScopedEnv reaches the child, and block until it ends. The capturing
// overload collects standard output through a temporary file; leftover_of_a_dead_process builds on
// it, while make_tone runs sox and lame with the plain one.
extern char** environ;

namespace fs = std::filesystem;

namespace velmora::test {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "velmora-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards `pattern` holds the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Tests change the environment before they start any thread, and put it back after.
// NOLINTBEGIN(concurrency-mt-unsafe)
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change below, since setenv may invalidate getenv's pointer. A variable that
  // was unset leaves previous_ empty, and the destructor then unsets it again; one set to "" comes
  // back as "".
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}
// NOLINTEND(concurrency-mt-unsafe)

int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow argv's strings, and argv must name at least the program.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  // A program killed by a signal also gives -1; one that exits with 3 gives 3.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_program(const std::vector<std::string>& argv, std::string& output) {
  char pattern[] = "/tmp/velmora-output-XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd < 0) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  pid_t pid;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  int status = 0;
  // Reading starts only after the child has ended, so the file is complete, and large output
  // cannot block the child as a full pipe would.
  bool waited = spawned == 0 && ::waitpid(pid, &status, 0) >= 0;
  output = read_file(pattern);
  ::unlink(pattern);
  if (!waited) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path leftover_of_a_dead_process(const fs::path& folder, const std::string& file_name,
                                    const std::string& extension) {
  std::string created;
  // `$$` is the shell's own process id, and the shell has been waited for when run_program
  // returns. The extra "sh" fills $0, so the folder is $1. With "a.xlsx", no extension and id 812
  // the name is ".a.xlsx.tmp-812-7f3a"; printf adds no newline, so the output is exactly the path.
  const int status = run_program({"/bin/sh", "-c", "f=\"$1/.$2.tmp-$$-7f3a$3\"; : > \"$f\"; printf %s \"$f\"", "sh",
                                  folder.string(), file_name, extension},
                                 created);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(created)) << created;
  return created;
}

void make_tone(const fs::path& file, double seconds, int frequency, int rate, int channels) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  bool mp3 = file.extension() == ".mp3" || file.extension() == ".MP3";
  fs::path wav = mp3 ? fs::path(file.string() + ".src.wav") : file;
  int rc = run_program({"sox", "-q", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), wav.string(),
                        "synth", std::to_string(seconds), "sine", std::to_string(frequency)});
  ASSERT_EQ(rc, 0) << "sox failed for " << wav;
  if (mp3) {
    rc = run_program({"lame", "--quiet", wav.string(), file.string()});
    // Removed before the assertion, which returns at once on failure, so the intermediate WAV does
    // not stay behind.
    fs::remove(wav);
    ASSERT_EQ(rc, 0) << "lame failed for " << file;
  }
}

}  // namespace velmora::test
