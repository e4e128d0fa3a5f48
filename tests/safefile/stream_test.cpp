// SPDX-License-Identifier: MIT
// The data path in process: the pass and the gathering stream, the filler writer, and the length
// check an edit's writes go through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "safefile/sf_internal.h"

namespace {

// An unnamed file in the temporary directory, removed when closed.
int temp_file() {
  char name[] = "/tmp/stream_test.XXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) unlink(name);
  return fd;
}

std::string contents(int fd) {
  std::string s;
  char b[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, b, sizeof b, at);
    if (n <= 0) return s;
    s.append(b, size_t(n));
    at += n;
  }
}

// What the room printed through sf_printf while f ran.
std::string said(const std::function<void()> &f) {
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::vector<unsigned char> filler_buf() {
  std::vector<unsigned char> b(sf_filler_len);
  for (uint32_t k = 0; k < sf_filler_len; k++) b[k] = static_cast<unsigned char>('0' + k % 10);
  return b;
}

sf_out out;
sf_pass pass;

}  // namespace

// A pass longer than its source hands on every byte the source delivered, across pieces and
// through the gathered bytes before it, counts them, and says the read failed in one line.
TEST(SafefileStream, PassHandsOnWhatAShortSourceDeliveredAndSaysSo) {
  int src = temp_file(), dst = temp_file();
  ASSERT_GE(src, 0);
  ASSERT_GE(dst, 0);
  std::string bytes;
  for (uint32_t k = 0; k < sf_piece + 1000; k++) bytes += char('a' + k % 26);
  ASSERT_EQ(pwrite(src, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  sf_io from = {src, "src", nullptr, false, 0}, to = {dst, "dst", nullptr, false, 0};
  sf_out_begin(&out, &to);
  ASSERT_TRUE(sf_out_put(&out, reinterpret_cast<const unsigned char *>("head:"), 5));
  bool ok = true;
  std::string line = said([&] { ok = sf_pass_to(&pass, &from, 0, sf_piece * 2, &out); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(line, "cannot read src: file is shorter than expected\n");
  EXPECT_EQ(contents(dst), "head:" + bytes);
  EXPECT_EQ(out.done, 5 + bytes.size());
  close(src);
  close(dst);
}

// A run of filler from any digit on, as long as a chunk or spanning several, reads 0123456789
// on from that digit without a seam, lands where it is put, and counts every byte.
TEST(SafefileStream, FillerReadsTheDigitsOnFromAnyStart) {
  const std::vector<unsigned char> filler = filler_buf();
  struct Row {
    uint64_t off, k, n;
  } const rows[] = {{0, 0, 7}, {3, 7, 10000}, {0, 9, 25003}, {100, 10000, 1}, {0, 3, 0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "off " << row.off << " k " << row.k << " n " << row.n);
    int fd = temp_file();
    ASSERT_GE(fd, 0);
    sf_io f = {fd, "f", nullptr, false, 0};
    uint64_t landed = 0;
    ASSERT_TRUE(sf_write_filler(&f, filler.data(), row.off, row.k, row.n, &landed));
    EXPECT_EQ(landed, row.n);
    std::string got = contents(fd);
    ASSERT_EQ(got.size(), row.n ? row.off + row.n : 0);
    for (uint64_t i = 0; i < row.n; i++)
      ASSERT_EQ(got[row.off + i], char('0' + (row.k + i) % 10)) << "byte " << i;
    close(fd);
  }
}

// A write into a file under an edit that another program cut meanwhile fails and says so once;
// the edit then leaves the file alone. A length that cannot be looked at is a failed call said
// with its reason, not another program's change.
TEST(SafefileStream, EditedFileCutByAnotherProgramOrUnmeasurableIsSaidOnce) {
  int fd = temp_file();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "0123456789", 10, 0), 10);
  sf_edit e = {fd, "t", 10, 10, false};
  sf_io f = {fd, "t", &e, false, 0};
  EXPECT_TRUE(sf_write_at(&f, reinterpret_cast<const unsigned char *>("ab"), 2, 10));
  EXPECT_EQ(e.len, 12u);
  ASSERT_EQ(ftruncate(fd, 4), 0);  // another program's cut
  bool first = true, second = true;
  std::string lines = said([&] {
    first = sf_write_at(&f, reinterpret_cast<const unsigned char *>("cd"), 2, 5);
    second = sf_write_at(&f, reinterpret_cast<const unsigned char *>("ef"), 2, 7);
  });
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(lines, "t was changed by another program meanwhile\n");
  close(fd);

  sf_edit gone = {-1, "t", 10, 10, false};  // no file to look at
  std::string line = said([&] { EXPECT_FALSE(sf_edit_kept(&gone)); });
  EXPECT_EQ(line, "cannot read t: Bad file descriptor\n");
  EXPECT_TRUE(gone.changed);
}
