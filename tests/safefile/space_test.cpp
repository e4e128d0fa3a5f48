// SPDX-License-Identifier: MIT
// The space an in-place edit needs and the blocks a failed one gives back, in process.
#include <gtest/gtest.h>

#include <linux/magic.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "safefile/sf_internal.h"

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

// A table of what the free space must cover: new blocks get 1/256 on top for the file system's
// records.
TEST(SafefileSpace, NeedCoversNewBytesWithRoomForRecords) {
  struct Row {
    const char *name;
    uint64_t new_bytes, need;
  } const rows[] = {
      {"nothing", 0, 0},
      {"one new block", 4096, 4096 + 16},
      {"new bytes below 256 add nothing", 255, 255},
      {"a new MiB", MiB, MiB + 4096},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sf_space_need(row.new_bytes), row.need);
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

// The holes of a range, walked on tmpfs by the pages in memory and asked one by one, are the
// holes of the file there, exactly: a file of 150 MiB (more than one window of the walk) with
// pages written here and there, one hole running across a window's edge, and ranges that start
// and end inside pages and inside holes.
TEST(SafefileSpace, HoleWalkOnTmpfsFindsExactlyTheHolesOfTheRange) {
  struct statfs fs;
  if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) GTEST_SKIP() << "no tmpfs at /dev/shm";
  char name[] = "/dev/shm/space_test.XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  unlink(name);
  const uint64_t page = 4096, len = 150 * MiB;
  ASSERT_EQ(ftruncate(fd, off_t(len)), 0);
  // Written: [0, 3 pages), one page at 10, [40 MiB, 40 MiB + 5 pages), the page holding 100 MiB
  // (so [40 MiB + 5 pages, 100 MiB) crosses the edge at 64 MiB), and the last page.
  std::vector<std::pair<uint64_t, uint64_t>> data = {
      {0, 3 * page}, {10 * page, page}, {40 * MiB, 5 * page}, {100 * MiB, page},
      {len - page, page}};
  std::vector<char> bytes(5 * page, 'x');
  for (auto &d : data) ASSERT_EQ(pwrite(fd, bytes.data(), d.second, off_t(d.first)), off_t(d.second));
  auto want = [&](uint64_t from, uint64_t to) {
    std::vector<std::pair<uint64_t, uint64_t>> holes;
    uint64_t at = from;
    for (auto &d : data) {
      uint64_t s = std::max(at, from), e = std::min(d.first, to);
      if (s < e) holes.push_back({s, e - s});
      at = std::max(at, d.first + d.second);
    }
    if (at < to) holes.push_back({at, to - at});
    return holes;
  };
  struct Range {
    uint64_t from, to;
  } const ranges[] = {{0, len},          {1, 100},           {5, 3 * page + 7},
                      {11 * page - 1, 40 * MiB + 1}, {60 * MiB, 70 * MiB},
                      {40 * MiB + 2 * page, len - 1}, {len - 10, len}};
  for (const Range &r : ranges) {
    SCOPED_TRACE("range " + std::to_string(r.from) + " to " + std::to_string(r.to));
    std::vector<std::pair<uint64_t, uint64_t>> got;
    ASSERT_TRUE(sf_walk_holes(fd, r.from, r.to,
                              [](void *ctx, uint64_t at, uint64_t n) {
                                auto *g = static_cast<std::vector<std::pair<uint64_t, uint64_t>> *>(ctx);
                                if (!g->empty() && g->back().first + g->back().second == at)
                                  g->back().second += n;
                                else
                                  g->push_back({at, n});
                                return true;
                              },
                              &got));
    EXPECT_EQ(got, want(r.from, r.to));
  }
  close(fd);
}
