// SPDX-License-Identifier: MIT
// snipr under the system's limits: a full device, file-size and file-handle limits, and files
// at the edge of the 32-bit model.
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

void expect_ok(const RunResult &r, const std::string &echo) {
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, echo + "\nOk\n");
  EXPECT_EQ(r.err, "");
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

}  // namespace
