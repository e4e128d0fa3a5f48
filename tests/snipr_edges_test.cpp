// SPDX-License-Identifier: MIT
// snipr at the edges of the process and of the disk: closed or unwritable standard streams,
// names that hold control bytes, every signal that ends a process, locks and other writers,
// a second file that fails part-way, and file systems of their own (copy-on-write, without
// fallocate, nearly full) mounted through loop devices.
#include <gtest/gtest.h>

#include <ctype.h>
#include <fcntl.h>
#include <fnmatch.h>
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

blkcnt_t file_blocks(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_blocks : -1;
}

std::string read_all(int fd) {
  std::string text;
  char buf[65536];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) text.append(buf, size_t(got));
  return text;
}

// Whether sig is in the process's mask of blocked signals now.
bool blocks_signal(pid_t pid, int sig) { return signal_in_mask(pid, "SigBlk", sig); }

// Whether the process sleeps now (waits for a lock, a full pipe, ...).
bool is_sleeping(pid_t pid) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  char state = '?';
  if (f && fscanf(f, "%*d %*s %c", &state) != 1) state = '?';
  if (f) fclose(f);
  return state == 'S';
}

// Waits until ready() or the process has ended (then false), for at most a minute. A
// millisecond between looks leaves the processor to the child, which on a loaded machine may
// share it with this loop.
bool wait_until(pid_t pid, const std::function<bool()> &ready) {
  const double give_up = now_seconds() + 60;
  while (now_seconds() < give_up) {
    if (ready()) return true;
    siginfo_t info = {};
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return false;
    sleep_seconds(0.001);
  }
  return false;
}

// Whether the process has the file st describes open.
bool has_open(pid_t pid, const struct stat &st) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string &fd : dir_entries(fds)) {
    struct stat now;
    if (stat((fds + "/" + fd).c_str(), &now) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
      return true;
  }
  return false;
}

const char *const kLockedT = "File [t.bin] is in use: another program holds a lock on it";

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

// ---------------------------------------------------------------------------
// Names on a terminal.

// Runs snipr with its standard output on a terminal (a pty in raw mode, so bytes pass as
// they are) and returns what reached the terminal.
std::string run_on_terminal(const std::string &dir, const std::vector<std::string> &args) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "(no pty)";
  struct termios tio;
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  pid_t pid = spawn(dir, args, [&] {
    dup2(slave, 1);
    close(master);
  });
  close(slave);
  std::string seen;
  char buf[4096];
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t got = read(master, buf, sizeof buf);
    if (got <= 0) break;  // EIO once the child's side is closed
    seen.append(buf, size_t(got));
  }
  close(master);
  wait_for(pid);
  return seen;
}

TEST(SniprNames, ControlBytesOfNamesShowVisiblyOnlyOnATerminal) {
  struct Row {
    const char *name;
    std::string file;   // a target that does not exist
    std::string shown;  // how the terminal shows it
  };
  const std::vector<Row> rows = {
      {"a title sequence", "evil\x1b]0;PWNED\a.bin", "evil\\033]0;PWNED\\a.bin"},
      {"carriage return, tab, delete, a low byte", "a\rb\tc\x7f" "d\x01.bin",
       "a\\rb\\tc\\177d\\001.bin"},
      {"a C1 control in UTF-8", "x\xc2\x9b" "31m.bin", "x\\302\\23331m.bin"},
      {"printable UTF-8", "gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac.bin",
       "gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac.bin"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    EXPECT_EQ(run_on_terminal(dir.path, {row.file, "grow", "1"}),
              "File [" + row.shown + "] not found\nError initing\n");
    RunOptions opt;
    opt.cwd = dir.path;
    EXPECT_EQ(run_program(kSnipr, {row.file, "grow", "1"}, opt).out,
              "File [" + row.file + "] not found\nError initing\n");
  }
}

// ---------------------------------------------------------------------------

// A line longer than the output buffer reaches the terminal in pieces; a C1 control whose two
// bytes fall into two pieces must still be shown as text. The name is led by "./" runs of
// both parities, so that its C2 byte lands on every offset around the buffer's end.
TEST(SniprNames, ControlSplitAcrossALongLineIsStillShown) {
  TempDir dir;
  for (size_t n = 8170; n <= 8200; n++) {
    SCOPED_TRACE(n);
    std::string lead = n % 2 ? "/" : "";
    while (lead.size() < n - 7) lead += "./";
    std::string seen = run_on_terminal(dir.path, {lead + "\xc2\x9b" "31m.bin", "grow", "1"});
    EXPECT_EQ(seen.find("\xc2\x9b"), std::string::npos);
    EXPECT_NE(seen.find("\\302\\23331m.bin] not found\n"), std::string::npos) << seen.size();
  }
}
// Signals.

// Every signal whose default ends a process but SIGXFSZ, which snipr always ignores, so that
// a file-size limit shows as a failed write.
std::vector<SigRow> ending_signals_but_xfsz() {
  std::vector<SigRow> rows;
  for (const SigRow &s : ending_signals_to_send())
    if (s.sig != SIGXFSZ) rows.push_back(s);
  return rows;
}

// One row per signal, each a test of its own, so that they run side by side.
struct EndingRow {
  SigRow s;
  bool ignored;  // ignored by whoever started snipr: it stays ignored
};

std::vector<EndingRow> ending_rows() {
  std::vector<EndingRow> rows;
  for (const SigRow &s : ending_signals_but_xfsz()) rows.push_back({s, false});
  rows.push_back({{SIGUSR1, "USR1"}, true});
  rows.push_back({{SIGTERM, "TERM"}, true});
  // A file-size limit must show as a failed write, so this one is always ignored.
  rows.push_back({{SIGXFSZ, "XFSZ"}, true});
  return rows;
}

std::string ending_row_name(const testing::TestParamInfo<EndingRow> &info) {
  std::string name = info.param.s.name + std::string(info.param.ignored ? "_ignored" : "");
  for (char &c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

void PrintTo(const EndingRow &row, std::ostream *os) {
  *os << "SIG" << row.s.name << (row.ignored ? ", ignored at start" : "");
}

class SniprSignalsEach : public testing::TestWithParam<EndingRow> {};

TEST_P(SniprSignalsEach, EverySignalThatEndsAProcessWaitsForTheEdit) {
  const std::string before = pattern_bytes(1000, 2);
  const size_t grow = 48u << 20;
  const std::string after = before + filler(grow);
  const EndingRow &row = GetParam();
  TempDir dir;
  // Sent once the edit holds signals, so that it falls into the edit; on a busy machine the
  // edit may be over before that is seen, and then it is tried again.
  bool in_edit = false;
  std::string printed;
  int st = 0;
  for (int attempt = 0; attempt < 3 && !in_edit; attempt++) {
    write_file(dir / "t.bin", before);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = spawn(dir.path, {"t.bin", "grow", std::to_string(grow)}, [&] {
      dup2(out[1], 1);
      close(out[0]);
      if (row.ignored) signal(row.s.sig, SIG_IGN);
    });
    close(out[1]);
    in_edit = wait_until(pid, [&] { return blocks_signal(pid, SIGINT); });
    if (in_edit) kill(pid, row.s.sig);
    printed = read_all(out[0]);
    close(out[0]);
    st = wait_for(pid);
  }
  ASSERT_TRUE(in_edit) << "the edit ended before the signal could be sent";
  if (row.ignored || row.s.sig == SIGXFSZ) {
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
  } else {
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == row.s.sig) << "status " << st;
  }
  EXPECT_EQ(printed, "Grow " + std::to_string(grow) + "\nOk\n");
  EXPECT_TRUE(read_file(dir / "t.bin") == after);
}

INSTANTIATE_TEST_SUITE_P(Ending, SniprSignalsEach, testing::ValuesIn(ending_rows()), ending_row_name);

TEST(SniprSignals, RemLeavesNoTemporaryFileWhateverSignalEndsIt) {
  const std::string before = pattern_bytes(8u << 20, 4);
  const std::string after = before.substr(0, 1234567) + before.substr(1234567 + 345678);
  for (const SigRow &s : ending_signals_but_xfsz()) {
    SCOPED_TRACE(std::string("SIG") + s.name);
    TempDir dir;
    // Sent while the temporary file is being written, and ending snipr there; a run that was
    // over first shows nothing and is tried again.
    bool ended_while_copying = false;
    for (int attempt = 0; attempt < 3 && !ended_while_copying; attempt++) {
      write_file(dir / "t.bin", before);
      pid_t pid = spawn(dir.path, {"t.bin", "rem", "1234567", "345678"}, [] {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
      });
      bool copying = wait_until(pid, [&] { return dir_entries(dir.path).size() == 2; });
      if (copying) kill(pid, s.sig);
      int st = wait_for(pid);
      const std::string now = read_file(dir / "t.bin");
      EXPECT_TRUE(now == before || now == after)
          << "target holds " << now.size() << " bytes of neither";
      EXPECT_EQ(dir_entries(dir.path), std::vector<std::string>{"t.bin"});
      ended_while_copying = copying && WIFSIGNALED(st) && WTERMSIG(st) == s.sig;
      if (copying && !ended_while_copying) {
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0 && now == after) << "status " << st;
      }
    }
    EXPECT_TRUE(ended_while_copying) << "the signal never ended snipr while it copied";
  }
}

TEST(SniprSignals, KilledGrowLeavesOldBytesAndFillerOnly) {
  const std::string before = pattern_bytes(12345, 8);
  const size_t grow = 96u << 20;
  auto quiet = [] {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
  };
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    // Killed once its first filler bytes are in the file, at once or a little later in the
    // later rounds. A run that was over by then shows nothing and is tried again.
    std::string now;
    bool killed_in_edit = false;
    for (int attempt = 0; attempt < 3 && !killed_in_edit; attempt++) {
      TempDir dir;
      write_file(dir / "t.bin", before);
      pid_t pid = spawn(dir.path, {"t.bin", "grow", std::to_string(grow)}, quiet);
      bool started =
          wait_until(pid, [&] { return file_size(dir / "t.bin") > off_t(before.size()); });
      if (started) sleep_seconds(0.002 * round);
      kill(pid, SIGKILL);
      const int st = wait_for(pid);
      now = read_file(dir / "t.bin");
      killed_in_edit = started && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL &&
                       now.size() < before.size() + grow;
    }
    ASSERT_TRUE(killed_in_edit) << "grow was never killed in the middle of its writes";
    ASSERT_GT(now.size(), before.size());
    EXPECT_TRUE(now == before + filler(now.size() - before.size()))
        << "a killed grow left " << now.size() << " bytes that are not old bytes and filler";
  }
}

TEST(SniprSignals, KilledInsLeavesOldBytesThenMovedOnes) {
  // What a killed ins leaves: its old bytes, or (once the first chunk moved) a file size bytes
  // longer that holds its old bytes up to some point and its final bytes after it, but for
  // the one piece (256 KiB) moved when it was killed, or the part of the gap whose filler is
  // written.
  const std::string before = pattern_bytes(24u << 20, 9);
  const size_t pos = 12345, size = 3000;
  const std::string after = before.substr(0, pos) + filler(size) + before.substr(pos);
  const std::vector<std::string> args = {"t.bin", "ins", std::to_string(pos), std::to_string(size)};
  TempDir dir;
  auto quiet = [] {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
  };
  write_file(dir / "t.bin", before);
  double t0 = now_seconds();
  wait_for(spawn(dir.path, args, quiet));
  const double full = now_seconds() - t0;
  // The kills spread over the edit from the moment it holds signals, eight rounds at the
  // least and more until two of them landed while chunks were still moving, as a busy machine
  // makes the measured time a poor guess of the next run's. The move comes before the final
  // flush, so the kills fall in the first part of the run.
  int mid_move = 0, round = 0;
  for (; round < 8 || (mid_move < 2 && round < 160); round++) {
    SCOPED_TRACE(round);
    write_file(dir / "t.bin", before);
    pid_t pid = spawn(dir.path, args, quiet);
    wait_until(pid, [&] { return blocks_signal(pid, SIGINT); });
    sleep_seconds(full * 0.6 * (round % 8) / 8);
    kill(pid, SIGKILL);
    wait_for(pid);
    const std::string now = read_file(dir / "t.bin");
    if (now.size() == before.size()) {
      EXPECT_TRUE(now == before);
      continue;
    }
    // Longer by size bytes, or less while its first move was cut short.
    ASSERT_GT(now.size(), before.size());
    ASSERT_LE(now.size(), after.size());
    size_t b = now.size();
    while (b > 0 && now[b - 1] == after[b - 1]) b--;
    if (b == 0) continue;  // killed after the last byte was in place: the whole edit is done
    // Past the gap the bytes differ from the final ones only where chunks have still to move.
    if (b > pos + size) mid_move++;
    // Every byte past the old end is a moved one, never a zero or a stray.
    EXPECT_LE(b, before.size());
    size_t first = b, last = 0;  // the stretch before b that differs from the old bytes
    for (size_t k = 0; k < b; k++) {
      if (k >= before.size() || now[k] != before[k]) {
        first = std::min(first, k);
        last = k;
      }
    }
    EXPECT_GE(first, pos);
    if (first < b) {
      EXPECT_LE(last - first, 262144 + size) << "old bytes changed far from " << b;
    }
  }
  EXPECT_GE(mid_move, 2) << "of " << round << " kills, too few landed while chunks moved";
}

// ---------------------------------------------------------------------------
// Locks and other writers.

// Holds a lock on path in a child of its own (a lock of this process would be shared with
// every child it forks) until release() or the end of the scope.
struct LockHolder {
  LockHolder(const std::string &path, int how) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(go_[1]);
      close(ready[0]);
      int fd = open(path.c_str(), O_RDONLY);
      bool locked = fd >= 0 && flock(fd, how) == 0;
      if (write(ready[1], locked ? "y" : "n", 1) != 1) _exit(1);
      char c;
      ssize_t got = read(go_[0], &c, 1);
      _exit(got < 0 ? 1 : 0);
    }
    close(ready[1]);
    close(go_[0]);
    char c = 'n';
    locked = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
  }
  void release() {
    if (pid_ <= 0) return;
    close(go_[1]);
    wait_for(pid_);
    pid_ = -1;
  }
  ~LockHolder() { release(); }
  bool locked = false;

 private:
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(SniprLock, AnotherRunsLockIsWaitedForThenRefused) {
  struct Row {
    const char *name;
    int held;  // the lock another program holds on the target
    std::vector<std::string> args;
    std::string out;  // "" = refused at set-up
  };
  const std::string before = "ABCDEFGHIJ";
  const std::vector<Row> rows = {
      {"grow while another writes", LOCK_EX, {"grow", "5"}, ""},
      {"sef while another reads", LOCK_SH, {"sef", "0", "s.bin"}, ""},
      {"ins while another reads", LOCK_SH, {"ins", "0", "1"}, ""},
      {"rem while another reads", LOCK_SH, {"rem", "0", "1"}, ""},
      {"chc while another writes", LOCK_EX, {"chc", "65"}, ""},
      {"chc while another reads", LOCK_SH, {"chc", "65"}, "Found 1 occurences of char 0x41\nOk\n"},
      {"get while another reads", LOCK_SH, {"get", "1", "2", "o.bin"},
       "Get part of file1 pos 1 size 2 to file [o.bin]\nOk\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir / "t.bin", before);
    write_file(dir / "s.bin", "xy");
    LockHolder holder(dir / "t.bin", row.held);
    ASSERT_TRUE(holder.locked);
    std::vector<std::string> args = {"t.bin"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunOptions opt;
    opt.cwd = dir.path;
    RunResult r = run_program(kSnipr, args, opt);
    if (row.out.empty()) {
      EXPECT_EQ(r.out, std::string(kLockedT) + "\nError initing\n");
      EXPECT_EQ(r.status, 1);
    } else {
      EXPECT_EQ(r.out, row.out);
      EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(read_file(dir / "t.bin"), before);
  }
}

TEST(SniprLock, SefReadsItsSecondFileUnderASharedLock) {
  TempDir dir;
  write_file(dir / "t.bin", "ABCDEFGHIJ");
  write_file(dir / "s.bin", "xy");
  LockHolder holder(dir / "s.bin", LOCK_EX);
  ASSERT_TRUE(holder.locked);
  RunOptions opt;
  opt.cwd = dir.path;
  RunResult r = run_program(kSnipr, {"t.bin", "sef", "3", "s.bin"}, opt);
  EXPECT_EQ(r.out,
            "Set data at pos 3 from file[s.bin]\n"
            "File [s.bin] is in use: another program holds a lock on it\nError\n");
  EXPECT_EQ(read_file(dir / "t.bin"), "ABCDEFGHIJ");
  holder.release();
  // Onto itself: the target's own lock is no obstacle.
  r = run_program(kSnipr, {"t.bin", "sef", "0", "t.bin"}, opt);
  EXPECT_EQ(r.out, "Set data at pos 0 from file[t.bin]\nOk\n");
}

TEST(SniprLock, GetWritesItsSecondFileOnlyUnderAnExclusiveLock) {
  TempDir dir;
  write_file(dir / "t.bin", "ABCDEFGHIJ");
  write_file(dir / "o.bin", "another run's file");
  RunOptions opt;
  opt.cwd = dir.path;
  const std::string echo = "Get part of file1 pos 2 size 3 to file [o.bin]\n";
  {
    // Another run edits o.bin (or reads it): it is neither emptied nor written.
    LockHolder holder(dir / "o.bin", LOCK_SH);
    ASSERT_TRUE(holder.locked);
    RunResult r = run_program(kSnipr, {"t.bin", "get", "2", "3", "o.bin"}, opt);
    EXPECT_EQ(r.out, echo + "File [o.bin] is in use: another program holds a lock on it\nError\n");
    EXPECT_EQ(read_file(dir / "o.bin"), "another run's file");
  }
  // The run that held the lock put a new file under the name meanwhile, as rem does: the
  // bytes would go into the replaced file and be lost, so get refuses.
  LockHolder holder(dir / "o.bin", LOCK_EX);
  ASSERT_TRUE(holder.locked);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = spawn(dir.path, {"t.bin", "get", "2", "3", "o.bin"}, [&] {
    dup2(out[1], 1);
    close(out[0]);
  });
  close(out[1]);
  wait_until(pid, [&] { return is_sleeping(pid); });  // waiting for the lock
  write_file(dir / "new.bin", "the new file");
  ASSERT_EQ(rename((dir / "new.bin").c_str(), (dir / "o.bin").c_str()), 0);
  holder.release();
  EXPECT_EQ(read_all(out[0]), echo + "o.bin was replaced by another program meanwhile\nError\n");
  close(out[0]);
  wait_for(pid);
  EXPECT_EQ(read_file(dir / "o.bin"), "the new file");
  // Free again: written as asked.
  EXPECT_EQ(run_program(kSnipr, {"t.bin", "get", "2", "3", "o.bin"}, opt).out, echo + "Ok\n");
  EXPECT_EQ(read_file(dir / "o.bin"), "CDE");
}

TEST(SniprLock, WaiterWorksOnTheFileThatHoldsTheNameOnceFree) {
  // Another run holds the lock, then puts a new file under the name (as rem does) and lets go:
  // the waiting run edits the new file, not the one that was replaced.
  TempDir dir;
  write_file(dir / "t.bin", "OLD");
  LockHolder holder(dir / "t.bin", LOCK_EX);
  ASSERT_TRUE(holder.locked);
  int old_fd = open((dir / "t.bin").c_str(), O_RDONLY | O_CLOEXEC);  // not the child's
  ASSERT_GE(old_fd, 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = spawn(dir.path, {"t.bin", "grow", "3"}, [&] {
    dup2(out[1], 1);
    close(out[0]);
  });
  close(out[1]);
  // The waiter has opened the file that holds the name now before it is replaced.
  struct stat old_st;
  ASSERT_EQ(fstat(old_fd, &old_st), 0);
  ASSERT_TRUE(wait_until(pid, [&] { return has_open(pid, old_st); }));
  write_file(dir / "new.bin", "NEWER");
  ASSERT_EQ(rename((dir / "new.bin").c_str(), (dir / "t.bin").c_str()), 0);
  holder.release();
  EXPECT_EQ(read_all(out[0]), "Grow 3\nOk\n");
  close(out[0]);
  wait_for(pid);
  EXPECT_EQ(read_file(dir / "t.bin"), "NEWER012");
  char old[16];
  EXPECT_EQ(pread(old_fd, old, sizeof old, 0), 3);
  close(old_fd);
}

// SHIM_STOP_AT_WRITE=n: just before its n-th write into a regular file, snipr stops itself
// (SIGSTOP cannot be held), so a test acts on the files at a known point inside the edit,
// however busy the machine is. Writes to pipes and terminals (the result lines) do not count.

// Stops snipr in the middle of its edit (before its second write into the target), runs
// meanwhile(), then lets it go on. Returns what it printed; false in *stopped when the edit
// ended without stopping (or the interposer could not be built).
std::string stop_in_edit(const std::string &dir, const std::vector<std::string> &args,
                         const std::function<void()> &set_up,
                         const std::function<void()> &meanwhile, bool *stopped) {
  *stopped = false;
  set_up();
  int out[2];
  if (pipe(out) != 0) return "";
  const std::vector<std::string> env = shim_env("stop_at_write", {"SHIM_STOP_AT_WRITE=2"});
  pid_t pid = spawn(dir, args, [&] {
    dup2(out[1], 1);
    close(out[0]);
    for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
  });
  close(out[1]);
  siginfo_t info = {};
  if (waitid(P_PID, id_t(pid), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
      info.si_code == CLD_STOPPED) {
    *stopped = true;
    waitid(P_PID, id_t(pid), &info, WSTOPPED);  // the stop is taken off the queue
    meanwhile();
    kill(pid, SIGCONT);
  }
  std::string printed = read_all(out[0]);
  close(out[0]);
  wait_for(pid);
  return printed;
}

// SHIM_CUT_AT_READ=n: just before the n-th positioned read (counting from 1), the file read
// from is cut to SHIM_CUT_TO bytes, as another program that takes no lock would cut it; the
// cut lands at a known chunk of a move, however busy the machine is.

// Another program that takes no lock changes the target's length in the middle of an edit:
// the edit does not end in "Ok". ins finds the cut when it reads next (the cut comes at its
// first chunk); grow and sef find the length wrong at their next write or their end, and grow
// a cut that its own writes lengthened again by the hole it left.
TEST(SniprOthers, EditWhoseFileAnotherProgramCutMeanwhileIsAnError) {
  const off_t big = off_t(80) << 20;
  struct Row {
    std::vector<std::string> args;
    std::string echo, why;
    off_t length;     // the length the other program gives the file
    int cut_at_read;  // the read before which the cut comes; 0: while snipr is stopped
  };
  const std::string changed = "t.bin was changed by another program meanwhile";
  const std::vector<Row> rows = {
      {{"t.bin", "sef", "1000", "s.bin"}, "Set data at pos 1000 from file[s.bin]", changed, 0, 0},
      {{"t.bin", "grow", std::to_string(64u << 20)}, "Grow " + std::to_string(64u << 20), changed,
       big + (off_t(65) << 20), 0},
      // Cut short, then lengthened again by grow's own writes: the length comes out right, the
      // hole left before the old end does not.
      {{"t.bin", "grow", std::to_string(64u << 20)}, "Grow " + std::to_string(64u << 20), changed,
       0, 0},
      {{"t.bin", "ins", "1000", "3000"}, "Insert nothing 1000 3000", changed, 0, 1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.echo);
    TempDir dir;
    const std::string src = pattern_bytes(64u << 20, 5);
    auto set_up = [&] {
      write_file(dir / "s.bin", src);
      write_file(dir / "t.bin", pattern_bytes(size_t(big), 6));
    };
    std::string printed;
    if (row.cut_at_read > 0) {
      set_up();
      printed = snipr(dir.path, row.args,
                      shim_env("cut_at_read", {"SHIM_CUT_AT_READ=" + std::to_string(row.cut_at_read),
                                           "SHIM_CUT_TO=" + std::to_string(row.length)}))
                    .out;
    } else {
      bool stopped = false;
      printed = stop_in_edit(
          dir.path, row.args, set_up,
          [&] { ASSERT_EQ(truncate((dir / "t.bin").c_str(), row.length), 0); }, &stopped);
      ASSERT_TRUE(stopped) << "the edit ended before it could be stopped";
    }
    EXPECT_EQ(printed, row.echo + "\n" + row.why + "\nError\n");
  }
}

TEST(SniprSef, SecondFileFailingPartWaySaysWhichBytesChanged) {
  TempDir dir;
  const std::string src = pattern_bytes(64u << 20, 5);
  const std::string before = pattern_bytes(80u << 20, 6);
  const size_t pos = 4321, kept = 20u << 20;
  bool stopped = false;
  const std::string printed = stop_in_edit(
      dir.path, {"t.bin", "sef", std::to_string(pos), "s.bin"},
      [&] {
        write_file(dir / "s.bin", src);
        write_file(dir / "t.bin", before);
      },
      [&] { ASSERT_EQ(truncate((dir / "s.bin").c_str(), off_t(kept)), 0); }, &stopped);
  ASSERT_TRUE(stopped) << "sef ended before it could be stopped";
  std::vector<std::string> lines = split_lines(printed);
  ASSERT_EQ(lines.size(), 4u) << printed;
  EXPECT_EQ(lines[0], "Set data at pos 4321 from file[s.bin]");
  EXPECT_EQ(lines[1], "cannot read s.bin: file is shorter than expected");
  EXPECT_EQ(lines[3], "Error");
  // The line says exactly what the target holds now.
  unsigned long long first = 0, last = 0, from = 0, to = 0;
  ASSERT_EQ(sscanf(lines[2].c_str(), "bytes %llu to %llu of t.bin now hold bytes %llu to %llu of s.bin",
                   &first, &last, &from, &to),
            4)
      << lines[2];
  EXPECT_EQ(fnmatch("*; the rest of t.bin is unchanged", lines[2].c_str(), 0), 0) << lines[2];
  EXPECT_EQ(first, pos);
  EXPECT_EQ(from, 0u);
  EXPECT_EQ(last - first, to - from);
  EXPECT_GE(to + 1, kept - 65536);
  const size_t n = size_t(to + 1);
  const std::string now = read_file(dir / "t.bin");
  ASSERT_EQ(now.size(), before.size());
  EXPECT_TRUE(now.compare(0, pos, before, 0, pos) == 0);
  EXPECT_TRUE(now.compare(pos, n, src, 0, n) == 0);
  EXPECT_TRUE(now.compare(pos + n, std::string::npos, before, pos + n, std::string::npos) == 0);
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

}  // namespace
