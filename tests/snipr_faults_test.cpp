// SPDX-License-Identifier: MIT
// snipr under real faults: a full device, file-size and file-handle limits, files at the
// edge of the 32-bit model, kills and interrupts in the middle of an edit, and one long
// randomized round of mixed commands checked against a model of the file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "helpers.h"
#include "run_program.h"

namespace {

const char *const kSnipr = SNIPR_BIN;

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

void expect_ok(const RunResult &r, const std::string &echo) {
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, echo + "\nOk\n");
  EXPECT_EQ(r.err, "");
}

RunOptions in_dir(const TempDir &dir) {
  RunOptions opt;
  opt.cwd = dir.path;
  return opt;
}

// ---------------------------------------------------------------------------
// A full device as the new file of "get".

TEST(SniprFaults, GetIntoFullDeviceIsAnError) {
  // A few bytes may sit in a stream buffer until the close, so both a small and a
  // multi-chunk copy must report the failure.
  for (unsigned size : {5u, 10000u, 25000u}) {
    SCOPED_TRACE(size);
    TempDir dir;
    std::string before = pattern_bytes(30000);
    write_file(dir / "t.bin", before);
    RunResult r = run_program(kSnipr, {"t.bin", "get", "0", std::to_string(size), "/dev/full"},
                              in_dir(dir));
    expect_failure(r, fmt("Get part of file1 pos 0 size %u to file [/dev/full]", size),
                   "cannot write /dev/full: No space left on device");
    EXPECT_EQ(read_file(dir / "t.bin"), before);
  }
}

// ---------------------------------------------------------------------------
// A file-size limit in the child: writes past it come up short (SIGXFSZ ignored).

struct FsizeRow {
  const char *name;
  size_t target_size;
  rlim_t limit;
  std::vector<std::string> args;  // after the target path
  bool ok;
  std::string echo;
  std::string why;                // the failure line, a glob
  std::string after;              // the target afterwards ("" = unchanged)
  std::string new_file;           // "get": the file it must have written on success
};

TEST(SniprFaults, FileSizeLimitNeverCostsData) {
  const std::string t = pattern_bytes(100000);
  const std::string t30 = t.substr(0, 30000);
  // Reserved before anything moves, or failing on the first write past the limit.
  const char *const kTooBig = "cannot * t.bin: File too large";
  const std::vector<FsizeRow> rows = {
      {"grow past the limit", 30000, 40000, {"grow", "20000"}, false, "Grow 20000", kTooBig, "", ""},
      {"grow to exactly the limit", 30000, 40000, {"grow", "10000"}, true, "Grow 10000", "",
       t30 + filler(10000), ""},
      {"ins past the limit", 30000, 40000, {"ins", "100", "20000"}, false,
       "Insert nothing 100 20000", kTooBig, "", ""},
      {"ins at the end past the limit", 30000, 40000, {"ins", "30000", "10001"}, false,
       "Insert nothing 30000 10001", kTooBig, "", ""},
      {"ins to exactly the limit", 30000, 40000, {"ins", "12345", "10000"}, true,
       "Insert nothing 12345 10000", "",
       t30.substr(0, 12345) + filler(10000) + t30.substr(12345), ""},
      {"get cut short", 100000, 50000, {"get", "3", "80000", "out.bin"}, false,
       "Get part of file1 pos 3 size 80000 to file [out.bin]",
       "cannot write out.bin: File too large", "", ""},
      {"get up to the limit", 100000, 50000, {"get", "3", "50000", "out.bin"}, true,
       "Get part of file1 pos 3 size 50000 to file [out.bin]", "", "", t.substr(3, 50000)},
      {"rem whose kept bytes pass the limit", 100000, 50000, {"rem", "0", "10"}, false,
       "Remove part pos 0 size 10", "cannot write .t.bin.snipr-*: File too large", "", ""},
      {"rem whose kept bytes fit the limit", 100000, 50000, {"rem", "20000", "50000"}, true,
       "Remove part pos 20000 size 50000", "", t.substr(0, 20000) + t.substr(70000), ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string before = t.substr(0, row.target_size);
    write_file(dir / "t.bin", before);
    RunOptions opt = in_dir(dir);
    opt.limits = {{RLIMIT_FSIZE, row.limit}};
    opt.ignore_sigxfsz = true;
    std::vector<std::string> args = {"t.bin"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult r = run_program(kSnipr, args, opt);
    if (row.ok) {
      expect_ok(r, row.echo);
    } else {
      expect_failure(r, row.echo, row.why);
    }
    const std::string &want = row.after.empty() ? before : row.after;
    EXPECT_EQ(file_size(dir / "t.bin"), off_t(want.size()));
    EXPECT_TRUE(read_file(dir / "t.bin") == want);
    if (!row.new_file.empty()) {
      EXPECT_TRUE(read_file(dir / "out.bin") == row.new_file);
    }
    // Nothing but the target and the file "get" was asked to write is left behind.
    for (const auto &name : dir_entries(dir.path)) {
      EXPECT_TRUE(name == "t.bin" || name == "out.bin") << "left behind: " << name;
    }
  }
}

TEST(SniprFaults, SefPastFileSizeLimitIsRefusedBeforeWriting) {
  // The target lies partly beyond the limit, so writes into it would fail part-way: the
  // limit is checked first, and the target keeps every byte.
  TempDir dir;
  write_file(dir / "t.bin", pattern_bytes(100000));
  write_file(dir / "s.bin", std::string(30000, 'S'));
  RunOptions opt = in_dir(dir);
  opt.limits = {{RLIMIT_FSIZE, 50000}};
  opt.ignore_sigxfsz = true;
  RunResult r = run_program(kSnipr, {"t.bin", "sef", "40000", "s.bin"}, opt);
  expect_failure(r, "Set data at pos 40000 from file[s.bin]",
                 "cannot reserve space in t.bin: File too large");
  EXPECT_TRUE(read_file(dir / "t.bin") == pattern_bytes(100000));
  EXPECT_EQ(read_file(dir / "s.bin"), std::string(30000, 'S'));
}

// ---------------------------------------------------------------------------
// A file-handle limit that lets the target open and refuses the next open.

// The lowest RLIMIT_NOFILE under which snipr can open its target. Found by trying,
// because a sanitizer runtime or an inherited descriptor may take handles of its own.
rlim_t lowest_nofile_for_target(const TempDir &dir) {
  for (rlim_t lim = 3; lim < 64; lim++) {
    RunOptions opt = in_dir(dir);
    opt.limits = {{RLIMIT_NOFILE, lim}};
    RunResult r = run_program(kSnipr, {"t.bin", "chc", "65"}, opt);
    if (r.out.rfind("Found ", 0) == 0) return lim;
  }
  return 0;
}

TEST(SniprFaults, SecondFileCannotBeOpenedUnderHandleLimit) {
  TempDir dir;
  const std::string before = pattern_bytes(25000);
  write_file(dir / "t.bin", before);
  write_file(dir / "s.bin", "sef source");
  const rlim_t lim = lowest_nofile_for_target(dir);
  ASSERT_NE(lim, 0u);

  struct Row {
    const char *name;
    std::vector<std::string> args;
    std::string echo, why;
  };
  const std::vector<Row> rows = {
      {"get cannot create its new file", {"get", "0", "10", "out.bin"},
       "Get part of file1 pos 0 size 10 to file [out.bin]", "Error creating new file"},
      {"sef cannot open its second file", {"sef", "0", "s.bin"},
       "Set data at pos 0 from file[s.bin]", "Error opening file2"},
      {"rem cannot create its temporary file", {"rem", "100", "10"}, "Remove part pos 100 size 10",
       "cannot create a temporary file beside t.bin: Too many open files"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    RunOptions opt = in_dir(dir);
    opt.limits = {{RLIMIT_NOFILE, lim}};
    std::vector<std::string> args = {"t.bin"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    expect_failure(run_program(kSnipr, args, opt), row.echo, row.why);
    EXPECT_EQ(read_file(dir / "t.bin"), before);
    EXPECT_EQ(dir_entries(dir.path), (std::vector<std::string>{"s.bin", "t.bin"}));
  }
  // With one handle more the second file opens, so the limit above hit exactly it.
  RunOptions opt = in_dir(dir);
  opt.limits = {{RLIMIT_NOFILE, lim + 1}};
  expect_ok(run_program(kSnipr, {"t.bin", "get", "0", "10", "out.bin"}, opt),
            "Get part of file1 pos 0 size 10 to file [out.bin]");
  EXPECT_EQ(read_file(dir / "out.bin"), before.substr(0, 10));
  // sef writes the target in place through a descriptor of its own, opened for writing once
  // the lock is held and the second file open: one handle more again.
  opt.limits = {{RLIMIT_NOFILE, lim + 1}};
  RunResult sef = run_program(kSnipr, {"t.bin", "sef", "5", "s.bin"}, opt);
  EXPECT_EQ(sef.out, lines({"Set data at pos 5 from file[s.bin]",
                            "cannot open t.bin for writing: Too many open files", "Error"}));
  EXPECT_EQ(read_file(dir / "t.bin"), before);
  opt.limits = {{RLIMIT_NOFILE, lim + 2}};
  expect_ok(run_program(kSnipr, {"t.bin", "sef", "5", "s.bin"}, opt),
            "Set data at pos 5 from file[s.bin]");
  EXPECT_EQ(read_file(dir / "t.bin"), before.substr(0, 5) + "sef source" + before.substr(15));
}

// ---------------------------------------------------------------------------
// Files at the edge of the 32-bit model, made sparse so they cost no disk.

std::string read_tail(const std::string &path, off_t size, size_t n) {
  std::string s(n, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  ssize_t got = pread(fd, &s[0], n, size - off_t(n));
  close(fd);
  return got == ssize_t(n) ? s : "";
}

// Targets of 2^32 bytes or more are refused at set-up with the exact message, and left as they
// were; 2^32 + 10 would pass as a 10-byte file if the size were cut to 32 bits.
TEST(SniprFaults, TargetOfFourGibibytesOrMoreIsRefusedAtSetUp) {
  struct Row {
    off_t size;
    std::vector<std::string> args;
  };
  const std::vector<Row> rows = {
      {off_t(1) << 32, {"chc", "0"}},
      {off_t(1) << 32, {"grow", "0"}},
      {off_t(5) << 30, {"chc", "0"}},
      {(off_t(1) << 32) + 10, {"rem", "0", "1"}},
      {(off_t(1) << 32) + 10, {"get", "0", "5", "out.bin"}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.args[0] + " on " + std::to_string(row.size));
    TempDir dir;
    ASSERT_TRUE(write_sparse(dir / "big.bin", row.size, "", "END"));
    std::vector<std::string> args = {"big.bin"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult r = run_program(kSnipr, args, in_dir(dir));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "File [big.bin] is too large: 4294967296 bytes or more\nError initing\n");
    EXPECT_EQ(file_size(dir / "big.bin"), row.size);
    EXPECT_EQ(read_tail(dir / "big.bin", row.size, 3), "END");
    EXPECT_FALSE(file_exists(dir / "out.bin"));
  }
}

// The largest file the model holds, one command after the other: whatever would grow it is
// refused, offsets beyond 2^31 reach the right bytes, and a range that passes the end by one
// byte (the sum passing 32 bits exactly at the end of the model) is refused.
TEST(SniprFaults, LargestFileWorksAndCannotGrow) {
  const off_t max = 4294967295;
  const std::string too_big = "file would grow past 4294967295 bytes\n";
  TempDir dir;
  ASSERT_TRUE(write_sparse(dir / "big.bin", max, "", "VWXYZ"));
  write_file(dir / "s.bin", "ab");
  struct Row {
    std::vector<std::string> args;
    std::string out;
    std::string tail;  // the last five bytes of the target afterwards
  };
  const std::vector<Row> rows = {
      {{"grow", "1"}, "Grow 1\n" + too_big + "Error\n", "VWXYZ"},
      {{"grow", "4294967295"}, "Grow 4294967295\n" + too_big + "Error\n", "VWXYZ"},
      {{"ins", "0", "1"}, "Insert nothing 0 1\n" + too_big + "Error\n", "VWXYZ"},
      {{"ins", "4294967295", "1"}, "Insert nothing 4294967295 1\n" + too_big + "Error\n", "VWXYZ"},
      {{"grow", "0"}, "Grow 0\nOk\n", "VWXYZ"},
      {{"get", "4294967290", "4", "out.bin"},
       "Get part of file1 pos 4294967290 size 4 to file [out.bin]\nOk\n", "VWXYZ"},
      {{"get", "4294967290", "6", "out2.bin"},
       "Get part of file1 pos 4294967290 size 6 to file [out2.bin]\nselection is out of file\nError\n",
       "VWXYZ"},
      {{"sef", "4294967292", "s.bin"}, "Set data at pos 4294967292 from file[s.bin]\nOk\n", "VWabZ"},
      {{"sef", "4294967294", "s.bin"},
       "Set data at pos 4294967294 from file[s.bin]\nFile would not fit. Grow it first\nError\n",
       "VWabZ"},
  };
  for (const auto &row : rows) {
    std::string shown;
    for (const auto &a : row.args) shown += " " + a;
    SCOPED_TRACE(shown);
    std::vector<std::string> args = {"big.bin"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult r = run_program(kSnipr, args, in_dir(dir));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(file_size(dir / "big.bin"), max);
    EXPECT_EQ(read_tail(dir / "big.bin", max, 5), row.tail);
  }
  EXPECT_EQ(read_file(dir / "out.bin"), "VWXY");
  EXPECT_FALSE(file_exists(dir / "out2.bin"));
}

// ---------------------------------------------------------------------------
// Kills and interrupts in the middle of an edit.

// Starts snipr in dir with the given arguments, its stdin and stderr on /dev/null and its
// stdout on out_fd (or /dev/null when out_fd < 0).
pid_t spawn_snipr(const std::string &dir, const std::vector<std::string> &args, int out_fd) {
  return spawn(dir, args, [out_fd] {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(out_fd >= 0 ? out_fd : devnull, 1);
    dup2(devnull, 2);
  });
}

// Ends rem with sig at random moments (fixed seed): the target always holds its old or
// its new bytes, whole. Returns the names of the other files found after each round.
void end_rem_at_random_moments(int sig, std::vector<std::string> *others) {
  TempDir dir;
  const std::string target = "victim.bin";
  const std::string before = pattern_bytes(3 << 20, 7);
  const unsigned pos = 1234567, size = 345678;
  const std::string after = before.substr(0, pos) + before.substr(pos + size);
  const std::vector<std::string> args = {target, "rem", std::to_string(pos), std::to_string(size)};

  // Runs to the end tell how long a rem takes here, so the signals spread over its
  // whole life (a sanitizer build is slower, and the spread follows it).
  std::vector<double> runs;
  for (int k = 0; k < 3; k++) {
    write_file(dir / target, before);
    double t0 = now_seconds();
    pid_t pid = spawn_snipr(dir.path, args, -1);
    int st = 0;
    waitpid(pid, &st, 0);
    runs.push_back(now_seconds() - t0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ASSERT_TRUE(read_file(dir / target) == after);
    ASSERT_EQ(dir_entries(dir.path), std::vector<std::string>{target});
  }
  std::sort(runs.begin(), runs.end());
  const double full = runs[1];

  std::mt19937 rng(20261222u + unsigned(sig));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // The signals spread over [0, reach]; each round the edit outran shortens the reach, so a
  // first guess that a busy machine made too long still closes in on the edit.
  double reach = full * 1.3;
  // in_edit counts the rounds whose signal ended snipr while its temporary file
  // stood beside the target: the kills that really fell into the edit.
  // The rounds go on past 40 until ten such kills are seen, as a disk busy with
  // other work makes the measured time a poor guess of the next run's.
  int ended_old = 0, ended_new = 0, finished = 0, in_edit = 0, rounds = 0;
  for (int round = 0; round < 40 || (in_edit < 10 && round < 400); round++, rounds++) {
    SCOPED_TRACE(round);
    write_file(dir / target, before);
    int st = 0;
    pid_t pid = spawn_snipr(dir.path, args, -1);
    sleep_seconds(unit(rng) * reach);
    const bool temp_there = dir_entries(dir.path).size() > 1;
    kill(pid, sig);
    waitpid(pid, &st, 0);
    const std::string now = read_file(dir / target);
    const bool is_old = now == before, is_new = now == after;
    ASSERT_TRUE(is_old || is_new) << "target holds " << now.size() << " bytes of neither";
    if (WIFSIGNALED(st)) {
      EXPECT_EQ(WTERMSIG(st), sig);
      (is_old ? ended_old : ended_new)++;
      if (temp_there) in_edit++;
    } else {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0 && is_new);
      finished++;
      reach *= 0.95;
    }
    for (const auto &name : dir_entries(dir.path)) {
      if (name == target) continue;
      others->push_back(name);
      unlink((dir / name).c_str());
    }
  }
  printf("rem of %zu bytes takes %.3f s; signal %d: %d before the rename, %d after, %d too late;"
         " %d of %d during the edit\n",
         before.size(), full, sig, ended_old, ended_new, finished, in_edit, rounds);
  // Without these the rounds could pass by never meeting an edit: a real share
  // of the signals lands while the edit runs, and both outcomes are seen.
  EXPECT_GE(in_edit, 10) << "too few signals fell into the edit";
  EXPECT_GT(ended_old, 0) << "no signal left the old file";
  EXPECT_GT(ended_new + finished, 0) << "no round left the new file";
}

TEST(SniprKill, KilledRemLeavesOldOrNewFileWhole) {
  std::vector<std::string> others;
  end_rem_at_random_moments(SIGKILL, &others);
  // A kill leaves at most a temporary file, and its name shows whose it is.
  for (const auto &name : others) {
    EXPECT_EQ(fnmatch(".victim.bin.snipr-*", name.c_str(), 0), 0) << "stray file " << name;
  }
}

TEST(SniprKill, TerminatedRemLeavesNoTemporaryFile) {
  std::vector<std::string> others;
  end_rem_at_random_moments(SIGTERM, &others);
  EXPECT_EQ(others, std::vector<std::string>{});
}

// Whether the process holds or catches sig now (its mask or its handlers, from /proc).
bool holds_signal(pid_t pid, int sig) {
  return signal_in_mask(pid, "SigBlk", sig) || signal_in_mask(pid, "SigCgt", sig);
}

TEST(SniprKill, InterruptedEditFinishesThenEndsByTheSignal) {
  // Big enough that the in-place work is still running when the signal comes.
  const size_t big = 64u << 20;
  const std::string small = pattern_bytes(1 << 20, 5);
  const std::string large = pattern_bytes(big, 3);
  const std::string src = pattern_bytes(48u << 20, 9);
  struct Row {
    int sig;
    std::string before;
    std::vector<std::string> args;
    std::string echo;
    std::string after;
  };
  const std::vector<Row> rows = {
      {SIGINT, large, {"ins", "10", "1000"}, "Insert nothing 10 1000",
       large.substr(0, 10) + filler(1000) + large.substr(10)},
      {SIGTERM, large, {"ins", "123457", "25000"}, "Insert nothing 123457 25000",
       large.substr(0, 123457) + filler(25000) + large.substr(123457)},
      {SIGHUP, small, {"grow", std::to_string(big)}, "Grow " + std::to_string(big),
       small + filler(big)},
      {SIGQUIT, large, {"sef", "12345", "src.bin"}, "Set data at pos 12345 from file[src.bin]",
       large.substr(0, 12345) + src + large.substr(12345 + src.size())},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.echo);
    // On a loaded machine the test may not get the processor again until the edit is over;
    // such a round shows nothing either way, so it is run again, a few times at most.
    for (int attempt = 1;; attempt++) {
      TempDir dir;
      write_file(dir / "t.bin", row.before);
      write_file(dir / "src.bin", src);
      std::vector<std::string> args = {"t.bin"};
      args.insert(args.end(), row.args.begin(), row.args.end());
      int out[2];
      ASSERT_EQ(pipe(out), 0);
      pid_t pid = spawn_snipr(dir.path, args, out[1]);
      close(out[1]);
      // Send the signal once it is held (or the file has its new length), so that it falls
      // into the edit and not into the start-up before it.
      const double give_up = now_seconds() + 60;
      int st = 0;
      bool ended = false;
      while (!holds_signal(pid, row.sig) && file_size(dir / "t.bin") == off_t(row.before.size()) &&
             now_seconds() < give_up) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
          ended = true;
          break;
        }
        sleep_seconds(0.001);  // not a spin: the child may share this processor
      }
      if (!ended) {
        kill(pid, row.sig);
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }
      std::string printed;
      char buf[4096];
      ssize_t got;
      while ((got = read(out[0], buf, sizeof buf)) > 0) printed.append(buf, size_t(got));
      close(out[0]);

      if (ended && attempt < 5) continue;
      EXPECT_FALSE(ended) << "the edit ended before the signal could be sent, " << attempt
                          << " times";
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == row.sig) << "status " << st;
      EXPECT_EQ(printed, row.echo + "\nOk\n");
      const std::string now = read_file(dir / "t.bin");
      ASSERT_EQ(now.size(), row.after.size());
      EXPECT_TRUE(now == row.after);
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// A randomized round of mixed commands against a model of the file.

// Positions and sizes that matter: the chunk edges, the end of the file, just past it,
// and numbers whose sums pass 32 bits.
uint32_t pick_pos(std::mt19937 &rng, size_t size) {
  const uint32_t s = uint32_t(size);
  const uint32_t edge = uint32_t(rng() % (s / 10000 + 1)) * 10000;
  const uint32_t choices[] = {0,        s,        s - 1,          s + 1,
                              edge,     edge + 1, edge - 1,       uint32_t(rng() % (s + 1)),
                              s - 9999, s - 10000, s - 10001,     4294967295u};
  return choices[rng() % (sizeof choices / sizeof choices[0])];
}

uint32_t pick_size(std::mt19937 &rng) {
  const uint32_t choices[] = {0,     1,     9999,  10000, 10001,          20000,
                              25000, 30001, 12345, uint32_t(rng() % 40000), 4294967295u};
  return choices[rng() % (sizeof choices / sizeof choices[0])];
}

TEST(SniprModel, RandomCommandsMatchTheModel) {
  TempDir dir;
  std::mt19937 rng(4242);
  std::string model = pattern_bytes(1500000, 11);
  write_file(dir / "t.bin", model);
  int failures = 0;
  size_t smallest = model.size(), largest = model.size();
  for (int run = 0; run < 90; run++) {
    const size_t len = model.size();
    smallest = std::min(smallest, len);
    largest = std::max(largest, len);
    std::vector<std::string> args = {"t.bin"};
    std::string want;  // the whole stdout, or "" for: echo, one failure line, "Error"
    std::string echo;
    std::string want_file;
    const int cmd = int(rng() % 6);
    if (cmd == 0) {  // grow
      uint32_t n = pick_size(rng) % 30000;
      args.insert(args.end(), {"grow", std::to_string(n)});
      want = fmt("Grow %u\nOk\n", n);
      model += filler(n);
    } else if (cmd == 1) {  // ins
      uint32_t p = pick_pos(rng, len), n = pick_size(rng) % 30000;
      args.insert(args.end(), {"ins", std::to_string(p), std::to_string(n)});
      echo = fmt("Insert nothing %u %u", p, n);
      if (p <= len) {
        want = echo + "\nOk\n";
        model.insert(p, filler(n));
      }
    } else if (cmd == 2) {  // rem
      uint32_t p = pick_pos(rng, len), n = pick_size(rng);
      // Ranges that reach past the end only near it, so the file stays large.
      if (p < len && uint64_t(p) + n > len && len - p > 40000) n %= 40000;
      args.insert(args.end(), {"rem", std::to_string(p), std::to_string(n)});
      echo = fmt("Remove part pos %u size %u", p, n);
      if (p <= len) {
        want = echo + "\nOk\n";
        model.erase(p, n);
      }
    } else if (cmd == 3) {  // get
      uint32_t p = pick_pos(rng, len), n = pick_size(rng);
      unlink((dir / "out.bin").c_str());
      args.insert(args.end(), {"get", std::to_string(p), std::to_string(n), "out.bin"});
      want = fmt("Get part of file1 pos %u size %u to file [out.bin]\n", p, n);
      if (uint64_t(p) + n <= len) {
        want += "Ok\n";
        want_file = model.substr(p, n);
      } else {
        want += "selection is out of file\nError\n";
      }
    } else if (cmd == 4) {  // sef
      uint32_t p = pick_pos(rng, len);
      std::string src = pattern_bytes(pick_size(rng) % 30000, unsigned(run));
      write_file(dir / "src.bin", src);
      args.insert(args.end(), {"sef", std::to_string(p), "src.bin"});
      want = fmt("Set data at pos %u from file[src.bin]\n", p);
      if (uint64_t(p) + src.size() <= len) {
        want += "Ok\n";
        model.replace(p, src.size(), src);
      } else {
        want += "File would not fit. Grow it first\nError\n";
      }
    } else {  // chc, with the byte given as any number whose low 8 bits select it
      unsigned ch = unsigned(rng() % 256);
      const std::string spellings[] = {std::to_string(ch), std::to_string(ch + 256),
                                       std::to_string(int(ch) - 256)};
      args.insert(args.end(), {"chc", spellings[rng() % 3]});
      want = fmt("Found %zu occurences of char 0x%X\nOk\n",
                 size_t(std::count(model.begin(), model.end(), char(ch))), ch);
    }
    std::string line;
    for (size_t k = 1; k < args.size(); k++) line += " " + args[k];
    SCOPED_TRACE(fmt("run %d on %zu bytes:%s", run, len, line.c_str()));
    RunResult r = run_program(kSnipr, args, in_dir(dir));
    if (want.empty()) {
      expect_failure(r, echo, fmt("pos %s is past end of file (size %zu)", args[2].c_str(), len));
      failures++;
    } else {
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, want);
      if (want.find("Error") != std::string::npos) failures++;
    }
    ASSERT_TRUE(read_file(dir / "t.bin") == model) << "file and model part at run " << run;
    if (cmd == 3) {
      EXPECT_EQ(file_exists(dir / "out.bin"), want.find("Ok") != std::string::npos);
      if (!want_file.empty()) {
        EXPECT_TRUE(read_file(dir / "out.bin") == want_file);
      }
    }
    for (const auto &name : dir_entries(dir.path)) {
      EXPECT_TRUE(name == "t.bin" || name == "src.bin" || name == "out.bin") << "stray " << name;
    }
  }
  printf("90 runs, %d refused; the file was %zu to %zu bytes long\n", failures, smallest, largest);
  // The round must have exercised the refusals as well as the edits.
  EXPECT_GT(failures, 5);
  EXPECT_LT(failures, 60);
}

}  // namespace
