// SPDX-License-Identifier: MIT
// datlens end to end: crafted files viewed in a real terminal (tmux), keys
// typed with send-keys, the screen read back and compared as text; the
// command-line paths and the piped-keys paths as plain runs.
#include <ctype.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include "tmux_session.h"

namespace {

const std::string kBin = DATLENS_BIN;

// The expected screens, 25 rows as capture-pane gives them (trailing blanks
// removed), in tests/golden.
std::vector<std::string> golden(const std::string &name) {
  std::string text = read_file(std::string(SOURCE_DIR) + "/tests/golden/" + name);
  std::vector<std::string> rows = split_lines(text);
  rows.resize(25);
  return rows;
}

std::string info_line(unsigned pos) {
  char s[40];
  snprintf(s, sizeof s, "ps: %10u (%8Xh)", pos, pos);
  return s;
}

// A window whose first 48 bytes spell out the awkward values of every table:
// 1.0, the infinities, quiet and signalling NaNs of both signs, the smallest
// and largest denormals, -0, the largest float, and integers that read
// differently signed and unsigned. The rest is a pattern, so every table row
// shows the bytes of its own offset.
std::string typed_bytes() {
  static const unsigned char head[] = {
      0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x80, 0x7F,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x7F,
      0x00, 0x00, 0x80, 0x00, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0xC0, 0x7F, 0x00, 0x00, 0xC0, 0xFF};
  std::string s(reinterpret_cast<const char *>(head), sizeof head);
  for (size_t k = s.size(); k < 200; k++) s += static_cast<char>((k * 37 + 11) & 0xFF);
  return s;
}

std::string all_bytes() {
  std::string s;
  for (int k = 0; k < 256; k++) s += static_cast<char>(k);
  return s;
}

// Starts datlens on a file in the pane and waits for its first frame.
// The command line runs in dir, where the file is f.bin.
bool start_viewer(TmuxSession &tm, const TempDir &dir, const std::string &bytes,
                  const std::string &command = kBin + " f.bin") {
  write_file(dir / "f.bin", bytes);
  tm.run(command, dir.path);
  return tm.wait_for("ps: ");
}

// The screen once the info line shows `info` and nothing changes any more;
// waiting for the line first keeps a slow machine from being read too early.
std::vector<std::string> screen_at(TmuxSession &tm, const std::string &info) {
  tm.wait_for(info);
  return tm.screen();
}

void expect_screen(const std::vector<std::string> &want, const std::vector<std::string> &got) {
  EXPECT_EQ(want, got) << "expected:\n" << TmuxSession::show(want) << "shown:\n"
                       << TmuxSession::show(got);
}

// ---- Layout -------------------------------------------------------------------

// The tables are run as parameterised tests, one ctest test per row, so that
// ctest runs the rows side by side, each in a tmux server of its own.
std::string row_name(const std::string &name) {
  std::string id;
  for (char c : name) id += isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return id;
}

struct ScreenCase {
  const char *name;
  std::string bytes;
  std::vector<std::string> keys;
  const char *screen;
};
void PrintTo(const ScreenCase &c, std::ostream *os) { *os << c.name; }

std::vector<ScreenCase> screen_cases() {
  return {
      // Values, right-alignment, signed and unsigned readings, floats with
      // infinities, NaNs and denormals, the letters, the info line at 0.
      {"typed values", typed_bytes(), {}, "datlens_typed.txt"},
      // Three bytes left at 14: longs and floats need four and stay blank,
      // one int and one word, three bytes, three glyphs.
      {"tail of a 17-byte file", pattern_bytes(17), {"Right", "Up", "Up"}, "datlens_tail.txt"},
      {"empty file", "", {"Down", "Right"}, "datlens_empty.txt"},
      // Control bytes as glyphs in their cells: nothing moves or scrolls.
      {"glyphs 00h-9Fh", all_bytes(), {}, "datlens_glyphs_low.txt"},
      {"glyphs 60h-FFh", all_bytes(),
       {"Right", "Right", "Right", "Right", "Right", "Right"}, "datlens_glyphs_high.txt"},
  };
}

class DatlensScreen : public testing::TestWithParam<ScreenCase> {};

TEST_P(DatlensScreen, ShowsTablesGlyphRowsAndPositionExactly) {
  const ScreenCase &c = GetParam();
  TmuxSession tm;
  ASSERT_TRUE(tm.ok()) << tm.error();
  TempDir dir;
  ASSERT_TRUE(start_viewer(tm, dir, c.bytes)) << TmuxSession::show(tm.capture());
  if (!c.keys.empty()) tm.send_keys(c.keys);
  std::vector<std::string> want = golden(c.screen);
  expect_screen(want, screen_at(tm, want[22]));
  EXPECT_EQ(27, tm.cursor_col());
  EXPECT_EQ(23, tm.cursor_row());
  tm.send_keys({"Escape"});
  int status = -1;
  ASSERT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(0, status);
}

INSTANTIATE_TEST_SUITE_P(Rows, DatlensScreen, testing::ValuesIn(screen_cases()),
                         [](const testing::TestParamInfo<ScreenCase> &info) {
                           return row_name(info.param.name);
                         });

// ---- Keys -----------------------------------------------------------------------

struct MoveCase {
  const char *name;
  size_t size;
  std::vector<std::string> keys;
  unsigned pos;
};
void PrintTo(const MoveCase &c, std::ostream *os) { *os << c.name; }

std::vector<MoveCase> move_cases() {
  const std::vector<std::string> down15(15, "Down"), down16(16, "Down");
  auto plus = [](std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  return {
      {"empty: nothing moves", 0, {"Up", "Down", "Left", "Right"}, 0},
      {"15 bytes: Right never moves", 15, {"Right", "Down"}, 1},
      {"15 bytes: Down stops at the size", 15, plus(down15, {"Down", "Down"}), 15},
      {"Left at 15 does nothing", 15, plus(down15, {"Left"}), 15},
      {"16 bytes: Right never moves", 16, plus({"Right"}, {"Down"}), 1},
      {"16 bytes: Down reaches 16", 16, plus(down16, {"Down"}), 16},
      {"Left at 16 goes to 0", 16, plus(down16, {"Left", "Down"}), 1},
      {"Up at 0 does nothing", 16, {"Up", "Up", "Down"}, 1},
      {"17 bytes: Right once, then no more", 17, {"Right", "Right"}, 16},
      {"17 bytes: Down from 16 to 17, then no more", 17, {"Right", "Down", "Down", "Right"}, 17},
      {"capital H K M P act as arrows", 64, {"M", "M", "P", "K", "H", "P", "P"}, 18},
      {"arrows with modifiers", 64, {"C-Down", "S-Right", "M-Down", "C-Right"}, 34},
      {"keys without a scan code do nothing", 64,
       {"Down", "h", "k", "m", "p", "Enter", "Tab", "BSpace", "a", "F1", "F12", "PPage", "NPage",
        "Home", "End", "IC", "DC", "M-x", "M-H", "C-a"},
       1},
  };
}

class DatlensKeys : public testing::TestWithParam<MoveCase> {};

TEST_P(DatlensKeys, MovesWithinTheFileAndIgnoresOtherKeys) {
  const MoveCase &c = GetParam();
  TmuxSession tm;
  ASSERT_TRUE(tm.ok()) << tm.error();
  TempDir dir;
  ASSERT_TRUE(start_viewer(tm, dir, pattern_bytes(c.size))) << TmuxSession::show(tm.capture());
  // A row ends with a key whose effect is known (Up where the position can go back, Down at
  // 0), so a key of the row that is handled late, after the screen looked settled, still
  // shows. In an empty file no key moves; there the screen left behind after Escape, which
  // comes after every key, tells.
  std::vector<std::string> keys = c.keys;
  unsigned want = c.pos;
  if (c.pos > 0) {
    keys.push_back("Up");
    want = c.pos - 1;
  } else if (c.size > 0) {
    keys.push_back("Down");
    want = 1;
  }
  tm.send_keys(keys);
  std::vector<std::string> rows = screen_at(tm, info_line(want));
  EXPECT_EQ(info_line(want), rows[22]) << TmuxSession::show(rows);
  tm.send_keys({"Escape"});
  int status = -1;
  ASSERT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(0, status);
  rows = tm.screen();
  EXPECT_EQ(info_line(want), rows[22]) << TmuxSession::show(rows);
}

INSTANTIATE_TEST_SUITE_P(Rows, DatlensKeys, testing::ValuesIn(move_cases()),
                         [](const testing::TestParamInfo<MoveCase> &info) {
                           return row_name(info.param.name);
                         });

// ---- Ending -------------------------------------------------------------------------

TEST(DatlensExit, LeavesTheScreenInPlaceAndTheTerminalAsItWas) {
  struct Case {
    const char *name;
    const char *key;
    int status;
  };
  const Case cases[] = {
      {"Escape", "Escape", 0},
      {"Ctrl+C", "C-c", 128 + SIGINT},
  };
  TmuxSession tm;
  ASSERT_TRUE(tm.ok()) << tm.error();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // With job control the viewer is the terminal's foreground group alone,
    // so Ctrl+C reaches it and not the shell that reports its status.
    ASSERT_TRUE(start_viewer(tm, dir, typed_bytes(), "bash -mc '" + kBin + " f.bin; exit $?'"));
    tm.send_keys({"Down", "Right"});
    std::vector<std::string> before = screen_at(tm, info_line(17));
    ASSERT_EQ(info_line(17), before[22]) << TmuxSession::show(before);
    tm.send_keys({c.key});
    int status = -1;
    ASSERT_TRUE(tm.wait_exit(&status));
    EXPECT_EQ(c.status, status);
    expect_screen(before, tm.screen());
    EXPECT_EQ(tm.modes_before(), tm.modes_after());
  }
}

// ---- Keys from a file ---------------------------------------------------------

// Keys read from a file are decoded as from a terminal, the end of the file
// ends the viewer as Escape does, and the frames written to a file are what
// a terminal would get: replayed, they draw the same screen as the same keys
// typed live.
TEST(DatlensPiped, DecodesKeysFromAFileAndRecordsTheFrames) {
  TmuxSession tm;
  ASSERT_TRUE(tm.ok()) << tm.error();
  TempDir dir;
  // Down in three forms, Right as lead byte and scan code and as a capital,
  // ignored bytes and sequences, Up, Left: position 18. No Escape at the end.
  write_file(dir / "keys",
             std::string("\x1b[B\x1bOB\x1b[1;5B") + std::string("\0M", 2) +
                 "Mhkmp\r\x1b[5~\x1b[200~x\x1b[201~\x1bOP\x7f\xe9\x1b[A" + "K");
  ASSERT_TRUE(start_viewer(tm, dir, typed_bytes(),
                           kBin + " f.bin < keys > frames; s=$?; cat frames; (exit $s)"));
  int status = -1;
  ASSERT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(0, status);
  std::vector<std::string> replayed = tm.screen();
  EXPECT_EQ(info_line(18), replayed[22]) << TmuxSession::show(replayed);

  ASSERT_TRUE(start_viewer(tm, dir, typed_bytes()));
  tm.send_keys({"Down", "Down", "Down", "Right", "Right", "Up", "Left"});
  expect_screen(screen_at(tm, info_line(18)), replayed);
  tm.send_keys({"Escape"});
  ASSERT_TRUE(tm.wait_exit(&status));

  // Far positions: 4375 Rights on a file of zeros, to 70000.
  write_file(dir / "keys", std::string(4375, 'M'));
  ASSERT_TRUE(start_viewer(tm, dir, std::string(70100, '\0'), kBin + " f.bin < keys"));
  ASSERT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(0, status);
  std::vector<std::string> rows = tm.screen();
  EXPECT_EQ("ps:      70000 (   11170h)", rows[22]) << TmuxSession::show(rows);
}

TEST(DatlensPiped, KeysThatDoNothingSendNothing) {
  TempDir dir;
  write_file(dir / "f.bin", typed_bytes());
  RunOptions quiet;
  quiet.feed_stdin = true;
  RunOptions ignored = quiet;
  ignored.stdin_data = std::string("hkmp\r\n\t a\x7f\x01\0\x80\xff", 15) +
                       "\x1b[5~\x1b[6~\x1bOP\x1b[15~\x1b[200~q\x1b[201~\x1bx\x1b[1;5Z";
  RunResult a = run_program(kBin, {dir / "f.bin"}, quiet);
  RunResult b = run_program(kBin, {dir / "f.bin"}, ignored);
  ASSERT_TRUE(a.exited && b.exited);
  EXPECT_EQ(0, a.status);
  EXPECT_EQ(0, b.status);
  EXPECT_NE(std::string::npos, a.out.find("ps:"));
  EXPECT_EQ(a.out, b.out) << "ignored keys changed the output";
}

// ---- Command line ---------------------------------------------------------------

TEST(DatlensCommandLine, RefusesWithAClearMessage) {
  const std::string usage = "Usage : datlens infile\n by snipkit-dev@example.org\n";
  TempDir dir;
  mkdir((dir / "sub").c_str(), 0755);
  ASSERT_EQ(0, mkfifo((dir / "pipe").c_str(), 0644));
  // A sparse file of 4 GiB: positions are 32-bit, so it is refused whole.
  std::string big = dir / "big.bin";
  int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, off_t(1) << 32));
  close(fd);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"no argument", {}, usage},
      {"two arguments", {"a", "b"}, usage},
      {"missing file", {"no such/file.bin"}, "File not found [no such/file.bin]\n" + usage},
      {"directory", {"sub"}, "File not found [sub]\n" + usage},
      {"named pipe, without waiting for a writer", {"pipe"}, "File not found [pipe]\n" + usage},
      {"4 GiB", {"big.bin"}, "File too large, 4 GiB or more [big.bin]\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions opt;
    opt.cwd = dir.path;
    opt.feed_stdin = true;
    opt.stdin_data = "\x1b";
    opt.timeout_seconds = 10;
    RunResult r = run_program(kBin, c.args, opt);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
  }
}

TEST(DatlensCommandLine, OpensTheLargestSizeThatPositionsHold) {
  TempDir dir;
  std::string big = dir / "big.bin";
  int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, 4294967295));
  ASSERT_EQ(3, pwrite(fd, "A\rB", 3, 0));
  close(fd);
  RunOptions opt;
  opt.feed_stdin = true;
  RunResult r = run_program(kBin, {big}, opt);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(0, r.status);
  // The bytes as stored, carriage return included, in the bytes table.
  EXPECT_NE(std::string::npos, r.out.find("65  13  66")) << r.out;
}

}  // namespace
