// SPDX-License-Identifier: MIT
// Small helpers the snipr tests share: running snipr (to its end, or as a child to
// signal), an interposer library for its calls, its output lines and failures, comparing
// large contents, the filler snipr writes, sparse files, file sizes, directory listings,
// and a monotonic clock for spreading signals over a run.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "run_program.h"

// Runs the built snipr in dir with args (and env's "NAME=value" entries added); it must end
// by exit() within a minute and write nothing to stderr.
RunResult snipr(const std::string &dir, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {});
// Starts snipr in dir with args as a child of its own; in_child runs in the child just before
// the exec (to close or redirect descriptors, ignore signals). The child starts with default
// signal actions and an empty mask, and leaves no core file whatever signal ends it.
pid_t spawn(const std::string &dir, const std::vector<std::string> &args,
            const std::function<void()> &in_child = nullptr);
// For a test that runs a program as another user: copies the program at path to dir/bin/ (dir
// and bin made enterable by every user) and gives the copy's path. The build tree may lie where
// that user cannot go (a clone in root's home). "" when some directory above dir is closed to
// other users too, with the reason in *why.
std::string copy_for_other_users(const std::string &path, const std::string &dir, std::string *why);
// Waits for a child to end and gives its wait status.
int wait_for(pid_t pid);
// Whether sig is set in a signal mask of the process now: field is the mask's name in
// /proc/PID/status ("SigBlk" blocked, "SigCgt" caught, ...).
bool signal_in_mask(pid_t pid, const char *field, int sig);
// The interposer built from tests/shims/NAME.c: a module that wraps a few calls of the C
// library for a child (LD_PRELOAD).
std::string shim_path(const std::string &name);
// env and the entries that load the interposer NAME into a child. A sanitizer runtime insists
// on coming first; the shim only wraps a few calls, so it is told to allow it.
std::vector<std::string> shim_env(const std::string &name, std::vector<std::string> env);
// Output lines joined with their line ends.
std::string lines(const std::vector<std::string> &ls);
// A failed operation prints its echo line, exactly one line of its own saying what failed
// (matching the glob why: the path and the system's reason), and "Error"; the exit status is 0
// because the operation ran.
void expect_failure(const RunResult &r, const std::string &echo, const std::string &why);
// Equal bytes, or where they first differ (gtest's own diff of a MiB says nothing).
testing::AssertionResult same_bytes(const std::string &got, const std::string &want);

// The bytes snipr writes as filler: a run of n bytes reading 0123456789 0123...
std::string filler(size_t n);
// Makes path a file of size bytes: head at its start, tail at its end, a hole between.
bool write_sparse(const std::string &path, off_t size, const std::string &head,
                  const std::string &tail);
// The size of the file at path, -1 when it cannot be measured.
off_t file_size(const std::string &path);
// Names in a directory, without "." and "..", sorted bytewise.
std::vector<std::string> dir_entries(const std::string &dir);
// Runs cmd with /bin/sh, its output thrown away; true when it exited with status 0.
bool sh(const std::string &cmd);
// Whether a program of that name is on PATH.
bool have_tool(const std::string &name);
// A number as the command line takes it.
std::string num(uint64_t v);
// Seconds on the monotonic clock, and a sleep of that many (nothing for s <= 0).
double now_seconds();
void sleep_seconds(double s);

// One run on a target "t" holding `before`: the exact output, the exit status, the bytes after.
struct EditCase {
  std::string name;
  std::string before;
  std::vector<std::string> args;  // after the target's name
  std::string out;
  std::string after;
  int status = 0;
};
// Runs each case and checks its output, status and bytes, and that nothing is left beside "t".
void check_edits(const std::vector<EditCase> &cases);
// A string formatted as printf does.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// Run options with dir as the working directory.
RunOptions in_dir(const TempDir &dir);
// All that can be read from fd until its end.
std::string read_all(int fd);
// Whether the process sleeps now (waits for a lock, a full pipe, ...).
bool is_sleeping(pid_t pid);
// Waits until ready() or the process has ended (then false), for at most a minute. A
// millisecond between looks leaves the processor to the child, which on a loaded machine may
// share it with this loop.
bool wait_until(pid_t pid, const std::function<bool()> &ready);
// SHIM_STOP_AT_WRITE=n: just before its n-th write into a regular file, snipr stops itself
// (SIGSTOP cannot be held), so a test acts on the files at a known point inside the edit,
// however busy the machine is. Writes to pipes and terminals (the result lines) do not count.
//
// Stops snipr in the middle of its edit (before its second write into the target), runs
// meanwhile(), then lets it go on. Returns what it printed; false in *stopped when the edit
// ended without stopping (or the interposer could not be built).
std::string stop_in_edit(const std::string &dir, const std::vector<std::string> &args,
                         const std::function<void()> &set_up,
                         const std::function<void()> &meanwhile, bool *stopped);

// A fixture whose tests run snipr with an interposer loaded: run() runs snipr in dir with args
// and env plus the entries that load the derived fixture's shim_name(); shim_dir_ is a scratch
// directory of the test's own.
class ShimTest : public testing::Test {
 protected:
  virtual const char *shim_name() const = 0;
  RunResult run(const std::string &dir, const std::vector<std::string> &args,
                const std::vector<std::string> &env);
  TempDir shim_dir_;
};
