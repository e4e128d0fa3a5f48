// SPDX-License-Identifier: MIT
// snipr's in-place edits, grow and ins (and sef where it writes the same way): the filler and
// the gap they make, each byte written once, each edit on disk before "Ok", and beside another
// program that takes no lock or a flush that fails: a target cut between two of the edit's
// writes, an undo that fails too, a killed ins that loses no byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helpers.h"
#include "host_tests.h"
#include "loop_fs.h"
#include "run_program.h"

namespace {

const std::string kTooBig = "file would grow past 4294967295 bytes\n";

// ---- grow and ins -------------------------------------------------------------------------------

TEST(SniprGrow, AppendsFillerInChunks) {
  std::vector<EditCase> cases = {
      {"AB grown by 12", "AB", {"grow", "12"}, lines({"Grow 12", "Ok"}), "AB012345678901"},
      {"empty file", "", {"grow", "3"}, lines({"Grow 3", "Ok"}), "012"},
  };
  const std::string base = pattern_bytes(7);
  for (uint32_t n : {0u, 9999u, 10000u, 10001u, 25000u, 70000u})
    cases.push_back({"size " + num(n), base, {"grow", num(n)},
                     lines({"Grow " + num(n), "Ok"}), base + filler(n)});
  check_edits(cases);
}

TEST(SniprIns, OpensAGapOfFillerAtPos) {
  std::vector<EditCase> cases = {
      {"the worked example", "ABCDEFGHIJ", {"ins", "3", "5"},
       lines({"Insert nothing 3 5", "Ok"}), "ABC01234DEFGHIJ"},
      {"pos past the end", "ABCDEFGHIJ", {"ins", "11", "5"},
       lines({"Insert nothing 11 5", "pos 11 is past end of file (size 10)", "Error"}),
       "ABCDEFGHIJ"},
      {"pos far past the end", "ABCDEFGHIJ", {"ins", "-1", "1"},
       lines({"Insert nothing 4294967295 1", "pos 4294967295 is past end of file (size 10)",
              "Error"}),
       "ABCDEFGHIJ"},
      {"result past 32 bits", "ABCDEFGHIJ", {"ins", "3", "4294967290"},
       lines({"Insert nothing 3 4294967290"}) + kTooBig + "Error\n", "ABCDEFGHIJ"},
  };
  // Tails either side of the chunk size, at a position aligned to it and one that is not, with
  // gaps smaller than a chunk (moved chunks overlap their old place) and larger.
  struct Shape {
    uint32_t pos, rest, size;
  };
  const std::vector<Shape> shapes = {
      {0, 9999, 1},      {0, 10000, 3},     {0, 10001, 10000}, {0, 25000, 25000},
      {7777, 9999, 10001}, {7777, 20000, 5000}, {10000, 25000, 1}, {13, 10001, 9999},
      {50, 0, 12},       {0, 123, 0},       {0, 0, 7},
  };
  for (const auto &s : shapes) {
    std::string before = pattern_bytes(s.pos + s.rest, 3);
    cases.push_back({"pos " + num(s.pos) + " rest " + num(s.rest) + " size " + num(s.size),
                     before, {"ins", num(s.pos), num(s.size)},
                     lines({"Insert nothing " + num(s.pos) + " " + num(s.size), "Ok"}),
                     before.substr(0, s.pos) + filler(s.size) + before.substr(s.pos)});
  }
  check_edits(cases);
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

// ins in place writes each byte once: the part past the old end (filler where the gap reaches
// there, then the tail's top) before anything moves, then only the rest of the tail, then the
// gap's filler inside the old length. Counted from the positioned writes into the target, which
// add up to the tail and the gap exactly; gaps that are no whole blocks, so the tail moves.
TEST(SniprIns, WritesEachByteOnce) {
  if (system("/usr/bin/strace -o /dev/null /bin/true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot run here";
  struct Case {
    uint32_t filesize, pos, size;
  } const cases[] = {
      {1000000, 50000, 100001},   // gap under the tail's length, cut inside a piece
      {1000000, 950000, 200001},  // gap past the old end: no move at all
      {(12u << 20) + 5, 3, (4u << 20) + 7},  // ordered
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("ins " + std::to_string(c.pos) + " " + std::to_string(c.size));
    TempDir d;
    const std::string before = pattern_bytes(c.filesize, 4);
    write_file(d / "t.bin", before);
    RunOptions opt;
    opt.cwd = d.path;
    RunResult r = run_program("/usr/bin/strace",
                              {"-e", "trace=openat,pwrite64,write", "-o", d / "trace", SNIPR_BIN,
                               "t.bin", "ins", std::to_string(c.pos), std::to_string(c.size)},
                              opt);
    ASSERT_EQ(r.out, "Insert nothing " + std::to_string(c.pos) + " " + std::to_string(c.size) +
                         "\nOk\n");
    EXPECT_TRUE(same_bytes(read_file(d / "t.bin"),
                           before.substr(0, c.pos) + filler(c.size) + before.substr(c.pos)));
    // The target's descriptor for writing, from its open (the target is opened for reading
    // first, then again for writing through /proc/self/fd); then every write into it,
    // positioned or not.
    const std::string trace = read_file(d / "trace");
    std::string fd;
    for (const std::string &line : split_lines(trace))
      if (line.compare(0, 7, "openat(") == 0 && line.find("O_RDWR") != std::string::npos &&
          (line.find("\"t.bin\"") != std::string::npos ||
           line.find("\"/proc/self/fd/") != std::string::npos))
        fd = line.substr(line.rfind("= ") + 2);
    ASSERT_FALSE(fd.empty()) << trace;
    uint64_t written = 0;
    for (size_t at = 0; (at = trace.find("write", at)) != std::string::npos; at++) {
      size_t paren = trace.find('(', at);
      if (trace.compare(paren + 1, fd.size() + 1, fd + ",") != 0) continue;
      size_t end = trace.find('\n', paren), eq = trace.rfind(" = ", end);
      if (eq > paren && eq < end) written += std::stoull(trace.substr(eq + 3, end - eq - 3));
    }
    EXPECT_EQ(written, uint64_t(c.filesize - c.pos) + c.size);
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
    // The small gap flushes once before its move; the large one also each 4 MiB moved (the
    // tail's last 4 MiB went past the old end before the move, so the move itself takes about
    // 5 MiB: one flush) and before the filler.
    EXPECT_EQ(k, size == 25000u ? 2 : 4);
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
