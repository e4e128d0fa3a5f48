// SPDX-License-Identifier: MIT
// snipr's standard streams and its passes between two files: closed or unwritable standard
// streams, a full pipe, a failed write without a reason; passes that move bytes in pieces far
// larger than the 10000-byte chunk (every byte once and in order across a piece edge, into a
// file or a pipe); and the progress line of a long edit on a terminal, shown on standard
// error, rewritten in place, blanked before the result line and before a signal ends the run,
// and not one byte of it when standard error is not a terminal or the run is in the background.
#include <gtest/gtest.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <locale.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "ending_signals.h"
#include "helpers.h"
#include "host_tests.h"
#include "loop_fs.h"
#include "pty_session.h"
#include "run_program.h"

namespace {

// ---------------------------------------------------------------------------
// Standard streams.

TEST(SniprStreams, ClosedStandardStreamsNeverTakeTheTargetsPlace) {
  // A path of 5000 bytes makes the echo line longer than any output buffer, so it would be
  // written out early, into whatever file holds fd 1.
  std::string deep;
  for (int k = 0; k < 2500; k++) deep += "x/";
  struct Row {
    const char *name;
    std::vector<int> closed;
    std::vector<std::string> args;
    std::string made;  // what o.bin must hold afterwards ("" = no such file)
  };
  const std::string before = pattern_bytes(20000);
  const std::vector<Row> rows = {
      {"get with stdout closed", {1}, {"t.bin", "get", "0", "1", deep + "o.bin"}, ""},
      {"sef with stdout closed", {1}, {"t.bin", "sef", "0", deep + "s.bin"}, ""},
      {"refused rem with stdout closed", {1}, {"t.bin", "rem", "999999", "1"}, ""},
      {"get with all three closed", {0, 1, 2}, {"t.bin", "get", "0", "10", "o.bin"},
       before.substr(0, 10)},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir / "t.bin", before);
    pid_t pid = spawn(dir.path, row.args, [&] {
      for (int fd : row.closed) close(fd);
    });
    int st = wait_for(pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    EXPECT_TRUE(read_file(dir / "t.bin") == before) << "the target took output";
    if (row.made.empty()) {
      EXPECT_EQ(dir_entries(dir.path), std::vector<std::string>{"t.bin"});
    } else {
      EXPECT_EQ(read_file(dir / "o.bin"), row.made);
    }
  }
}

TEST(SniprStreams, OutputThatCannotBeWrittenIsAFailure) {
  struct Row {
    const char *name;
    bool closed_pipe;  // else /dev/full
    std::vector<std::string> args;
    std::string reason;
    std::string after;  // the target afterwards: the command still ran
  };
  const std::string before = "ABCDEFGHIJ";
  const std::vector<Row> rows = {
      {"grow into a full device", false, {"t.bin", "grow", "5"}, "No space left on device",
       before + filler(5)},
      {"usage into a full device", false, {"t.bin"}, "No space left on device", before},
      {"chc into a closed pipe", true, {"t.bin", "chc", "65"}, "Broken pipe", before},
      {"ins into a closed pipe", true, {"t.bin", "ins", "3", "2"}, "Broken pipe",
       "ABC01DEFGHIJ"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir / "t.bin", before);
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    if (row.closed_pipe) close(out[0]);
    pid_t pid = spawn(dir.path, row.args, [&] {
      int o = row.closed_pipe ? out[1] : open("/dev/full", O_WRONLY);
      dup2(o, 1);
      dup2(err[1], 2);
    });
    close(out[1]);
    if (!row.closed_pipe) close(out[0]);
    close(err[1]);
    std::string said = read_all(err[0]);
    close(err[0]);
    int st = wait_for(pid);
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(said, "snipr: cannot write to standard output: " + row.reason + "\n");
    EXPECT_EQ(read_file(dir / "t.bin"), row.after);
  }
}

// A caller may hand over a pipe in non-blocking mode. A full pipe is not a failed output: the
// lines wait until the reader makes room, and the run succeeds.
TEST(SniprStreams, FullNonBlockingPipeIsWaitedFor) {
  TempDir dir;
  write_file(dir / "t.bin", "ABCDEFGHIJ");
  int out[2];
  ASSERT_EQ(pipe2(out, O_NONBLOCK), 0);
  std::string stuffed;
  for (char junk[4096] = {}; write(out[1], junk, sizeof junk) > 0;) stuffed.append(4096, '\0');
  pid_t pid = spawn(dir.path, {"t.bin", "grow", "5"}, [&] { dup2(out[1], 1); });
  close(out[1]);
  // Until it waits (sleeping) or has ended, the pipe stays full.
  wait_until(pid, [&] { return is_sleeping(pid); });
  fcntl(out[0], F_SETFL, 0);
  std::string got = read_all(out[0]);
  close(out[0]);
  int st = wait_for(pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(got.substr(std::min(got.size(), stuffed.size())), "Grow 5\nOk\n");
  EXPECT_EQ(read_file(dir / "t.bin"), "ABCDEFGHIJ" + filler(5));
}

const size_t kPiece = 262144;  // the size of one read and one write of a pass

// Lengths either side of 64 KiB and of one, two and four pieces, and one that
// ends in a short chunk and a short piece.
const std::vector<size_t> kLengths = {
    1,          65535,      65537,          kPiece - 1,         kPiece,
    kPiece + 1, 2 * kPiece, 4 * kPiece - 1, 4 * kPiece + 1,     3 * kPiece + 10001};

// The target is long enough for every length from an unaligned position on.
const size_t kTarget = 4 * kPiece + 30011;

TEST(SniprTransfer, GetCopiesEveryByteAcrossPieceEdges) {
  const std::string t = pattern_bytes(kTarget, 3);
  TempDir d;
  write_file(d / "t", t);
  for (size_t n : kLengths) {
    for (size_t pos : {size_t(0), size_t(12345)}) {
      SCOPED_TRACE("pos " + num(pos) + " size " + num(n));
      // An old, longer file under the name is replaced whole.
      write_file(d / "part", std::string(kTarget, 'x'));
      RunResult r = snipr(d.path, {"t", "get", num(pos), num(n), "part"});
      EXPECT_EQ(r.out, lines({"Get part of file1 pos " + num(pos) + " size " + num(n) +
                                  " to file [part]",
                              "Ok"}));
      EXPECT_TRUE(same_bytes(read_file(d / "part"), t.substr(pos, n)));
    }
  }
  EXPECT_TRUE(same_bytes(read_file(d / "t"), t));
}

// A pipe takes less than a piece at a time: the write goes on until the whole piece is in. The
// pipe is FILE2 by its descriptor (3), apart from standard output, which FILE2 may not be.
TEST(SniprTransfer, GetIntoAPipeDeliversWholePieces) {
  const std::string t = pattern_bytes(kTarget, 5);
  TempDir d;
  write_file(d / "t", t);
  const size_t pos = 777, n = 3 * kPiece + 10001;
  int data[2], text[2];
  ASSERT_EQ(pipe(data), 0);
  ASSERT_EQ(pipe(text), 0);
  pid_t pid = spawn(d.path, {"t", "get", num(pos), num(n), "/dev/fd/3"}, [&] {
    dup2(text[1], 1);
    dup2(data[1], 3);
  });
  close(data[1]);
  close(text[1]);
  // Read whole, the bytes first: snipr's lines are few and fit the other pipe meanwhile.
  std::string got, said;
  char buf[65536];
  for (ssize_t k; (k = read(data[0], buf, sizeof buf)) != 0;) {
    if (k < 0 && errno == EINTR) continue;
    ASSERT_GT(k, 0);
    got.append(buf, size_t(k));
  }
  for (ssize_t k; (k = read(text[0], buf, sizeof buf)) != 0;) {
    if (k < 0 && errno == EINTR) continue;
    ASSERT_GT(k, 0);
    said.append(buf, size_t(k));
  }
  close(data[0]);
  close(text[0]);
  int st = wait_for(pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_TRUE(same_bytes(got, t.substr(pos, n)));
  EXPECT_EQ(said, lines({"Get part of file1 pos " + num(pos) + " size " + num(n) +
                             " to file [/dev/fd/3]",
                         "Ok"}));
}

TEST(SniprTransfer, SefOverwritesEveryByteAcrossPieceEdges) {
  const std::string t = pattern_bytes(kTarget, 7);
  for (size_t n : kLengths) {
    for (size_t pos : {size_t(0), size_t(4097)}) {
      SCOPED_TRACE("pos " + num(pos) + " size " + num(n));
      TempDir d;
      write_file(d / "t", t);
      const std::string data = pattern_bytes(n, 11);
      write_file(d / "in", data);
      RunResult r = snipr(d.path, {"t", "sef", num(pos), "in"});
      EXPECT_EQ(r.out, lines({"Set data at pos " + num(pos) + " from file[in]", "Ok"}));
      std::string want = t;
      want.replace(pos, n, data);
      EXPECT_TRUE(same_bytes(read_file(d / "t"), want));
    }
  }
}

// rem copies the bytes before the range and the bytes after it into one new file: the first
// pass may end anywhere in a piece, and the second must follow on byte for byte.
TEST(SniprTransfer, RemJoinsBothSidesAcrossPieceEdges) {
  const std::string t = pattern_bytes(kTarget, 13);
  struct Row {
    size_t pos, size;
  };
  const std::vector<Row> rows = {
      {kPiece - 1, 2},     {kPiece, 1},    {kPiece + 1, kPiece},
      {12345, 3 * kPiece}, {2 * kPiece, 10000}, {kTarget - kPiece - 1, kPiece + 1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE("pos " + num(row.pos) + " size " + num(row.size));
    TempDir d;
    write_file(d / "t", t);
    RunResult r = snipr(d.path, {"t", "rem", num(row.pos), num(row.size)});
    EXPECT_EQ(r.out, lines({"Remove part pos " + num(row.pos) + " size " + num(row.size), "Ok"}));
    std::string want = t;
    want.erase(row.pos, row.size);
    EXPECT_TRUE(same_bytes(read_file(d / "t"), want));
  }
}

// Some kernel files say they hold a page and deliver a few bytes. A pass that took such a
// read for the whole piece would write whatever its buffer held: it must pass on just the
// bytes delivered, stop, and say which bytes of the target changed.
TEST(SniprTransfer, SefStopsAtASecondFileShorterThanItsSize) {
  std::string shorty, got;
  for (const char *p : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state",
                        "/sys/kernel/profiling", "/sys/kernel/kexec_loaded"}) {
    struct stat st;
    if (stat(p, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      got = read_file(p);
      if (!got.empty() && got.size() < size_t(st.st_size)) {
        shorty = p;
        break;
      }
    }
  }
  if (shorty.empty()) GTEST_SKIP() << "no kernel file here reads shorter than its size";
  TempDir d;
  const std::string t = pattern_bytes(20000, 17);
  write_file(d / "t", t);
  RunResult r = snipr(d.path, {"t", "sef", "100", shorty});
  EXPECT_EQ(r.out, lines({"Set data at pos 100 from file[" + shorty + "]",
                          "cannot read " + shorty + ": file is shorter than expected",
                          "bytes 100 to " + num(100 + got.size() - 1) +
                              " of t now hold bytes 0 to " + num(got.size() - 1) + " of " +
                              shorty + "; the rest of t is unchanged",
                          "Error"}));
  std::string want = t;
  want.replace(100, got.size(), got);
  EXPECT_TRUE(same_bytes(read_file(d / "t"), want));
}

// A write to standard output that fails with errno left at 0, as a broken
// driver or file system may report it.

// A lost line is a failure even when the system gives no reason for it: the
// reason said is then an I/O error, and the run fails.
TEST(SniprOutput, FailedWriteWithoutAReasonIsStillAFailure) {
  TempDir dir;
  write_file(dir / "t", "0000");
  RunOptions opt;
  opt.cwd = dir.path;
  opt.env = shim_env("stdout_fails_without_reason", {});
  RunResult r = run_program(SNIPR_BIN, {"t", "chc", "48"}, opt);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "snipr: cannot write to standard output: Input/output error\n");
  EXPECT_EQ(read_file(dir / "t"), "0000");
}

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

// Columns a piece of terminal output takes, as a UTF-8 terminal shows it (wcwidth); a byte
// that is no UTF-8 counts as one.
size_t columns(const std::string &s) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  locale_t old = uselocale(utf8);
  size_t cols = 0;
  mbstate_t st = {};
  for (size_t i = 0; i < s.size();) {
    wchar_t wc;
    size_t n = mbrtowc(&wc, s.data() + i, s.size() - i, &st);
    if (n == 0 || n > s.size() - i) {
      st = mbstate_t();
      cols++;
      i++;
      continue;
    }
    int w = wcwidth(wc);
    cols += w > 0 ? size_t(w) : 0;
    i += n;
  }
  uselocale(old);
  return cols;
}

// Run on the pty as a shell runs a job, with `stty tostop`: snipr in a process group of its
// own, its standard output into out.txt and its standard error on the terminal. Either the
// terminal is handed to it (in_front), and once it stops (Ctrl+Z) taken back before it is
// continued in the background, after "[bg]" on the terminal, as `bg` does; or it starts in the
// background. Returns 0 when snipr ended by itself with status 0, 3 when it stopped in the
// background (SIGTTOU), other values when the job could not be run.
int run_as_job(const std::string &dir, const std::vector<std::string> &args,
               const std::vector<std::string> &env, bool in_front) {
  struct termios t;
  if (tcgetattr(0, &t) != 0) return 10;
  t.c_lflag |= TOSTOP;
  if (tcsetattr(0, TCSANOW, &t) != 0) return 10;
  signal(SIGTTOU, SIG_IGN);  // the "shell" hands the terminal around
  int go[2];
  if (pipe(go) != 0) return 10;
  pid_t pid = fork();
  if (pid < 0) return 10;
  if (pid == 0) {
    setpgid(0, 0);
    close(go[1]);
    char c;
    while (read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    signal(SIGTTOU, SIG_DFL);
    int out = open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, 1) != 1 || chdir(dir.c_str()) != 0) _exit(126);
    for (const std::string &e : env) putenv(strdup(e.c_str()));
    exec_args(SNIPR_BIN, args);
  }
  setpgid(pid, pid);
  if (in_front && tcsetpgrp(0, pid) != 0) return 10;
  close(go[0]);
  if (write(go[1], "g", 1) != 1) return 10;
  close(go[1]);
  bool sent_back = false;
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WUNTRACED) < 0) {
      if (errno == EINTR) continue;
      return 11;
    }
    if (!WIFSTOPPED(st)) return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 4;
    if (in_front && !sent_back) {
      sent_back = true;
      if (tcsetpgrp(0, getpgrp()) != 0) return 12;
      const char said[] = "[bg]\n";
      if (write(1, said, sizeof said - 1) != ssize_t(sizeof said - 1)) return 12;
      kill(pid, SIGCONT);
      continue;
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return 3;
  }
}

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

// The name is escaped whole, so it cannot drive the terminal nor end the line (a line end, a
// byte that is no UTF-8, every control byte as text), and the line stays a column short of the
// terminal's width in columns (a wide character takes two), a long name cut at its start
// between whole characters.
TEST_F(SniprProgress, ShowsTheNameSafelyAndFitsTheWidth) {
  struct Row {
    const char *name;
    std::string file;
    int cols;
    std::string shown;  // how the line starts
  };
  const std::string long_name = std::string(90, 'n') + ".bin";
  std::string wide_name;  // 60 ideographs of two columns each
  for (int k = 0; k < 60; k++) wide_name += "\xe4\xb8\xad";
  const Row rows[] = {
      {"control bytes", "e\x1b[2J.bin", 80, "\rget e\\033[2J.bin: "},
      {"long name, narrower terminal", long_name, 70, "\rget ...nnnnnnnnnnnn.bin: "},
      {"a line end, a byte that is no UTF-8, a wide character", "a\nb\xff\xe4\xb8\xad.bin", 80,
       "\rget a\\nb\\377\xe4\xb8\xad.bin: "},
      {"wide characters, cut whole", wide_name + ".bin", 61, "\rget ...\xe4\xb8\xad\xe4\xb8\xad"},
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
    // Every piece between carriage returns fits in its columns, the echo line (a line of its
    // own) aside, and no line ends but the result line's.
    size_t from = out.find("\r\n") + 2;
    EXPECT_EQ(out.find('\n', from), out.size() - 1) << out;
    for (size_t at = from; at < out.size();) {
      size_t next = out.find('\r', at + 1);
      if (next == std::string::npos) next = out.size();
      EXPECT_LT(columns(out.substr(at + 1, next - at - 1)), size_t(row.cols))
          << out.substr(at, next - at);
      at = next;
    }
  }
}

// A job that is not the terminal's foreground one draws nothing there and, with `stty tostop`,
// is never stopped for it: started in the background, or sent there with Ctrl+Z and bg once its
// line shows.
TEST_F(SniprProgress, NothingFromAJobInTheBackground) {
  struct Row {
    const char *name;
    bool in_front;
    size_t size;  // long enough to be sent back while it runs
  };
  const Row rows[] = {{"started in the background", false, kSize},
                      {"Ctrl+Z, then bg", true, 4 * kSize}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir / "f.bin", pattern_bytes(row.size));
    const std::string n = std::to_string(row.size);
    const std::vector<std::string> args = {"f.bin", "get", "0", n, "out.bin"};
    const std::vector<std::string> env = shim_env(shim_name(), {});
    PtySession pty;
    ASSERT_TRUE(pty.start_function([&] { return run_as_job(dir.path, args, env, row.in_front); }));
    std::string after;
    if (row.in_front) {
      std::string seen = pty.read_until(" copied, ", 30);
      ASSERT_NE(seen.find("\rget f.bin: "), std::string::npos) << seen;
      pty.write("\x1a");
      seen = pty.read_until("[bg]\r\n", 30);
      ASSERT_NE(seen.find("[bg]\r\n"), std::string::npos) << seen;
      ASSERT_TRUE(pty.wait_exit(120));
      const std::string &all = pty.output();
      after = all.substr(all.find("[bg]\r\n") + 6);
    } else {
      ASSERT_TRUE(pty.wait_exit(120));
      after = pty.output();
    }
    EXPECT_TRUE(pty.exited());
    EXPECT_EQ(pty.status(), 0) << "3: stopped in the background";
    EXPECT_EQ(after, "");
    EXPECT_EQ(read_file(dir / "out.txt"),
              lines({"Get part of file1 pos 0 size " + n + " to file [out.bin]", "Ok"}));
    EXPECT_EQ(file_size(dir / "out.bin"), off_t(row.size));
  }
}

// An ins of whole blocks on ext4 counts the filler it writes, so a long one shows the line too.
TEST_F(SniprProgressHost, FollowsAnInsertOfWholeBlocks) {
  SKIP_UNLESS_HOST_TESTS();
  LoopFs fs;
  const std::string why = fs.mount("ext4", 256u << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string before = pattern_bytes(kSize);
  write_file(fs / "f.bin", before);
  PtySession pty;
  ASSERT_TRUE(pty.start(SNIPR_BIN, {"f.bin", "ins", "4096", std::to_string(kSize)},
                        shim_env(shim_name(), {}), fs.dir));
  std::string out = pty.read_until("Ok\r\n", 60);
  ASSERT_TRUE(pty.wait_exit());
  EXPECT_GE(count(out, "\rins f.bin: "), 2u) << out;
  EXPECT_EQ(count(out, "\rins f.bin: "), count(out, " of 16.0 MiB written, ")) << out;
  ASSERT_GE(out.size(), 4u);
  EXPECT_TRUE(std::regex_search(out.substr(0, out.size() - 4), kBlanked)) << out;
  EXPECT_TRUE(same_bytes(read_file(fs / "f.bin"),
                         before.substr(0, 4096) + filler(kSize) + before.substr(4096)));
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
