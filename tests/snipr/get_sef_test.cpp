// SPDX-License-Identifier: MIT
// snipr's get and sef, the commands with a second file: get's copy into a new or an existing
// file, never the target itself nor a FIFO whose reader quits; sef's overwrite from the second
// file, and a second file that fails part-way says which bytes changed.
#include <gtest/gtest.h>

#include <ctype.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ending_signals.h"
#include "helpers.h"
#include "host_tests.h"
#include "loop_fs.h"
#include "run_program.h"

namespace {

// ---- get ----------------------------------------------------------------------------------------

TEST(SniprGet, CopiesTheSelectionToANewFile) {
  const uint32_t fs = 30007;
  const std::string src = pattern_bytes(fs, 9);
  struct Row {
    uint32_t pos, size;
    bool inside;
  };
  // A selection is inside when pos is at most fs and size is at most fs - pos, so pos 30007 with
  // size 0 passes and pos 30008 with size 0 does not. The last two outside rows guard against
  // 32-bit wrap: 4294967295 + 2 and 2 + 4294967295 both wrap to 1, which a plain sum check would
  // accept.
  const std::vector<Row> rows = {
      {0, 0, true},          {fs, 0, true},           {fs - 5, 5, true},   {1, 9999, true},
      {3, 10000, true},      {10000, 10001, true},    {0, 20000, true},    {7, 25000, true},
      {0, fs, true},         {fs - 5, 6, false},      {fs + 1, 0, false},  {4294967295u, 2, false},
      {2, 4294967295u, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE("pos " + num(row.pos) + " size " + num(row.size));
    // A fresh directory for each row, so a part.bin from an earlier row cannot hide a missing copy
    // or break the check that none exists.
    TempDir d;
    write_file(d / "t", src);
    RunResult r = snipr(d.path, {"t", "get", num(row.pos), num(row.size), "part.bin"});
    std::string head = "Get part of file1 pos " + num(row.pos) + " size " + num(row.size) +
                       " to file [part.bin]";
    EXPECT_EQ(r.out, row.inside ? lines({head, "Ok"})
                                : lines({head, "selection is out of file", "Error"}));
    // The status is 0 for refused selections too, so a caller can tell failure from the printed
    // lines only.
    EXPECT_EQ(r.status, 0);
    // A refused selection must leave no second file behind, not even an empty one.
    if (row.inside)
      EXPECT_TRUE(same_bytes(read_file(d / "part.bin"), src.substr(row.pos, row.size)));
    else
      EXPECT_FALSE(file_exists(d / "part.bin"));
    EXPECT_TRUE(same_bytes(read_file(d / "t"), src));
  }
}

TEST(SniprGet, ReplacesAnExistingFileWhole) {
  TempDir d;
  write_file(d / "t", "ABCDEFGHIJ");
  // Far longer than the 3 bytes copied, so a copy that did not cut the old file would leave 99997
  // old bytes after "CDE".
  write_file(d / "old", pattern_bytes(100000));
  EXPECT_EQ(snipr(d.path, {"t", "get", "2", "3", "old"}).out,
            lines({"Get part of file1 pos 2 size 3 to file [old]", "Ok"}));
  EXPECT_EQ(read_file(d / "old"), "CDE");
  write_file(d / "old2", "something");
  // pos 10 is the target's size, so this empty selection is valid; there is nothing to write, yet
  // the old content must still go.
  EXPECT_EQ(snipr(d.path, {"t", "get", "10", "0", "old2"}).out,
            lines({"Get part of file1 pos 10 size 0 to file [old2]", "Ok"}));
  EXPECT_EQ(file_size(d / "old2"), 0);
  EXPECT_EQ(snipr(d.path, {"t", "get", "0", "1", "no/such/dir/x"}).out,
            lines({"Get part of file1 pos 0 size 1 to file [no/such/dir/x]",
                   "Error creating new file", "Error"}));
}

// Emptying the second file would destroy the bytes being copied when it is the target itself,
// under whatever name.
TEST(SniprGet, RefusesTheTargetItselfAsSecondFile) {
  TempDir d;
  // Needed only so that "sub/../t" resolves.
  ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0);
  write_file(d / "t", "ABCDEFGHIJ");
  // A hard link has a name of its own and no path leading back to t, so comparing names or
  // resolved paths would miss it; it shares t's device and inode.
  ASSERT_EQ(link((d / "t").c_str(), (d / "hard").c_str()), 0);
  ASSERT_EQ(symlink("t", (d / "soft").c_str()), 0);
  for (const std::string &name : {std::string("t"), std::string("./t"), std::string("sub/../t"),
                                  d / "t", std::string("hard"), std::string("soft")}) {
    SCOPED_TRACE(name);
    RunResult r = snipr(d.path, {"t", "get", "0", "4", name});
    EXPECT_EQ(r.out, lines({"Get part of file1 pos 0 size 4 to file [" + name + "]",
                            "file2 [" + name + "] is the target file itself", "Error"}));
    EXPECT_EQ(read_file(d / "t"), "ABCDEFGHIJ");
  }
  // The same through a link as target and the real name as second file.
  EXPECT_EQ(snipr(d.path, {"soft", "get", "0", "4", "hard"}).out,
            lines({"Get part of file1 pos 0 size 4 to file [hard]",
                   "file2 [hard] is the target file itself", "Error"}));
  EXPECT_EQ(read_file(d / "t"), "ABCDEFGHIJ");
}

// get into a FIFO whose reader reads a byte and quits: a failed write like any other, said, and
// the run ends with its result line instead of by SIGPIPE.
TEST(SniprGet, IntoAFifoWhoseReaderQuitsIsAFailedWrite) {
  TempDir d;
  // More than a pipe holds by default, so the copy cannot fit in the buffer and end well before
  // the reader quits.
  write_file(d / "t", pattern_bytes(2000000));
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t reader = fork();
  if (reader == 0) {
    // O_NONBLOCK lets this open return with no writer yet. The byte sent to the parent afterwards
    // promises that the FIFO has a reader before get starts.
    int fd = open((d / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    char c = 1;
    if (fd < 0 || write(ready[1], &c, 1) != 1) _exit(1);
    // The descriptor does not block, so the wait for get's first data has to happen in poll; the
    // time limit keeps the child from waiting forever.
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1 || read(fd, &c, 1) != 1) _exit(1);
    // Exiting closes the only read end, which makes get's further writes fail with EPIPE. _exit
    // also skips the exit handlers and stdio buffers copied from the parent.
    _exit(0);
  }
  // With the parent's copy closed, a child that dies early gives end of file on the read below
  // instead of a hang.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  RunResult r = snipr(d.path, {"t", "get", "0", "2000000", "fifo"});
  int st = 0;
  waitpid(reader, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the reader did not read";
  expect_failure(r, "Get part of file1 pos 0 size 2000000 to file [fifo]",
                 "cannot write fifo: Broken pipe");
}

// ---- sef ----------------------------------------------------------------------------------------

TEST(SniprSef, OverwritesFromPosWithTheSecondFile) {
  const uint32_t fs = 30000;
  const std::string target = pattern_bytes(fs, 1);
  struct Row {
    uint32_t pos, f2s;
    bool fits;
  };
  // The data fits when pos + f2s is at most 30000, reckoned without wrap: 4294967295 + 10 would be
  // 9 in 32 bits. An empty second file fits at pos 30000 but not at 30001.
  const std::vector<Row> rows = {
      {0, 0, true},          {fs, 0, true},         {fs + 1, 0, false},   {fs - 10, 10, true},
      {fs - 10, 11, false},  {4294967295u, 10, false}, {1, 10000, true},  {9999, 10001, true},
      {4999, 25000, true},   {0, fs, true},         {0, fs + 1, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE("pos " + num(row.pos) + " f2s " + num(row.f2s));
    TempDir d;
    write_file(d / "t", target);
    const std::string data = pattern_bytes(row.f2s, 77);
    write_file(d / "in", data);
    RunResult r = snipr(d.path, {"t", "sef", num(row.pos), "in"});
    std::string head = "Set data at pos " + num(row.pos) + " from file[in]";
    EXPECT_EQ(r.out, row.fits ? lines({head, "Ok"})
                              : lines({head, "File would not fit. Grow it first", "Error"}));
    // sef never changes the target's length: the replacement swaps f2s bytes for as many, and a
    // refused row expects the target untouched.
    std::string want = target;
    if (row.fits) want.replace(row.pos, row.f2s, data);
    EXPECT_TRUE(same_bytes(read_file(d / "t"), want));
    EXPECT_EQ(read_file(d / "in"), data);
  }
  TempDir d;
  write_file(d / "t", "ABC");
  EXPECT_EQ(snipr(d.path, {"t", "sef", "0", "missing"}).out,
            lines({"Set data at pos 0 from file[missing]", "Error opening file2", "Error"}));
  EXPECT_EQ(read_file(d / "t"), "ABC");
}

TEST(SniprSef, SecondFileFailingPartWaySaysWhichBytesChanged) {
  TempDir dir;
  const std::string src = pattern_bytes(64u << 20, 5);
  // The 64 MiB patch at pos 4321 ends inside these 80 MiB, so the edit is accepted and can fail
  // only once it is under way.
  const std::string before = pattern_bytes(80u << 20, 6);
  const size_t pos = 4321, kept = 20u << 20;
  bool stopped = false;
  // The first callback makes the files; the second cuts s.bin to 20 MiB while sef is stopped in
  // the middle of its edit.
  const std::string printed = stop_in_edit(
      dir.path, {"t.bin", "sef", std::to_string(pos), "s.bin"},
      [&] {
        write_file(dir / "s.bin", src);
        write_file(dir / "t.bin", before);
      },
      [&] { ASSERT_EQ(truncate((dir / "s.bin").c_str(), off_t(kept)), 0); }, &stopped);
  ASSERT_TRUE(stopped) << "sef ended before it could be stopped";
  // This local hides the helper lines() for the rest of the test.
  std::vector<std::string> lines = split_lines(printed);
  ASSERT_EQ(lines.size(), 4u) << printed;
  EXPECT_EQ(lines[0], "Set data at pos 4321 from file[s.bin]");
  EXPECT_EQ(lines[1], "cannot read s.bin: file is shorter than expected");
  EXPECT_EQ(lines[3], "Error");
  // The line says exactly what the target holds now.
  unsigned long long first = 0, last = 0, from = 0, to = 0;
  ASSERT_EQ(sscanf(lines[2].c_str(), "bytes %llu to %llu of t.bin now hold bytes %llu to %llu of s.bin",
                   &first, &last, &from, &to),
            4)
      << lines[2];
  // sscanf's count says nothing about text after the last number, so the end of the line is
  // checked separately.
  EXPECT_EQ(fnmatch("*; the rest of t.bin is unchanged", lines[2].c_str(), 0), 0) << lines[2];
  EXPECT_EQ(first, pos);
  EXPECT_EQ(from, 0u);
  EXPECT_EQ(last - first, to - from);
  // Only a lower bound, since sef may have read past 20 MiB before the cut; it may fall short of
  // the cut by at most 65536 bytes.
  EXPECT_GE(to + 1, kept - 65536);
  // The printed ranges include both ends, so bytes 0 to 9 would be 10 bytes.
  const size_t n = size_t(to + 1);
  const std::string now = read_file(dir / "t.bin");
  ASSERT_EQ(now.size(), before.size());
  // Three stretches cover the whole target: old bytes before pos, n bytes of the second file, then
  // old bytes to the end. A byte changed but not reported, or reported but not changed, fails one
  // of them.
  EXPECT_TRUE(now.compare(0, pos, before, 0, pos) == 0);
  EXPECT_TRUE(now.compare(pos, n, src, 0, n) == 0);
  EXPECT_TRUE(now.compare(pos + n, std::string::npos, before, pos + n, std::string::npos) == 0);
}

}  // namespace
