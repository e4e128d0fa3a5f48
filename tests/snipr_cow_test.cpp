// SPDX-License-Identifier: MIT
// snipr on storage that does not rewrite a block in its own place (copy-on-write file systems,
// an overlay over one, extents shared with a reflink copy): ins and sef build their result in
// a new file there, so a full disk or a quota leaves the target as it was; and the bytes an
// edit only carries over (rem's kept ranges, get's range, that new file's unchanged parts) are
// cloned where the file system shares extents, with results byte for byte as a copy's.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helpers.h"
#include "host_tests.h"
#include "loop_fs.h"
#include "run_program.h"

namespace {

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

}  // namespace
