// SPDX-License-Identifier: MIT
// hexfloat end to end: keys typed in a real terminal (tmux), lines read from
// the screen or from the file that standard output went to.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ending_signals.h"
#include "pty_session.h"
#include "run_program.h"
#include "tmux_session.h"

namespace {

// The line for eight digits (oldest first), made independently of the
// program: the float's value widened to double and written by to_chars.
std::string line_for(const std::string &digits) {
  unsigned char bytes[4];
  for (int k = 0; k < 4; k++) {
    bytes[k] = static_cast<unsigned char>(std::stoul(digits.substr(2 * size_t(k), 2), nullptr, 16));
  }
  uint32_t bits = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                  uint32_t(bytes[3]) << 24;
  std::string value;
  if ((bits & 0x7F800000u) == 0x7F800000u) {
    value = std::string(bits >> 31 ? "-" : "+") + ((bits & 0x7FFFFF) ? "NAN" : "INF");
  } else {
    float f;
    memcpy(&f, &bits, sizeof f);
    char buf[80];
    auto res = std::to_chars(buf, buf + sizeof buf, double(f), std::chars_format::fixed, 4);
    value.assign(buf, res.ptr);
  }
  if (value.size() < 8) value.insert(0, 8 - value.size(), ' ');
  std::string line;
  for (int k = 0; k < 4; k++) line += digits.substr(2 * size_t(k), 2) + " ";
  return line + "- " + value;
}

// The lines expected for a run in which `typed` is typed: the start line,
// then one line per hexadecimal digit, whatever the case it was typed in.
std::vector<std::string> lines_for(const std::string &typed) {
  std::string digits = "00000000";
  std::vector<std::string> lines = {line_for(digits)};
  for (char c : typed) {
    c = char(tolower(static_cast<unsigned char>(c)));
    if (!isxdigit(static_cast<unsigned char>(c))) continue;
    digits = digits.substr(1) + c;
    lines.push_back(line_for(digits));
  }
  return lines;
}

// Waits until the program in the pane has its terminal in raw mode, so keys
// sent from now on reach it as keys and are never echoed or held for a line.
bool wait_raw_mode(TmuxSession &tm) {
  std::string tty = tm.tmux({"display-message", "-p", "-t", "main", "#{pane_tty}"});
  while (!tty.empty() && tty.back() == '\n') tty.pop_back();
  int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  bool raw = false;
  for (int i = 0; i < 500 && !raw; i++) {
    struct termios t;
    raw = tcgetattr(fd, &t) == 0 && !(t.c_lflag & ICANON);
    if (!raw) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(fd);
  return raw;
}

// Runs hexfloat in the pane with its output going to a file, types `typed`
// (in pieces small enough for one tmux command each), then Escape, and
// gives back what the file holds once the program has ended.
std::string run_redirected(const std::string &typed, int *status) {
  TempDir dir;
  TmuxSession tm;
  EXPECT_TRUE(tm.ok()) << tm.error();
  tm.run(std::string(HEXFLOAT_BIN) + " these are ignored < /dev/null > out 2> /dev/null", dir.path);
  EXPECT_TRUE(wait_raw_mode(tm));
  for (size_t at = 0; at < typed.size(); at += 2000) tm.send_text(typed.substr(at, 2000));
  tm.send_keys({"Escape"});
  *status = -1;
  EXPECT_TRUE(tm.wait_exit(status, 120));
  // Keys came from the terminal, the lines went to the file, and standard
  // error is no terminal: nothing shows.
  std::vector<std::string> rows = tm.capture();
  for (const auto &row : rows) EXPECT_EQ(row, "") << TmuxSession::show(rows);
  EXPECT_EQ(tm.modes_before(), tm.modes_after());
  return read_file(dir / "out");
}

// Starts hexfloat in a pane and waits for its first line.
void start_on_screen(TmuxSession &tm) {
  ASSERT_TRUE(tm.ok()) << tm.error();
  tm.run(HEXFLOAT_BIN);
  ASSERT_TRUE(tm.wait_for("00 00 00 00 -   0.0000")) << TmuxSession::show(tm.capture());
}

// The screen's rows up to the last one with text.
std::vector<std::string> shown(TmuxSession &tm) {
  std::vector<std::string> rows = tm.screen();
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

}  // namespace

// Each row's digits are typed in turn; the line after a row's eighth digit
// must be exactly the row's line. One run types them all.
TEST(HexfloatLines, ShowTheFloatOfEveryBitPatternClass) {
  SKIP_WITHOUT_TMUX();
  struct Row {
    const char *name, *digits, *line;
  };
  const Row rows[] = {
      {"one", "0000803f", "00 00 80 3f -   1.0000"},
      {"minus one: sign bit in the last byte", "000080bf", "00 00 80 bf -  -1.0000"},
      {"exactly eight characters", "0000c842", "00 00 c8 42 - 100.0000"},
      {"longer than the field, printed whole", "00102447", "00 10 24 47 - 42000.0000"},
      {"largest finite", "ffff7f7f",
       "ff ff 7f 7f - 340282346638528859811704183484516925440.0000"},
      {"most negative finite", "ffff7fff",
       "ff ff 7f ff - -340282346638528859811704183484516925440.0000"},
      {"zero", "00000000", "00 00 00 00 -   0.0000"},
      {"negative zero keeps its sign", "00000080", "00 00 00 80 -  -0.0000"},
      {"smallest denormal", "01000000", "01 00 00 00 -   0.0000"},
      {"negative denormal", "01000080", "01 00 00 80 -  -0.0000"},
      {"largest denormal", "ffff7f00", "ff ff 7f 00 -   0.0000"},
      {"smallest normal", "00008000", "00 00 80 00 -   0.0000"},
      {"1/32: a tie at the fifth decimal goes to even, down", "0000003d",
       "00 00 00 3d -   0.0312"},
      {"3/32: a tie at the fifth decimal goes to even, up", "0000c03d", "00 00 c0 3d -   0.0938"},
      {"-1/32", "000000bd", "00 00 00 bd -  -0.0312"},
      {"just below 0.00005 rounds to zero", "17b75138", "17 b7 51 38 -   0.0000"},
      {"just above 0.00005 rounds up", "18b75138", "18 b7 51 38 -   0.0001"},
      {"just below 2 carries into the integer part", "ffffff3f", "ff ff ff 3f -   2.0000"},
      {"999.99994 fills the field", "ffff7944", "ff ff 79 44 - 999.9999"},
      {"2^24 + 2 in full", "0100804b", "01 00 80 4b - 16777218.0000"},
      {"infinity", "0000807f", "00 00 80 7f -     +INF"},
      {"minus infinity", "000080ff", "00 00 80 ff -     -INF"},
      {"quiet NaN", "0000c07f", "00 00 c0 7f -     +NAN"},
      {"negative quiet NaN", "0000c0ff", "00 00 c0 ff -     -NAN"},
      {"signalling NaN", "0100807f", "01 00 80 7f -     +NAN"},
      {"all bits set", "ffffffff", "ff ff ff ff -     -NAN"},
  };
  std::string typed;
  for (const Row &row : rows) typed += row.digits;
  int status;
  std::vector<std::string> lines = split_lines(run_redirected(typed, &status));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 1 + 8 * std::size(rows));
  EXPECT_EQ(lines[0], "00 00 00 00 -   0.0000");
  for (size_t r = 0; r < std::size(rows); r++) {
    SCOPED_TRACE(rows[r].name);
    EXPECT_EQ(lines[8 * (r + 1)], rows[r].line);
  }
}

// Every line of a long run, against the independent formatter: fully random
// bit patterns, and patterns with exponents around 1 where the rounding at
// the fourth decimal and the field width matter most.
TEST(HexfloatLines, MatchAnExactFormatterOnRandomPatterns) {
  SKIP_WITHOUT_TMUX();
  std::mt19937 rng(20261222);
  std::string typed;
  char hex[9];
  for (int i = 0; i < 3000; i++) {
    uint32_t bits = rng();
    if (i % 2) {
      uint32_t exponent = 100 + rng() % 50;  // about 1e-8 to 1e7
      bits = (bits & 0x807FFFFFu) | exponent << 23;
    }
    snprintf(hex, sizeof hex, "%02x%02x%02x%02x", bits & 0xFF, bits >> 8 & 0xFF, bits >> 16 & 0xFF,
             bits >> 24);
    typed += hex;
  }
  int status;
  std::vector<std::string> got = split_lines(run_redirected(typed, &status));
  EXPECT_EQ(status, 0);
  std::vector<std::string> want = lines_for(typed);
  ASSERT_EQ(got.size(), want.size());
  int mismatches = 0;
  for (size_t i = 0; i < want.size() && mismatches < 10; i++) {
    if (got[i] != want[i]) {
      ADD_FAILURE() << "line " << i << "\n got: " << got[i] << "\nwant: " << want[i];
      mismatches++;
    }
  }
}

TEST(HexfloatTerminal, PrintsALinePerDigitAndShowsUpperCaseInLowerCase) {
  SKIP_WITHOUT_TMUX();
  TmuxSession tm;
  start_on_screen(tm);
  tm.send_text("0000803F");
  std::vector<std::string> want = lines_for("0000803F");
  ASSERT_EQ(want.back(), "00 00 80 3f -   1.0000");
  ASSERT_TRUE(tm.wait_for(want.back())) << TmuxSession::show(tm.capture());
  EXPECT_EQ(shown(tm), want) << TmuxSession::show(tm.capture());
  // Each line starts at column 1, and the cursor waits below the last one.
  EXPECT_EQ(tm.cursor_col(), 1);
  EXPECT_EQ(tm.cursor_row(), 10);

  // A ninth digit and more push the oldest out.
  tm.send_text("0123456789");
  ASSERT_TRUE(tm.wait_for("23 45 67 89")) << TmuxSession::show(tm.capture());
  std::vector<std::string> rows = shown(tm);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), "23 45 67 89 -  -0.0000") << TmuxSession::show(rows);
  EXPECT_EQ(rows.size(), 19u);

  tm.send_keys({"Escape"});
  int status;
  ASSERT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(tm.modes_before(), tm.modes_after());
  EXPECT_EQ(shown(tm).size(), 19u) << "nothing is printed after Escape";
}

// Keys that type no hexadecimal digit, or no character at all, print nothing
// and change nothing; in particular no byte of an escape sequence may count
// as a digit (Alt+b is ESC b, F7 ends in 8~) or as Escape.
TEST(HexfloatTerminal, KeysWithoutADigitPrintNothing) {
  SKIP_WITHOUT_TMUX();
  TmuxSession tm;
  start_on_screen(tm);
  tm.send_text("12");
  ASSERT_TRUE(tm.wait_for("00 00 00 12")) << TmuxSession::show(tm.capture());
  tm.send_keys({"g", "z", "G", "Z", "Enter", "Space", "Tab", "BSpace", "C-a", "C-@"});
  tm.send_keys({"Up", "Down", "Left", "Right", "C-Up", "S-Left", "M-Right", "Home", "End", "PPage",
                "NPage", "IC", "DC"});
  tm.send_keys({"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "S-F3",
                "C-F7", "M-F8"});
  tm.send_keys({"M-a", "M-b", "M-5", "M-]", "M-[", "M-O", "M-Up"});
  // Bracketed-paste markers, an SS3 arrow, a CSI key with intermediates,
  // and the Linux console's F1, straight as a terminal sends them.
  tm.send_bytes("\x1b[200~\x1b[201~\x1bOA\x1b[1 q\x1b[[A");
  std::vector<std::string> rows = shown(tm);
  EXPECT_EQ(rows, lines_for("12")) << TmuxSession::show(rows);
  EXPECT_FALSE(tm.exited()) << "a key without a character ended the run";

  // The program still takes digits after all that.
  tm.send_text("c");
  ASSERT_TRUE(tm.wait_for("00 00 01 2c")) << TmuxSession::show(tm.capture());
  rows = shown(tm);
  EXPECT_EQ(rows, lines_for("12c")) << TmuxSession::show(rows);
  tm.send_keys({"Escape"});
  int status;
  ASSERT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(status, 0);
}

TEST(HexfloatTerminal, EscapeAtStartEndsWithStatusZero) {
  SKIP_WITHOUT_TMUX();
  TmuxSession tm;
  start_on_screen(tm);
  tm.send_keys({"Escape"});
  int status;
  ASSERT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(shown(tm), lines_for(""));
  EXPECT_EQ(tm.modes_before(), tm.modes_after());
}

TEST(HexfloatTerminal, CtrlCEndsByTheSignalWithModesRestored) {
  SKIP_WITHOUT_TMUX();
  TmuxSession tm;
  ASSERT_TRUE(tm.ok()) << tm.error();
  // Ctrl+C reaches the whole foreground group; the pane's shell catches it
  // (a caught signal is back to its default in the program) so that it lives
  // on to report how the program ended.
  tm.run(std::string("trap : INT; ") + HEXFLOAT_BIN);
  ASSERT_TRUE(tm.wait_for("00 00 00 00 -   0.0000")) << TmuxSession::show(tm.capture());
  tm.send_text("7");
  ASSERT_TRUE(tm.wait_for("00 00 00 07"));
  tm.send_keys({"C-c"});
  int status;
  ASSERT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(status, 128 + SIGINT);
  EXPECT_EQ(tm.modes_before(), tm.modes_after());
}

TEST(HexfloatNoTerminal, SaysSoAndEnds) {
  // The child has no controlling terminal, so there is nowhere to read keys.
  RunResult r = run_program(HEXFLOAT_BIN, {"ignored"});
  ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "hexfloat: no terminal to read keys from\n");
  EXPECT_EQ(r.err, "");
}

namespace {

// Reads from fd until the text holds `lines` line ends (bounded).
std::string read_lines(int fd, size_t lines, std::string text = "") {
  for (int i = 0; i < 500 && size_t(std::count(text.begin(), text.end(), '\n')) < lines; i++) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  return text;
}

}  // namespace

// Every line reaches standard output when it is printed, whether that is a
// file or a pipe: it can be read while the program waits for the next key,
// and the signal that ends the run takes no line with it.
TEST(HexfloatRecord, EachLineIsOutWhenShownAndNoSignalLosesIt) {
  struct Case {
    const char *name;
    bool to_pipe;
    const char *typed;  // what ends the run: bytes typed, or nullptr to send sig
    int sig;
  };
  const Case cases[] = {
      {"file, Ctrl+C", false, "\x03", SIGINT},
      {"file, SIGTERM", false, nullptr, SIGTERM},
      {"file, SIGHUP", false, nullptr, SIGHUP},
      {"pipe, SIGTERM", true, nullptr, SIGTERM},
  };
  const std::vector<std::string> want = lines_for("0000803f");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string out = dir / "out";
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    PtySession pty;
    ASSERT_TRUE(pty.start_function([&]() -> int {
      int fd = c.to_pipe ? p[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(125);
      close(p[0]);
      close(p[1]);
      exec_args(HEXFLOAT_BIN, {});
    }));
    close(p[1]);
    ASSERT_TRUE(pty.wait_raw());
    pty.write("0000803f");
    std::string seen;
    if (c.to_pipe) {
      seen = read_lines(p[0], want.size());
    } else {
      for (int i = 0; i < 500 && split_lines(seen).size() < want.size(); i++) {
        usleep(20000);
        seen = read_file(out);
      }
    }
    EXPECT_EQ(split_lines(seen), want) << "lines while the program waits";
    if (c.typed)
      pty.write(c.typed);
    else
      pty.kill(c.sig);
    ASSERT_TRUE(pty.wait_exit());
    EXPECT_EQ(pty.signal(), c.sig);
    EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()));
    if (c.to_pipe)
      seen = read_lines(p[0], want.size() + 1, seen);
    else
      seen = read_file(out);
    EXPECT_EQ(split_lines(seen), want) << "lines after the end";
    close(p[0]);
  }
}

// A terminal that closes while the converter waits for a key, its hang-up
// ignored (as under nohup): no key can come any more, so it says so on
// standard output and ends with status 1 instead of waiting for ever.
TEST(HexfloatNoTerminal, TerminalClosedWhileWaitingSaysSo) {
  int master = -1, slave = -1, out[2];
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    reset_signals();
    signal(SIGHUP, SIG_IGN);
    setsid();
    if (ioctl(slave, TIOCSCTTY, 0) != 0) _exit(125);
    dup2(slave, 0);
    dup2(out[1], 1);
    close(master);
    close(slave);
    close(out[0]);
    close(out[1]);
    exec_args(HEXFLOAT_BIN, {});
  }
  close(slave);
  close(out[1]);
  const std::string first = "00 00 00 00 -   0.0000\n";
  std::string text = read_lines(out[0], 1);
  EXPECT_EQ(text, first);
  close(master);  // the terminal goes away
  text = read_lines(out[0], 2, text);
  close(out[0]);
  int st = 0;
  bool ended = false;
  for (int i = 0; i < 250 && !ended; i++) {
    ended = waitpid(pid, &st, WNOHANG) == pid;
    if (!ended) usleep(20000);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    ADD_FAILURE() << "still waiting for a key from a closed terminal";
  }
  EXPECT_EQ(text, first + "hexfloat: the terminal is gone\n");
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "status " << st;
}

// A line that cannot be written ends the run with one line on standard
// error, status 1 and the terminal given back; a pipe that closed ends it by
// SIGPIPE, also with the terminal given back.
TEST(HexfloatOutput, LineThatCannotBeWrittenEndsTheRun) {
  {
    SCOPED_TRACE("/dev/full");
    PtySession pty;
    ASSERT_TRUE(pty.start_function([]() -> int {
      int fd = open("/dev/full", O_WRONLY);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(125);
      exec_args(HEXFLOAT_BIN, {});
    }));
    ASSERT_TRUE(pty.wait_exit());
    EXPECT_EQ(pty.status(), 1);
    std::string out = pty.output() + pty.read_quiet(50, 2);
    EXPECT_EQ(out, "hexfloat: cannot write to standard output: No space left on device\r\n");
    EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()));
  }
  {
    SCOPED_TRACE("pipe read by nobody");
    PtySession pty;
    ASSERT_TRUE(pty.start_function([]() -> int {
      int p[2];
      if (pipe(p) != 0 || dup2(p[1], 1) < 0) _exit(125);
      close(p[0]);
      signal(SIGPIPE, SIG_DFL);
      exec_args(HEXFLOAT_BIN, {});
    }));
    ASSERT_TRUE(pty.wait_exit());
    EXPECT_EQ(pty.signal(), SIGPIPE);
    EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()));
  }
}

// Every signal whose default action ends a process gives the terminal back
// before it ends the converter, as the shell then reports; a signal ignored
// at start stays ignored.
TEST(HexfloatSignals, EverySignalThatEndsItGivesTheTerminalBack) {
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  for (const SigRow &row : ending_signals_to_send()) {
    const int sig = row.sig;
    SCOPED_TRACE("SIG" + row.name);
    PtySession pty;
    ASSERT_TRUE(pty.start(HEXFLOAT_BIN, {}));
    pty.read_until("0.0000\r\n");
    ASSERT_TRUE(pty.wait_raw());
    pty.kill(sig);
    ASSERT_TRUE(pty.wait_exit());
    EXPECT_EQ(pty.signal(), sig);
    EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()))
        << PtySession::describe(pty.modes_now());
  }
  PtySession pty;
  ASSERT_TRUE(pty.start_function([]() -> int {
    signal(SIGTERM, SIG_IGN);
    exec_args(HEXFLOAT_BIN, {});
  }));
  pty.read_until("0.0000\r\n");
  ASSERT_TRUE(pty.wait_raw());
  pty.kill(SIGTERM);
  pty.write("7");
  EXPECT_NE(pty.read_until("00 00 00 07").find("00 00 00 07"), std::string::npos);
  pty.write("\x1b");
  ASSERT_TRUE(pty.wait_exit());
  EXPECT_EQ(pty.status(), 0);
}

// Ctrl+Z gives the terminal back and stops the converter; fg takes raw mode
// again and digits count as before.
TEST(HexfloatSignals, CtrlZStopsWithTheTerminalGivenBack) {
  PtySession pty;
  ASSERT_TRUE(pty.start(HEXFLOAT_BIN, {}));
  pty.read_until("0.0000\r\n");
  ASSERT_TRUE(pty.wait_raw());
  pty.write("\x1a");
  ASSERT_TRUE(pty.wait_stopped());
  EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()))
      << PtySession::describe(pty.modes_now());
  pty.kill(SIGCONT);
  ASSERT_TRUE(pty.wait_raw());
  pty.write("7");
  EXPECT_NE(pty.read_until("00 00 00 07").find("00 00 00 07"), std::string::npos);
  pty.write("\x1b");
  ASSERT_TRUE(pty.wait_exit());
  EXPECT_EQ(pty.status(), 0);
  EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()));
}

// After a stop it cannot catch (kill -STOP) and a shell that put its own
// modes back, fg gives the converter raw mode again: a digit counts at once,
// without Enter and without an echo.
TEST(HexfloatSignals, UncaughtStopThenFgTakesRawModeAgain) {
  PtySession pty;
  // `stty icanon echo` stands for an interactive shell taking its terminal back.
  const std::string script = std::string("set -m; '") + HEXFLOAT_BIN +
                             "'; stty icanon echo; printf 'shell:'; fg %1 >/dev/null; echo \"end $?\"";
  ASSERT_TRUE(pty.start_function([&]() -> int {
    signal(SIGTTIN, SIG_DFL);
    exec_args("/bin/bash", {"-c", script});
  }));
  pty.read_until("0.0000\r\n");
  pid_t converter = pty.first_child();
  ASSERT_GT(converter, 0) << "the shell started no converter";
  kill(converter, SIGSTOP);
  pty.read_until("shell:");
  pty.read_quiet(200);
  pty.write("7");
  EXPECT_NE(pty.read_until("00 00 00 07", 5).find("00 00 00 07"), std::string::npos)
      << pty.output();
  pty.write("\x1b");
  EXPECT_NE(pty.read_until("end 0").find("end 0"), std::string::npos) << pty.output();
  ASSERT_TRUE(pty.wait_exit());
}

// Escape tapped twice quickly is Escape: the run ends at the first.
TEST(HexfloatTerminal, EscapeTappedTwiceEndsTheRun) {
  PtySession pty;
  ASSERT_TRUE(pty.start(HEXFLOAT_BIN, {}));
  pty.read_until("0.0000\r\n");
  ASSERT_TRUE(pty.wait_raw());
  pty.write("\x1b\x1b");
  ASSERT_TRUE(pty.wait_exit(5));
  EXPECT_EQ(pty.status(), 0);
  EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()));
}

// Pasted hex digits count as typed ones, with or without paste markers.
TEST(HexfloatTerminal, PastedDigitsCountAsTyped) {
  SKIP_WITHOUT_TMUX();
  TmuxSession tm;
  start_on_screen(tm);
  tm.tmux({"set-buffer", "0000803f"});
  tm.tmux({"paste-buffer", "-p", "-t", "main"});
  ASSERT_TRUE(tm.wait_for("00 00 80 3f -   1.0000")) << TmuxSession::show(tm.capture());
  tm.send_bytes("\x1b[200~000080bf\x1b[201~");
  ASSERT_TRUE(tm.wait_for("00 00 80 bf -  -1.0000")) << TmuxSession::show(tm.capture());
  tm.send_keys({"Escape"});
  int status;
  ASSERT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(status, 0);
}

// Started with standard output closed, the converter puts /dev/null there
// before it opens the terminal for keys, so its lines never land on the
// terminal it reads (nor anything else it opens).
TEST(HexfloatStreams, ClosedStandardOutputStaysAway) {
  PtySession pty;
  ASSERT_TRUE(pty.start_function([]() -> int {
    close(1);
    exec_args(HEXFLOAT_BIN, {});
  }));
  ASSERT_TRUE(pty.wait_raw());
  pty.write("12");
  usleep(100000);
  pty.write("\x1b");
  ASSERT_TRUE(pty.wait_exit());
  EXPECT_EQ(pty.status(), 0);
  std::string out = pty.output() + pty.read_quiet(50, 2);
  EXPECT_EQ(out, "");
}

// A stop and a continue while a line waits in a full pipe are no failure:
// the write goes on, and once the reader drains the pipe the line is there
// and the run goes on as before.
TEST(HexfloatOutput, StopOrContinueDuringAWriteIntoAFullPipeIsNoFailure) {
  struct Case {
    const char *name;
    bool stop_first;
  } const cases[] = {{"SIGCONT alone, as fg sends it", false}, {"Ctrl+Z, then fg", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Filled to the last byte, so the converter's first line blocks in write.
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    std::string junk(65536, 'x');
    size_t filled = 0;
    for (ssize_t n; (n = ::write(p[1], junk.data(), junk.size())) > 0;) filled += size_t(n);
    fcntl(p[1], F_SETFL, 0);
    PtySession pty;
    ASSERT_TRUE(pty.start_function([&]() -> int {
      if (dup2(p[1], 1) < 0) _exit(125);
      close(p[0]);
      close(p[1]);
      exec_args(HEXFLOAT_BIN, {});
    }));
    close(p[1]);
    ASSERT_TRUE(pty.wait_raw());
    usleep(100000);  // into the blocked write
    if (c.stop_first) {
      pty.kill(SIGTSTP);
      ASSERT_TRUE(pty.wait_stopped());
    }
    pty.kill(SIGCONT);
    ASSERT_TRUE(pty.wait_raw());
    std::string seen;
    while (seen.size() < filled) {
      char buf[65536];
      ssize_t n = read(p[0], buf, std::min(sizeof buf, filled - seen.size()));
      ASSERT_GT(n, 0);
      seen.append(buf, size_t(n));
    }
    EXPECT_EQ(read_lines(p[0], 1), "00 00 00 00 -   0.0000\n");
    pty.write("\x1b");
    ASSERT_TRUE(pty.wait_exit());
    EXPECT_TRUE(pty.exited());
    EXPECT_EQ(pty.status(), 0);
    EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()));
    close(p[0]);
  }
}

// In a pipeline whose reader has all it wants, the converter ends at once,
// without waiting for another key: by SIGPIPE, as a writer of a pipeline
// ends, with the terminal given back; where SIGPIPE is ignored, with the
// failed write's line and status 1.
TEST(HexfloatPipeline, EndsAsSoonAsTheReaderHasGone) {
  struct Case {
    const char *name;
    const char *before;  // shell commands before the pipeline
    std::string want;    // what the shell says once the pipeline is over
  } const cases[] = {
      {"SIGPIPE as usual", "", "status 141"},
      {"SIGPIPE ignored", "trap '' PIPE; ",
       "hexfloat: cannot write to standard output: Broken pipe\r\nstatus 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PtySession pty;
    const std::string script = std::string(c.before) + "'" + HEXFLOAT_BIN +
                               "' | head -3; echo \"status ${PIPESTATUS[0]}\"";
    ASSERT_TRUE(pty.start_function([&]() -> int { exec_args("/bin/bash", {"-c", script}); }));
    pty.read_until("0.0000\r\n");
    ASSERT_TRUE(pty.wait_raw());
    pty.write("12");  // head has its three lines after the second digit
    std::string seen = pty.read_until(c.want, 5);
    EXPECT_NE(seen.find("00 00 00 12 -   0.0000\r\n" + c.want), std::string::npos) << seen;
    ASSERT_TRUE(pty.wait_exit());
    EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()))
        << PtySession::describe(pty.modes_now());
  }
}

// Typed ahead while the converter cannot read them (its line blocked in a
// full pipe), digits would reach the shell as a command line once it ends;
// on every end but Escape they are thrown away with the run. The "shell" is
// the program's parent, which also holds the pipe's only read end (closed on
// SIGUSR1: the reader goes away) and reads a line from the terminal after.
static int reader_fd = -1;
static void reader_goes(int) { close(reader_fd); }

TEST(HexfloatEnd, KeysTypedAheadNeverReachTheShell) {
  struct Case {
    const char *name;
    int sig;  // sent to the converter; 0: the pipe's reader goes away
    int ends_by;
  } const cases[] = {
      {"reader gone", 0, SIGPIPE},
      {"SIGTERM", SIGTERM, SIGTERM},
      {"SIGHUP", SIGHUP, SIGHUP},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PtySession pty;
    ASSERT_TRUE(pty.start_function([]() -> int {
      int p[2];
      if (pipe(p) != 0) return 125;
      // Filled to the last byte, so the converter's first line blocks in write.
      fcntl(p[1], F_SETFL, O_NONBLOCK);
      std::string junk(65536, 'x');
      while (::write(p[1], junk.data(), junk.size()) > 0) {
      }
      fcntl(p[1], F_SETFL, 0);
      reader_fd = p[0];
      signal(SIGUSR1, reader_goes);
      pid_t pid = fork();
      if (pid == 0) {
        if (dup2(p[1], 1) < 0) _exit(125);
        close(p[0]);
        close(p[1]);
        exec_args(HEXFLOAT_BIN, {});
      }
      close(p[1]);
      int st = 0;
      pid_t got;
      while ((got = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
      }
      if (pid < 0 || got != pid) return 125;
      printf("ended by %d\n", WIFSIGNALED(st) ? WTERMSIG(st) : -1);
      fflush(stdout);
      char line[256] = "";
      if (fgets(line, sizeof line, stdin) == nullptr) line[0] = 0;
      line[strcspn(line, "\n")] = 0;
      printf("shell reads [%s]\n", line);
      return 0;
    }));
    ASSERT_TRUE(pty.wait_raw());
    pty.write("12345");
    // The digits are in the terminal's input queue, unread, before the end.
    int slave = open(ptsname(pty.master()), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    int queued = 0;
    for (int i = 0; i < 500 && queued < 5; i++) {
      if (ioctl(slave, FIONREAD, &queued) != 0) queued = -1;
      if (queued < 5) usleep(10000);
    }
    close(slave);
    ASSERT_EQ(queued, 5);
    pid_t converter = pty.first_child();
    ASSERT_GT(converter, 0);
    if (c.sig == 0)
      pty.kill(SIGUSR1);
    else
      kill(converter, c.sig);
    pty.read_until("ended by " + std::to_string(c.ends_by) + "\r\n");
    pty.write("\r");
    pty.read_until("]\r\n");
    EXPECT_NE(pty.output().find("shell reads []"), std::string::npos) << pty.output();
    ASSERT_TRUE(pty.wait_exit());
    EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()));
  }
}

// Lines into a file reach no eye: with standard error on the terminal, each
// line shows there as it is typed, and the file gets exactly the lines it
// gets without. Into a pipe, whose reader shows them (tee), they do not.
TEST(HexfloatRecord, LinesIntoAFileAlsoShowOnTheTerminal) {
  SKIP_WITHOUT_TMUX();
  struct Case {
    const char *name;
    const char *command;
    bool shown;
  } const cases[] = {
      {"into a file", " > out", true},
      {"into a pipe", " | cat > out", false},
  };
  const std::vector<std::string> want = lines_for("0000803f");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TmuxSession tm;
    ASSERT_TRUE(tm.ok()) << tm.error();
    tm.run(std::string(HEXFLOAT_BIN) + c.command, dir.path);
    ASSERT_TRUE(wait_raw_mode(tm));
    tm.send_text("0000803f");
    for (int i = 0; i < 250 && split_lines(read_file(dir / "out")).size() < want.size(); i++) usleep(20000);
    EXPECT_EQ(split_lines(read_file(dir / "out")), want) << "lines while the program waits";
    std::vector<std::string> rows = tm.screen();
    tm.send_keys({"Escape"});
    int status = -1;
    ASSERT_TRUE(tm.wait_exit(&status));
    EXPECT_EQ(0, status);
    rows.resize(c.shown ? want.size() : 0);
    EXPECT_EQ(c.shown ? want : std::vector<std::string>(), rows) << TmuxSession::show(tm.capture());
    if (!c.shown) {
      for (const auto &row : tm.capture()) EXPECT_EQ(row, "");
    }
    EXPECT_EQ(split_lines(read_file(dir / "out")), want) << "lines after the end";
    EXPECT_EQ(tm.modes_before(), tm.modes_after());
  }
}
