// SPDX-License-Identifier: MIT
// Test helpers: run a built program as a child process and look at what it did,
// and make throw-away directories and files.
#pragma once

#include <sys/resource.h>

#include <string>
#include <utility>
#include <vector>

struct RunOptions {
  std::string cwd;                       // working directory of the child ("" = inherit)
  bool feed_stdin = false;               // false: stdin is /dev/null
  std::string stdin_data;                // written to the child's stdin when feed_stdin
  std::vector<std::pair<int, rlim_t>> limits;  // setrlimit(resource, soft=hard=value) in the child
  bool ignore_sigxfsz = false;           // so a file-size limit gives short writes, not a kill
  std::vector<std::string> env;          // extra "NAME=value" entries
  double timeout_seconds = 120;          // the child is SIGKILLed after this
};

struct RunResult {
  std::string out;        // everything written to stdout
  std::string err;        // everything written to stderr
  bool exited = false;    // ended by exit()
  int status = -1;        // exit status when exited
  int signal = 0;         // terminating signal otherwise
  bool timed_out = false;
};

// Runs path with argv[1..] = args; argv[0] is path itself.
RunResult run_program(const std::string &path, const std::vector<std::string> &args,
                      const RunOptions &opt = RunOptions());

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string path;
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// In a forked child: default actions for the signals a test sends and an empty signal mask,
// whatever the test runner inherited (a job started in the background ignores SIGINT and
// SIGQUIT, for one).
void reset_signals();
// In a forked child: runs path with argv[1..] = args; exits 127 when it cannot.
[[noreturn]] void exec_args(const std::string &path, const std::vector<std::string> &args);

std::string read_file(const std::string &path);          // whole file ("" when missing)
bool file_exists(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
// n bytes, byte i = (i * 131 + seed) mod 251: no period that divides a chunk.
std::string pattern_bytes(size_t n, unsigned seed = 0);
// Lines of a text, without their line ends.
std::vector<std::string> split_lines(const std::string &text);
