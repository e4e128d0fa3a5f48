// SPDX-License-Identifier: MIT
// Moving the end of a file further on in chunks, and putting it back after a failure at any
// transfer, on a file in memory.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "safefile/sf_internal.h"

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
    sf_shift s = {sh.pos, sh.size, sh.by, kChunk, false, sh.size};
    sf_shift_io io = {mem_read, mem_write, &f, nullptr, nullptr};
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
        sf_shift s = {sh.pos, sh.size, sh.by, kChunk, false, sh.size};
        sf_shift_io io = {mem_read, mem_write, &f, nullptr, nullptr};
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
    sf_shift s = {sh.pos, sh.size, sh.by, kChunk, false, sh.size};
    sf_shift_io io = {mem_read, mem_write, &f, nullptr, nullptr};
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

namespace {

// A disk that may write the writes since the last flush in any order: a crash keeps any subset
// of them. Reads see every write.
struct CrashFile {
  std::vector<unsigned char> disk, view;
  std::vector<std::pair<uint64_t, std::vector<unsigned char>>> pending;
  std::vector<std::pair<uint64_t, uint64_t>> advised;
  std::vector<uint64_t> read_at;
  uint64_t pos, size, by;
  bool lost = false;
};

void put(std::vector<unsigned char> *v, uint64_t at, const std::vector<unsigned char> &b) {
  if (at + b.size() > v->size()) v->resize(at + b.size());
  std::copy(b.begin(), b.end(), v->begin() + static_cast<long>(at));
}

// Every crash image, old bytes checked: each byte from pos on is found at its old place or at
// its new one.
void check_crashes(CrashFile *f) {
  const std::vector<unsigned char> old = pattern(f->size);
  for (uint32_t mask = 0; mask < (1u << f->pending.size()); mask++) {
    std::vector<unsigned char> img = f->disk;
    for (size_t k = 0; k < f->pending.size(); k++)
      if (mask & (1u << k)) put(&img, f->pending[k].first, f->pending[k].second);
    for (uint64_t i = f->pos; i < f->size; i++) {
      bool at_old = i < img.size() && img[i] == old[i];
      bool at_new = i + f->by < img.size() && img[i + f->by] == old[i];
      if (!at_old && !at_new) f->lost = true;
    }
  }
}

bool crash_read(void *ctx, unsigned char *b, uint32_t n, uint64_t at) {
  CrashFile *f = static_cast<CrashFile *>(ctx);
  f->read_at.push_back(at);
  memcpy(b, f->view.data() + at, n);
  return true;
}

bool crash_write(void *ctx, unsigned char *b, uint32_t n, uint64_t at) {
  CrashFile *f = static_cast<CrashFile *>(ctx);
  f->pending.emplace_back(at, std::vector<unsigned char>(b, b + n));
  put(&f->view, at, f->pending.back().second);
  check_crashes(f);
  return true;
}

bool crash_flush(void *ctx) {
  CrashFile *f = static_cast<CrashFile *>(ctx);
  for (auto &w : f->pending) put(&f->disk, w.first, w.second);
  f->pending.clear();
  return true;
}

void crash_advise(void *ctx, uint64_t at, uint64_t len) {
  static_cast<CrashFile *>(ctx)->advised.emplace_back(at, len);
}

}  // namespace

// Ordered, no crash at any moment loses an old byte, however the disk orders the writes between
// two flushes; unordered, some crash does (the reason for the order). Both move the tail right.
TEST(SafefileShift, OrderedMoveLosesNoByteInAnyCrash) {
  const Shape shapes[] = {{"distance of one chunk", 31, 2, 4},
                          {"distance of two and a bit", 31, 3, 9},
                          {"distance longer than the tail", 13, 2, 17}};
  for (const Shape &sh : shapes) {
    for (bool ordered : {true, false}) {
      SCOPED_TRACE(std::string(sh.name) + (ordered ? ", ordered" : ", unordered"));
      CrashFile f;
      f.disk = f.view = pattern(sh.size);
      f.pos = sh.pos;
      f.size = sh.size;
      f.by = sh.by;
      sf_shift s = {sh.pos, sh.size, sh.by, kChunk, ordered, sh.size};
      sf_shift_io io = {crash_read, crash_write, &f, nullptr, crash_flush};
      unsigned char buf[kChunk];
      uint64_t failed = 0;
      bool held = false;
      ASSERT_TRUE(sf_shift_up(&s, &io, buf, &failed, &held));
      const std::vector<unsigned char> old = pattern(sh.size);
      for (uint64_t i = sh.pos; i < sh.size; i++) EXPECT_EQ(f.view[i + sh.by], old[i]);
      // The one-chunk distance has no second chunk to lose when the tail is short.
      if (ordered || sh.by > sh.size) {
        EXPECT_FALSE(f.lost);
      } else {
        EXPECT_TRUE(f.lost);
      }
    }
  }
}

// Every chunk but the first moved was asked for ahead, before its read.
TEST(SafefileShift, ChunksBelowAreReadAhead) {
  CrashFile f;
  f.disk = f.view = pattern(50);
  f.pos = 3;
  f.size = 50;
  f.by = 2;
  sf_shift s = {3, 50, 2, kChunk, false, 50};
  sf_shift_io io = {crash_read, crash_write, &f, crash_advise, nullptr};
  unsigned char buf[kChunk];
  uint64_t failed = 0;
  bool held = false;
  ASSERT_TRUE(sf_shift_up(&s, &io, buf, &failed, &held));
  ASSERT_GT(f.read_at.size(), 2u);
  for (size_t k = 1; k < f.read_at.size(); k++) {
    bool covered = false;
    for (size_t a = 0; a < f.advised.size() && a < k; a++)
      covered = covered || (f.advised[a].first <= f.read_at[k] &&
                            f.read_at[k] < f.advised[a].first + f.advised[a].second);
    EXPECT_TRUE(covered) << "chunk at " << f.read_at[k];
  }
}

// ins copies the tail's top (from top = size - by on) past the old end before the move; the move
// then takes only the bytes below top, the chunk that holds top cut there. The result is the
// whole tail moved, and a failure at any transfer, whole or half written, still puts every
// byte back, those above top too.
TEST(SafefileShift, AMoveBelowTopFinishesWhatTheCopyPastTheEndBegan) {
  for (const Shape &sh : kShapes) {
    if (sh.pos + sh.by >= sh.size) continue;  // the copy past the end moved the whole tail
    const uint64_t top = sh.size - sh.by;
    for (bool half : {false, true}) {
      for (int k = -1;; k++) {
        SCOPED_TRACE(std::string(sh.name) + (half ? ", half written" : "") + ", transfer " +
                     std::to_string(k) + " fails");
        MemFile f;
        f.bytes = pattern(sh.size);
        const std::vector<unsigned char> old = f.bytes;
        f.bytes.insert(f.bytes.end(), old.begin() + long(top), old.end());
        f.fail_at = k;
        f.half = half;
        sf_shift s = {sh.pos, sh.size, sh.by, kChunk, false, top};
        sf_shift_io io = {mem_read, mem_write, &f, nullptr, nullptr};
        unsigned char buf[kChunk];
        uint64_t failed = 0;
        bool held = false;
        bool moved = sf_shift_up(&s, &io, buf, &failed, &held);
        if (k == -1) {  // nothing fails: the whole tail is at its new place
          ASSERT_TRUE(moved);
          ASSERT_EQ(f.bytes.size(), sh.size + sh.by);
          for (uint64_t i = sh.pos; i < sh.size; i++)
            EXPECT_EQ(f.bytes[i + sh.by], old[i]) << "byte " << i;
          continue;
        }
        if (moved) break;  // past the last transfer
        f.fail_at = -1;
        ASSERT_TRUE(sf_shift_back(&s, &io, buf, failed + 1, held));
        EXPECT_EQ(std::vector<unsigned char>(f.bytes.begin(), f.bytes.begin() + long(sh.size)), old);
      }
    }
  }
}
