// SPDX-License-Identifier: MIT
// Which inserts go by shifting whole blocks, and where the new blocks go in.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "safefile/sf_internal.h"

namespace {

// A taken plan has pos rounded down to its block's start as at, and head as the bytes from there
// to pos: pos 70000 with 64 KiB blocks gives at 65536 and head 4464. The size must be a nonzero
// multiple of the block, and the block holding pos must end within the file.
TEST(InsertPlan, WholeBlocksInsideTheFileOnly) {
  const uint64_t B = 4096, S = 3 * B + 100;  // three whole blocks and a partial one
  struct Row {
    std::string name;
    uint64_t pos, size, filesize, block;
    bool taken;
    // Compared only when taken is true; the zeros in refused rows are fillers.
    uint64_t at, head;
  };
  const std::vector<Row> rows = {
      {"at 0", 0, B, S, B, true, 0, 0},
      {"inside the first block", 1, 16 * B, S, B, true, 0, 1},
      {"last byte of a block", B - 1, B, S, B, true, 0, B - 1},
      {"on a boundary", B, 2 * B, S, B, true, B, 0},
      {"in the last whole block", 3 * B - 1, B, S, B, true, 2 * B, B - 1},
      {"at the partial block", 3 * B, B, S, B, false, 0, 0},
      {"in the partial block", 3 * B + 50, B, S, B, false, 0, 0},
      {"at the end", S, B, S, B, false, 0, 0},
      {"at the end of a file of whole blocks", 3 * B, B, 3 * B, B, false, 0, 0},
      {"in the last block of a file of whole blocks", 3 * B - 1, B, 3 * B, B, true, 2 * B, B - 1},
      {"one byte more than a block", 0, B + 1, S, B, false, 0, 0},
      {"less than a block", 0, B - 1, S, B, false, 0, 0},
      {"nothing", 0, 0, S, B, false, 0, 0},
      {"an empty file", 0, B, 0, B, false, 0, 0},
      {"blocks of 64 KiB", 70000, 65536, 1 << 20, 65536, true, 65536, 70000 - 65536},
      {"blocks larger than the head buffer", 0, 1 << 17, 1 << 20, 1 << 17, false, 0, 0},
      {"result of 4294967295 bytes", 4096, 1u << 20, 0xFFFFFFFFull - (1u << 20), B, true, B, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // No taken row expects 99 in a field, so one the plan leaves unset fails the comparison.
    sf_insert p = {99, 99, 99};
    // A wrong verdict ends the whole test here, so later rows do not run.
    ASSERT_EQ(sf_insert_plan(row.pos, row.size, row.filesize, row.block, &p), row.taken);
    if (!row.taken) continue;
    EXPECT_EQ(p.at, row.at);
    EXPECT_EQ(p.head, row.head);
    EXPECT_EQ(p.size, row.size);
  }
}

}  // namespace

// Whole blocks with bytes after them go by the collapse; anything else is copied. One block of
// ext4's extent tree holds (block - 12) / 12 records.
TEST(CollapsePlan, TakesWholeBlocksWithBytesAfterThem) {
  struct Row {
    const char *name;
    uint64_t pos, size, filesize, block;
    // True needs pos and size on block boundaries and pos + size strictly below filesize: 0 + 4096
    // against 4097 passes with one byte left over, 4096 + 8192 against 12288 does not.
    bool takes;
  } const rows[] = {
      {"whole blocks inside", 4096, 8192, 20000, 4096, true},
      {"at 0", 0, 4096, 4097, 4096, true},
      {"pos inside a block", 4095, 8192, 20000, 4096, false},
      {"size of no whole blocks", 4096, 8191, 20000, 4096, false},
      {"up to the end", 4096, 8192, 12288, 4096, false},
      {"past the end", 4096, 16384, 12288, 4096, false},
      {"nothing to take", 4096, 0, 20000, 4096, false},
      {"blocks of 1 KiB", 1024, 1024, 4096, 1024, true},
      {"no block size", 0, 4096, 8192, 0, false},
      {"a block past the largest", 0, 131072, 262144, 131072, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sf_collapse_plan(row.pos, row.size, row.filesize, row.block), row.takes);
  }
  // The division drops the remainder: 4084 / 12 gives 340, and 1012 / 12 below gives 84.
  EXPECT_EQ(sf_collapse_most_extents(4096), 340u);
  EXPECT_EQ(sf_collapse_most_extents(1024), 84u);
}
