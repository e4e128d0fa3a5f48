// SPDX-License-Identifier: MIT
// ins of whole blocks on file systems that shift a file's blocks themselves (ext4, xfs): the
// same bytes as the ordinary move, the tail's blocks kept where they lie, and a failure at any
// write or flush of the edit leaves the file exactly as before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helpers.h"
#include "host_tests.h"
#include "loop_fs.h"
#include "run_program.h"

namespace {

// Where on the disk the byte at logical offset at of the file lies, or 0 when it lies nowhere
// (a hole) or the file system does not say.
uint64_t disk_offset(const std::string &path, uint64_t at) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  alignas(8) unsigned char raw[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
  struct fiemap *fm = reinterpret_cast<struct fiemap *>(raw);
  fm->fm_start = at;
  fm->fm_length = 1;
  fm->fm_flags = FIEMAP_FLAG_SYNC;
  fm->fm_extent_count = 1;
  uint64_t where = 0;
  if (ioctl(fd, FS_IOC_FIEMAP, fm) == 0 && fm->fm_mapped_extents == 1) {
    const struct fiemap_extent &e = fm->fm_extents[0];
    where = e.fe_physical + (at - e.fe_logical);
  }
  close(fd);
  return where;
}

// Positions on a file of five whole blocks and part of a sixth, sizes of one block, of 16 and
// of one byte more than a block. Only whole blocks inside the file's whole blocks go by the
// shift: the last old byte then stays in its place on the disk, moved on in the file alone.
TEST(SniprBlocksHost, InsertOfWholeBlocksGivesTheOrdinaryBytesAndKeepsTheTailInPlace) {
  SKIP_UNLESS_HOST_TESTS();
  const uint64_t B = 4096, S = 5 * B + 1000;
  const std::string before = pattern_bytes(S, 7);
  struct Pos {
    const char *name;
    uint64_t pos;
    bool shifts;  // for a size of whole blocks
  };
  const std::vector<Pos> positions = {
      {"0", 0, true},
      {"inside the first block", 1000, true},
      {"on a block boundary", 2 * B, true},
      {"in the last whole block", 5 * B - 3, true},
      {"in the last partial block", 5 * B + 10, false},
      {"at the end", S, false},
  };
  for (const char *type : {"ext4", "xfs"}) {
    LoopFs fs;
    const std::string why = fs.mount(type, 320u << 20);
    if (!why.empty()) GTEST_SKIP() << why;
    for (const Pos &p : positions) {
      for (uint64_t n : {B, 16 * B, B + 1}) {
        const std::string args = std::to_string(p.pos) + " " + std::to_string(n);
        SCOPED_TRACE(std::string(type) + ": ins " + args + " (" + p.name + ")");
        write_file(fs / "t.bin", before);
        sync();
        const uint64_t last = disk_offset(fs / "t.bin", S - 1);
        ASSERT_NE(last, 0u);
        RunResult r =
            snipr(fs.dir, {"t.bin", "ins", std::to_string(p.pos), std::to_string(n)});
        EXPECT_EQ(r.out, "Insert nothing " + args + "\nOk\n");
        EXPECT_TRUE(same_bytes(read_file(fs / "t.bin"),
                               before.substr(0, p.pos) + filler(n) + before.substr(p.pos)));
        const bool shifts = p.shifts && n % B == 0;
        EXPECT_EQ(disk_offset(fs / "t.bin", S + n - 1) == last, shifts);
      }
    }
  }
}

// Fails exactly the SHIM_WRITE_FAILS-th write into the file named SHIM_TARGET, or its
// SHIM_FLUSH_FAILS-th flush, with EIO; with SHIM_COLLAPSE_FAILS=N, every collapse of a range of
// it fails with errno N. Every other call goes ahead.

// ins 100 4096 writes the head's 100 bytes into the new block (write 1), the filler up to the
// moved head (2), flushes, and then overwrites the moved head with the filler's last 100 bytes
// (3). Each failure before the last flush puts the file back as it was, the tail's blocks in
// their old place on the disk; a failure of the last flush leaves the finished edit, said.
TEST(SniprBlocksHost, FailureAtAnyStepLeavesTheFileAsItWas) {
  SKIP_UNLESS_HOST_TESTS();
  LoopFs fs;
  const std::string why = fs.mount("ext4", 64u << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  const uint64_t S = 6 * 4096;
  const std::string before = pattern_bytes(S, 9);
  const std::string after = before.substr(0, 100) + filler(4096) + before.substr(100);
  const std::string eio = "cannot write t.bin: Input/output error";
  struct Row {
    std::string name, env, why;
    bool done;  // the edit stays made
  };
  const std::vector<Row> rows = {
      {"the head's copy", "SHIM_WRITE_FAILS=1", eio, false},
      {"the filler in the new block", "SHIM_WRITE_FAILS=2", eio, false},
      {"the filler over the moved head", "SHIM_WRITE_FAILS=3", eio, false},
      {"the flush of the shift", "SHIM_FLUSH_FAILS=1", eio, false},
      {"the flush of the new block", "SHIM_FLUSH_FAILS=2", eio, false},
      {"the last flush", "SHIM_FLUSH_FAILS=3",
       "cannot flush t.bin, the edit was made but may not be on disk: Input/output error", true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    write_file(fs / "t.bin", before);
    sync();
    const uint64_t last = disk_offset(fs / "t.bin", S - 1);
    RunResult r = snipr(fs.dir, {"t.bin", "ins", "100", "4096"},
                        shim_env("target_write_flush_fails", {"SHIM_TARGET=t.bin", row.env}));
    expect_failure(r, "Insert nothing 100 4096", row.why);
    EXPECT_TRUE(same_bytes(read_file(fs / "t.bin"), row.done ? after : before));
    if (!row.done) {
      EXPECT_EQ(disk_offset(fs / "t.bin", S - 1), last);
    }
  }
}

ino_t inode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Writes path with every 4 KiB block an extent of its own: the whole file first, then every
// other block is punched out and allocated again at once. A block freed since the last commit
// of the journal is not handed out again, so the new ones lie elsewhere.
void write_fragmented(const std::string &path, const std::string &bytes) {
  write_file(path, bytes);
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fsync(fd), 0);
  for (int step = 0; step < 3; step++) {
    for (size_t at = 4096; at + 4096 < bytes.size(); at += 2 * 4096) {
      bool done = step == 0   ? fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(at), 4096) == 0
                  : step == 1 ? fallocate(fd, 0, off_t(at), 4096) == 0
                              : pwrite(fd, bytes.data() + at, 4096, off_t(at)) == 4096;
      ASSERT_TRUE(done) << "step " << step << " at " << at;
    }
  }
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
}

// rem of whole blocks with data after them takes the blocks out of the very file on ext4: the
// same inode, so a hard link sees the result. Everything else (a range that is no whole blocks,
// one that reaches the end, xfs, a file of more extents after the range than one change of
// ext4's records holds) is copied into a new file. The bytes are the same either way.
TEST(SniprBlocksHost, RemoveOfWholeBlocksKeepsTheFileWhereThatIsAllOrNothing) {
  SKIP_UNLESS_HOST_TESTS();
  const uint64_t B = 4096, S = 40 * B + 1000;
  const std::string before = pattern_bytes(S, 5);
  struct Row {
    const char *name;
    uint64_t pos, size;
    bool fragmented;
    bool in_place;  // on ext4
  };
  const std::vector<Row> rows = {
      {"whole blocks at 0", 0, 2 * B, false, true},
      {"whole blocks inside", 10 * B, 16 * B, false, true},
      {"up to the last partial block", 8 * B, 32 * B, false, true},
      {"a fragmented file", 4 * B, 8 * B, true, true},
      {"pos inside a block", 10 * B + 1, 16 * B, false, false},
      {"size of no whole blocks", 10 * B, 16 * B + 1, false, false},
      {"up to the end", 8 * B, S - 8 * B, false, false},
      {"past the end", 8 * B, S, false, false},
  };
  for (const char *type : {"ext4", "xfs"}) {
    LoopFs fs;
    const std::string why = fs.mount(type, 320u << 20);
    if (!why.empty()) GTEST_SKIP() << why;
    for (const Row &row : rows) {
      const std::string args = std::to_string(row.pos) + " size " + std::to_string(row.size);
      SCOPED_TRACE(std::string(type) + ": rem " + args + " (" + row.name + ")");
      unlink((fs / "link").c_str());
      if (row.fragmented) {
        write_fragmented(fs / "t.bin", before);
      } else {
        write_file(fs / "t.bin", before);
      }
      ASSERT_EQ(link((fs / "t.bin").c_str(), (fs / "link").c_str()), 0);
      const ino_t ino = inode_of(fs / "t.bin");
      RunResult r = snipr(fs.dir, {"t.bin", "rem", std::to_string(row.pos), std::to_string(row.size)});
      EXPECT_EQ(r.out, "Remove part pos " + args + "\nOk\n");
      const std::string after =
          before.substr(0, row.pos) + (row.pos + row.size < S ? before.substr(row.pos + row.size) : "");
      EXPECT_TRUE(same_bytes(read_file(fs / "t.bin"), after));
      const bool in_place = row.in_place && std::string(type) == "ext4";
      EXPECT_EQ(inode_of(fs / "t.bin") == ino, in_place);
      EXPECT_TRUE(same_bytes(read_file(fs / "link"), in_place ? after : before));
    }
    // More extents after the range than one change of the records holds: copied. (The link
    // holds the old inode, whose number a new file could otherwise take again.)
    SCOPED_TRACE(std::string(type) + ": a file of 1100 extents");
    unlink((fs / "link").c_str());
    write_fragmented(fs / "t.bin", pattern_bytes(2200 * B, 6));
    ASSERT_EQ(link((fs / "t.bin").c_str(), (fs / "link").c_str()), 0);
    const ino_t ino = inode_of(fs / "t.bin");
    EXPECT_EQ(snipr(fs.dir, {"t.bin", "rem", "4096", "4096"}).out,
              "Remove part pos 4096 size 4096\nOk\n");
    EXPECT_NE(inode_of(fs / "t.bin"), ino);
  }
}

// A collapse the file system refuses before it changes anything (here EOPNOTSUPP and EINVAL)
// leaves the edit to the copy; one that fails otherwise is said, with the file as it was; a
// failed flush after it says the edit was made.
TEST(SniprBlocksHost, FailedRemoveOfWholeBlocksLeavesTheFileAsItWas) {
  SKIP_UNLESS_HOST_TESTS();
  LoopFs fs;
  const std::string why = fs.mount("ext4", 64u << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  const uint64_t S = 12 * 4096 + 7;
  const std::string before = pattern_bytes(S, 9);
  const std::string after = before.substr(0, 4096) + before.substr(3 * 4096);
  struct Row {
    std::string name, env, why;
    bool done, same_file;
  };
  const std::vector<Row> rows = {
      {"refused: not on this file", "SHIM_COLLAPSE_FAILS=95", "", true, false},
      {"refused: not this range", "SHIM_COLLAPSE_FAILS=22", "", true, false},
      {"failed", "SHIM_COLLAPSE_FAILS=5", "cannot write t.bin: Input/output error", false, true},
      {"the flush failed", "SHIM_FLUSH_FAILS=1",
       "cannot flush t.bin, the edit was made but may not be on disk: Input/output error", true,
       true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    unlink((fs / "link").c_str());
    write_file(fs / "t.bin", before);
    ASSERT_EQ(link((fs / "t.bin").c_str(), (fs / "link").c_str()), 0);  // keeps the inode's number
    const ino_t ino = inode_of(fs / "t.bin");
    RunResult r = snipr(fs.dir, {"t.bin", "rem", "4096", "8192"},
                        shim_env("target_write_flush_fails", {"SHIM_TARGET=t.bin", row.env}));
    if (row.why.empty()) {
      EXPECT_EQ(r.out, "Remove part pos 4096 size 8192\nOk\n");
    } else {
      expect_failure(r, "Remove part pos 4096 size 8192", row.why);
    }
    EXPECT_TRUE(same_bytes(read_file(fs / "t.bin"), row.done ? after : before));
    EXPECT_EQ(inode_of(fs / "t.bin") == ino, row.same_file);
  }
}

// Short of room for the new blocks, the shift is taken back and the ordinary path refuses the
// edit in its own words, with the file and the free space as they were.
TEST(SniprBlocksHost, NoRoomForTheNewBlocksRefusesWithNothingChanged) {
  SKIP_UNLESS_HOST_TESTS();
  LoopFs fs;
  const std::string why = fs.mount("ext4", 64u << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string before = pattern_bytes(8 * 4096, 11);
  write_file(fs / "t.bin", before);
  ASSERT_TRUE(fs.fill_to(1u << 20)) << fs.free_bytes() << " bytes still free";
  const uint64_t free_before = fs.free_bytes();
  expect_failure(snipr(fs.dir, {"t.bin", "ins", "5000", "4194304"}), "Insert nothing 5000 4194304",
                 "cannot reserve space in t.bin: No space left on device");
  EXPECT_TRUE(same_bytes(read_file(fs / "t.bin"), before));
  EXPECT_GE(fs.free_bytes() + 4096, free_before);
}

// A tail whose blocks another file shares (a reflink copy) is not rewritten by the shift, so
// the insert needs room for its new blocks only, not for a copy of the tail; the copy keeps
// its bytes.
TEST(SniprBlocksHost, InsertIntoASharedTailNeedsRoomForTheNewBlocksOnly) {
  SKIP_UNLESS_HOST_TESTS();
  LoopFs fs;
  const std::string why = fs.mount("xfs", 320u << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string before = pattern_bytes(32u << 20, 13);
  write_file(fs / "o.bin", before);
  if (system(("cp --reflink=always '" + fs / "o.bin" + "' '" + fs / "t.bin" + "' 2>/dev/null")
                 .c_str()) != 0)
    GTEST_SKIP() << "no reflink copies on this xfs";
  ASSERT_TRUE(fs.fill_to(4u << 20)) << fs.free_bytes() << " bytes still free";
  EXPECT_EQ(snipr(fs.dir, {"t.bin", "ins", "1000", "65536"}).out,
            "Insert nothing 1000 65536\nOk\n");
  EXPECT_TRUE(same_bytes(read_file(fs / "t.bin"),
                         before.substr(0, 1000) + filler(65536) + before.substr(1000)));
  EXPECT_TRUE(read_file(fs / "o.bin") == before);
}

}  // namespace
