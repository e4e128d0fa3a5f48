// SPDX-License-Identifier: MIT
// The space an in-place edit needs and the blocks a failed one gives back, in process.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "safefile/safefile.h"

namespace {

const uint64_t MiB = 1u << 20;

struct Punched {
  uint64_t at, len;
  bool past_end;
  bool operator==(const Punched &o) const {
    return at == o.at && len == o.len && past_end == o.past_end;
  }
};

void note(void *ctx, uint64_t at, uint64_t len, bool past_end) {
  static_cast<std::vector<Punched> *>(ctx)->push_back({at, len, past_end});
}

}  // namespace

// A table of what the free space must cover: new blocks alone get 1/256 on top for the file
// system's records; rewritten bytes get 1/8 and 2 MiB on top, and then the new blocks get
// nothing extra.
TEST(SafefileSpace, NeedCoversNewAndRewrittenBytesWithRoomForRecords) {
  struct Row {
    const char *name;
    uint64_t new_bytes, rewritten, need;
  } const rows[] = {
      {"nothing", 0, 0, 0},
      {"one new block", 4096, 0, 4096 + 16},
      {"new bytes below 256 add nothing", 255, 0, 255},
      {"a new MiB", MiB, 0, MiB + 4096},
      {"rewritten only", 0, 8 * MiB, 8 * MiB + MiB + 2 * MiB},
      {"one rewritten byte", 0, 1, 1 + 2 * MiB},
      {"both", 4096, 8 * MiB, 4096 + 8 * MiB + MiB + 2 * MiB},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sf_space_need(row.new_bytes, row.rewritten), row.need);
  }
}

// Growing from filesize to end needs the blocks past the last one the file already has.
TEST(SafefileSpace, TailCountsWholeNewBlocksPastTheEnd) {
  struct Row {
    const char *name;
    uint64_t end, filesize, block, tail;
  } const rows[] = {
      {"no growth", 100, 100, 4096, 0},
      {"shrinking end", 50, 100, 4096, 0},
      {"within the last block", 200, 100, 4096, 0},
      {"empty file, one byte", 1, 0, 4096, 4096},
      {"exactly one block more", 8192, 4096, 4096, 4096},
      {"one byte into a new block", 4097, 4096, 4096, 4096},
      {"across two block edges", 8193, 4095, 4096, 8192},
      {"block size 1", 7000, 3000, 1, 4000},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sf_tail_bytes(row.end, row.filesize, row.block), row.tail);
  }
}

// A failed edit gives back each noted hole from `from` on (bytes before it hold the edit's own
// data by then), in the order noted, and then the part reserved past the old end.
TEST(SafefileSpace, GiveBackPunchesNotedHolesFromTheFailurePointAndThenTheTail) {
  sf_range holes[] = {{0, 10}, {20, 10}, {40, 10}};
  struct Row {
    const char *name;
    uint64_t from, tail;
    std::vector<Punched> want;
  } const rows[] = {
      {"from the start", 0, 5, {{0, 10, false}, {20, 10, false}, {40, 10, false}, {100, 5, true}}},
      {"inside a hole", 25, 5, {{25, 5, false}, {40, 10, false}, {100, 5, true}}},
      {"at a hole's end", 30, 0, {{40, 10, false}}},
      {"past every hole", 50, 5, {{100, 5, true}}},
      {"nothing past the end", 0, 0, {{0, 10, false}, {20, 10, false}, {40, 10, false}}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    sf_reservation r = {};
    r.ranges = holes;
    r.count = 3;
    r.tail = row.tail;
    std::vector<Punched> got;
    sf_give_back_ranges(&r, 100, row.from, note, &got);
    EXPECT_EQ(got, row.want);
  }
}
