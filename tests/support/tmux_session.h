// SPDX-License-Identifier: MIT
// A real terminal for end-to-end tests: a private tmux server with one
// detached window (80x25 unless asked otherwise, no status line, a 10 ms
// escape-time, UTF-8 on), a command run in its pane, keys typed with
// send-keys and the screen read with capture-pane. Works with no TERM, no
// locale, no terminal on stdin and a user without a login shell. Every wait is bounded, so a program that
// hangs fails the test instead of stalling the run.
//
//   TmuxSession tm;                         // or TmuxSession tm(40, 10);
//   ASSERT_TRUE(tm.ok()) << tm.error();
//   tm.run(std::string(DATLENS_BIN) + " file.bin", dir.path);
//   tm.wait_for("ps: ");                    // the first frame is there
//   tm.send_keys({"Down", "Down"});
//   std::vector<std::string> rows = tm.screen();   // once it stops changing
//   tm.send_keys({"Escape"});
//   int status;
//   ASSERT_TRUE(tm.wait_exit(&status));
//   EXPECT_EQ(tm.modes_before(), tm.modes_after());
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

class TmuxSession {
 public:
  // Whether a tmux program can be started here.
  static bool installed();

  explicit TmuxSession(int cols = 80, int rows = 25);
  ~TmuxSession();  // kills the server and everything in it
  TmuxSession(const TmuxSession &) = delete;
  TmuxSession &operator=(const TmuxSession &) = delete;

  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }

  // Runs a shell command line in the pane (replacing whatever ran there),
  // in cwd when given, with LANG and LC_ALL set to C.UTF-8. The pane's
  // terminal modes are recorded before and after it (stty -g), its exit
  // status is recorded, and the pane then stays as the command left it.
  void run(const std::string &command_line, const std::string &cwd = "");

  // Keys by tmux name: "Up", "Escape", "Enter", "F1", "PPage", "C-c", "M-x",
  // or a plain character such as "a". Each name is sent as one key.
  void send_keys(const std::vector<std::string> &keys);
  // Text typed literally, byte for byte.
  void send_text(const std::string &text);
  // Bytes exactly as a terminal would send them (e.g. "\x1b[1;5A"),
  // delivered to the program in one piece.
  void send_bytes(const std::string &bytes);

  // The pane as plain text now: one string per row, exactly rows() of them,
  // trailing blanks removed (no escape sequences, UTF-8 glyphs as they show).
  std::vector<std::string> capture();
  // capture() once two reads settle_ms apart agree, waiting at most
  // timeout_s. Use it after keys that may change nothing.
  std::vector<std::string> screen(int settle_ms = 150, double timeout_s = 10);
  // Waits until the pane shows text; false when it never did.
  bool wait_for(const std::string &text, double timeout_s = 10);
  // Waits until the command ended and gives its exit status (128 + n when
  // signal n ended it, as the shell reports it). False when it did not end.
  bool wait_exit(int *status, double timeout_s = 10);
  // True once the command has ended (does not wait).
  bool exited();

  // The terminal's cursor, 1-based, as columns and rows are counted on screen.
  int cursor_col();
  int cursor_row();

  // Terminal modes (stty -g) just before and just after the last command.
  std::string modes_before();
  std::string modes_after();

  // Changes the window's size; the program gets SIGWINCH.
  void resize(int cols, int rows);
  int cols() const { return cols_; }
  int rows() const { return rows_; }

  // The whole screen as one text with row numbers, for failure messages.
  static std::string show(const std::vector<std::string> &rows);

  // Runs one tmux command on this server; returns its standard output.
  std::string tmux(const std::vector<std::string> &args, bool *ok = nullptr);

 private:
  std::string name_;   // the server's socket name (tmux -L)
  std::string dir_;    // files the pane writes: status, modes
  int cols_, rows_;
  bool ok_ = false;
  std::string error_;
  int runs_ = 0;
};

// A test that drives a terminal through tmux skips, with one line, where there is none.
#define SKIP_WITHOUT_TMUX()                                                   \
  do {                                                                        \
    if (!TmuxSession::installed()) GTEST_SKIP() << "tmux is not installed";   \
  } while (0)
