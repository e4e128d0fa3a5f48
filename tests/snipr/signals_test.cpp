// SPDX-License-Identifier: MIT
// snipr and the signals that end it: every signal that ends a process waits for the edit, a
// killed rem leaves the old or the new file whole and no temporary file, killed grow and ins
// leave only old bytes, filler and moved ones, and an interrupted edit finishes and then ends
// by the signal.
#include <gtest/gtest.h>

#include <ctype.h>
#include <dirent.h>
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
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ending_signals.h"
#include "helpers.h"
#include "host_tests.h"
#include "loop_fs.h"
#include "run_program.h"

namespace {

// Every signal whose default ends a process but SIGXFSZ, which snipr always ignores, so that
// a file-size limit shows as a failed write.
std::vector<SigRow> ending_signals_but_xfsz() {
  std::vector<SigRow> rows;
  for (const SigRow &s : ending_signals_to_send())
    if (s.sig != SIGXFSZ) rows.push_back(s);
  return rows;
}

// Whether sig is in the process's mask of blocked signals now.
bool blocks_signal(pid_t pid, int sig) { return signal_in_mask(pid, "SigBlk", sig); }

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
// Kills and interrupts in the middle of an edit.

// Starts snipr in dir with the given arguments, its stdin and stderr on /dev/null and its
// stdout on out_fd (or /dev/null when out_fd < 0).
pid_t spawn_snipr(const std::string &dir, const std::vector<std::string> &args, int out_fd) {
  return spawn(dir, args, [out_fd] {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(out_fd >= 0 ? out_fd : devnull, 1);
    dup2(devnull, 2);
  });
}

// Ends rem with sig at random moments (fixed seed): the target always holds its old or
// its new bytes, whole. Returns the names of the other files found after each round.
void end_rem_at_random_moments(int sig, std::vector<std::string> *others) {
  TempDir dir;
  const std::string target = "victim.bin";
  const std::string before = pattern_bytes(3 << 20, 7);
  const unsigned pos = 1234567, size = 345678;
  const std::string after = before.substr(0, pos) + before.substr(pos + size);
  const std::vector<std::string> args = {target, "rem", std::to_string(pos), std::to_string(size)};

  // Runs to the end tell how long a rem takes here, so the signals spread over its
  // whole life (a sanitizer build is slower, and the spread follows it).
  std::vector<double> runs;
  for (int k = 0; k < 3; k++) {
    write_file(dir / target, before);
    double t0 = now_seconds();
    pid_t pid = spawn_snipr(dir.path, args, -1);
    int st = 0;
    waitpid(pid, &st, 0);
    runs.push_back(now_seconds() - t0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ASSERT_TRUE(read_file(dir / target) == after);
    ASSERT_EQ(dir_entries(dir.path), std::vector<std::string>{target});
  }
  std::sort(runs.begin(), runs.end());
  const double full = runs[1];

  std::mt19937 rng(20261222u + unsigned(sig));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // The signals spread over [0, reach]; each round the edit outran shortens the reach, so a
  // first guess that a busy machine made too long still closes in on the edit.
  double reach = full * 1.3;
  // in_edit counts the rounds whose signal ended snipr while its temporary file
  // stood beside the target: the kills that really fell into the edit.
  // The rounds go on past 40 until ten such kills are seen, as a disk busy with
  // other work makes the measured time a poor guess of the next run's.
  int ended_old = 0, ended_new = 0, finished = 0, in_edit = 0, rounds = 0;
  for (int round = 0; round < 40 || (in_edit < 10 && round < 400); round++, rounds++) {
    SCOPED_TRACE(round);
    write_file(dir / target, before);
    int st = 0;
    pid_t pid = spawn_snipr(dir.path, args, -1);
    sleep_seconds(unit(rng) * reach);
    const bool temp_there = dir_entries(dir.path).size() > 1;
    kill(pid, sig);
    waitpid(pid, &st, 0);
    const std::string now = read_file(dir / target);
    const bool is_old = now == before, is_new = now == after;
    ASSERT_TRUE(is_old || is_new) << "target holds " << now.size() << " bytes of neither";
    if (WIFSIGNALED(st)) {
      EXPECT_EQ(WTERMSIG(st), sig);
      (is_old ? ended_old : ended_new)++;
      if (temp_there) in_edit++;
    } else {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0 && is_new);
      finished++;
      reach *= 0.95;
    }
    for (const auto &name : dir_entries(dir.path)) {
      if (name == target) continue;
      others->push_back(name);
      unlink((dir / name).c_str());
    }
  }
  printf("rem of %zu bytes takes %.3f s; signal %d: %d before the rename, %d after, %d too late;"
         " %d of %d during the edit\n",
         before.size(), full, sig, ended_old, ended_new, finished, in_edit, rounds);
  // Without these the rounds could pass by never meeting an edit: a real share
  // of the signals lands while the edit runs, and both outcomes are seen.
  EXPECT_GE(in_edit, 10) << "too few signals fell into the edit";
  EXPECT_GT(ended_old, 0) << "no signal left the old file";
  EXPECT_GT(ended_new + finished, 0) << "no round left the new file";
}

TEST(SniprKill, KilledRemLeavesOldOrNewFileWhole) {
  std::vector<std::string> others;
  end_rem_at_random_moments(SIGKILL, &others);
  // A kill leaves at most a temporary file, and its name shows whose it is.
  for (const auto &name : others) {
    EXPECT_EQ(fnmatch(".victim.bin.snipr-*", name.c_str(), 0), 0) << "stray file " << name;
  }
}

TEST(SniprKill, TerminatedRemLeavesNoTemporaryFile) {
  std::vector<std::string> others;
  end_rem_at_random_moments(SIGTERM, &others);
  EXPECT_EQ(others, std::vector<std::string>{});
}

// Whether the process holds or catches sig now (its mask or its handlers, from /proc).
bool holds_signal(pid_t pid, int sig) {
  return signal_in_mask(pid, "SigBlk", sig) || signal_in_mask(pid, "SigCgt", sig);
}

TEST(SniprKill, InterruptedEditFinishesThenEndsByTheSignal) {
  // Big enough that the in-place work is still running when the signal comes.
  const size_t big = 64u << 20;
  const std::string small = pattern_bytes(1 << 20, 5);
  const std::string large = pattern_bytes(big, 3);
  const std::string src = pattern_bytes(48u << 20, 9);
  struct Row {
    int sig;
    std::string before;
    std::vector<std::string> args;
    std::string echo;
    std::string after;
  };
  const std::vector<Row> rows = {
      {SIGINT, large, {"ins", "10", "1000"}, "Insert nothing 10 1000",
       large.substr(0, 10) + filler(1000) + large.substr(10)},
      {SIGTERM, large, {"ins", "123457", "25000"}, "Insert nothing 123457 25000",
       large.substr(0, 123457) + filler(25000) + large.substr(123457)},
      {SIGHUP, small, {"grow", std::to_string(big)}, "Grow " + std::to_string(big),
       small + filler(big)},
      {SIGQUIT, large, {"sef", "12345", "src.bin"}, "Set data at pos 12345 from file[src.bin]",
       large.substr(0, 12345) + src + large.substr(12345 + src.size())},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.echo);
    // On a loaded machine the test may not get the processor again until the edit is over;
    // such a round shows nothing either way, so it is run again, a few times at most.
    for (int attempt = 1;; attempt++) {
      TempDir dir;
      write_file(dir / "t.bin", row.before);
      write_file(dir / "src.bin", src);
      std::vector<std::string> args = {"t.bin"};
      args.insert(args.end(), row.args.begin(), row.args.end());
      int out[2];
      ASSERT_EQ(pipe(out), 0);
      pid_t pid = spawn_snipr(dir.path, args, out[1]);
      close(out[1]);
      // Send the signal once it is held (or the file has its new length), so that it falls
      // into the edit and not into the start-up before it.
      const double give_up = now_seconds() + 60;
      int st = 0;
      bool ended = false;
      while (!holds_signal(pid, row.sig) && file_size(dir / "t.bin") == off_t(row.before.size()) &&
             now_seconds() < give_up) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
          ended = true;
          break;
        }
        sleep_seconds(0.001);  // not a spin: the child may share this processor
      }
      if (!ended) {
        kill(pid, row.sig);
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }
      std::string printed;
      char buf[4096];
      ssize_t got;
      while ((got = read(out[0], buf, sizeof buf)) > 0) printed.append(buf, size_t(got));
      close(out[0]);

      if (ended && attempt < 5) continue;
      EXPECT_FALSE(ended) << "the edit ended before the signal could be sent, " << attempt
                          << " times";
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == row.sig) << "status " << st;
      EXPECT_EQ(printed, row.echo + "\nOk\n");
      const std::string now = read_file(dir / "t.bin");
      ASSERT_EQ(now.size(), row.after.size());
      EXPECT_TRUE(now == row.after);
      break;
    }
  }
}

}  // namespace
