// SPDX-License-Identifier: MIT
// snipr's passes between two files move their bytes in pieces far larger than the 10000-byte
// chunk: every byte must arrive once and in order on either side of a piece edge, into a file
// or a pipe, and a second file that delivers less than its size must stop the pass.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helpers.h"
#include "run_program.h"

namespace {

const size_t kPiece = 262144;  // the size of one read and one write of a pass


// Lengths either side of 64 KiB and of one, two and four pieces, and one that
// ends in a short chunk and a short piece.
const std::vector<size_t> kLengths = {
    1,          65535,      65537,          kPiece - 1,         kPiece,
    kPiece + 1, 2 * kPiece, 4 * kPiece - 1, 4 * kPiece + 1,     3 * kPiece + 10001};

// The target is long enough for every length from an unaligned position on.
const size_t kTarget = 4 * kPiece + 30011;

TEST(SniprTransfer, GetCopiesEveryByteAcrossPieceEdges) {
  const std::string t = pattern_bytes(kTarget, 3);
  TempDir d;
  write_file(d / "t", t);
  for (size_t n : kLengths) {
    for (size_t pos : {size_t(0), size_t(12345)}) {
      SCOPED_TRACE("pos " + num(pos) + " size " + num(n));
      // An old, longer file under the name is replaced whole.
      write_file(d / "part", std::string(kTarget, 'x'));
      RunResult r = snipr(d.path, {"t", "get", num(pos), num(n), "part"});
      EXPECT_EQ(r.out, lines({"Get part of file1 pos " + num(pos) + " size " + num(n) +
                                  " to file [part]",
                              "Ok"}));
      EXPECT_TRUE(same_bytes(read_file(d / "part"), t.substr(pos, n)));
    }
  }
  EXPECT_TRUE(same_bytes(read_file(d / "t"), t));
}

// A pipe takes less than a piece at a time: the write goes on until the whole piece is in. The
// pipe is FILE2 by its descriptor (3), apart from standard output, which FILE2 may not be.
TEST(SniprTransfer, GetIntoAPipeDeliversWholePieces) {
  const std::string t = pattern_bytes(kTarget, 5);
  TempDir d;
  write_file(d / "t", t);
  const size_t pos = 777, n = 3 * kPiece + 10001;
  int data[2], text[2];
  ASSERT_EQ(pipe(data), 0);
  ASSERT_EQ(pipe(text), 0);
  pid_t pid = spawn(d.path, {"t", "get", num(pos), num(n), "/dev/fd/3"}, [&] {
    dup2(text[1], 1);
    dup2(data[1], 3);
  });
  close(data[1]);
  close(text[1]);
  // Read whole, the bytes first: snipr's lines are few and fit the other pipe meanwhile.
  std::string got, said;
  char buf[65536];
  for (ssize_t k; (k = read(data[0], buf, sizeof buf)) != 0;) {
    if (k < 0 && errno == EINTR) continue;
    ASSERT_GT(k, 0);
    got.append(buf, size_t(k));
  }
  for (ssize_t k; (k = read(text[0], buf, sizeof buf)) != 0;) {
    if (k < 0 && errno == EINTR) continue;
    ASSERT_GT(k, 0);
    said.append(buf, size_t(k));
  }
  close(data[0]);
  close(text[0]);
  int st = wait_for(pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_TRUE(same_bytes(got, t.substr(pos, n)));
  EXPECT_EQ(said, lines({"Get part of file1 pos " + num(pos) + " size " + num(n) +
                             " to file [/dev/fd/3]",
                         "Ok"}));
}

TEST(SniprTransfer, SefOverwritesEveryByteAcrossPieceEdges) {
  const std::string t = pattern_bytes(kTarget, 7);
  for (size_t n : kLengths) {
    for (size_t pos : {size_t(0), size_t(4097)}) {
      SCOPED_TRACE("pos " + num(pos) + " size " + num(n));
      TempDir d;
      write_file(d / "t", t);
      const std::string data = pattern_bytes(n, 11);
      write_file(d / "in", data);
      RunResult r = snipr(d.path, {"t", "sef", num(pos), "in"});
      EXPECT_EQ(r.out, lines({"Set data at pos " + num(pos) + " from file[in]", "Ok"}));
      std::string want = t;
      want.replace(pos, n, data);
      EXPECT_TRUE(same_bytes(read_file(d / "t"), want));
    }
  }
}

// rem copies the bytes before the range and the bytes after it into one new file: the first
// pass may end anywhere in a piece, and the second must follow on byte for byte.
TEST(SniprTransfer, RemJoinsBothSidesAcrossPieceEdges) {
  const std::string t = pattern_bytes(kTarget, 13);
  struct Row {
    size_t pos, size;
  };
  const std::vector<Row> rows = {
      {kPiece - 1, 2},     {kPiece, 1},    {kPiece + 1, kPiece},
      {12345, 3 * kPiece}, {2 * kPiece, 10000}, {kTarget - kPiece - 1, kPiece + 1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE("pos " + num(row.pos) + " size " + num(row.size));
    TempDir d;
    write_file(d / "t", t);
    RunResult r = snipr(d.path, {"t", "rem", num(row.pos), num(row.size)});
    EXPECT_EQ(r.out, lines({"Remove part pos " + num(row.pos) + " size " + num(row.size), "Ok"}));
    std::string want = t;
    want.erase(row.pos, row.size);
    EXPECT_TRUE(same_bytes(read_file(d / "t"), want));
  }
}

// Some kernel files say they hold a page and deliver a few bytes. A pass that took such a
// read for the whole piece would write whatever its buffer held: it must pass on just the
// bytes delivered, stop, and say which bytes of the target changed.
TEST(SniprTransfer, SefStopsAtASecondFileShorterThanItsSize) {
  std::string shorty, got;
  for (const char *p : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state",
                        "/sys/kernel/profiling", "/sys/kernel/kexec_loaded"}) {
    struct stat st;
    if (stat(p, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      got = read_file(p);
      if (!got.empty() && got.size() < size_t(st.st_size)) {
        shorty = p;
        break;
      }
    }
  }
  if (shorty.empty()) GTEST_SKIP() << "no kernel file here reads shorter than its size";
  TempDir d;
  const std::string t = pattern_bytes(20000, 17);
  write_file(d / "t", t);
  RunResult r = snipr(d.path, {"t", "sef", "100", shorty});
  EXPECT_EQ(r.out, lines({"Set data at pos 100 from file[" + shorty + "]",
                          "cannot read " + shorty + ": file is shorter than expected",
                          "bytes 100 to " + num(100 + got.size() - 1) +
                              " of t now hold bytes 0 to " + num(got.size() - 1) + " of " +
                              shorty + "; the rest of t is unchanged",
                          "Error"}));
  std::string want = t;
  want.replace(100, got.size(), got);
  EXPECT_TRUE(same_bytes(read_file(d / "t"), want));
}

}  // namespace
