// SPDX-License-Identifier: MIT
// datlens end to end: crafted files viewed in a real terminal (tmux), keys
// typed with send-keys, the screen read back and compared as text; the
// command-line paths and the piped-keys paths as plain runs.
#include <ctype.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ending_signals.h"
#include "helpers.h"
#include "host_tests.h"
#include "pty_session.h"
#include "run_program.h"
#include "tmux_session.h"
#include "vt_model.h"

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

// The info line of a file of size bytes at pos: the position, the size, and
// the end mark while the position is on the last byte or past it.
std::string info_line(unsigned pos, unsigned size) {
  char s[80];
  snprintf(s, sizeof s, "ps: %10u (%8Xh)  sz: %u (%Xh)%s", pos, pos, size, size,
           uint64_t(pos) + 1 >= size ? "  end" : "");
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

class DatlensScreenTable : public testing::TestWithParam<ScreenCase> {};

TEST_P(DatlensScreenTable, ShowsTablesGlyphRowsAndPositionExactly) {
  SKIP_WITHOUT_TMUX();
  const ScreenCase &c = GetParam();
  TmuxSession tm;
  ASSERT_TRUE(tm.ok()) << tm.error();
  TempDir dir;
  ASSERT_TRUE(start_viewer(tm, dir, c.bytes)) << TmuxSession::show(tm.capture());
  if (!c.keys.empty()) tm.send_keys(c.keys);
  std::vector<std::string> want = golden(c.screen);
  expect_screen(want, screen_at(tm, want[22]));
  EXPECT_EQ("0\n", tm.tmux({"display-message", "-p", "-t", "main", "#{cursor_flag}"}))
      << "the cursor is hidden while the viewer runs";
  tm.send_keys({"Escape"});
  int status = -1;
  ASSERT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(0, status);
}

INSTANTIATE_TEST_SUITE_P(Rows, DatlensScreenTable, testing::ValuesIn(screen_cases()),
                         [](const testing::TestParamInfo<ScreenCase> &info) {
                           return row_name(info.param.name);
                         });

// Rows that the terminal shifts itself on Up and Down end exactly as drawn
// afresh: after moves both ways the screen equals that of a viewer started
// on the file's bytes from the same position, in a wider terminal too (where
// cells pushed past column 80 would otherwise stay).
TEST(DatlensScreen, MovesShowWhatAFreshStartShows) {
  SKIP_WITHOUT_TMUX();
  std::string bytes;
  for (unsigned k = 0; k < 1000; k++) bytes += static_cast<char>((k * 2654435761u) >> 13);
  const std::vector<std::string> keys = {"Down", "Down", "Down", "Up", "Right", "Down", "Up", "Up",
                                         "Left", "Down", "Down", "Up", "Down"};
  const unsigned pos = 3;  // 3 down, 1 up, 16 on, 1 down, 2 up, 16 back, 2 down, 1 up, 1 down
  for (int cols : {80, 120}) {
    SCOPED_TRACE(std::to_string(cols) + " columns");
    TmuxSession tm(cols, cols == 80 ? 25 : 40);
    ASSERT_TRUE(tm.ok()) << tm.error();
    TempDir dir;
    ASSERT_TRUE(start_viewer(tm, dir, bytes)) << TmuxSession::show(tm.capture());
    tm.send_keys(keys);
    std::vector<std::string> moved = screen_at(tm, info_line(pos, 1000));
    tm.send_keys({"Escape"});
    int status = -1;
    ASSERT_TRUE(tm.wait_exit(&status));
    ASSERT_TRUE(start_viewer(tm, dir, bytes.substr(pos)));
    std::vector<std::string> fresh = screen_at(tm, info_line(0, 1000 - pos));
    fresh[22] = info_line(pos, 1000);
    expect_screen(fresh, moved);
    tm.send_keys({"Escape"});
    ASSERT_TRUE(tm.wait_exit(&status));
  }
}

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
      // Enter and Backspace count only while a position is typed; G, I, O and Q are the
      // bytes of the new keys' scan codes, but only behind the lead byte.
      {"keys that name nothing do nothing", 64,
       {"Down", "h", "k", "m", "p", "x", "G", "I", "O", "Q", "Enter", "Tab", "BSpace", "F1",
        "F12", "IC", "DC", "M-x", "M-H", "M-5", "C-a"},
       1},

      // Home, End and the page keys, in the forms tmux sends, with modifiers too.
      {"Home goes to 0", 1000, {"Right", "Right", "Down", "Home"}, 0},
      {"End goes to the last byte", 1000, {"End"}, 999},
      {"End in an empty file stays at 0", 0, {"End", "Home"}, 0},
      {"End in a one-byte file stays at 0", 1, {"End"}, 0},
      {"Home and End with modifiers", 1000, {"C-End", "C-Home", "S-End"}, 999},
      {"Page Down moves 160 bytes", 1000, {"NPage", "NPage"}, 320},
      {"Page Down stops at the size", 1000, {"End", "NPage", "NPage"}, 1000},
      {"Page Down in a short file reaches the size", 100, {"NPage"}, 100},
      {"Page Up moves 160 bytes back from the size", 1000, {"End", "Down", "PPage"}, 840},
      {"Page Up stops at 0", 1000, {"NPage", "Right", "PPage", "PPage"}, 0},
      {"page keys with modifiers", 1000, {"C-NPage", "S-NPage", "M-PPage"}, 160},

      // A typed position and Enter.
      {"typed decimal", 100000, {"70000", "Enter"}, 70000},
      {"typed hex with the h suffix, as the position line shows it", 100000, {"11170h", "Enter"},
       70000},
      {"typed hex with the 0x prefix, capitals too", 100000, {"0", "X1117", "0", "Enter"}, 70000},
      {"typed hex that begins with a letter", 100000, {"ABCh", "Enter"}, 2748},
      {"leading zeros", 100000, {"00017", "Enter"}, 17},
      {"Backspace deletes the last character", 100000, {"700009", "BSpace", "Enter"}, 70000},
      {"a position past the end goes to the last byte", 1000, {"5000", "Enter"}, 999},
      {"the size itself goes to the last byte", 1000, {"1000", "Enter"}, 999},
      {"an arrow drops the typed number and acts", 1000, {"500", "Down", "Enter"}, 1},
      {"capital H is Up, also while a number is typed", 1000, {"Down", "Down", "12", "H", "Enter"}, 1},
      {"a page key drops the typed number and acts", 1000, {"500", "NPage", "Enter"}, 160},
      {"Backspace to nothing, then Enter does nothing", 1000, {"Down", "5", "BSpace", "Enter"}, 1},
      {"a number that does not parse moves nothing", 1000, {"Down", "12x3", "Enter"}, 1},
      {"hex without prefix or suffix moves nothing", 1000, {"Down", "ff", "Enter"}, 1},
      {"2^32 moves nothing", 1000, {"Down", "4294967296", "Enter"}, 1},
      {"typing after a notice begins anew", 1000, {"12x3", "Enter", "12", "Enter"}, 12},
  };
}

class DatlensKeysTable : public testing::TestWithParam<MoveCase> {};

TEST_P(DatlensKeysTable, MovesWithinTheFileAndIgnoresOtherKeys) {
  SKIP_WITHOUT_TMUX();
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
  std::vector<std::string> rows = screen_at(tm, info_line(want, unsigned(c.size)));
  EXPECT_EQ(info_line(want, unsigned(c.size)), rows[22]) << TmuxSession::show(rows);
  tm.send_keys({"Escape"});
  int status = -1;
  ASSERT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(0, status);
  rows = tm.screen();
  EXPECT_EQ(info_line(want, unsigned(c.size)), rows[22]) << TmuxSession::show(rows);
}

INSTANTIATE_TEST_SUITE_P(Rows, DatlensKeysTable, testing::ValuesIn(move_cases()),
                         [](const testing::TestParamInfo<MoveCase> &info) {
                           return row_name(info.param.name);
                         });

// The far end of the largest file a position can hold, reached by End, by a
// typed position and by the page keys; the size and the end mark on the info
// line; a typed position shown as it is typed, and the notices of positions
// that go nowhere. Bytes near the end tell the window was read there.
TEST(DatlensJumps, ReachTheFarEndOfA4GiBFile) {
  SKIP_WITHOUT_TMUX();
  TempDir dir;
  const unsigned size = 4294967295u;
  {
    int fd = open((dir / "f.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, off_t(size)));
    ASSERT_EQ(4, pwrite(fd, "WXYZ", 4, off_t(size) - 4));
    ASSERT_EQ(4, pwrite(fd, "half", 4, off_t(1) << 31));
    close(fd);
  }
  TmuxSession tm;
  ASSERT_TRUE(tm.ok()) << tm.error();
  tm.run(kBin + " f.bin", dir.path);
  // tmux reads a key name of the form 0x... as a key code, so typed text goes as text.
  struct Step {
    const char *name;
    std::string text;
    std::vector<std::string> keys;
    std::string info;   // row 23, whole
    std::string glyphs; // the start of row 21
  };
  const Step steps[] = {
      {"the size from the start", "", {}, info_line(0, size), ""},
      {"End: the last byte, marked", "", {"End"}, info_line(size - 1, size), "Z"},
      {"Home", "", {"Home"}, info_line(0, size), ""},
      {"a typed position shows as it is typed", "fffffffbh", {}, info_line(0, size) + "  go: fffffffbh",
       ""},
      {"Enter goes there", "", {"Enter"}, info_line(size - 4, size), "WXYZ"},
      {"2^32 is too large", "0x100000000", {"Enter"}, info_line(size - 4, size) + "  go: too large",
       "WXYZ"},
      {"no number", "12x3", {"Enter"}, info_line(size - 4, size) + "  go: not a number", "WXYZ"},
      {"Down clears the notice", "", {"Down"}, info_line(size - 3, size), "XYZ"},
      {"Page Down stops at the size", "", {"NPage"}, info_line(size, size), ""},
      {"Page Up", "", {"PPage"}, info_line(size - 160, size), ""},
      {"the middle, by 0x", "0x80000000", {"Enter"}, info_line(1u << 31, size), "half"},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.name);
    if (!st.text.empty()) tm.send_text(st.text);
    if (!st.keys.empty()) tm.send_keys(st.keys);
    std::vector<std::string> rows = screen_at(tm, st.info);
    ASSERT_EQ(st.info, rows[22]) << TmuxSession::show(rows);
    EXPECT_EQ(st.glyphs, rows[20].substr(0, st.glyphs.size())) << TmuxSession::show(rows);
    if (st.glyphs.empty()) {
      EXPECT_EQ(std::string::npos, rows[20].find_first_of("WXYZhalf")) << TmuxSession::show(rows);
    }
  }
  tm.send_keys({"Escape"});
  int status = -1;
  ASSERT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(0, status);
}

// A jump reads the file once, at the window it lands on, however far it goes:
// End, a typed position and Home on a 4 GiB file, traced. Each read of a
// window starts with a request for all 400 bytes; typing reads nothing.
TEST(DatlensJumps, ReadTheWindowOnceAtTheirEnd) {
  if (system("/usr/bin/strace -o /dev/null /bin/true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot run here";
  TempDir dir;
  int fd = open((dir / "f.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, 4294967295));
  close(fd);
  RunOptions opt;
  opt.feed_stdin = true;
  opt.stdin_data = "\x1b[4~0x80000000\r\x1b[H12x\r";
  opt.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak check cannot run under a tracer
  RunResult r = run_program("/usr/bin/strace", {"-e", "trace=pread64", "-o", dir / "trace", kBin,
                                                dir / "f.bin"}, opt);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(0, r.status);
  std::string trace = read_file(dir / "trace");
  std::vector<std::string> windows;
  std::regex window_read(", 400, (\\d+)\\) += ");
  for (const std::string &line : split_lines(trace)) {
    std::smatch m;
    if (std::regex_search(line, m, window_read)) windows.push_back(m[1]);
  }
  EXPECT_EQ((std::vector<std::string>{"0", "4294967294", "2147483648", "0"}), windows) << trace;
}

// ---- Ending -------------------------------------------------------------------------

TEST(DatlensExit, LeavesTheScreenInPlaceAndTheTerminalAsItWas) {
  SKIP_WITHOUT_TMUX();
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
    std::vector<std::string> before = screen_at(tm, info_line(17, 200));
    ASSERT_EQ(info_line(17, 200), before[22]) << TmuxSession::show(before);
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
  SKIP_WITHOUT_TMUX();
  TmuxSession tm;
  ASSERT_TRUE(tm.ok()) << tm.error();
  TempDir dir;
  // Down in three forms, Right as lead byte and scan code and as a capital,
  // ignored bytes and sequences, Up, Left: position 18. No Escape at the end.
  write_file(dir / "keys",
             std::string("\x1b[B\x1bOB\x1b[1;5B") + std::string("\0M", 2) +
                 "Mhkmp\r\x1b[2~\x1b[200~x\x1b[201~\x1bOP\x7f\xe9\x1b[A" + "K");
  ASSERT_TRUE(start_viewer(tm, dir, typed_bytes(),
                           kBin + " f.bin < keys > frames; s=$?; cat frames; (exit $s)"));
  int status = -1;
  ASSERT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(0, status);
  std::vector<std::string> replayed = tm.screen();
  EXPECT_EQ(info_line(18, 200), replayed[22]) << TmuxSession::show(replayed);

  ASSERT_TRUE(start_viewer(tm, dir, typed_bytes()));
  tm.send_keys({"Down", "Down", "Down", "Right", "Right", "Up", "Left"});
  expect_screen(screen_at(tm, info_line(18, 200)), replayed);
  tm.send_keys({"Escape"});
  ASSERT_TRUE(tm.wait_exit(&status));

  // Far positions: 4375 Rights on a file of zeros, to 70000.
  write_file(dir / "keys", std::string(4375, 'M'));
  ASSERT_TRUE(start_viewer(tm, dir, std::string(70100, '\0'), kBin + " f.bin < keys"));
  ASSERT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(0, status);
  std::vector<std::string> rows = tm.screen();
  EXPECT_EQ("ps:      70000 (   11170h)  sz: 70100 (111D4h)", rows[22]) << TmuxSession::show(rows);
}

// Keys in a file are all waiting at once: the output is one frame, the whole
// screen the keys lead to, with no frame of the start or of a key between.
TEST(DatlensPiped, KeysFromAFileGiveOneFrameOfTheLastScreen) {
  TempDir dir;
  write_file(dir / "f.bin", pattern_bytes(1000));
  RunOptions opt;
  opt.feed_stdin = true;
  opt.stdin_data = "\x1b[B\x1b[B\x1b[C\x1b[4~500\r";
  RunResult r = run_program(kBin, {dir / "f.bin"}, opt);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(0, r.status);
  auto count = [&](const std::string &what) {
    size_t n = 0;
    for (size_t at = 0; (at = r.out.find(what, at)) != std::string::npos; at += what.size()) n++;
    return n;
  };
  EXPECT_EQ(1u, count("\x1b[2J")) << r.out;
  EXPECT_EQ(1u, count("ps:")) << r.out;
  VtModel vt;
  vt.play(r.out);
  std::string info;
  for (const std::string &cell : vt.grid[22]) info += cell;
  EXPECT_EQ(info_line(500, 1000), info.substr(0, info.find_last_not_of(' ') + 1));
}

TEST(DatlensPiped, KeysThatDoNothingSendNothing) {
  TempDir dir;
  write_file(dir / "f.bin", typed_bytes());
  RunOptions quiet;
  quiet.feed_stdin = true;
  RunOptions ignored = quiet;
  ignored.stdin_data = std::string("hkmpxGIOQ\r\n\t \x7f\x01\0\x80\xff", 19) +
                       "\x1b[2~\x1b[3~\x1bOP\x1b[15~\x1b[200~q\x1b[201~\x1bx\x1b[1;5Z";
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

// ---- Glyphs and the locale -------------------------------------------------------

// Where the locale's character set is not UTF-8, the glyph rows show printable
// ASCII as itself and every other byte as '.', one byte per cell, so that an
// 8-bit terminal neither runs a row into the next nor obeys a C1 control; in
// UTF-8 they keep the code-page-437 glyphs.
TEST(DatlensGlyphs, FollowTheCharacterSetOfTheLocale) {
  TempDir dir;
  std::string all;
  for (int b = 0; b < 256; b++) all += char(b);
  write_file(dir / "all.bin", all);
  std::string ascii;  // bytes 0 to 159 as the two rows should show them
  for (int b = 0; b < 160; b++) ascii += b >= 0x20 && b < 0x7F ? char(b) : '.';
  struct Row {
    const char *locale;
    bool utf8;
  } const rows[] = {{"LC_ALL=C", false}, {"LC_ALL=POSIX", false}, {"LC_ALL=C.UTF-8", true},
                     // A UTF-8 locale that is not installed leaves the C locale.
                     {"LC_ALL=xx_XX.UTF-8", false}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.locale);
    RunOptions opt;
    opt.cwd = dir.path;
    opt.feed_stdin = true;
    opt.stdin_data = "\x1b[B\x1b[A\x1b";  // Down and Up: the rows shift and come back
    opt.env = {row.locale};
    RunResult r = run_program(kBin, {"all.bin"}, opt);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    bool high = std::any_of(r.out.begin(), r.out.end(), [](char c) { return (c & 0x80) != 0; });
    EXPECT_EQ(high, row.utf8);
    if (row.utf8) continue;
    VtModel vt;
    vt.play(r.out);
    EXPECT_EQ(vt.errors, std::vector<std::string>{});
    std::string shown;
    for (int y = 20; y < 22; y++)
      for (const std::string &cell : vt.grid[size_t(y)]) shown += cell;
    EXPECT_EQ(shown, ascii);
  }
}

// ---- Read errors ------------------------------------------------------------------

// A read error (a bad block of a disk) is never shown as the end of the file:
// the bytes before it show, and one notice on the info line says what went
// wrong; a position whose window reads well shows no notice.
TEST(DatlensReadErrors, ShowANoticeOnTheInfoLine) {
  // Bytes from offset 500 on cannot be read: a read there fails with EIO, a
  // read across it stops short before it.
  TempDir dir;
  write_file(dir / "disk.bin", std::string(1000, 'A'));
  ASSERT_TRUE(write_sparse(dir / "big.bin", 4294967295, std::string(1000, 'A'), ""));
  struct Row {
    const char *name, *file, *keys;
    std::string info;   // row 23 as shown
    std::string bytes;  // the start of row 20, the last row of the bytes table
  };
  const std::string right = "\x1b[C";
  std::string seven_right;
  for (int k = 0; k < 7; k++) seven_right += right;
  const Row rows[] = {
      // At 112 the 76 bytes of the table end at 188, inside what can be read.
      {"window across the bad block", "disk.bin", "",
       "ps:        112 (      70h)  sz: 1000 (3E8h)  read error: Input/output error",
       "  65  65  65"},
      {"window before it", "disk.bin", "\x1b[D", "ps:         96 (      60h)  sz: 1000 (3E8h)",
       "  65  65  65"},
      {"a position being typed in its place", "disk.bin", "5",
       "ps:        112 (      70h)  sz: 1000 (3E8h)  go: 5", "  65  65  65"},
      // Behind the size of a 4 GiB file the reason's text does not fit; its name does.
      {"behind a long size", "big.bin", "",
       "ps:        112 (      70h)  sz: 4294967295 (FFFFFFFFh)  read error: EIO", "  65  65  65"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    RunOptions opt;
    opt.cwd = dir.path;
    opt.feed_stdin = true;
    opt.stdin_data = seven_right + row.keys + "\x1b";
    opt.env = shim_env("read_error_at_500", {});
    RunResult r = run_program(kBin, {row.file}, opt);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    VtModel vt;
    vt.play(r.out);
    auto text = [&](int y) {
      std::string t;
      for (const std::string &cell : vt.grid[size_t(y)]) t += cell;
      return t.substr(0, t.find_last_not_of(' ') + 1);
    };
    EXPECT_EQ(text(22), row.info);
    EXPECT_EQ(text(19).substr(0, 12), row.bytes);
  }
}

// ---- Leaving the terminal as it was ---------------------------------------------

// Whatever signal ends the viewer, the terminal gets its modes back, bracketed
// paste goes off again, and the cursor goes below the position line.
TEST(DatlensSignals, EverySignalThatEndsItGivesTheTerminalBack) {
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // the faults would dump a core otherwise
  TempDir dir;
  write_file(dir / "f.bin", typed_bytes());
  for (const SigRow &row : ending_signals_to_send()) {
    const int sig = row.sig;
    SCOPED_TRACE("SIG" + row.name);
    PtySession pty;
    ASSERT_TRUE(pty.start(kBin, {"f.bin"}, {}, dir.path));
    std::string first = pty.read_until("ps:");
    ASSERT_NE(first.find("ps:"), std::string::npos) << first;
    EXPECT_EQ(first.rfind("\x1b[?2004h", 0), 0u) << "bracketed paste is on from the start";
    pty.kill(sig);
    ASSERT_TRUE(pty.wait_exit());
    EXPECT_EQ(pty.signal(), sig);
    EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()))
        << PtySession::describe(pty.modes_now());
    std::string out = pty.output() + pty.read_quiet(50, 2);
    // The cursor, hidden while the viewer ran, is shown again.
    const std::string tail = "\x1b[?25h\x1b[24H\x1b[?2004l";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  }
}

// Waits (at most 5 s) until the process's group is its terminal's foreground
// group, as fg makes it.
bool wait_foreground(pid_t pid) {
  for (int i = 0; i < 100; i++) {
    // /proc/PID/stat: pid (comm) state ppid pgrp session tty_nr tpgid ...
    std::string st = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = st.rfind(')');
    long pgrp = 0, tpgid = -1;
    if (close != std::string::npos &&
        sscanf(st.c_str() + close + 1, " %*c %*d %ld %*d %*d %ld", &pgrp, &tpgid) == 2 && pgrp == tpgid)
      return true;
    usleep(50000);
  }
  return false;
}

// A stop the viewer cannot catch (kill -STOP) leaves the terminal to the shell,
// which puts its own modes back. Continued in the background (bg), the
// viewer draws nothing over the shell's screen: it stops again as a background
// job reading its terminal does, or, where that stop is ignored, keeps still.
// Continued in the foreground (fg), it takes raw mode and bracketed paste
// again and draws the whole screen, and the keys work at once.
TEST(DatlensSignals, StoppedAndContinuedInTheBackgroundThenBroughtBack) {
  struct Case {
    const char *name;
    void (*ttin)(int);
  };
  const Case cases[] = {{"background stop", SIG_DFL}, {"background stop ignored", SIG_IGN}};
  TempDir dir;
  write_file(dir / "f.bin", typed_bytes());
  // `stty icanon echo` stands for an interactive shell taking its terminal back.
  const std::string script = "set -m; '" + kBin +
                             "' f.bin; stty icanon echo; printf 'shell:'; bg %1 >/dev/null;"
                             " sleep 1; printf 'fg:'; fg %1 >/dev/null; echo \"end $?\"";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PtySession pty;
    ASSERT_TRUE(pty.start_function([&]() -> int {
      signal(SIGTTIN, c.ttin);
      if (chdir(dir.path.c_str()) != 0) return 126;
      exec_args("/bin/bash", {"-c", script});
    }));
    pty.read_until("ps:");
    // The viewer is the shell's one child.
    pid_t viewer = pty.first_child();
    ASSERT_GT(viewer, 0) << "the shell started no viewer";
    kill(viewer, SIGSTOP);
    pty.read_until("fg:");
    size_t bg = pty.output().find("shell:"), fg = pty.output().find("fg:");
    ASSERT_NE(bg, std::string::npos) << pty.output();
    std::string between = pty.output().substr(bg, fg - bg);
    EXPECT_EQ(between.find("ps:"), std::string::npos) << "drawn while in the background";
    if (c.ttin == SIG_DFL) {  // the shell reports the second stop too
      EXPECT_NE(between.find("Stopped"), std::string::npos) << between;
    }
    // fg continues only a stopped job; one that kept running learns of the
    // foreground from a continue, as kill -CONT gives it.
    if (c.ttin == SIG_IGN) {
      ASSERT_TRUE(wait_foreground(viewer));
      kill(viewer, SIGCONT);
    }
    if (pty.output().find("ps:", fg) == std::string::npos) pty.read_until("ps:");
    pty.read_quiet(200);  // every frame the continue brings
    std::string back = pty.output().substr(fg);
    EXPECT_NE(back.find("\x1b[2J"), std::string::npos) << back;
    EXPECT_NE(back.find("\x1b[?2004h"), std::string::npos) << "bracketed paste on again";
    // Down at once, not held back by line editing: the position line's 0s become 1s.
    pty.write("\x1b[B");
    std::string moved = pty.read_until("1\x1b[9C1", 5);
    EXPECT_NE(moved.find("1\x1b[9C1"), std::string::npos) << moved;
    pty.write("\x1b");
    EXPECT_NE(pty.read_until("end 0").find("end 0"), std::string::npos) << pty.output();
    ASSERT_TRUE(pty.wait_exit());
  }
}

// Ended by a signal while it waits in the background after a stop it could not
// catch, the viewer leaves the shell's terminal alone (no modes set from the
// background, which would stop it once more, no cursor move) and ends by that
// signal.
TEST(DatlensSignals, EndedInTheBackgroundLeavesTheShellsTerminalAlone) {
  TempDir dir;
  write_file(dir / "f.bin", typed_bytes());
  PtySession pty;
  const std::string script = "set -m; '" + kBin +
                             "' f.bin; printf 'shell:'; bg %1 >/dev/null; printf 'bg:';"
                             " while jobs %1 >/dev/null 2>&1; do sleep 0.05; done; echo done";
  ASSERT_TRUE(pty.start_function([&]() -> int {
    signal(SIGTTIN, SIG_DFL);
    if (chdir(dir.path.c_str()) != 0) return 126;
    exec_args("/bin/bash", {"-c", script});
  }));
  pty.read_until("ps:");
  pid_t viewer = pty.first_child();
  ASSERT_GT(viewer, 0) << "the shell started no viewer";
  kill(viewer, SIGSTOP);
  pty.read_until("bg:");
  // Stopped again in the background, as kill %1 finds it: SIGTERM, then SIGCONT.
  const std::string stat = "/proc/" + std::to_string(viewer) + "/stat";
  for (int i = 0; i < 100 && read_file(stat).find(") T ") == std::string::npos; i++) usleep(50000);
  ASSERT_NE(read_file(stat).find(") T "), std::string::npos) << read_file(stat);
  size_t bg = pty.output().size();
  kill(viewer, SIGTERM);
  kill(viewer, SIGCONT);
  pty.read_until("done");
  std::string out = pty.output().substr(bg);
  EXPECT_NE(out.find("Terminated"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << out;
  ASSERT_TRUE(pty.wait_exit());
}

// A signal ignored when the viewer starts (nohup, a shell without job control)
// stays ignored.
TEST(DatlensSignals, SignalIgnoredAtStartStaysIgnored) {
  TempDir dir;
  write_file(dir / "f.bin", typed_bytes());
  PtySession pty;
  std::string path = dir / "f.bin";
  ASSERT_TRUE(pty.start_function([&]() -> int {
    signal(SIGHUP, SIG_IGN);
    exec_args(kBin, {path});
  }));
  pty.read_until("ps:");
  pty.kill(SIGHUP);
  // Still there: Down draws a new frame.
  pty.write("\x1b[B");
  EXPECT_NE(pty.read_quiet(200), "");
  pty.write("\x1b");
  ASSERT_TRUE(pty.wait_exit());
  EXPECT_EQ(pty.status(), 0);
}

// When the viewer ends, its last screen stays and the shell's next line
// starts at column 1 of the row below the position line; with exactly 23
// rows a line feed makes that row. On a terminal too small for the screen the
// one line it shows stays, and the next line starts below it.
TEST(DatlensExit, NextLineStartsBelowThePositionLine) {
  SKIP_WITHOUT_TMUX();
  struct Case {
    const char *name;
    int cols, rows;
    const char *key;
    int status;
    size_t info_row, next_row;  // 0-based rows of the position line and of "next"
  };
  const Case cases[] = {
      {"Escape at 80x25", 80, 25, "Escape", 0, 22, 23},
      {"Ctrl+C at 80x25", 80, 25, "C-c", 128 + SIGINT, 22, 23},
      {"Escape at 120x40", 120, 40, "Escape", 0, 22, 23},
      // The line feed moves the screen up a row, and so does the echo's own.
      {"Escape at 80x23", 80, 23, "Escape", 0, 20, 21},
      {"Escape at 40x10", 40, 10, "Escape", 0, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TmuxSession tm(c.cols, c.rows);
    ASSERT_TRUE(tm.ok()) << tm.error();
    TempDir dir;
    // The shell catches Ctrl+C (so the viewer has it at its default) and lives
    // on to print the next line.
    ASSERT_TRUE(start_viewer(tm, dir, typed_bytes(),
                             "trap : INT; " + kBin + " f.bin; s=$?; echo next; (exit $s)"));
    tm.send_keys({"Down"});
    ASSERT_TRUE(tm.wait_for(c.cols < 80 ? "; ps: 1" : info_line(1, 200))) << TmuxSession::show(tm.capture());
    std::vector<std::string> before = tm.screen();
    tm.send_keys({c.key});
    int status = -1;
    ASSERT_TRUE(tm.wait_exit(&status));
    EXPECT_EQ(c.status, status);
    std::vector<std::string> rows = tm.screen();
    EXPECT_NE(rows[c.info_row].find("ps: "), std::string::npos) << TmuxSession::show(rows);
    EXPECT_EQ(rows[c.next_row], "next") << TmuxSession::show(rows);
    if (c.rows != 23) {  // else every row moved up
      std::vector<std::string> kept(rows.begin(), rows.begin() + long(c.next_row));
      std::vector<std::string> was(before.begin(), before.begin() + long(c.next_row));
      EXPECT_EQ(was, kept) << "the last screen stays";
    }
    EXPECT_EQ(tm.modes_before(), tm.modes_after());
  }
}

// ---- A terminal smaller than the screen ------------------------------------------

// Below 80 columns or 23 rows no table is drawn, so no number is ever cut
// off: one line names the size needed, the size there is and the position,
// and follows the keys; at 80x23 or more the whole screen comes back.
TEST(DatlensSmallTerminal, ShowsOneLineUntilTheScreenFits) {
  SKIP_WITHOUT_TMUX();
  TmuxSession tm(40, 10);
  ASSERT_TRUE(tm.ok()) << tm.error();
  TempDir dir;
  write_file(dir / "f.bin", typed_bytes());
  tm.run(kBin + " f.bin", dir.path);
  const std::vector<std::string> blank(9, "");
  struct Step {
    const char *name;
    int cols, rows;
    std::vector<std::string> keys;
    std::string line;  // row 1; every other row is blank
  };
  const Step steps[] = {
      {"40x10: the short form fits", 40, 10, {}, "needs 80x23, has 40x10; ps: 0"},
      {"keys move the position", 40, 10, {"Right", "Down"}, "needs 80x23, has 40x10; ps: 17"},
      {"79x30: one column short", 79, 30, {}, "datlens needs 80x23, this terminal is 79x30; ps: 17"},
      {"100x22: one row short", 100, 22, {"Up"},
       "datlens needs 80x23, this terminal is 100x22; ps: 16"},
      {"20x5: cut at a space", 20, 5, {}, "needs 80x23, has"},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.name);
    tm.resize(st.cols, st.rows);
    if (!st.keys.empty()) tm.send_keys(st.keys);
    ASSERT_TRUE(tm.wait_for(st.line)) << TmuxSession::show(tm.capture());
    std::vector<std::string> rows = tm.screen();
    EXPECT_EQ(rows[0], st.line) << TmuxSession::show(rows);
    for (size_t r = 1; r < rows.size(); r++) EXPECT_EQ(rows[r], "") << TmuxSession::show(rows);
  }
  // Large enough again: the whole screen, letters included, at the position.
  tm.resize(80, 23);
  std::vector<std::string> rows = screen_at(tm, info_line(16, 200));
  EXPECT_EQ(rows[22], info_line(16, 200)) << TmuxSession::show(rows);
  EXPECT_EQ(rows[0].size(), 80u) << TmuxSession::show(rows);
  EXPECT_EQ(rows[0].back(), 'L');
  EXPECT_EQ(rows[16].back(), 'B');
  tm.send_keys({"Escape"});
  int status = -1;
  ASSERT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(0, status);
}

// ---- Other output, bursts of keys, the terminal's description ------------------

// Output of another program (a wall message, a background job's echo) moves
// the cursor and overwrites cells: frames start from an absolute address, so
// the next ones still land in place, and Ctrl+L draws the whole screen anew,
// as a fresh start at the same position does.
// A file of zeros: each key changes only the digits of the position line, so
// a frame placed relative to where the cursor was would put them elsewhere.
TEST(DatlensRepaint, StrayOutputMisplacesNothingAndCtrlLRepairsTheScreen) {
  const std::string bytes(1000, '\0');
  TmuxSession tm;
  ASSERT_TRUE(tm.ok()) << tm.error();
  TempDir dir;
  ASSERT_TRUE(start_viewer(tm, dir, bytes)) << TmuxSession::show(tm.capture());
  std::string tty = tm.tmux({"display-message", "-p", "-t", "main", "#{pane_tty}"});
  while (!tty.empty() && tty.back() == '\n') tty.pop_back();
  int fd = open(tty.c_str(), O_WRONLY | O_NOCTTY);
  ASSERT_GE(fd, 0) << tty;
  const std::string stray = "Broadcast message: stray line\r\n";
  ASSERT_EQ(write(fd, stray.data(), stray.size()), static_cast<ssize_t>(stray.size()));
  close(fd);
  ASSERT_TRUE(tm.wait_for("stray line"));
  tm.send_keys(std::vector<std::string>(12, "Down"));
  ASSERT_TRUE(tm.wait_for(info_line(12, 1000))) << TmuxSession::show(tm.capture());
  std::vector<std::string> spoilt = tm.screen();
  EXPECT_EQ(info_line(12, 1000), spoilt[22].substr(0, info_line(12, 1000).size()))
      << TmuxSession::show(spoilt);
  tm.send_keys({"C-l"});
  ASSERT_TRUE(tm.wait_for("L"));
  std::vector<std::string> repaired = tm.screen();
  tm.send_keys({"Escape"});
  int status = -1;
  ASSERT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(0, status);
  ASSERT_TRUE(start_viewer(tm, dir, bytes.substr(12)));
  std::vector<std::string> fresh = screen_at(tm, info_line(0, 988));
  fresh[22] = info_line(12, 1000);
  expect_screen(fresh, repaired);
  tm.send_keys({"Escape"});
  ASSERT_TRUE(tm.wait_exit(&status));
}

// What a run on a pty of 80x25 sends, played on a strict terminal model
// (the bracketed-paste switches, which the model does not know, left out).
struct PtyRun {
  std::string out;
  VtModel vt;
  int status = -1;
};

PtyRun run_keys(const std::string &path, const std::string &term, const std::vector<std::string> &bursts) {
  PtyRun run;
  run.vt = VtModel(CON_COLS, CON_ROWS, term == "vt100");
  PtySession pty;
  if (!pty.start(kBin, {path}, {"TERM=" + term})) return run;
  pty.read_until("ps:");
  pty.read_quiet(100);
  for (const std::string &b : bursts) {
    pty.write(b);
    pty.read_quiet(150);
  }
  if (!pty.wait_exit()) return run;
  run.status = pty.status();
  run.out = pty.output();
  std::string played = run.out;
  for (const char *paste : {"\x1b[?2004h", "\x1b[?2004l"})
    for (size_t at; (at = played.find(paste)) != std::string::npos;) played.erase(at, strlen(paste));
  run.vt.play(played);
  return run;
}

// Keys that are already waiting are all applied before the next frame: 30
// Downs typed ahead are drawn in one frame, and an Escape behind them ends
// the viewer at once; the screen left is the one the keys typed one by one
// leave.
TEST(DatlensTypeahead, KeysAlreadyWaitingAreDrawnInOneFrame) {
  TempDir dir;
  write_file(dir / "f.bin", pattern_bytes(4000, 7));
  std::string down = "\x1b[B", downs;
  for (int k = 0; k < 30; k++) downs += down;
  PtyRun burst = run_keys(dir / "f.bin", "xterm", {downs + "\x1b\x1b"});
  std::vector<std::string> one_by_one(30, down);
  one_by_one.push_back("\x1b");
  PtyRun single = run_keys(dir / "f.bin", "xterm", one_by_one);
  ASSERT_EQ(0, burst.status);
  ASSERT_EQ(0, single.status);
  ASSERT_TRUE(burst.vt.errors.empty()) << burst.vt.errors[0];
  EXPECT_EQ(single.vt.grid, burst.vt.grid);
  std::string info;
  for (const std::string &g : burst.vt.grid[22]) info += g;
  EXPECT_EQ(info_line(30, 4000), info.substr(0, info.find_last_not_of(' ') + 1));
  // 30 frames of their own would take several times the bytes of one.
  EXPECT_LT(burst.out.size() * 5, single.out.size()) << burst.out.size() << " against " << single.out.size();
}

// The frames follow the terminal's terminfo entry: a VT100 has no delete or
// insert of cells (nor a hidden cursor), and its frames do without them and
// still show the right cells; an entry without cursor addressing is refused
// before the terminal is touched; an unknown TERM gets the VT100/ANSI set.
TEST(DatlensTerminal, FramesFollowTheTerminalsDescription) {
  TempDir dir;
  write_file(dir / "f.bin", pattern_bytes(4000, 3));
  const std::vector<std::string> keys = {"\x1b[B", "\x1b[B", "\x1b[A", "\x1b[C", "\x1b[D", "\x1b[B", "\x1b"};
  PtyRun xterm = run_keys(dir / "f.bin", "xterm", keys);
  PtyRun vt100 = run_keys(dir / "f.bin", "vt100", keys);
  PtyRun unknown = run_keys(dir / "f.bin", "no-such-terminal", keys);
  for (const PtyRun *r : {&xterm, &vt100, &unknown}) {
    EXPECT_EQ(0, r->status);
    ASSERT_TRUE(r->vt.errors.empty()) << r->vt.errors[0];
  }
  EXPECT_EQ(xterm.vt.grid, vt100.vt.grid);
  EXPECT_EQ(xterm.vt.grid, unknown.vt.grid);
  std::regex shift("\x1b\\[\\d*[P@]");
  EXPECT_TRUE(std::regex_search(xterm.out, shift));
  EXPECT_TRUE(std::regex_search(unknown.out, shift));
  EXPECT_FALSE(std::regex_search(vt100.out, shift));

  for (const char *term : {"dumb"}) {
    SCOPED_TRACE(term);
    PtySession pty;
    ASSERT_TRUE(pty.start(kBin, {dir / "f.bin"}, {std::string("TERM=") + term}));
    ASSERT_TRUE(pty.wait_exit());
    EXPECT_EQ(1, pty.status());
    EXPECT_EQ("datlens: this terminal (TERM=" + std::string(term) + ") cannot address the cursor\r\n",
              pty.output() + pty.read_quiet(50, 2));
    EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()));
  }
}

// The name of a terminal whose entry cannot address the cursor is shown with
// its control bytes as escapes (an entry of that name in a scratch terminfo
// directory, a copy of dumb's).
TEST(DatlensTerminal, ControlBytesOfTheTermNameShowAsEscapes) {
  const char *dumb = nullptr;
  for (const char *d : {"/usr/share/terminfo/d/dumb", "/lib/terminfo/d/dumb", "/etc/terminfo/d/dumb"})
    if (access(d, R_OK) == 0) dumb = d;
  if (dumb == nullptr) GTEST_SKIP() << "no terminfo entry for dumb to copy";
  TempDir dir;
  mkdir((dir / "ti").c_str(), 0755);
  mkdir((dir / "ti/d").c_str(), 0755);
  const std::string name = "dumb\ax\x1b[2J";
  write_file(dir / ("ti/d/" + name), read_file(dumb));
  write_file(dir / "f.bin", "abc");
  PtySession pty;
  ASSERT_TRUE(pty.start(kBin, {dir / "f.bin"}, {"TERM=" + name, "TERMINFO=" + (dir / "ti")}));
  ASSERT_TRUE(pty.wait_exit());
  EXPECT_EQ(1, pty.status());
  EXPECT_EQ("datlens: this terminal (TERM=dumb\\ax\\033[2J) cannot address the cursor\r\n",
            pty.output() + pty.read_quiet(50, 2));
}

// ---- Pasted text ------------------------------------------------------------------

// A paste never moves the viewer, though its capitals are the arrows' bytes:
// the viewer asks the terminal to mark pastes and drops what lies between.
TEST(DatlensPaste, PastedTextMovesNothing) {
  SKIP_WITHOUT_TMUX();
  TmuxSession tm;
  ASSERT_TRUE(tm.ok()) << tm.error();
  TempDir dir;
  ASSERT_TRUE(start_viewer(tm, dir, pattern_bytes(200)));
  tm.tmux({"set-buffer", "PPPP MMM Hello"});
  tm.tmux({"paste-buffer", "-p", "-t", "main"});
  // Right comes after the paste: a viewer that took the pasted capitals as arrows passes
  // through positions 1 to 52 on the way, but never 16, so waiting for 16 cannot end early.
  tm.send_keys({"Right"});
  std::vector<std::string> rows = screen_at(tm, info_line(16, 200));
  EXPECT_EQ(info_line(16, 200), rows[22]) << TmuxSession::show(rows);
  tm.send_keys({"Escape"});
  int status = -1;
  ASSERT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(0, status);
}

// ---- Output that cannot be written ------------------------------------------------

TEST(DatlensOutput, FrameThatCannotBeWrittenEndsWithAMessage) {
  TempDir dir;
  write_file(dir / "f.bin", typed_bytes());
  std::string path = dir / "f.bin";
  PtySession pty;
  ASSERT_TRUE(pty.start_function([&]() -> int {
    int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, 1) < 0) _exit(125);
    exec_args(kBin, {path});
  }));
  ASSERT_TRUE(pty.wait_exit());
  EXPECT_EQ(pty.status(), 1);
  std::string out = pty.output() + pty.read_quiet(50, 2);
  EXPECT_EQ(out, "datlens: cannot write to standard output: No space left on device\r\n");
  EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()))
      << PtySession::describe(pty.modes_now());
}

// A frame whose write takes nothing (returns 0) would be tried for ever; it is
// a failed write like any other.
TEST(DatlensOutput, WriteThatTakesNothingIsAFailureNotALoop) {
  TempDir dir;
  write_file(dir / "f.bin", typed_bytes());
  RunOptions opt;
  opt.cwd = dir.path;
  opt.feed_stdin = true;
  opt.stdin_data = "\x1b";
  opt.env = shim_env("stdout_takes_nothing", {});
  opt.timeout_seconds = 10;
  RunResult r = run_program(kBin, {"f.bin"}, opt);
  EXPECT_FALSE(r.timed_out) << "still writing";
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "datlens: cannot write to standard output: Input/output error\n");
}

// ---- Standard streams ---------------------------------------------------------------

// Started with a standard stream closed, the viewer puts /dev/null there before
// it opens the file, so the file never becomes its keyboard, its screen or
// its error stream.
TEST(DatlensStreams, ClosedStandardStreamsNeverBecomeTheFile) {
  TempDir dir;
  std::string path = dir / "f.bin";
  write_file(path, std::string(300, 'M'));  // as keys: Right 300 times
  for (int fd : {1, 2}) {
    SCOPED_TRACE("fd " + std::to_string(fd) + " closed");
    PtySession pty;
    ASSERT_TRUE(pty.start_function([&]() -> int {
      close(fd);
      exec_args(kBin, {path});
    }));
    // Once the keyboard is raw, the file is open.
    ASSERT_TRUE(pty.wait_raw());
    char target[4096] = "";
    std::string link = "/proc/" + std::to_string(pty.pid()) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ("/dev/null", std::string(target, size_t(n)));
    pty.write("\x1b");
    ASSERT_TRUE(pty.wait_exit());
    EXPECT_EQ(pty.status(), 0);
  }
  // Without a standard input the keys end at once: one frame, and the
  // file's bytes were never taken for keys.
  RunOptions opt;
  opt.cwd = dir.path;
  opt.timeout_seconds = 10;
  RunResult r = run_program("/bin/sh", {"-c", "exec '" + kBin + "' f.bin 0<&-"}, opt);
  ASSERT_TRUE(r.exited) << (r.timed_out ? "timed out" : "signal");
  EXPECT_EQ(0, r.status);
  size_t frames = 0;
  for (size_t at = r.out.find("\x1b[?25l"); at != std::string::npos; at = r.out.find("\x1b[?25l", at + 1))
    frames++;
  EXPECT_EQ(1u, frames);
  EXPECT_EQ(read_file(path), std::string(300, 'M'));
}

// ---- What can be viewed ----------------------------------------------------------------

// Only files with a size are viewed: devices that stream bytes, FIFOs and
// sockets are refused at once, neither read nor waited on.
TEST(DatlensCommandLine, RefusesDevicesFifosAndSockets) {
  const std::string usage = "Usage : datlens infile\n by snipkit-dev@example.org\n";
  TempDir dir;
  std::string sock = dir / "sock";
  int sfd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sfd, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(0, bind(sfd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr));
  for (const char *name : {"/dev/zero", "/dev/urandom", "/dev/null", "/dev/tty", "sock"}) {
    SCOPED_TRACE(name);
    RunOptions opt;
    opt.cwd = dir.path;
    opt.feed_stdin = true;
    opt.stdin_data = "\x1b";
    opt.timeout_seconds = 10;
    RunResult r = run_program(kBin, {name}, opt);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("File not found [" + std::string(name) + "]\n" + usage, r.out);
  }
  close(sfd);
}

// A block device is viewed with its size: a loop device over a small image.
TEST(DatlensCommandLineHost, ViewsABlockDeviceWithItsSize) {
  SKIP_WITHOUT_TMUX();
  SKIP_UNLESS_HOST_TESTS();
  if (geteuid() != 0) GTEST_SKIP() << "not root: no loop device can be set up";
  TempDir dir;
  std::string image = dir / "image";
  std::string bytes = pattern_bytes(8192, 7);
  write_file(image, bytes);
  std::string dev, why;
  const int loop = attach_loop(image, true, &dev, &why);
  if (loop < 0) GTEST_SKIP() << "this machine refuses a loop device: " << why;
  // Down 9000 times stops at the size, 8192; at 0 the bytes table begins
  // with the image's first bytes.
  TmuxSession tm;
  ASSERT_TRUE(tm.ok()) << tm.error();
  write_file(dir / "down", std::string(9000, 'P'));
  tm.run(kBin + " " + dev + " < down", dir.path);
  int status_end = -1;
  bool ended = tm.wait_exit(&status_end, 60);
  std::vector<std::string> at_end = tm.screen();
  tm.run(kBin + " " + dev + " < /dev/null", dir.path);
  int status_start = -1;
  bool started = tm.wait_exit(&status_start, 60);
  std::vector<std::string> at_start = tm.screen();
  close(loop);  // the last user: the device detaches
  ASSERT_TRUE(ended && started);
  EXPECT_EQ(0, status_end);
  EXPECT_EQ(info_line(8192, 8192), at_end[22]) << TmuxSession::show(at_end);
  char first[32];
  snprintf(first, sizeof first, "%4u%4u%4u", unsigned(uint8_t(bytes[0])), unsigned(uint8_t(bytes[1])),
           unsigned(uint8_t(bytes[2])));
  EXPECT_EQ(at_start[16].substr(0, 12), first) << TmuxSession::show(at_start);
}

// ---- File names in messages --------------------------------------------------------

// On a terminal the control bytes of a name show as escapes, so a name
// cannot clear the screen or move the cursor; into a pipe it stays byte for
// byte; printable names, UTF-8 included, are the same either way.
TEST(DatlensCommandLine, FileNameCannotDriveTheTerminal) {
  struct Case {
    const char *name;
    std::string file, on_terminal;
  };
  const Case cases[] = {
      {"escape sequence", "x\x1b[2J.bin", "x\\033[2J.bin"},
      {"bell, tab, delete, a low byte", "a\ab\tc\x7f\x01", "a\\ab\\tc\\177\\001"},
      {"C1 control in UTF-8", "a\xc2\x9b" "2J", "a\\302\\2332J"},
      {"UTF-8 and backslash", "caf\xc3\xa9 \\ \xe2\x82\xac.bin", "caf\xc3\xa9 \\ \xe2\x82\xac.bin"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PtySession pty;
    ASSERT_TRUE(pty.start(kBin, {c.file}, {}, dir.path));
    ASSERT_TRUE(pty.wait_exit());
    EXPECT_EQ(pty.status(), 1);
    std::string out = pty.output() + pty.read_quiet(50, 2);
    EXPECT_EQ(out.substr(0, out.find('\r')), "File not found [" + c.on_terminal + "]");
    EXPECT_EQ(out.find('\x1b'), std::string::npos);

    RunOptions opt;
    opt.cwd = dir.path;
    RunResult r = run_program(kBin, {c.file}, opt);
    EXPECT_EQ(r.out.substr(0, r.out.find("]\n") + 2), "File not found [" + c.file + "]\n");
  }
}

}  // namespace
