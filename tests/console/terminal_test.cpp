// SPDX-License-Identifier: MIT
// The terminal layer on real terminals: a pty of our own for the modes,
// signals and bytes, and tmux for what a terminal emulator shows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "console.h"
#include "pty_session.h"
#include "run_program.h"
#include "tmux_session.h"
#include "vt_model.h"

namespace {

// ---- Programs on the layer, run in a child ---------------------------------

// A viewer: fixed rows to look at and a line that lists every key byte.
int viewer_child() {
  if (!con_open()) {
    printf("no terminal\n");
    return 3;
  }
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  con_clear();
  for (int c = 1; c <= CON_COLS; c++) {
    con_put(c, 1, static_cast<unsigned char>('a' + (c - 1) % 26));
    con_put(c, 10, static_cast<unsigned char>('0' + c % 10));
    con_put(c, 25, static_cast<unsigned char>('A' + (c - 1) % 26));
  }
  for (int j = 0; j < 256; j++) con_put(1 + j % 80, 3 + j / 80, static_cast<unsigned char>(j));
  std::string log;
  for (;;) {
    con_goto(1, 8);
    con_printf("keys:%s", log.c_str());
    con_goto(1, 9);
    int k = con_getkey();
    if (k == CON_KEY_RESIZED) continue;
    if (k < 0) return 2;
    if (k == 0x1B) return 0;
    char hex[16];
    snprintf(hex, sizeof hex, " %02X", k);
    log += hex;
  }
}

// A converter: keys from the controlling terminal, one printed line per key.
int converter_child() {
  if (!con_open_keys()) {
    printf("no terminal\n");
    return 3;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    int k = con_readkey();
    printf("key %02X\n", k & 0xFF);
    fflush(stdout);
    if (k == 0x1B || k < 0) return 0;
  }
}

// Started again by tmux with CONSOLE_TEST_CHILD set, this program is the child.
const int as_child = [] {
  const char *what = getenv("CONSOLE_TEST_CHILD");
  if (what != nullptr) exit(std::string(what) == "viewer" ? viewer_child() : converter_child());
  return 0;
}();

std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool is_raw(const struct termios &t) {
  return !(t.c_lflag & (ICANON | ECHO)) && (t.c_lflag & ISIG) && !(t.c_iflag & (IXON | ICRNL)) &&
         t.c_cc[VMIN] == 1 && t.c_cc[VTIME] == 0;
}

// ---- On a pty --------------------------------------------------------------

TEST(ConsoleTerminal, RawWhileOpenAndGivenBackAtExit) {
  PtySession pty;
  ASSERT_TRUE(pty.start_function(viewer_child));
  pty.read_until("keys:");
  EXPECT_TRUE(is_raw(pty.modes_now())) << PtySession::describe(pty.modes_now());
  EXPECT_TRUE(pty.modes_now().c_lflag & ISIG);
  pty.write("\x1b[A");
  // The lead byte and the scan code arrive together as two keys: both are
  // logged before one frame, which sends only the changed cells, from an
  // absolute address, and leaves the hidden cursor where it is.
  std::string frames = pty.read_until("00 48");
  EXPECT_EQ(frames + pty.read_quiet(100), "\x1b[8;7H00 48");
  pty.write("\x1b");
  ASSERT_TRUE(pty.wait_exit());
  EXPECT_EQ(pty.status(), 0);
  EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()))
      << PtySession::describe(pty.modes_before()) << "\n" << PtySession::describe(pty.modes_now());
  // The screen is left as drawn: no alternate screen, no clearing at the end.
  EXPECT_EQ(pty.output().find("\x1b[?1049"), std::string::npos);
}

TEST(ConsoleTerminal, SignalsEndWithTheTerminalGivenBack) {
  struct Case {
    const char *name;
    int (*child)();
    const char *ready;  // what the child shows once its terminal is raw
    const char *typed;  // bytes typed, or nullptr to send the signal
    int sig;
  } cases[] = {
      {"ctrl+c", viewer_child, "keys:", "\x03", SIGINT},
      {"ctrl+backslash", viewer_child, "keys:", "\x1c", SIGQUIT},
      {"sigterm", viewer_child, "keys:", nullptr, SIGTERM},
      {"sighup", viewer_child, "keys:", nullptr, SIGHUP},
      {"ctrl+c, key-only use", converter_child, "ready", "\x03", SIGINT},
      {"sigterm, key-only use", converter_child, "ready", nullptr, SIGTERM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PtySession pty;
    ASSERT_TRUE(pty.start_function(c.child));
    pty.read_until(c.ready);
    ASSERT_TRUE(is_raw(pty.modes_now())) << PtySession::describe(pty.modes_now());
    if (c.typed)
      pty.write(c.typed);
    else
      pty.kill(c.sig);
    ASSERT_TRUE(pty.wait_exit());
    EXPECT_EQ(pty.signal(), c.sig);
    EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()))
        << PtySession::describe(pty.modes_now());
  }
}

TEST(ConsoleTerminal, CtrlZGivesTheTerminalBackAndFgRedrawsWhole) {
  PtySession pty;
  ASSERT_TRUE(pty.start_function(viewer_child));
  pty.read_until("keys:");
  pty.write("\x1a");
  ASSERT_TRUE(pty.wait_stopped());
  EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()))
      << PtySession::describe(pty.modes_now());
  pty.kill(SIGCONT);
  std::string redraw = pty.read_until("keys:");
  EXPECT_NE(redraw.find("\x1b[2J"), std::string::npos);
  EXPECT_TRUE(is_raw(pty.modes_now())) << PtySession::describe(pty.modes_now());
  pty.write("\x1b[B");
  EXPECT_NE(pty.read_until("00 50").find("00 50"), std::string::npos);
  pty.write("\x1b");
  ASSERT_TRUE(pty.wait_exit());
  EXPECT_EQ(pty.status(), 0);
  EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()));
}

TEST(ConsoleTerminal, ResizeRedrawsWholeWithinTheNewSize) {
  PtySession pty;
  ASSERT_TRUE(pty.start_function(viewer_child));
  pty.read_until("keys:");
  pty.read_quiet(100);
  pty.resize(40, 10);
  std::string frame = pty.read_until("keys:");
  EXPECT_NE(frame.find("\x1b[2J"), std::string::npos);
  // Every cursor address lies inside 40x10 (rows may also be reached by line
  // feeds and CR), and no line feed can scroll.
  std::regex cup("\x1b\\[(\\d+)(;(\\d+))?H");
  for (auto it = std::sregex_iterator(frame.begin(), frame.end(), cup); it != std::sregex_iterator(); ++it) {
    EXPECT_LE(std::stoi((*it)[1]), 10) << (*it)[0];
    if ((*it)[3].matched) {
      EXPECT_LE(std::stoi((*it)[3]), 40) << (*it)[0];
    }
  }
  VtModel vt(40, 10);
  vt.play(frame + pty.read_quiet(100));
  EXPECT_TRUE(vt.errors.empty()) << vt.errors[0];
  pty.write("\x1b");
  ASSERT_TRUE(pty.wait_exit());
}

TEST(ConsoleTerminal, KeyOnlyUseKeepsOutputProcessingAndSkipsKeysWithoutCharacter) {
  PtySession pty;
  ASSERT_TRUE(pty.start_function(converter_child));
  // "\n" arrives as "\r\n": output processing stays on for printed lines.
  ASSERT_NE(pty.read_until("ready\r\n").find("ready\r\n"), std::string::npos);
  struct termios t = pty.modes_now();
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
  EXPECT_TRUE(t.c_oflag & OPOST);
  // A digit, Up, F7, Alt+x, Ctrl+Up, then a letter: only the digit and the letter.
  pty.write("1\x1b[A\x1b[18~\x1bx\x1b[1;5Aa");
  std::string got = pty.read_until("key 61\r\n");
  EXPECT_EQ(got, "key 31\r\nkey 61\r\n");
  pty.write("\x1b");
  EXPECT_EQ(pty.read_until("key 1B\r\n"), "key 1B\r\n");
  ASSERT_TRUE(pty.wait_exit());
  EXPECT_EQ(pty.status(), 0);
  EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()));
}

TEST(ConsoleTerminal, KeyOnlyUseWithoutControllingTerminalFails) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();  // a new session has no controlling terminal
    _exit(con_open_keys() == 0 && con_readkey() == -1 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Keys from a pipe are decoded as from a terminal, and the end of input ends
// the key stream; frames still go to standard output, drawn for 80x25.
TEST(ConsoleTerminal, KeysFromAPipeAndFramesToAFile) {
  TempDir dir;
  std::string frames = dir / "frames";
  int in[2], res[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(res), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    int out = open(frames.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    close(in[1]);
    close(res[0]);
    if (!con_open()) _exit(3);
    con_clear();
    con_put(80, 25, 'Z');
    std::string keys;
    for (;;) {
      int k = con_getkey();
      keys += std::to_string(k) + " ";
      if (k < 0) break;
    }
    // The keys were all waiting, so no frame went out between them.
    con_present();
    ssize_t w = write(res[1], keys.data(), keys.size());
    _exit(w == static_cast<ssize_t>(keys.size()) ? 0 : 4);
  }
  close(in[0]);
  close(res[1]);
  std::string typed = "\x1b[Ax\x1b[5~H\x1b";
  ASSERT_EQ(write(in[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  close(in[1]);
  std::string keys;
  char buf[256];
  ssize_t n;
  while ((n = read(res[0], buf, sizeof buf)) > 0) keys.append(buf, static_cast<size_t>(n));
  close(res[0]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(keys, "0 72 120 0 73 72 27 -1 ");
  std::string out = read_file(frames);
  EXPECT_EQ(out.rfind("\x1b[?25l\x1b[m\x1b[H\x1b[2J", 0), 0u) << out;
  EXPECT_NE(out.find("\x1b[25;80HZ"), std::string::npos) << out;
}

// Voluntary context switches of a process so far: each wake-up from a wait is one.
long voluntary_switches(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("voluntary_ctxt_switches:");
  if (at == std::string::npos || (at > 0 && status[at - 1] != '\n')) return -1;
  return atol(status.c_str() + at + strlen("voluntary_ctxt_switches:"));
}

// A sequence held unfinished gets one short pause for its rest; after that
// the key wait blocks until the next byte, so nothing wakes the program on a
// timer, and the sequence still counts once its rest arrives.
TEST(ConsoleTerminal, HeldSequenceNeverWakesTheWaitOnATimer) {
  struct Case {
    const char *name;
    int (*child)();
    const char *ready, *rest, *then;
  } cases[] = {
      {"viewer", viewer_child, "keys:", "B", "00 50"},
      {"key-only use", converter_child, "ready", "~5", "key 35"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PtySession pty;
    ASSERT_TRUE(pty.start_function(c.child));
    pty.read_until(c.ready);
    pty.write("\x1b[1");
    pty.read_quiet(300);  // the pause is over
    long before = voluntary_switches(pty.pid());
    ASSERT_GE(before, 0);
    usleep(1000000);
    long after = voluntary_switches(pty.pid());
    EXPECT_LE(after - before, 1) << "woken " << after - before << " times in a second";
    pty.write(c.rest);
    EXPECT_NE(pty.read_until(c.then).find(c.then), std::string::npos);
    pty.write("\x1b");
    ASSERT_TRUE(pty.wait_exit());
  }
}

// ---- In tmux ---------------------------------------------------------------

std::string child_command(const char *what) {
  return std::string("CONSOLE_TEST_CHILD=") + what + " '" + self_path() + "'";
}

TEST(ConsoleTmux, ArrowsInEveryFormAndEscapeAfterItsPause) {
  SKIP_WITHOUT_TMUX();
  TmuxSession tm;
  ASSERT_TRUE(tm.ok()) << tm.error();
  tm.run(child_command("viewer"));
  ASSERT_TRUE(tm.wait_for("keys:")) << TmuxSession::show(tm.capture());
  tm.send_keys({"Up", "Down", "Left", "Right", "C-Up", "F1", "F5", "PPage", "Home", "End", "NPage",
                "M-x", "H"});
  tm.send_bytes("\x1bOB");      // Down as terminals send it in cursor-key mode
  tm.send_bytes("\x1b[200~HP\x1b[201~");   // a paste, dropped whole
  ASSERT_TRUE(tm.wait_for("keys: 00 48 00 50 00 4B 00 4D 00 48 00 49 00 47 00 4F 00 51 48 00 50"))
      << TmuxSession::show(tm.capture());
  tm.send_keys({"Escape"});
  int status = -1;
  ASSERT_TRUE(tm.wait_exit(&status)) << TmuxSession::show(tm.capture());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(tm.modes_before(), tm.modes_after());
  // The screen stays as last drawn, the cursor at the start of the row below
  // the one the program left it on.
  std::vector<std::string> rows = tm.screen();
  EXPECT_EQ(rows[7], "keys: 00 48 00 50 00 4B 00 4D 00 48 00 49 00 47 00 4F 00 51 48 00 50") << TmuxSession::show(rows);
  EXPECT_EQ(rows[0].substr(0, 26), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(tm.cursor_row(), 10);
  EXPECT_EQ(tm.cursor_col(), 1);
}

TEST(ConsoleTmux, EveryByteShowsAsItsGlyphInItsCell) {
  SKIP_WITHOUT_TMUX();
  TmuxSession tm;
  ASSERT_TRUE(tm.ok()) << tm.error();
  tm.run(child_command("viewer"));
  ASSERT_TRUE(tm.wait_for("keys:")) << TmuxSession::show(tm.capture());
  std::vector<std::string> rows = tm.screen();
  for (int r = 0; r < 4; r++) {
    std::string want;
    for (int j = r * 80; j < r * 80 + 80 && j < 256; j++) want += con_glyph(static_cast<unsigned char>(j));
    while (!want.empty() && want.back() == ' ') want.pop_back();
    EXPECT_EQ(rows[static_cast<size_t>(2 + r)], want) << "row " << 3 + r;
  }
  EXPECT_EQ(rows[24], "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZAB");
  tm.send_keys({"Escape"});
  int status = -1;
  EXPECT_TRUE(tm.wait_exit(&status));
}

TEST(ConsoleTmux, SmallTerminalClipsWithoutScrollingAndGrowingRedraws) {
  SKIP_WITHOUT_TMUX();
  TmuxSession tm(40, 10);
  ASSERT_TRUE(tm.ok()) << tm.error();
  tm.run(child_command("viewer"));
  ASSERT_TRUE(tm.wait_for("keys:")) << TmuxSession::show(tm.capture());
  std::vector<std::string> rows = tm.screen();
  ASSERT_EQ(rows.size(), 10u);
  // Row 1 is still at the top and the last row fills the bottom right cell.
  EXPECT_EQ(rows[0], "abcdefghijklmnopqrstuvwxyzabcdefghijklmn") << TmuxSession::show(rows);
  EXPECT_EQ(rows[9], "1234567890123456789012345678901234567890") << TmuxSession::show(rows);
  EXPECT_EQ(rows[7], "keys:");
  tm.resize(80, 25);
  tm.send_keys({"Up"});
  ASSERT_TRUE(tm.wait_for("keys: 00 48")) << TmuxSession::show(tm.capture());
  rows = tm.screen();
  EXPECT_EQ(rows[0], "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzab");
  EXPECT_EQ(rows[24], "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZAB");
  tm.send_keys({"Escape"});
  int status = -1;
  EXPECT_TRUE(tm.wait_exit(&status));
  EXPECT_EQ(status, 0);
}

TEST(ConsoleTmux, KeyOnlyUseReadsTheTerminalNotStdin) {
  SKIP_WITHOUT_TMUX();
  TmuxSession tm;
  ASSERT_TRUE(tm.ok()) << tm.error();
  // Standard input is empty; the keys still come from the terminal.
  tm.run(child_command("converter") + " < /dev/null");
  ASSERT_TRUE(tm.wait_for("ready")) << TmuxSession::show(tm.capture());
  tm.send_keys({"7", "Right", "F7", "M-]", "b"});
  ASSERT_TRUE(tm.wait_for("key 62")) << TmuxSession::show(tm.capture());
  tm.send_keys({"Escape"});
  int status = -1;
  ASSERT_TRUE(tm.wait_exit(&status)) << TmuxSession::show(tm.capture());
  EXPECT_EQ(status, 0);
  std::vector<std::string> rows = tm.screen();
  EXPECT_EQ(rows[0], "ready");
  EXPECT_EQ(rows[1], "key 37");
  EXPECT_EQ(rows[2], "key 62");
  EXPECT_EQ(rows[3], "key 1B");
  EXPECT_EQ(rows[4], "");
  EXPECT_EQ(tm.modes_before(), tm.modes_after());
}

}  // namespace
