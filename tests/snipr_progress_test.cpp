// SPDX-License-Identifier: MIT
// The progress line of a long edit on a terminal: shown on standard error after a second,
// rewritten in place, blanked before the result line and before a signal ends the run; and
// not one byte of it when standard error is not a terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "helpers.h"
#include "host_tests.h"
#include "loop_fs.h"
#include "pty_session.h"
#include "run_program.h"

namespace {

// Writes to files (not to fds 0 to 2) go at about 10 MB/s, so an edit of 16 MiB takes well
// over a second wherever the file lies.

const size_t kSize = 16u << 20;

struct Op {
  const char *name;
  std::vector<std::string> args;  // after the target's name
  std::string echo;               // the operation's first line
  std::string figures;            // in every progress line
  off_t size_after;
};

const std::vector<Op> &ops() {
  static const std::vector<Op> rows = {
      {"ins", {"ins", "0", "10"}, "Insert nothing 0 10", " of 16.0 MiB moved, ",
       off_t(kSize + 10)},
      {"rem", {"rem", "0", "10"}, "Remove part pos 0 size 10", " of 15.9 MiB copied, ",
       off_t(kSize - 10)},
      {"get", {"get", "0", std::to_string(kSize), "out.bin"},
       "Get part of file1 pos 0 size " + std::to_string(kSize) + " to file [out.bin]",
       " of 16.0 MiB copied, ", off_t(kSize)},
      {"sef", {"sef", "0", "src.bin"}, "Set data at pos 0 from file[src.bin]",
       " of 16.0 MiB copied, ", off_t(kSize)},
      {"grow", {"grow", std::to_string(kSize)}, "Grow " + std::to_string(kSize),
       " of 16.0 MiB written, ", off_t(2 * kSize)},
  };
  return rows;
}

void make_files(const TempDir &dir) {
  write_file(dir / "f.bin", pattern_bytes(kSize));
  write_file(dir / "src.bin", pattern_bytes(kSize, 7));
}

std::vector<std::string> with_target(const std::string &name, const std::vector<std::string> &a) {
  std::vector<std::string> v = {name};
  v.insert(v.end(), a.begin(), a.end());
  return v;
}

size_t count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

// A line blanked: a carriage return, spaces, a carriage return.
const std::regex kBlanked("\r +\r$");

// Each test runs snipr with the interposer that slows its writes down.
class SniprProgress : public ShimTest {
 protected:
  const char *shim_name() const override { return "slow_writes"; }
};
using SniprProgressHost = SniprProgress;

TEST_F(SniprProgress, ShownRewrittenAndBlankedBeforeTheResultLine) {
  for (const Op &op : ops()) {
    SCOPED_TRACE(op.name);
    TempDir dir;
    make_files(dir);
    PtySession pty;
    ASSERT_TRUE(pty.start(SNIPR_BIN, with_target("f.bin", op.args), shim_env(shim_name(), {}),
                          dir.path));
    std::string out = pty.read_until("Ok\r\n", 60);
    ASSERT_TRUE(pty.wait_exit());
    EXPECT_TRUE(pty.exited() && pty.status() == 0);
    EXPECT_EQ(file_size(dir / (op.name == std::string("get") ? "out.bin" : "f.bin")),
              op.size_after);
    // The echo line, then the progress line drawn over itself after carriage returns, then
    // the line blanked and the result at the start of a clean line.
    const std::string head = op.echo + "\r\n\r" + op.name + " f.bin: ";
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    std::string progress = "\r" + std::string(op.name) + " f.bin: ";
    EXPECT_GE(count(out, progress), 2u) << out;
    EXPECT_EQ(count(out, progress), count(out, op.figures)) << out;
    ASSERT_GE(out.size(), 4u);
    std::string before_ok = out.substr(0, out.size() - 4);
    EXPECT_TRUE(std::regex_search(before_ok, kBlanked)) << out;
    EXPECT_EQ(out.substr(out.size() - 4), "Ok\r\n");
  }
}

// With standard error a file, even with standard output on a terminal, the output is the
// lines alone, byte for byte, and standard error stays empty.
TEST_F(SniprProgress, NothingWhenStandardErrorIsNoTerminal) {
  for (const Op &op : ops()) {
    SCOPED_TRACE(op.name);
    TempDir dir;
    make_files(dir);
    PtySession pty;
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 2>err.txt", SNIPR_BIN};
    for (const std::string &a : with_target("f.bin", op.args)) args.push_back(a);
    ASSERT_TRUE(pty.start("/bin/sh", args, shim_env(shim_name(), {}), dir.path));
    std::string out = pty.read_until("Ok\r\n", 60);
    ASSERT_TRUE(pty.wait_exit());
    EXPECT_EQ(out, op.echo + "\r\nOk\r\n");
    EXPECT_TRUE(file_exists(dir / "err.txt"));
    EXPECT_EQ(read_file(dir / "err.txt"), "");
  }
}

// A signal that ends the run while the line shows blanks it first: at once where the edit
// lets signals through (get; rem, whose temporary file goes too), after the result line where
// the edit holds them (ins).
TEST_F(SniprProgress, BlankedWhenASignalEndsTheRun) {
  struct Row {
    const char *op;
    int sig;
    bool finishes;  // the result line comes before the signal acts
  };
  const Row rows[] = {{"get", SIGINT, false}, {"rem", SIGTERM, false}, {"ins", SIGINT, true}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.op);
    const Op *op = nullptr;
    for (const Op &o : ops())
      if (o.name == std::string(row.op)) op = &o;
    ASSERT_NE(op, nullptr);
    TempDir dir;
    make_files(dir);
    PtySession pty;
    ASSERT_TRUE(pty.start(SNIPR_BIN, with_target("f.bin", op->args), shim_env(shim_name(), {}),
                          dir.path));
    std::string seen = pty.read_until(op->figures, 30);
    ASSERT_NE(seen.find(op->figures), std::string::npos) << seen;
    pty.kill(row.sig);
    ASSERT_TRUE(pty.wait_exit(60));
    EXPECT_EQ(pty.signal(), row.sig);
    std::string out = pty.output() + pty.read_quiet(100, 2);
    if (row.finishes) {
      ASSERT_GE(out.size(), 4u);
      EXPECT_EQ(out.substr(out.size() - 4), "Ok\r\n");
      out = out.substr(0, out.size() - 4);
    }
    EXPECT_TRUE(std::regex_search(out, kBlanked)) << out;
    if (row.op == std::string("rem")) {
      EXPECT_EQ(dir_entries(dir.path), (std::vector<std::string>{"f.bin", "src.bin"}));
    }
  }
}

// The name is shown as every name is on a terminal, so it cannot drive it, and the line stays
// a column short of the terminal's width, a long name cut at its start.
TEST_F(SniprProgress, ShowsTheNameSafelyAndFitsTheWidth) {
  struct Row {
    const char *name;
    std::string file;
    int cols;
    std::string shown;  // how the line starts
  };
  const std::string long_name = std::string(90, 'n') + ".bin";
  const Row rows[] = {
      {"control bytes", "e\x1b[2J.bin", 80, "\rget e\\033[2J.bin: "},
      {"long name, narrower terminal", long_name, 70, "\rget ...nnnnnnnnnnnn.bin: "},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir / row.file, pattern_bytes(kSize));
    PtySession pty(row.cols, 25);
    ASSERT_TRUE(pty.start(SNIPR_BIN, {row.file, "get", "0", std::to_string(kSize), "out.bin"},
                          shim_env(shim_name(), {}), dir.path));
    std::string out = pty.read_until("Ok\r\n", 60);
    ASSERT_TRUE(pty.wait_exit());
    EXPECT_NE(out.find(row.shown), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b"), std::string::npos) << out;
    // Every piece between carriage returns fits, the echo line (a line of its own) aside.
    size_t from = out.find("\r\n") + 2;
    for (size_t at = from; at < out.size();) {
      size_t next = out.find('\r', at + 1);
      if (next == std::string::npos) next = out.size();
      EXPECT_LT(next - at - 1, size_t(row.cols)) << out.substr(at, next - at);
      at = next;
    }
  }
}

// On btrfs, ins and sef build the new contents in a new file; its bytes are followed the same
// way, the new file's length being the total.
TEST_F(SniprProgressHost, FollowsAnEditThroughANewFile) {
  SKIP_UNLESS_HOST_TESTS();
  LoopFs fs;
  const std::string why = fs.mount("btrfs", 256u << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir src;
  write_file(src / "src.bin", pattern_bytes(kSize, 7));
  struct Row {
    const char *name;
    std::vector<std::string> args;
    std::string figures;
    off_t size_after;
  };
  const Row rows[] = {
      {"ins", {"ins", "0", "10"}, " of 16.0 MiB copied, ", off_t(kSize + 10)},
      {"sef", {"sef", "1", src / "src.bin"}, " of 16.0 MiB copied, ", off_t(kSize + 1)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    write_file(fs / "f.bin", pattern_bytes(row.name == std::string("sef") ? kSize + 1 : kSize));
    PtySession pty;
    ASSERT_TRUE(pty.start(SNIPR_BIN, with_target("f.bin", row.args), shim_env(shim_name(), {}),
                          fs.dir));
    std::string out = pty.read_until("Ok\r\n", 60);
    ASSERT_TRUE(pty.wait_exit());
    EXPECT_EQ(file_size(fs / "f.bin"), row.size_after);
    EXPECT_GE(count(out, "\r" + std::string(row.name) + " f.bin: "), 2u) << out;
    EXPECT_EQ(count(out, "\r" + std::string(row.name) + " f.bin: "), count(out, row.figures));
    ASSERT_GE(out.size(), 4u);
    EXPECT_TRUE(std::regex_search(out.substr(0, out.size() - 4), kBlanked)) << out;
    EXPECT_EQ(dir_entries(fs.dir), (std::vector<std::string>{"f.bin"}));
  }
}

}  // namespace
