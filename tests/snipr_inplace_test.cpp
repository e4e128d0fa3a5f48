// SPDX-License-Identifier: MIT
// snipr's in-place edits (grow, ins, sef) at the limits of the disk and beside another program
// that takes no lock: an edit that fits exactly, the blocks a failed reservation gives back,
// a target cut or lengthened between two of the edit's writes, and an undo that fails too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helpers.h"
#include "host_tests.h"
#include "loop_fs.h"
#include "run_program.h"

namespace {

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

blkcnt_t file_blocks(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_blocks : -1;
}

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

// ---- Another program between two writes: an interposed C library -----------------------------

// Acts on the writes into the file named SHIM_TARGET (counted from 1, positioned or not):
// before write SHIM_CUT_AT the file is cut to length 0, before write SHIM_REGROW_AT it is
// lengthened to SHIM_REGROW_TO bytes, as another program that takes no lock would; from write
// SHIM_FAIL_FROM on every write into it fails with EIO; before write SHIM_KILL_AT the run is
// killed (SIGKILL). From its SHIM_FLUSH_FAILS-th flush on,
// flushing it fails with EIO.

// The interposer here acts on t.bin only.
class SniprInPlaceShim : public ShimTest {
 protected:
  const char *shim_name() const override { return "target_faults"; }
  RunResult run(const std::string &dir, const std::vector<std::string> &args,
                std::vector<std::string> env) {
    env.push_back("SHIM_TARGET=t.bin");
    return ShimTest::run(dir, args, env);
  }
};

const char *const kChanged = "t.bin was changed by another program meanwhile";

// A cut between two writes is seen at the next one, before the edit's own writes lengthen the
// file back to the length it expects; the file is then left as it is, never lengthened by an
// undo. sef's pieces and ins's chunks are 256 KiB; ins first fills the part past the old end.
TEST_F(SniprInPlaceShim, CutBetweenTwoWritesIsSeenAtTheNext) {
  const std::string before = pattern_bytes(3u << 20, 1), patch = pattern_bytes(2u << 20, 2);
  const std::string sef_echo = "Set data at pos 1048576 from file[s.bin]";
  const std::string ins_echo = "Insert nothing 5 3000";
  struct Row {
    std::string name;
    std::vector<std::string> args, env;
    std::vector<std::string> out;
    off_t left;  // the length the file has afterwards
  };
  const std::vector<Row> rows = {
      // The patch reaches the end, so its own writes would bring the old length back.
      {"sef cut at its 3rd piece", {"t.bin", "sef", "1048576", "s.bin"}, {"SHIM_CUT_AT=3"},
       {sef_echo, kChanged, "Error"}, off_t(1048576 + 3 * 262144)},
      // Cut, and lengthened back at the next write to the length the edit ends with: a look
      // at the end alone finds nothing wrong.
      {"ins cut, then lengthened back",
       {"t.bin", "ins", "5", "3000"},
       {"SHIM_CUT_AT=3", "SHIM_REGROW_AT=4",
        "SHIM_REGROW_TO=" + std::to_string(before.size() + 3000)},
       {ins_echo, kChanged, "Error"},
       off_t(5 + 3000 + (before.size() - 5) / 262144 * 262144)},
      // Cut, and the edit's next write fails: the undo must not give the file its old length.
      {"ins cut, then a write fails",
       {"t.bin", "ins", "5", "3000"},
       {"SHIM_CUT_AT=3", "SHIM_FAIL_FROM=3"},
       {ins_echo, "cannot write t.bin: Input/output error", kChanged, "Error"}, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir d;
    write_file(d / "t.bin", before);
    write_file(d / "s.bin", patch);
    EXPECT_EQ(run(d.path, row.args, row.env).out, lines(row.out));
    EXPECT_EQ(file_size(d / "t.bin"), row.left);
  }
}

// One failure, one line: when the undo of a failed ins fails too, one line says what failed,
// one that the file could not be put back; and the file keeps the length that holds every
// byte, since past the old end some may exist only there.
TEST_F(SniprInPlaceShim, FailedUndoSaysSoInOneLine) {
  const std::string before = pattern_bytes(3 * 262144 + 35000, 6);
  for (int at : {2, 3, 4}) {
    SCOPED_TRACE("writes fail from write " + std::to_string(at));
    TempDir d;
    write_file(d / "t.bin", before);
    RunResult r =
        run(d.path, {"t.bin", "ins", "7", "3000"}, {"SHIM_FAIL_FROM=" + std::to_string(at)});
    EXPECT_EQ(r.out, lines({"Insert nothing 7 3000", "cannot write t.bin: Input/output error",
                            "t.bin could not be put back as it was", "Error"}));
    EXPECT_EQ(file_size(d / "t.bin"), off_t(before.size() + 3000));
  }
}

// An edit that is done is flushed to disk before its Ok; a flush that fails is an Error that
// says the edit was made.
const std::vector<std::pair<std::vector<std::string>, std::string>> kEdits = {
    {{"t.bin", "grow", "25000"}, "Grow 25000"},
    {{"t.bin", "ins", "5", "25000"}, "Insert nothing 5 25000"},
    {{"t.bin", "sef", "5", "s.bin"}, "Set data at pos 5 from file[s.bin]"},
};

TEST(SniprFlush, EditIsOnDiskBeforeOk) {
  if (system("/usr/bin/strace -o /dev/null /bin/true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot run here";
  for (const auto &edit : kEdits) {
    SCOPED_TRACE(edit.second);
    TempDir d;
    write_file(d / "t.bin", pattern_bytes(40000, 1));
    write_file(d / "s.bin", pattern_bytes(30000, 2));
    std::vector<std::string> args = {"-f", "-e", "trace=fdatasync,write", "-o", d / "trace",
                                     SNIPR_BIN};
    args.insert(args.end(), edit.first.begin(), edit.first.end());
    RunOptions opt;
    opt.cwd = d.path;
    RunResult r = run_program("/usr/bin/strace", args, opt);
    ASSERT_EQ(r.out, edit.second + "\nOk\n");
    const std::string trace = read_file(d / "trace");
    const size_t flush = trace.find("fdatasync("), ok = trace.find("write(1, \"Ok\\n\"");
    ASSERT_NE(ok, std::string::npos) << trace;
    EXPECT_LT(flush, ok) << trace;
    // The flush comes after the last write into the target.
    ASSERT_NE(flush, std::string::npos) << trace;
    const std::string fd = trace.substr(flush + 10, trace.find(')', flush) - flush - 10);
    EXPECT_EQ(trace.find("write(" + fd + ", ", flush), std::string::npos) << trace;
  }
}

TEST_F(SniprInPlaceShim, FailedFlushIsAnErrorThatSaysTheEditWasMade) {
  for (const auto &edit : kEdits) {
    SCOPED_TRACE(edit.second);
    TempDir d;
    const std::string before = pattern_bytes(40000, 1), patch = pattern_bytes(30000, 2);
    write_file(d / "t.bin", before);
    write_file(d / "s.bin", patch);
    // ins flushes before its move too; its last flush is the one before Ok.
    const std::string at = edit.first[1] == "ins" ? "2" : "1";
    expect_failure(run(d.path, edit.first, {"SHIM_FLUSH_FAILS=" + at}), edit.second,
                   "cannot flush t.bin, the edit was made but may not be on disk: "
                   "Input/output error");
    const std::string want = edit.first[1] == "grow"  ? before + filler(25000)
                             : edit.first[1] == "ins" ? before.substr(0, 5) + filler(25000) +
                                                            before.substr(5)
                                                      : before.substr(0, 5) + patch +
                                                            before.substr(5 + patch.size());
    EXPECT_TRUE(same_bytes(read_file(d / "t.bin"), want));
  }
}

// A kill before any write of ins leaves no zeros in the file (none of its bytes is zero), the
// bytes before pos as they were, and, where the gap is at least a piece, every old byte at its
// old place or its new one.
TEST_F(SniprInPlaceShim, KilledInsLeavesNoZerosAndLosesNoByte) {
  std::string before = pattern_bytes(3 * 262144 + 35000, 4);
  for (char &c : before)
    if (c == 0) c = 1;
  for (uint32_t size : {3000u, 300000u}) {
    int k = 1;
    for (;; k++) {
      SCOPED_TRACE("gap " + std::to_string(size) + ", killed before write " + std::to_string(k));
      ASSERT_LT(k, 50) << "the run never got through";
      TempDir d;
      write_file(d / "t.bin", before);
      RunOptions opt;
      opt.cwd = d.path;
      opt.env =
          shim_env(shim_name(), {"SHIM_TARGET=t.bin", "SHIM_KILL_AT=" + std::to_string(k)});
      RunResult r = run_program(SNIPR_BIN, {"t.bin", "ins", "7", std::to_string(size)}, opt);
      const std::string now = read_file(d / "t.bin");
      if (r.exited) break;
      ASSERT_EQ(r.signal, SIGKILL);
      ASSERT_GE(now.size(), before.size());
      ASSERT_LE(now.size(), before.size() + size);
      EXPECT_EQ(now.find('\0'), std::string::npos);
      EXPECT_EQ(now.substr(0, 7), before.substr(0, 7));
      if (size < 262144) continue;  // a chunk in flight overlaps its own bytes
      for (size_t i = 7; i < before.size(); i++) {
        bool at_old = now[i] == before[i];
        bool at_new = i + size < now.size() && now[i + size] == before[i];
        ASSERT_TRUE(at_old || at_new) << "byte " << i << " lost";
      }
    }
    EXPECT_GT(k, 4);
  }
}

// A flush that fails before ins's last one (the part past the old end, and with a gap of 4 MiB
// the flushes of the move) fails the edit, and the file is put back as it was.
TEST_F(SniprInPlaceShim, FailedFlushDuringInsPutsTheFileBack) {
  const std::string before = pattern_bytes((9u << 20) + 12345, 3);
  // Not a multiple of the block size, so the tail really moves (whole blocks are shifted by
  // the file system instead).
  for (uint32_t size : {25000u, (4u << 20) + 1}) {
    const std::string n = std::to_string(size), echo = "Insert nothing 5 " + n;
    int k = 1;
    for (;; k++) {
      SCOPED_TRACE("gap " + n + ", flush " + std::to_string(k) + " fails");
      ASSERT_LT(k, 50) << "the run never got through";
      TempDir d;
      write_file(d / "t.bin", before);
      RunResult r =
          run(d.path, {"t.bin", "ins", "5", n}, {"SHIM_FLUSH_FAILS=" + std::to_string(k)});
      if (r.out.find("the edit was made") != std::string::npos) {
        EXPECT_TRUE(same_bytes(read_file(d / "t.bin"),
                               before.substr(0, 5) + filler(size) + before.substr(5)));
        break;
      }
      EXPECT_EQ(r.out, lines({echo, "cannot write t.bin: Input/output error", "Error"}));
      EXPECT_TRUE(same_bytes(read_file(d / "t.bin"), before));
    }
    // The small gap flushes once before its move; the large one also each 4 MiB moved and
    // before the filler.
    EXPECT_EQ(k, size == 25000u ? 2 : 5);
  }
}

// get flushes its copy before Ok, and the directory too when it created the file: a copy
// into a new file, and one over an existing file (no directory flush needed).
TEST(SniprFlush, GetCopyIsOnDiskBeforeOk) {
  if (system("/usr/bin/strace -o /dev/null /bin/true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot run here";
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "over an existing file" : "into a new file");
    TempDir d;
    write_file(d / "t.bin", pattern_bytes(40000, 1));
    if (exists) write_file(d / "c.bin", pattern_bytes(50000, 2));
    RunOptions opt;
    opt.cwd = d.path;
    RunResult r = run_program("/usr/bin/strace",
                              {"-e", "trace=fdatasync,fsync,write", "-o", d / "trace", SNIPR_BIN,
                               "t.bin", "get", "3", "30000", "c.bin"},
                              opt);
    ASSERT_EQ(r.out, "Get part of file1 pos 3 size 30000 to file [c.bin]\nOk\n");
    const std::string trace = read_file(d / "trace");
    size_t write_copy = trace.find("write(");  // the copy's write, the one not to fd 1
    while (write_copy != std::string::npos && trace.compare(write_copy, 8, "write(1,") == 0)
      write_copy = trace.find("write(", write_copy + 1);
    ASSERT_NE(write_copy, std::string::npos) << trace;
    const std::string fd =
        trace.substr(write_copy + 6, trace.find(',', write_copy) - write_copy - 6);
    const size_t flush = trace.find("fdatasync(" + fd + ")"), ok = trace.find("write(1, \"Ok");
    ASSERT_NE(flush, std::string::npos) << trace;
    EXPECT_LT(write_copy, flush) << trace;
    EXPECT_LT(flush, ok) << trace;
    const size_t dir = trace.find("fsync(");
    if (exists) {
      EXPECT_EQ(dir, std::string::npos) << trace;
    } else {
      EXPECT_LT(dir, ok) << trace;
    }
    EXPECT_EQ(read_file(d / "c.bin"), pattern_bytes(40000, 1).substr(3, 30000));
  }
}

TEST_F(SniprInPlaceShim, FailedCopyFlushIsAnErrorThatSaysTheCopyWasMade) {
  TempDir d;
  write_file(d / "t.bin", pattern_bytes(40000, 1));
  RunResult r = snipr(d.path, {"t.bin", "get", "3", "30000", "c.bin"},
                      shim_env(shim_name(), {"SHIM_TARGET=c.bin", "SHIM_FLUSH_FAILS=1"}));
  EXPECT_EQ(r.out, lines({"Get part of file1 pos 3 size 30000 to file [c.bin]",
                          "cannot flush c.bin, the copy was made but may not be on disk: "
                          "Input/output error",
                          "Error"}));
  EXPECT_EQ(read_file(d / "c.bin"), pattern_bytes(40000, 1).substr(3, 30000));
}

}  // namespace
