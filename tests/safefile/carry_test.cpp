// SPDX-License-Identifier: MIT
// Carrying bytes from one file into another: where the pieces around the cloneable blocks fall.
// Both files are memory files (tmpfs, 4 KiB pages): tmpfs clones nothing, so every piece,
// the blocks that would be cloned elsewhere included, comes to the copy and can be seen.
#include <gtest/gtest.h>

#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "safefile/sf_internal.h"

namespace {

struct Piece {
  uint64_t from, at, len;
  bool operator==(const Piece &o) const { return from == o.from && at == o.at && len == o.len; }
};

struct Copies {
  std::vector<Piece> seen;
  bool fail;
};

bool record(void *ctx, uint64_t from, uint64_t at, uint64_t len) {
  Copies *c = static_cast<Copies *>(ctx);
  c->seen.push_back({from, at, len});
  return !c->fail;
}

}  // namespace

TEST(SafefileCarry, EdgesAroundWholeBlocksAreCopiedApart) {
  int src = memfd_create("src", 0), dst = memfd_create("dst", 0);
  ASSERT_GE(src, 0);
  ASSERT_GE(dst, 0);
  ASSERT_EQ(ftruncate(src, 100000), 0);  // ends inside a block
  struct Row {
    const char *what;
    uint64_t from, at, len;
    std::vector<Piece> want;
  };
  const std::vector<Row> rows = {
      {"offsets apart within a block: all copied", 1000, 5000, 50000, {{1000, 5000, 50000}}},
      {"shorter than a block", 1000, 1000, 3000, {{1000, 1000, 3000}}},
      {"head, whole blocks, tail", 1000, 5096, 20000,
       {{1000, 5096, 3096}, {4096, 8192, 16384}, {20480, 24576, 520}}},
      {"aligned, a tail under a block", 8192, 0, 91000, {{8192, 0, 90112}, {98304, 90112, 888}}},
      {"to the source's end: no tail", 8192, 0, 91808, {{8192, 0, 91808}}},
      {"one whole block between two edges", 4000, 4000, 5000,
       {{4000, 4000, 96}, {4096, 4096, 4096}, {8192, 8192, 808}}},
      {"nothing", 4096, 4096, 0, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Copies c = {{}, false};
    EXPECT_TRUE(sf_carry(src, row.from, dst, row.at, row.len, record, &c));
    EXPECT_EQ(c.seen, row.want);
  }
  // A copy that fails ends the carry there.
  Copies c = {{}, true};
  EXPECT_FALSE(sf_carry(src, 1000, dst, 5096, 20000, record, &c));
  EXPECT_EQ(c.seen, (std::vector<Piece>{{1000, 5096, 3096}}));
  close(src);
  close(dst);
}
