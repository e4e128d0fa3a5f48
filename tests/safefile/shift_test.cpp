// SPDX-License-Identifier: MIT
// Moving the end of a file further on in chunks, and putting it back after a failure at any
// transfer, on a file in memory.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "safefile/safefile.h"

namespace {

// A file in memory whose n-th transfer (counting reads and writes from 0) fails; a failing
// write may first land half its bytes, as a short write followed by an error does. A transfer
// of no bytes makes no call, as in the program, and cannot fail.
struct MemFile {
  std::vector<unsigned char> bytes;
  int fail_at = -1;
  bool half = false;
  int count = 0;
};

bool mem_read(void *ctx, unsigned char *b, uint32_t n, uint64_t at) {
  MemFile *f = static_cast<MemFile *>(ctx);
  if (n == 0) return true;
  if (f->count++ == f->fail_at || at + n > f->bytes.size()) return false;
  memcpy(b, f->bytes.data() + at, n);
  return true;
}

bool mem_write(void *ctx, unsigned char *b, uint32_t n, uint64_t at) {
  MemFile *f = static_cast<MemFile *>(ctx);
  if (n == 0) return true;
  bool fails = f->count++ == f->fail_at;
  uint32_t k = fails ? (f->half ? n / 2 : 0) : n;
  if (at + k > f->bytes.size()) f->bytes.resize(at + k);
  if (k > 0) memcpy(f->bytes.data() + at, b, k);
  return !fails;
}

std::vector<unsigned char> pattern(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<unsigned char>('a' + i * 7 % 26);
  return v;
}

// Shapes around the chunk's edges: a distance shorter than a chunk (source and destination of
// one chunk overlap), equal to one, longer than several; a tail that fills its chunks exactly
// (the last chunk is empty); nothing to move.
struct Shape {
  const char *name;
  uint64_t size, pos, by;
};
const uint32_t kChunk = 4;
const Shape kShapes[] = {
    {"short distance", 11, 2, 1},  {"distance of one chunk", 11, 2, 4},
    {"long distance", 11, 2, 13},  {"tail of whole chunks", 10, 2, 3},
    {"tail shorter than a chunk", 5, 3, 6}, {"nothing after pos", 6, 6, 2},
};

}  // namespace

TEST(SafefileShift, MovesTheTailByTheDistanceAndLeavesTheBytesBeforeIt) {
  for (const Shape &sh : kShapes) {
    SCOPED_TRACE(sh.name);
    MemFile f;
    f.bytes = pattern(sh.size);
    const std::vector<unsigned char> old = f.bytes;
    sf_shift s = {sh.pos, sh.size, sh.by, kChunk};
    sf_shift_io io = {mem_read, mem_write, &f};
    unsigned char buf[kChunk];
    uint64_t failed = 0;
    bool held = false;
    ASSERT_TRUE(sf_shift_up(&s, &io, buf, &failed, &held));
    if (sh.pos < sh.size) {
      ASSERT_EQ(f.bytes.size(), sh.size + sh.by);
    }
    for (uint64_t i = 0; i < sh.pos; i++) EXPECT_EQ(f.bytes[i], old[i]) << "byte " << i;
    for (uint64_t i = sh.pos; i < sh.size; i++)
      EXPECT_EQ(f.bytes[i + sh.by], old[i]) << "byte " << i;
  }
}

// Whichever transfer fails, whole or after landing half its bytes, putting back what moved
// gives the file its old bytes over its old length: the undo order never reads a place that
// an earlier step of the move or the undo has overwritten.
TEST(SafefileShift, AFailureAtAnyTransferIsPutBackExactly) {
  for (const Shape &sh : kShapes) {
    for (bool half : {false, true}) {
      for (int k = 0;; k++) {
        SCOPED_TRACE(std::string(sh.name) + (half ? ", half written" : "") + ", transfer " +
                     std::to_string(k) + " fails");
        MemFile f;
        f.bytes = pattern(sh.size);
        const std::vector<unsigned char> old = f.bytes;
        f.fail_at = k;
        f.half = half;
        sf_shift s = {sh.pos, sh.size, sh.by, kChunk};
        sf_shift_io io = {mem_read, mem_write, &f};
        unsigned char buf[kChunk];
        uint64_t failed = 0;
        bool held = false;
        if (sf_shift_up(&s, &io, buf, &failed, &held)) break;  // past the last transfer
        f.fail_at = -1;
        ASSERT_TRUE(sf_shift_back(&s, &io, buf, failed + 1, held));
        ASSERT_GE(f.bytes.size(), sh.size);
        EXPECT_EQ(std::vector<unsigned char>(f.bytes.begin(), f.bytes.begin() + sh.size), old);
      }
    }
  }
}

// A failure after every chunk has moved (the filler that follows) puts the whole tail back.
TEST(SafefileShift, AllMovedChunksGoBack) {
  for (const Shape &sh : kShapes) {
    SCOPED_TRACE(sh.name);
    MemFile f;
    f.bytes = pattern(sh.size);
    const std::vector<unsigned char> old = f.bytes;
    sf_shift s = {sh.pos, sh.size, sh.by, kChunk};
    sf_shift_io io = {mem_read, mem_write, &f};
    unsigned char buf[kChunk];
    uint64_t failed = 0;
    bool held = false;
    ASSERT_TRUE(sf_shift_up(&s, &io, buf, &failed, &held));
    // The filler overwrites what lies between pos and the moved tail.
    for (uint64_t i = sh.pos; i < sh.pos + sh.by && i < f.bytes.size(); i++) f.bytes[i] = '0';
    ASSERT_TRUE(sf_shift_back(&s, &io, buf, 0, false));
    EXPECT_EQ(std::vector<unsigned char>(f.bytes.begin(), f.bytes.begin() + sh.size), old);
  }
}
