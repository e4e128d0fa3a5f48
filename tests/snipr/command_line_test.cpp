// SPDX-License-Identifier: MIT
// snipr's command line, from the outside: the real binary in a scratch directory, checked by
// its exact output lines, its exit status and the bytes of the files afterwards. Incomplete or
// unknown commands, numbers taken modulo 2^32, chc, what may be a target and how long its path
// may be, names that hold control bytes, and one long randomized round of mixed commands
// checked against a model of the file.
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

const char *const kSnipr = SNIPR_BIN;

const std::string kTooBig = "file would grow past 4294967295 bytes\n";

const std::vector<std::string> kUsage = {
    "SnipKit (by snipkit-dev@example.org)",
    "Usage:",
    " snipr [filename] grow [size] - adds trash to eof",
    " snipr [filename] ins [pos] [size] - adds trash to (pos)",
    " snipr [filename] rem [pos] [size] - removes data",
    " snipr [filename] get [pos] [size] [filename2] - gets data into file2",
    " snipr [filename] chc [ch(number)] - counts occurences of char in file",
    " snipr [filename] sef [pos] [filename2] - set data at pos from file",
};

// ---- Command line -------------------------------------------------------------------------------

TEST(SniprCli, RefusesIncompleteOrUnknownCommands) {
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::vector<Row> rows = {
      {"no argument", {}, lines(kUsage), 1},
      {"only the target", {"t"}, lines(kUsage), 1},
      {"missing target", {"nope", "grow", "1"}, lines({"File [nope] not found", "Error initing"}), 1},
      {"missing target, unknown word", {"nope", "xyz"},
       lines({"File [nope] not found", "Error initing"}), 1},
      {"upper case word", {"t", "GROW", "1"}, lines({"unknown command!"}), 1},
      {"shortened word", {"t", "gro", "1"}, lines({"unknown command!"}), 1},
      {"lengthened word", {"t", "grow2", "1"}, lines({"unknown command!"}), 1},
      {"grow without size", {"t", "grow"}, lines({"1 more params required"}), 1},
      {"get with two of three", {"t", "get", "1", "2"}, lines({"1 more params required"}), 1},
      {"get with none", {"t", "get"}, lines({"3 more params required"}), 1},
      {"sef with none", {"t", "sef"}, lines({"2 more params required"}), 1},
      {"extra arguments ignored", {"t", "grow", "2", "junk", "more"},
       lines({"Grow 2", "Ok"}), 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir d;
    write_file(d / "t", "ABCDEFGHIJ");
    RunResult r = snipr(d.path, row.args);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(read_file(d / "t"), row.status ? "ABCDEFGHIJ" : "ABCDEFGHIJ01");
    EXPECT_FALSE(file_exists(d / "nope"));
  }
}

// Parameters read like atoi, modulo 2^32, and a text without a number still runs as 0.
TEST(SniprCli, NumbersConvertModulo2To32) {
  struct Row {
    std::string text;
    std::string shown;
  };
  const std::vector<Row> rows = {
      {"12", "12"},          {"abc", "0"},           {"12abc", "12"},
      {" \t\n+7", "7"},      {"0x10", "0"},          {"4294967296", "0"},
      {"4294967306", "10"},  {"-4294967295", "1"},   {"-1", "4294967295"},
      {"4294967295", "4294967295"}, {"--1", "0"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    TempDir d;
    write_file(d / "t", "AB");
    RunResult r = snipr(d.path, {"t", "grow", row.text});
    uint64_t n = std::stoull(row.shown);
    bool fits = n + 2 <= 4294967295u;
    EXPECT_EQ(r.out, "Grow " + row.shown + "\n" + (fits ? "" : kTooBig) + (fits ? "Ok\n" : "Error\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / "t"), fits ? "AB" + filler(n) : "AB");
  }
  // chc takes the low 8 bits: all three select 'A'.
  for (const char *text : {"65", "321", "-191"}) {
    SCOPED_TRACE(text);
    TempDir d;
    write_file(d / "t", "AxAyA");
    EXPECT_EQ(snipr(d.path, {"t", "chc", text}).out,
              lines({"Found 3 occurences of char 0x41", "Ok"}));
  }
}

// ---- chc ----------------------------------------------------------------------------------------

TEST(SniprChc, CountsEveryByteOnce) {
  // Sizes either side of a chunk and of a read (128 KiB, 256 KiB); counted against the file. The
  // last piece is short, so whatever lies in the buffer behind it must not be counted.
  for (size_t n : {size_t(0), size_t(1), size_t(9999), size_t(10000), size_t(10001),
                   size_t(25000), size_t(70003), size_t(131073), size_t(262143), size_t(262145)}) {
    for (unsigned ch : {0u, 7u, 200u}) {
      SCOPED_TRACE("size " + num(n) + " ch " + num(ch));
      TempDir d;
      std::string bytes = pattern_bytes(n, 11);
      // Put the value at both ends and either side of each chunk edge.
      for (size_t at : {size_t(0), size_t(9999), size_t(10000), n - 1})
        if (at < n) bytes[at] = char(ch);
      write_file(d / "t", bytes);
      size_t want = size_t(std::count(bytes.begin(), bytes.end(), char(ch)));
      char hex[8];
      snprintf(hex, sizeof hex, "%X", ch);
      EXPECT_EQ(snipr(d.path, {"t", "chc", num(ch)}).out,
                lines({"Found " + num(want) + " occurences of char 0x" + hex, "Ok"}));
    }
  }
  TempDir d;
  write_file(d / "t", std::string(10001, '\n'));
  EXPECT_EQ(snipr(d.path, {"t", "chc", "10"}).out,
            lines({"Found 10001 occurences of char 0xA", "Ok"}));
  EXPECT_EQ(snipr(d.path, {"t", "chc", "255"}).out,
            lines({"Found 0 occurences of char 0xFF", "Ok"}));
  // Every byte the value: no partial count may wrap, in a piece or across pieces.
  write_file(d / "t", std::string(600001, '\n'));
  EXPECT_EQ(snipr(d.path, {"t", "chc", "10"}).out,
            lines({"Found 600001 occurences of char 0xA", "Ok"}));
}

// ---- Targets the tool refuses (sizes at the edge of 32 bits: limits_test) --------------------

// Targets without a size to measure are refused at set-up, without waiting on them.
TEST(SniprTargets, RefusesWhatIsNotARegularFile) {
  TempDir d;
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((d / "dir").c_str(), 0755), 0);
  write_file(d / "t", "ABCDEFGHIJ");
  struct Row {
    std::string target;
    std::string first;
  };
  const std::vector<Row> rows = {
      {"fifo", "File [fifo] is not a regular file"},
      {"/dev/null", "File [/dev/null] is not a regular file"},
      {"/dev/tty", "File [/dev/tty] is not a regular file"},
      {"dir", "File [dir] not found"},
  };
  std::string missing;  // devices a minimal container leaves out
  for (const auto &row : rows) {
    if (row.target[0] == '/' && !file_exists(row.target)) {
      missing += " " + row.target;
      continue;
    }
    for (const char *cmd : {"chc", "rem"}) {
      SCOPED_TRACE(row.target + " " + cmd);
      RunResult r = snipr(d.path, {row.target, cmd, "0", "1"});
      EXPECT_EQ(r.out, lines({row.first, "Error initing"}));
      EXPECT_EQ(r.status, 1);
    }
  }
  // A FIFO as second file: sef cannot measure it, get finds no reader; neither waits.
  EXPECT_EQ(snipr(d.path, {"t", "sef", "0", "fifo"}).out,
            lines({"Set data at pos 0 from file[fifo]", "File [fifo] is not a regular file",
                   "Error"}));
  EXPECT_EQ(snipr(d.path, {"t", "get", "0", "1", "fifo"}).out,
            lines({"Get part of file1 pos 0 size 1 to file [fifo]", "Error creating new file",
                   "Error"}));
  EXPECT_EQ(read_file(d / "t"), "ABCDEFGHIJ");
  if (!missing.empty()) GTEST_SKIP() << "not on this machine, so not tried:" << missing;
}

// A directory chain whose full path is longer than the system's own limit: every path is
// used whole, as target and as second file.
TEST(SniprTargets, TakesPathsOfAnyLength) {
  TempDir d;
  const std::string name(200, 'd');
  std::string rel;
  int dir = open(d.path.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  while (rel.size() < 5000) {
    ASSERT_EQ(mkdirat(dir, name.c_str(), 0755), 0);
    int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(next, 0);
    close(dir);
    dir = next;
    rel += name + "/";
  }
  auto read_deep = [&](const char *file) {
    std::string bytes;
    int fd = openat(dir, file, O_RDONLY);
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, size_t(n));
    if (fd >= 0) close(fd);
    return bytes;
  };
  int fd = openat(dir, "t", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "ABCDEFGHIJ", 10), 10);
  close(fd);
  const std::string t = rel + "t";
  EXPECT_EQ(snipr(d.path, {t, "ins", "1", "2"}).out, lines({"Insert nothing 1 2", "Ok"}));
  EXPECT_EQ(snipr(d.path, {t, "rem", "0", "1"}).out, lines({"Remove part pos 0 size 1", "Ok"}));
  EXPECT_EQ(read_deep("t"), "01BCDEFGHIJ");
  EXPECT_EQ(snipr(d.path, {t, "get", "2", "3", rel + "part"}).out,
            lines({"Get part of file1 pos 2 size 3 to file [" + rel + "part]", "Ok"}));
  EXPECT_EQ(read_deep("part"), "BCD");
  EXPECT_EQ(snipr(d.path, {t, "sef", "8", rel + "part"}).out,
            lines({"Set data at pos 8 from file[" + rel + "part]", "Ok"}));
  EXPECT_EQ(read_deep("t"), "01BCDEFGBCD");
  EXPECT_EQ(snipr(d.path, {rel + "none", "chc", "1"}).out,
            lines({"File [" + rel + "none] not found", "Error initing"}));
  close(dir);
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

// ---------------------------------------------------------------------------
// A randomized round of mixed commands against a model of the file.

// Positions and sizes that matter: the chunk edges, the end of the file, just past it,
// and numbers whose sums pass 32 bits.
uint32_t pick_pos(std::mt19937 &rng, size_t size) {
  const uint32_t s = uint32_t(size);
  const uint32_t edge = uint32_t(rng() % (s / 10000 + 1)) * 10000;
  const uint32_t choices[] = {0,        s,        s - 1,          s + 1,
                              edge,     edge + 1, edge - 1,       uint32_t(rng() % (s + 1)),
                              s - 9999, s - 10000, s - 10001,     4294967295u};
  return choices[rng() % (sizeof choices / sizeof choices[0])];
}

uint32_t pick_size(std::mt19937 &rng) {
  const uint32_t choices[] = {0,     1,     9999,  10000, 10001,          20000,
                              25000, 30001, 12345, uint32_t(rng() % 40000), 4294967295u};
  return choices[rng() % (sizeof choices / sizeof choices[0])];
}

TEST(SniprModel, RandomCommandsMatchTheModel) {
  TempDir dir;
  std::mt19937 rng(4242);
  std::string model = pattern_bytes(1500000, 11);
  write_file(dir / "t.bin", model);
  int failures = 0;
  size_t smallest = model.size(), largest = model.size();
  for (int run = 0; run < 90; run++) {
    const size_t len = model.size();
    smallest = std::min(smallest, len);
    largest = std::max(largest, len);
    std::vector<std::string> args = {"t.bin"};
    std::string want;  // the whole stdout, or "" for: echo, one failure line, "Error"
    std::string echo;
    std::string want_file;
    const int cmd = int(rng() % 6);
    if (cmd == 0) {  // grow
      uint32_t n = pick_size(rng) % 30000;
      args.insert(args.end(), {"grow", std::to_string(n)});
      want = fmt("Grow %u\nOk\n", n);
      model += filler(n);
    } else if (cmd == 1) {  // ins
      uint32_t p = pick_pos(rng, len), n = pick_size(rng) % 30000;
      args.insert(args.end(), {"ins", std::to_string(p), std::to_string(n)});
      echo = fmt("Insert nothing %u %u", p, n);
      if (p <= len) {
        want = echo + "\nOk\n";
        model.insert(p, filler(n));
      }
    } else if (cmd == 2) {  // rem
      uint32_t p = pick_pos(rng, len), n = pick_size(rng);
      // Ranges that reach past the end only near it, so the file stays large.
      if (p < len && uint64_t(p) + n > len && len - p > 40000) n %= 40000;
      args.insert(args.end(), {"rem", std::to_string(p), std::to_string(n)});
      echo = fmt("Remove part pos %u size %u", p, n);
      if (p <= len) {
        want = echo + "\nOk\n";
        model.erase(p, n);
      }
    } else if (cmd == 3) {  // get
      uint32_t p = pick_pos(rng, len), n = pick_size(rng);
      unlink((dir / "out.bin").c_str());
      args.insert(args.end(), {"get", std::to_string(p), std::to_string(n), "out.bin"});
      want = fmt("Get part of file1 pos %u size %u to file [out.bin]\n", p, n);
      if (uint64_t(p) + n <= len) {
        want += "Ok\n";
        want_file = model.substr(p, n);
      } else {
        want += "selection is out of file\nError\n";
      }
    } else if (cmd == 4) {  // sef
      uint32_t p = pick_pos(rng, len);
      std::string src = pattern_bytes(pick_size(rng) % 30000, unsigned(run));
      write_file(dir / "src.bin", src);
      args.insert(args.end(), {"sef", std::to_string(p), "src.bin"});
      want = fmt("Set data at pos %u from file[src.bin]\n", p);
      if (uint64_t(p) + src.size() <= len) {
        want += "Ok\n";
        model.replace(p, src.size(), src);
      } else {
        want += "File would not fit. Grow it first\nError\n";
      }
    } else {  // chc, with the byte given as any number whose low 8 bits select it
      unsigned ch = unsigned(rng() % 256);
      const std::string spellings[] = {std::to_string(ch), std::to_string(ch + 256),
                                       std::to_string(int(ch) - 256)};
      args.insert(args.end(), {"chc", spellings[rng() % 3]});
      want = fmt("Found %zu occurences of char 0x%X\nOk\n",
                 size_t(std::count(model.begin(), model.end(), char(ch))), ch);
    }
    std::string line;
    for (size_t k = 1; k < args.size(); k++) line += " " + args[k];
    SCOPED_TRACE(fmt("run %d on %zu bytes:%s", run, len, line.c_str()));
    RunResult r = run_program(kSnipr, args, in_dir(dir));
    if (want.empty()) {
      expect_failure(r, echo, fmt("pos %s is past end of file (size %zu)", args[2].c_str(), len));
      failures++;
    } else {
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, want);
      if (want.find("Error") != std::string::npos) failures++;
    }
    ASSERT_TRUE(read_file(dir / "t.bin") == model) << "file and model part at run " << run;
    if (cmd == 3) {
      EXPECT_EQ(file_exists(dir / "out.bin"), want.find("Ok") != std::string::npos);
      if (!want_file.empty()) {
        EXPECT_TRUE(read_file(dir / "out.bin") == want_file);
      }
    }
    for (const auto &name : dir_entries(dir.path)) {
      EXPECT_TRUE(name == "t.bin" || name == "src.bin" || name == "out.bin") << "stray " << name;
    }
  }
  printf("90 runs, %d refused; the file was %zu to %zu bytes long\n", failures, smallest, largest);
  // The round must have exercised the refusals as well as the edits.
  EXPECT_GT(failures, 5);
  EXPECT_LT(failures, 60);
}

}  // namespace
