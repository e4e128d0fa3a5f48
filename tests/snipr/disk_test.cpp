// SPDX-License-Identifier: MIT
// snipr and the disk: room reserved before an edit (with or without fallocate, an edit that fits
// exactly), the blocks a failed reservation gives back, copy-on-write storage where ins and sef
// build a new file (a full disk or a quota leaves the target as it was, carried-over bytes
// cloned), and ins or rem of whole blocks on file systems that shift a file's blocks
// themselves; most on file systems of their own mounted through loop devices.
#include <gtest/gtest.h>

#include <ctype.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ending_signals.h"
#include "helpers.h"
#include "host_tests.h"
#include "loop_fs.h"
#include "run_program.h"

namespace {

const char *const kSnipr = SNIPR_BIN;

// ---- Faults the file system would have to produce: an interposed C library --------------------

// A file system without fallocate (SHIM_NO_FALLOCATE), and a positioned write that comes up short
// with the retry failing with EIO (SHIM_PWRITE_FAILS_AT=n, counting calls from 1), so the fallback
// reservation and the putting back of a half-moved tail run for real.

class SniprShim : public ShimTest {
 protected:
  const char *shim_name() const override { return "no_fallocate_half_write"; }
  RunResult run(const std::string &dir, const std::vector<std::string> &args,
                std::vector<std::string> env, const std::vector<std::pair<int, rlim_t>> &limits = {}) {
    RunOptions opt;
    opt.cwd = dir;
    opt.limits = limits;
    opt.ignore_sigxfsz = true;
    opt.env = shim_env(shim_name(), env);
    RunResult r = run_program(kSnipr, args, opt);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.err, "");
    return r;
  }
};

// Without fallocate the room is made by writing: the holes of a sparse file get zeros, the new
// end gets filler. The results are the same bytes as always.
TEST_F(SniprShim, ReservesByWritingWithoutFallocate) {
  TempDir d;
  // Data, a hole of 40000 bytes, data: the moved range crosses the hole.
  const std::string head = pattern_bytes(12345, 2), tail = pattern_bytes(5000, 4);
  std::string before = head + std::string(40000, '\0') + tail;
  ASSERT_TRUE(write_sparse(d / "t", off_t(before.size()), head, tail));
  RunResult r = run(d.path, {"t", "ins", "100", "25001"}, {"SHIM_NO_FALLOCATE=1"});
  EXPECT_EQ(r.out, lines({"Insert nothing 100 25001", "Ok"}));
  std::string want = before.substr(0, 100) + filler(25001) + before.substr(100);
  EXPECT_TRUE(same_bytes(read_file(d / "t"), want));
  r = run(d.path, {"t", "grow", "10001"}, {"SHIM_NO_FALLOCATE=1"});
  EXPECT_EQ(r.out, lines({"Grow 10001", "Ok"}));
  EXPECT_TRUE(same_bytes(read_file(d / "t"), want + filler(10001)));

  // With no room for the new length, nothing moves and the length stays.
  write_file(d / "u", pattern_bytes(30000));
  r = run(d.path, {"u", "ins", "10", "20000"}, {"SHIM_NO_FALLOCATE=1"}, {{RLIMIT_FSIZE, 40000}});
  EXPECT_EQ(r.out,
            lines({"Insert nothing 10 20000", "cannot reserve space in u: File too large", "Error"}));
  EXPECT_TRUE(same_bytes(read_file(d / "u"), pattern_bytes(30000)));
}

// A write that fails part way through ins, at every point of the reservation, the move and the
// filler: the chunks already moved go back, and the file keeps its old bytes and length. The
// failing write's index climbs until the run gets through, so the points are all met however
// many writes the file system needs (without fallocate the reservation writes too).
TEST_F(SniprShim, FailedInsPutsTheTailBack) {
  // Each case fails at every positioned write in turn, until the run gets through. The part past
  // the old end is filled first, then what is left of the tail moves: by less than a piece, with
  // the piece at the tail's top cut where the fill's copy begins, with a gap that reaches past
  // the old end (no move), and ordered (a gap of 4 MiB, flushes between the chunks; past its
  // first 60 writes, which hold the fill and the move, only every 23rd write of the filler
  // fails). No write is of a single byte, which the shim's half write would make empty.
  struct Case {
    uint32_t filesize, pos, size;
    int min_writes;
  } const cases[] = {
      {3 * 262144 + 35000, 7, 3000, 6},
      {3 * 262144 + 35000, 7, 300005, 6},
      {300000, 299000, 5000, 3},
      {(9u << 20) + 12345, 5, (4u << 20) + 1, 40},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("ins " + num(c.pos) + " " + num(c.size) + " into " + num(c.filesize));
    const std::string before = pattern_bytes(c.filesize, 6);
    const std::string after = before.substr(0, c.pos) + filler(c.size) + before.substr(c.pos);
    const std::string echo = "Insert nothing " + num(c.pos) + " " + num(c.size);
    // Without fallocate only for the small ones: the others ask the same of the move.
    for (bool fallocate_works : {true, false}) {
      if (!fallocate_works && c.size > 5000) continue;
      SCOPED_TRACE(fallocate_works ? "with fallocate" : "without fallocate");
      std::vector<std::string> env;
      if (!fallocate_works) env.push_back("SHIM_NO_FALLOCATE=1");
      int at = 1;
      for (;; at += at < 60 ? 1 : 23) {
        SCOPED_TRACE("write " + num(at) + " fails");
        ASSERT_LT(at, 1000) << "the run never got through";
        TempDir d;
        write_file(d / "t", before);
        std::vector<std::string> e = env;
        e.push_back("SHIM_PWRITE_FAILS_AT=" + num(at));
        RunResult r = run(d.path, {"t", "ins", num(c.pos), num(c.size)}, e);
        if (r.out == lines({echo, "Ok"})) {
          EXPECT_TRUE(same_bytes(read_file(d / "t"), after));
          break;
        }
        EXPECT_EQ(r.out, lines({echo, "cannot write t: Input/output error", "Error"}));
        EXPECT_TRUE(same_bytes(read_file(d / "t"), before));
      }
      EXPECT_GE(at, c.min_writes + 1);
    }
  }
}

// A failed ins on a sparse file gives back the blocks it reserved for the holes and past the
// end: the disk is not left fuller than before.
TEST_F(SniprShim, FailedInsOnASparseFileGivesItsBlocksBack) {
  TempDir d;
  const std::string head = pattern_bytes(8192, 1), tail = pattern_bytes(8192, 2);
  const std::string before = head + std::string(4u << 20, '\0') + tail;
  int fd = open((d / "t").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), off_t(before.size() - tail.size())),
            ssize_t(tail.size()));
  fsync(fd);
  struct stat was;
  ASSERT_EQ(fstat(fd, &was), 0);
  close(fd);
  RunResult r = run(d.path, {"t", "ins", "100", "300000"}, {"SHIM_PWRITE_FAILS_AT=3"});
  EXPECT_EQ(r.out, lines({"Insert nothing 100 300000", "cannot write t: Input/output error", "Error"}));
  EXPECT_TRUE(same_bytes(read_file(d / "t"), before));
  struct stat now;
  ASSERT_EQ(stat((d / "t").c_str(), &now), 0);
  EXPECT_EQ(now.st_blocks, was.st_blocks);
}

blkcnt_t file_blocks(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_blocks : -1;
}

// ---------------------------------------------------------------------------
// File systems of their own.

// The free-space line of a refusal, whatever the numbers.
const char *const kNoRoom = "not enough free space for t.bin: * bytes needed, * free";

void expect_refused(const RunResult &r, const std::string &echo) {
  expect_failure(r, echo, kNoRoom);
}

// On btrfs every rewritten block needs a new one: ins and sef build their result in a new
// file, which a full disk fails, so the target keeps its bytes and nothing is left beside it.
TEST(SniprDiskHost, CopyOnWriteEditsFailInTheNewFileWhenTheDiskIsFull) {
  SKIP_UNLESS_HOST_TESTS();
  LoopFs fs;
  std::string why = fs.mount("btrfs", 256u << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir src_dir;  // the second file lies elsewhere, taking nothing from the small disk
  const std::string big = pattern_bytes(30u << 20, 1), mid = pattern_bytes(20u << 20, 2);
  const std::string patch = pattern_bytes(8u << 20, 3);
  write_file(src_dir / "p.bin", patch);
  // Rewriting 30 MB needs 30 MB more on btrfs; a few are left.
  const char *const full = "cannot write .t.bin.snipr-??????: No space left on device";
  write_file(fs / "t.bin", big);
  ASSERT_TRUE(fs.fill_to(4u << 20)) << fs.free_bytes() << " bytes still free";
  expect_failure(snipr(fs.dir, {"t.bin", "ins", "0", "10"}), "Insert nothing 0 10", full);
  EXPECT_TRUE(read_file(fs / "t.bin") == big);
  EXPECT_EQ(dir_entries(fs.dir), (std::vector<std::string>{"fill", "t.bin"}));
  fs.unfill();
  ASSERT_EQ(unlink((fs / "t.bin").c_str()), 0);
  write_file(fs / "t.bin", mid);
  ASSERT_TRUE(fs.fill_to(4u << 20)) << fs.free_bytes() << " bytes still free";
  expect_failure(snipr(fs.dir, {"t.bin", "sef", "0", src_dir / "p.bin"}),
                 "Set data at pos 0 from file[" + src_dir / "p.bin" + "]", full);
  EXPECT_TRUE(read_file(fs / "t.bin") == mid);
  EXPECT_EQ(dir_entries(fs.dir), (std::vector<std::string>{"fill", "t.bin"}));

  // With the room there, both work.
  fs.unfill();
  EXPECT_EQ(snipr(fs.dir, {"t.bin", "sef", "5", src_dir / "p.bin"}).out,
            "Set data at pos 5 from file[" + src_dir / "p.bin" + "]\nOk\n");
  const std::string patched = mid.substr(0, 5) + patch + mid.substr(5 + patch.size());
  EXPECT_TRUE(read_file(fs / "t.bin") == patched);
  EXPECT_EQ(snipr(fs.dir, {"t.bin", "ins", "7", "10"}).out, "Insert nothing 7 10\nOk\n");
  EXPECT_TRUE(read_file(fs / "t.bin") == patched.substr(0, 7) + filler(10) + patched.substr(7));
}

TEST(SniprDiskHost, SefWithoutFallocateGivesHolesTheirBlocksFirst) {
  SKIP_UNLESS_HOST_TESTS();
  LoopFs fs;
  std::string why = fs.mount("ext2", 64u << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir src_dir;
  const std::string head = pattern_bytes(65536, 1), tail = pattern_bytes(65536, 2);
  const size_t size = 24u << 20;
  std::string before = head + std::string(size - 2 * 65536, '\0') + tail;
  const std::string patch = pattern_bytes(4u << 20, 3);
  write_file(src_dir / "p.bin", patch);
  ASSERT_TRUE(write_sparse(fs / "t.bin", off_t(size), head, tail));
  ASSERT_TRUE(fs.fill_to(1u << 20)) << fs.free_bytes() << " bytes still free";
  const blkcnt_t blocks = file_blocks(fs / "t.bin");
  expect_refused(snipr(fs.dir, {"t.bin", "sef", "100000", src_dir / "p.bin"}),
                 "Set data at pos 100000 from file[" + src_dir / "p.bin" + "]");
  EXPECT_TRUE(read_file(fs / "t.bin") == before);
  EXPECT_EQ(file_blocks(fs / "t.bin"), blocks);

  fs.unfill();
  EXPECT_EQ(snipr(fs.dir, {"t.bin", "sef", "100000", src_dir / "p.bin"}).out,
            "Set data at pos 100000 from file[" + src_dir / "p.bin" + "]\nOk\n");
  before.replace(100000, patch.size(), patch);
  EXPECT_TRUE(read_file(fs / "t.bin") == before);
}

TEST(SniprDiskHost, RefusedInsOnASparseFileKeepsItsHoles) {
  SKIP_UNLESS_HOST_TESTS();
  LoopFs fs;
  std::string why = fs.mount("ext4", 64u << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string head = pattern_bytes(65536, 4), tail = pattern_bytes(65536, 5);
  const size_t size = 40u << 20;
  const std::string before = head + std::string(size - 2 * 65536, '\0') + tail;
  ASSERT_TRUE(write_sparse(fs / "t.bin", off_t(size), head, tail));
  ASSERT_TRUE(fs.fill_to(8u << 20)) << fs.free_bytes() << " bytes still free";
  const blkcnt_t blocks = file_blocks(fs / "t.bin");
  const uint64_t free_before = fs.free_bytes();
  // ext4 reserves exactly: its own answer refuses, and the part it allocated goes back.
  expect_failure(snipr(fs.dir, {"t.bin", "ins", "1000", "10"}), "Insert nothing 1000 10",
                 "cannot reserve space in t.bin: No space left on device");
  EXPECT_TRUE(read_file(fs / "t.bin") == before);
  // But for one block of the extent tree, which ext4 keeps once it has grown.
  EXPECT_LE(file_blocks(fs / "t.bin"), blocks + 8);
  EXPECT_GE(fs.free_bytes() + (1u << 20), free_before);
}

// Bytes of xfs that no other file shares are rewritten in place and need no free space; bytes
// shared with a reflink copy need new blocks, so sef builds a new file, which the full disk
// fails, and the copy keeps its bytes.
TEST(SniprDiskHost, SefIntoAllocatedBytesNeedsNoFreeSpaceUnlessTheyAreShared) {
  SKIP_UNLESS_HOST_TESTS();
  LoopFs fs;
  std::string why = fs.mount("xfs", 320u << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir src_dir;
  const std::string before = pattern_bytes(16u << 20, 6), patch = pattern_bytes(4u << 20, 7);
  write_file(src_dir / "p.bin", patch);
  write_file(fs / "t.bin", before);
  // A clone shares every extent with its original, so rewriting it needs new blocks.
  write_file(fs / "o.bin", before);
  const bool cloned = system(("cp --reflink=always '" + fs / "o.bin" + "' '" + fs / "c.bin" +
                              "' 2>/dev/null").c_str()) == 0;
  ASSERT_TRUE(fs.fill_to(0)) << fs.free_bytes() << " bytes still free";
  const std::string p = src_dir / "p.bin";
  EXPECT_EQ(snipr(fs.dir, {"t.bin", "sef", "999", p}).out,
            "Set data at pos 999 from file[" + p + "]\nOk\n");
  std::string want = before;
  want.replace(999, patch.size(), patch);
  EXPECT_TRUE(read_file(fs / "t.bin") == want);
  if (!cloned) GTEST_SKIP() << "no reflink copies on this xfs: the shared-extent case is not tried";
  RunResult r = snipr(fs.dir, {"c.bin", "sef", "999", p});
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  const char *const full = "cannot write .c.bin.snipr-??????: No space left on device";
  EXPECT_EQ(fnmatch(full, lines[1].c_str(), 0), 0) << lines[1];
  EXPECT_TRUE(read_file(fs / "c.bin") == before);
  EXPECT_EQ(dir_entries(fs.dir), (std::vector<std::string>{"c.bin", "fill", "o.bin", "t.bin"}));
}

// A tmpfs of its own, mounted on a fresh directory for one test: it reserves page by page,
// exactly, and keeps nothing back for root.
struct SmallTmpfs {
  std::string mount(uint64_t bytes) {
    if (geteuid() != 0) return "mounting a tmpfs needs root";
    private_mounts();  // the mount then goes with this process, also when a timeout kills it
    const std::string opts = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", work_.path.c_str(), "tmpfs", 0, opts.c_str()) != 0)
      return std::string("mount of tmpfs refused: ") + strerror(errno);
    mounted_ = true;
    return "";
  }
  ~SmallTmpfs() {
    if (mounted_ && umount(work_.path.c_str()) != 0) umount2(work_.path.c_str(), MNT_DETACH);
  }
  uint64_t free_bytes() const {
    struct statvfs st;
    return statvfs(work_.path.c_str(), &st) == 0 ? uint64_t(st.f_bavail) * st.f_frsize : 0;
  }
  // Leaves exactly leave bytes free with a file of reserved pages, "fill".
  bool fill_to(uint64_t leave) {
    int fd = open((*this / "fill").c_str(), O_WRONLY | O_CREAT, 0600);
    uint64_t have = free_bytes();
    bool ok = fd >= 0 && have >= leave &&
              (have == leave || fallocate(fd, 0, 0, off_t(have - leave)) == 0);
    if (fd >= 0) close(fd);
    return ok && free_bytes() == leave;
  }
  std::string operator/(const std::string &name) const { return work_.path + "/" + name; }
  const std::string &dir() const { return work_.path; }

 private:
  TempDir work_;
  bool mounted_ = false;
};

// Where fallocate reserves exactly, an edit that needs every free block works, and one that
// needs one block more is refused by the file system's own answer with nothing changed.
TEST(SniprDiskHost, EditThatFitsExactlyWorksAndOneBlockMoreIsRefused) {
  SKIP_UNLESS_HOST_TESTS();
  const std::string before = pattern_bytes(8192, 3);
  const std::string no_room = "cannot reserve space in t.bin: No space left on device";
  struct Row {
    std::vector<std::string> args;
    std::string echo, why;  // why: "" for Ok
    std::string after;
  };
  const std::vector<Row> rows = {
      {{"t.bin", "grow", "16384"}, "Grow 16384", "", before + filler(16384)},
      {{"t.bin", "grow", "16385"}, "Grow 16385", no_room, before},
      {{"t.bin", "ins", "100", "16384"}, "Insert nothing 100 16384", "",
       before.substr(0, 100) + filler(16384) + before.substr(100)},
      {{"t.bin", "ins", "100", "16385"}, "Insert nothing 100 16385", no_room, before},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.echo);
    SmallTmpfs fs;
    const std::string why = fs.mount(4u << 20);
    if (!why.empty()) GTEST_SKIP() << why;
    write_file(fs / "t.bin", before);
    ASSERT_TRUE(fs.fill_to(16384)) << fs.free_bytes() << " bytes free";
    RunResult r = snipr(fs.dir(), row.args);
    if (row.why.empty()) {
      EXPECT_EQ(r.out, row.echo + "\nOk\n");
    } else {
      expect_failure(r, row.echo, row.why);
    }
    EXPECT_TRUE(same_bytes(read_file(fs / "t.bin"), row.after));
    if (!row.why.empty()) {
      EXPECT_EQ(fs.free_bytes(), 16384u);
    }
  }
}

// A reservation that fails part-way, in a sparse file of more holes than a fixed list would
// hold: every page it allocated goes back, and the disk is as full as before.
TEST(SniprDiskHost, FailedInsGivesBackEveryHoleItFilled) {
  SKIP_UNLESS_HOST_TESTS();
  SmallTmpfs fs;
  const std::string why = fs.mount(4u << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  // 300 pages of data, each followed by a hole of one page.
  std::string before(600u * 4096, '\0');
  for (size_t k = 0; k < 600; k += 2)
    before.replace(k * 4096, 4096, pattern_bytes(4096, unsigned(k)));
  int fd = open((fs / "t.bin").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(before.size())), 0);
  for (size_t k = 0; k < 600; k += 2)
    ASSERT_EQ(pwrite(fd, before.data() + k * 4096, 4096, off_t(k * 4096)), 4096);
  close(fd);
  // Room for 280 of the 300 holes.
  ASSERT_TRUE(fs.fill_to(280u * 4096)) << fs.free_bytes() << " bytes free";
  const blkcnt_t blocks = file_blocks(fs / "t.bin");
  expect_failure(snipr(fs.dir(), {"t.bin", "ins", "0", "10"}), "Insert nothing 0 10",
                 "cannot reserve space in t.bin: No space left on device");
  EXPECT_TRUE(same_bytes(read_file(fs / "t.bin"), before));
  EXPECT_EQ(file_blocks(fs / "t.bin"), blocks);
  EXPECT_EQ(fs.free_bytes(), 280u * 4096);
}

// ext4 keeps blocks back even from root, and allocates part of a hole before it says that
// the rest does not fit: the part goes back. Only a block of the extent tree, which ext4
// keeps once the tree has grown, may stay.
TEST(SniprDiskHost, FailedReservationOnExt4GivesItsPartialAllocationBack) {
  SKIP_UNLESS_HOST_TESTS();
  LoopFs fs;
  const std::string why = fs.mount("ext4", 512u << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string head = pattern_bytes(65536, 4), tail = pattern_bytes(65536, 5);
  const size_t size = (12u << 20) + 2 * 65536;
  const std::string before = head + std::string(size - 2 * 65536, '\0') + tail;
  ASSERT_TRUE(write_sparse(fs / "t.bin", off_t(size), head, tail));
  ASSERT_TRUE(fs.fill_to(6u << 20)) << fs.free_bytes() << " bytes still free";
  const blkcnt_t blocks = file_blocks(fs / "t.bin");
  const uint64_t free_before = fs.free_bytes();
  expect_failure(snipr(fs.dir, {"t.bin", "ins", "1000", "10"}), "Insert nothing 1000 10",
                 "cannot reserve space in t.bin: No space left on device");
  EXPECT_TRUE(read_file(fs / "t.bin") == before);
  EXPECT_LE(file_blocks(fs / "t.bin"), blocks + 8);
  EXPECT_GE(fs.free_bytes() + 4096, free_before);
}

ino_t inode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Bytes of the file at path that lie in extents shared with another file.
uint64_t shared_bytes(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  std::vector<uint64_t> raw((sizeof(struct fiemap) + 256 * sizeof(struct fiemap_extent)) / 8 + 1);
  struct fiemap *fm = reinterpret_cast<struct fiemap *>(raw.data());
  uint64_t shared = 0;
  for (uint64_t at = 0;;) {
    memset(raw.data(), 0, raw.size() * 8);
    fm->fm_start = at;
    fm->fm_length = ~0ull - at;
    fm->fm_flags = FIEMAP_FLAG_SYNC;
    fm->fm_extent_count = 256;
    if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0 || fm->fm_mapped_extents == 0) break;
    bool last = false;
    for (uint32_t k = 0; k < fm->fm_mapped_extents; k++) {
      const struct fiemap_extent &e = fm->fm_extents[k];
      if (e.fe_flags & FIEMAP_EXTENT_SHARED) shared += e.fe_length;
      at = e.fe_logical + e.fe_length;
      last = last || (e.fe_flags & FIEMAP_EXTENT_LAST);
    }
    if (last) break;
  }
  close(fd);
  return shared;
}

// A failed edit on storage that needs new blocks for every rewritten one: the failure is in
// the new file, the target keeps every byte, and nothing is left beside it.
void expect_target_kept(const RunResult &r, const std::string &echo, const std::string &dir,
                        const std::string &path, const std::string &before,
                        const std::vector<std::string> &entries) {
  std::vector<std::string> ls = split_lines(r.out);
  ASSERT_EQ(ls.size(), 3u) << r.out;
  EXPECT_EQ(ls[0], echo);
  EXPECT_EQ(fnmatch("cannot write .t.bin.snipr-??????: *", ls[1].c_str(), 0), 0) << ls[1];
  EXPECT_EQ(ls[2], "Error");
  EXPECT_TRUE(same_bytes(read_file(path), before));
  EXPECT_EQ(dir_entries(dir), entries);
}

// Every command that carries bytes over gives the same bytes on a file system that clones
// (btrfs, xfs with reflink) as on one that copies (ext4), for block-aligned ranges and others,
// and leaves nothing beside the target. On btrfs ins and sef build a new file (a new inode);
// on ext4 and xfs they edit in place.
TEST(SniprCloneHost, ResultsAreTheSameWhetherClonedOrCopied) {
  SKIP_UNLESS_HOST_TESTS();
  const std::string before = pattern_bytes((1u << 20) + 1234, 11);
  const std::string p64k = pattern_bytes(65536, 12), podd = pattern_bytes(200001, 13);
  const size_t size = before.size();
  struct Row {
    std::vector<std::string> args;
    std::string want;      // the target afterwards
    std::string got_file;  // get: what f.bin holds
  };
  const std::vector<Row> rows = {
      {{"rem", "40960", "65536"}, before.substr(0, 40960) + before.substr(40960 + 65536), ""},
      {{"rem", "1000", "5000"}, before.substr(0, 1000) + before.substr(6000), ""},
      {{"rem", "8192", "99999999"}, before.substr(0, 8192), ""},
      {{"rem", "0", "4096"}, before.substr(4096), ""},
      {{"get", "4096", "524288", "f.bin"}, before, before.substr(4096, 524288)},
      {{"get", "8192", std::to_string(size - 8192), "f.bin"}, before, before.substr(8192)},
      {{"get", "1001", "70000", "f.bin"}, before, before.substr(1001, 70000)},
      {{"ins", "4096", "65536"}, before.substr(0, 4096) + filler(65536) + before.substr(4096), ""},
      {{"ins", "1000", "10"}, before.substr(0, 1000) + filler(10) + before.substr(1000), ""},
      {{"ins", std::to_string(size), "5"}, before + filler(5), ""},
      {{"sef", "8192", "p64k.bin"},
       before.substr(0, 8192) + p64k + before.substr(8192 + 65536), ""},
      {{"sef", "777", "podd.bin"}, before.substr(0, 777) + podd + before.substr(777 + 200001), ""},
  };
  std::string missing;  // file systems this machine will not mount
  for (const std::string type : {"ext4", "xfs", "btrfs"}) {
    SCOPED_TRACE(type);
    LoopFs fs;
    const std::string why = fs.mount(type, 320u << 20);
    if (!why.empty()) {
      missing += " " + type + " (" + why + ")";
      continue;
    }
    const std::string dir = fs / "w";  // ext4 has lost+found at the top
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    write_file(dir + "/p64k.bin", p64k);
    write_file(dir + "/podd.bin", podd);
    for (const Row &row : rows) {
      SCOPED_TRACE(row.args[0] + " " + row.args[1]);
      write_file(dir + "/t.bin", before);
      const ino_t ino = inode_of(dir + "/t.bin");
      std::vector<std::string> args = {"t.bin"};
      args.insert(args.end(), row.args.begin(), row.args.end());
      RunResult r = snipr(dir, args);
      ASSERT_EQ(split_lines(r.out).size(), 2u) << r.out;
      EXPECT_EQ(split_lines(r.out)[1], "Ok");
      EXPECT_TRUE(same_bytes(read_file(dir + "/t.bin"), row.want));
      std::vector<std::string> entries = {"p64k.bin", "podd.bin", "t.bin"};
      if (!row.got_file.empty()) {
        EXPECT_TRUE(same_bytes(read_file(dir + "/f.bin"), row.got_file));
        ASSERT_EQ(unlink((dir + "/f.bin").c_str()), 0);
      }
      EXPECT_EQ(dir_entries(dir), entries);
      const bool edits_in_place = row.args[0] == "ins" || row.args[0] == "sef";
      if (edits_in_place) {
        EXPECT_EQ(inode_of(dir + "/t.bin") == ino, type != "btrfs");
      }
    }
  }
  if (!missing.empty()) GTEST_SKIP() << "not tried here:" << missing;
}

// Clones, not copies: on xfs with reflink and on btrfs the bytes rem and get carry over share
// their extents with the original afterwards (a hard link keeps rem's old file, and its bytes,
// as they were), and so does the unchanged tail of an aligned ins on btrfs, and holes stay
// holes.
TEST(SniprCloneHost, CarriedOverBytesShareTheirExtents) {
  SKIP_UNLESS_HOST_TESTS();
  const std::string before = pattern_bytes(4u << 20, 21);
  std::string missing;  // file systems this machine will not mount
  for (const std::string type : {"xfs", "btrfs"}) {
    SCOPED_TRACE(type);
    LoopFs fs;
    const std::string why = fs.mount(type, 320u << 20);
    if (!why.empty()) {
      missing += " " + type + " (" + why + ")";
      continue;
    }
    write_file(fs / "t.bin", before);
    ASSERT_EQ(link((fs / "t.bin").c_str(), (fs / "h.bin").c_str()), 0);
    ASSERT_EQ(shared_bytes(fs / "t.bin"), 0u);
    EXPECT_EQ(snipr(fs.dir, {"t.bin", "get", "4096", "2097152", "f.bin"}).out,
              lines({"Get part of file1 pos 4096 size 2097152 to file [f.bin]", "Ok"}));
    EXPECT_EQ(shared_bytes(fs / "f.bin"), 2097152u);
    EXPECT_EQ(snipr(fs.dir, {"t.bin", "rem", "40960", "65536"}).out,
              lines({"Remove part pos 40960 size 65536", "Ok"}));
    const std::string removed = before.substr(0, 40960) + before.substr(40960 + 65536);
    EXPECT_TRUE(same_bytes(read_file(fs / "t.bin"), removed));
    EXPECT_TRUE(same_bytes(read_file(fs / "h.bin"), before));
    EXPECT_EQ(shared_bytes(fs / "t.bin"), removed.size());
    if (type == "btrfs") {
      ASSERT_EQ(unlink((fs / "h.bin").c_str()), 0);
      ASSERT_EQ(link((fs / "t.bin").c_str(), (fs / "h.bin").c_str()), 0);
      EXPECT_EQ(snipr(fs.dir, {"t.bin", "ins", "8192", "4096"}).out,
                lines({"Insert nothing 8192 4096", "Ok"}));
      EXPECT_TRUE(same_bytes(read_file(fs / "t.bin"),
                             removed.substr(0, 8192) + filler(4096) + removed.substr(8192)));
      EXPECT_EQ(shared_bytes(fs / "t.bin"), removed.size());
    }
    // A sparse file: the hole in the kept range stays a hole.
    ASSERT_TRUE(write_sparse(fs / "s.bin", 64 << 20, before.substr(0, 65536),
                             before.substr(0, 65536)));
    EXPECT_EQ(snipr(fs.dir, {"s.bin", "rem", "0", "4096"}).out,
              lines({"Remove part pos 0 size 4096", "Ok"}));
    struct stat st;
    ASSERT_EQ(stat((fs / "s.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (64 << 20) - 4096);
    EXPECT_LE(st.st_blocks * 512, 4 * 65536);
  }
  if (!missing.empty()) GTEST_SKIP() << "not tried here:" << missing;
}

// btrfs with a quota-group limit: statfs knows nothing of it. ins and sef need new blocks for
// every byte they rewrite; the quota runs out in the new file, and the target keeps its bytes.
TEST(SniprCowHost, QuotaLimitFailsTheNewFileAndKeepsTheTarget) {
  SKIP_UNLESS_HOST_TESTS();
  LoopFs fs;
  const std::string why = fs.mount("btrfs", 256u << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  if (!sh("btrfs quota enable '" + fs.dir + "'") ||
      !sh("btrfs qgroup limit 45M '" + fs.dir + "'"))
    GTEST_SKIP() << "the kernel takes no quota-group limit here";
  const std::string before = pattern_bytes(30u << 20, 31);
  write_file(fs / "t.bin", before);
  sh("sync -f '" + fs.dir + "'");
  TempDir src;
  write_file(src / "p.bin", pattern_bytes(20u << 20, 32));
  expect_target_kept(snipr(fs.dir, {"t.bin", "ins", "0", "10"}), "Insert nothing 0 10", fs.dir,
                     fs / "t.bin", before, {"t.bin"});
  expect_target_kept(snipr(fs.dir, {"t.bin", "sef", "1", src / "p.bin"}),
                     "Set data at pos 1 from file[" + src / "p.bin" + "]", fs.dir, fs / "t.bin",
                     before, {"t.bin"});
}

// btrfs reached through an overlay, near full: statfs shows the overlay, which is not known to
// rewrite in place, so the edits build a new file, and the full disk fails that one.
TEST(SniprCowHost, OverlayOverAFullCopyOnWriteDiskKeepsTheTarget) {
  SKIP_UNLESS_HOST_TESTS();
  LoopFs fs;
  const std::string why = fs.mount("btrfs", 256u << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  for (const char *d : {"lower", "upper", "work", "merged"})
    ASSERT_EQ(mkdir((fs / d).c_str(), 0755), 0);
  const std::string opts =
      "lowerdir=" + fs / "lower" + ",upperdir=" + fs / "upper" + ",workdir=" + fs / "work";
  if (mount("overlay", (fs / "merged").c_str(), "overlay", 0, opts.c_str()) != 0)
    GTEST_SKIP() << "mount of an overlay refused: " << strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() {
      if (umount(dir.c_str()) != 0) umount2(dir.c_str(), MNT_DETACH);
    }
  } unmount{fs / "merged"};
  const std::string merged = fs / "merged";
  const std::string before = pattern_bytes(30u << 20, 41);
  write_file(merged + "/t.bin", before);
  TempDir src;
  write_file(src / "p.bin", pattern_bytes(8u << 20, 42));
  ASSERT_TRUE(fs.fill_to(4u << 20)) << fs.free_bytes() << " bytes still free";
  expect_target_kept(snipr(merged, {"t.bin", "ins", "0", "10"}), "Insert nothing 0 10", merged,
                     merged + "/t.bin", before, {"t.bin"});
  expect_target_kept(snipr(merged, {"t.bin", "sef", "1", src / "p.bin"}),
                     "Set data at pos 1 from file[" + src / "p.bin" + "]", merged,
                     merged + "/t.bin", before, {"t.bin"});
}

// ---- Another program fills the disk meanwhile: an interposed C library ------------------------

// At the SHIM_FILL_AT-th write into a file whose name holds "t.bin" (the target, or the new
// file beside it), the free space of the file system is taken down to nothing by reserving it
// for the file SHIM_FILL, as another program writing meanwhile would.

class SniprCowShimHost : public ShimTest {
 protected:
  const char *shim_name() const override { return "disk_filled_at_write"; }
};

// Plain btrfs with room to spare when the edit begins, filled by another program part-way:
// no check made beforehand could see it, and the target still keeps every byte.
TEST_F(SniprCowShimHost, DiskFilledMeanwhileKeepsTheTarget) {
  SKIP_UNLESS_HOST_TESTS();
  LoopFs fs;
  const std::string why = fs.mount("btrfs", 256u << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string before = pattern_bytes(30u << 20, 51);
  TempDir src;
  write_file(src / "p.bin", pattern_bytes(20u << 20, 52));
  struct Row {
    std::vector<std::string> args;
    std::string echo;
  };
  const std::vector<Row> rows = {
      {{"t.bin", "ins", "0", "10"}, "Insert nothing 0 10"},
      {{"t.bin", "sef", "1", src / "p.bin"}, "Set data at pos 1 from file[" + src / "p.bin" + "]"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.echo);
    write_file(fs / "t.bin", before);
    sh("sync -f '" + fs.dir + "'");
    RunResult r = snipr(fs.dir, row.args,
                        shim_env(shim_name(), {"SHIM_FILL_AT=40", "SHIM_FILL=" + fs / "fill"}));
    expect_target_kept(r, row.echo, fs.dir, fs / "t.bin", before, {"fill", "t.bin"});
    ASSERT_EQ(unlink((fs / "fill").c_str()), 0);
    ASSERT_EQ(unlink((fs / "t.bin").c_str()), 0);
  }
}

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
