// SPDX-License-Identifier: MIT
// A program on a pseudo-terminal of our own (forkpty): write the bytes a
// terminal would send, read every byte the program sends back, and compare
// the terminal's modes before and after it ran. Every wait is bounded.
//
//   PtySession pty;                          // 80x25, cooked modes as a shell leaves them
//   ASSERT_TRUE(pty.start(DATLENS_BIN, {"f.bin"}));
//   std::string first = pty.read_until("ps: ");
//   pty.write("\x1b[B");
//   std::string frame = pty.read_quiet(200);
//   pty.write("\x1b");
//   ASSERT_TRUE(pty.wait_exit());
//   EXPECT_TRUE(PtySession::same_modes(pty.modes_before(), pty.modes_now()));
//
// start_function runs a function of the test program itself in the child, so
// the terminal layer can be driven on a real terminal without a program.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

class PtySession {
 public:
  explicit PtySession(int cols = 80, int rows = 25);
  ~PtySession();  // kills the child if it still runs
  PtySession(const PtySession &) = delete;
  PtySession &operator=(const PtySession &) = delete;

  // Starts path with args on the pty (stdin, stdout and stderr all on it, the
  // pty its controlling terminal), LANG/LC_ALL C.UTF-8 plus env, in cwd. It
  // runs as the foreground job of a shell-like session leader, so Ctrl+Z
  // stops it and kill(SIGCONT) continues it as fg would.
  bool start(const std::string &path, const std::vector<std::string> &args,
             const std::vector<std::string> &env = {}, const std::string &cwd = "");
  // Runs fn in a forked child on the pty; its result is the exit status.
  bool start_function(const std::function<int()> &fn);

  pid_t pid() const { return job_; }  // the program's process
  // The first child the program started (a shell's job), 0 when it has none.
  pid_t first_child() const;
  int master() const { return master_; }

  // Sends bytes as typed on the terminal, in one write.
  void write(const std::string &bytes);
  // Everything that arrives until nothing more came for quiet_ms (at most timeout_s).
  std::string read_quiet(int quiet_ms = 200, double timeout_s = 10);
  // Reads until the output seen so far holds text (at most timeout_s); returns
  // all of it, text included, and keeps nothing back.
  std::string read_until(const std::string &text, double timeout_s = 10);
  // All output read so far by any of the read calls.
  const std::string &output() const { return output_; }

  // Waits for the child to end. exited/status or signal tell how.
  bool wait_exit(double timeout_s = 10);
  // Waits until the child is stopped (Ctrl+Z); false when it did not stop.
  bool wait_stopped(double timeout_s = 10);
  // Waits until the terminal is out of canonical mode, as a program puts it once it
  // reads keys: bytes written from then on reach it as keys, never echoed or held for
  // a line. False when it did not happen in time.
  bool wait_raw(double timeout_s = 10);
  bool exited() const { return exited_; }
  int status() const { return status_; }  // exit status when ended by exit
  int signal() const { return signal_; }  // terminating signal otherwise (0 if none)

  void kill(int sig);
  // New size, as a terminal window changing size (the kernel sends SIGWINCH).
  void resize(int cols, int rows);

  // The modes set up before the child started, and the modes the pty has now.
  const struct termios &modes_before() const { return before_; }
  struct termios modes_now() const;
  static bool same_modes(const struct termios &a, const struct termios &b);
  static std::string describe(const struct termios &t);  // flags in hex, for messages

 private:
  // Waits up to wait_ms for bytes from the terminal and appends what one read gives;
  // false on a timeout or the end of the terminal.
  bool read_some(int wait_ms, std::string *got);
  bool fork_child(const std::function<void()> &in_child);
  bool wait_state(bool stopped, double timeout_s);

  int cols_, rows_;
  int master_ = -1;
  int slave_keep_ = -1;  // keeps the pty alive (and readable) after the child ends
  pid_t leader_ = -1;  // the session leader standing in for a shell
  pid_t job_ = -1;     // the program, a foreground job of that session
  int report_ = -1;    // the leader reports stops and the end here
  bool exited_ = false;
  int status_ = -1;
  int signal_ = 0;
  struct termios before_;
  std::string output_;
};
