// SPDX-License-Identifier: MIT
// The pty harness: see pty_session.h.
#include "pty_session.h"
#include "run_program.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <utmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// Runs a program as the foreground job of a new session on a pseudo-terminal and lets a test type
// to it, read its output and follow its stops and end. The test forks a session leader, which
// forks the job and reports through a pipe: first the job's pid, then each stop and the end, which
// wait_state turns into the exit fields. A start call must come first, as it sets the descriptors
// and pid the others use.
double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The modes a login shell leaves a terminal in: line editing, echo, signals,
// CR/LF translation on input and output.
struct termios cooked_modes() {
  struct termios t;
  memset(&t, 0, sizeof t);
  t.c_iflag = ICRNL | IXON | BRKINT | IMAXBEL | IUTF8;
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CS8 | CREAD | B38400;
  t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
  // A control character is its letter's code minus 64: C is 67, so 3 is Ctrl+C, and Z is 90, so
  // VSUSP 26 is Ctrl+Z.
  t.c_cc[VINTR] = 3;
  t.c_cc[VQUIT] = 28;
  t.c_cc[VERASE] = 127;
  t.c_cc[VKILL] = 21;
  t.c_cc[VEOF] = 4;
  t.c_cc[VSTART] = 17;
  t.c_cc[VSTOP] = 19;
  t.c_cc[VSUSP] = 26;
  t.c_cc[VREPRINT] = 18;
  t.c_cc[VWERASE] = 23;
  t.c_cc[VLNEXT] = 22;
  t.c_cc[VDISCARD] = 15;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  return t;
}

}  // namespace

PtySession::PtySession(int cols, int rows) : cols_(cols), rows_(rows) {
  before_ = cooked_modes();
}

PtySession::~PtySession() {
  // Killing the job is what ends the leader: its waitpid returns, it reports and exits. Without
  // that the wait below would block for as long as the job ran.
  if (job_ > 0 && !exited_) {
    ::kill(job_, SIGKILL);
    ::kill(job_, SIGCONT);
  }
  if (leader_ > 0) {
    int st;
    waitpid(leader_, &st, 0);
  }
  if (report_ >= 0) close(report_);
  if (master_ >= 0) close(master_);
  if (slave_keep_ >= 0) close(slave_keep_);
}

// The child is run as a shell runs a foreground job: a session leader that
// owns the pty (the "shell") starts it in a process group of its own, hands
// it the terminal and reports through a pipe when it stops or ends. A job
// whose group had no such parent would be orphaned, and the kernel never
// stops an orphaned group on Ctrl+Z.
bool PtySession::fork_child(const std::function<void()> &in_child) {
  struct winsize ws;
  memset(&ws, 0, sizeof ws);
  ws.ws_col = static_cast<unsigned short>(cols_);
  ws.ws_row = static_cast<unsigned short>(rows_);
  int slave = -1;
  if (openpty(&master_, &slave, nullptr, &before_, &ws) != 0) return false;
  // The modes as the kernel took them, so a later comparison is exact.
  tcgetattr(slave, &before_);
  int rep[2];
  if (pipe(rep) != 0) {
    close(slave);
    return false;
  }
  leader_ = fork();
  if (leader_ < 0) {
    close(slave);
    close(rep[0]);
    close(rep[1]);
    return false;
  }
  if (leader_ == 0) {
    close(master_);
    close(rep[0]);
    if (login_tty(slave) != 0) _exit(125);
    // Holds the job back until its group owns the terminal. Running sooner, it could be stopped as
    // a background job for reading the terminal or changing its modes.
    int go[2];
    if (pipe(go) != 0) _exit(125);
    ::signal(SIGTTOU, SIG_IGN);
    pid_t job = fork();
    if (job == 0) {
      close(rep[1]);
      close(go[1]);
      setpgid(0, 0);
      char c;
      while (read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      close(go[0]);
      // Signals the test runner ignores or blocks must reach the job as usual.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // SIGTTOU is listed because the job inherits the leader's ignoring of it, which would
      // survive an exec.
      for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGWINCH, SIGPIPE, SIGTTOU})
        ::signal(sig, SIG_DFL);
      setenv("LANG", "C.UTF-8", 1);
      setenv("LC_ALL", "C.UTF-8", 1);
      in_child();
      _exit(127);
    }
    if (job < 0) _exit(125);
    // Parent and child both call setpgid, so the group exists before tcsetpgrp whichever runs
    // first.
    setpgid(job, job);
    tcsetpgrp(0, job);
    close(go[0]);
    ssize_t ignored = ::write(go[1], "g", 1);
    (void)ignored;
    close(go[1]);
    // A message is two ints: 'P' with the pid, 'S' or 'E' with the raw wait status. That is far
    // below PIPE_BUF, so each write goes in whole.
    int msg[2] = {'P', job};
    ignored = ::write(rep[1], msg, sizeof msg);
    for (;;) {
      int st = 0;
      pid_t r = waitpid(job, &st, WUNTRACED);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) _exit(125);
      msg[0] = WIFSTOPPED(st) ? 'S' : 'E';
      msg[1] = st;
      ignored = ::write(rep[1], msg, sizeof msg);
      if (!WIFSTOPPED(st)) _exit(0);
    }
  }
  // With this copy of the write end closed, a leader that dies before sending 'P' gives end of
  // file below instead of a read that never returns.
  close(rep[1]);
  report_ = rep[0];
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  fcntl(report_, F_SETFD, FD_CLOEXEC);
  slave_keep_ = slave;
  int msg[2] = {0, 0};
  if (read(report_, msg, sizeof msg) != sizeof msg || msg[0] != 'P') return false;
  job_ = msg[1];
  return true;
}

bool PtySession::start(const std::string &path, const std::vector<std::string> &args,
                       const std::vector<std::string> &env, const std::string &cwd) {
  return fork_child([&] {
    // putenv keeps the pointer, so each entry needs a copy that outlives the loop. Entries come
    // after LANG and LC_ALL and can override them.
    for (const auto &e : env) putenv(strdup(e.c_str()));
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    exec_args(path, args);
  });
}

bool PtySession::start_function(const std::function<int()> &fn) {
  return fork_child([&] { exit(fn()); });
}

void PtySession::write(const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool PtySession::read_some(int wait_ms, std::string *got) {
  for (;;) {
    struct pollfd p = {master_, POLLIN, 0};
    int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // slave_keep_ holds the slave side open, so the job's end shows up as silence and a poll
    // timeout, not as an error here.
    if (n <= 0) return false;
    got->append(buf, static_cast<size_t>(n));
    return true;
  }
}

std::string PtySession::read_quiet(int quiet_ms, double timeout_s) {
  std::string got;
  double deadline = now_s() + timeout_s;
  for (;;) {
    double left = deadline - now_s();
    if (left <= 0) break;
    // With quiet_ms 200 and 0.05 s left the wait is 51 ms; the added 1 keeps a last fraction of a
    // millisecond from becoming a zero wait.
    int wait = quiet_ms < left * 1000 ? quiet_ms : static_cast<int>(left * 1000) + 1;
    if (!read_some(wait, &got)) break;
  }
  output_ += got;
  return got;
}

std::string PtySession::read_until(const std::string &text, double timeout_s) {
  std::string got;
  double deadline = now_s() + timeout_s;
  // Searches only what this call reads: text taken by an earlier read is in output_ but is not
  // found again.
  while (got.find(text) == std::string::npos) {
    double left = deadline - now_s();
    if (left <= 0 || !read_some(static_cast<int>(left * 1000) + 1, &got)) break;
  }
  output_ += got;
  return got;
}

bool PtySession::wait_state(bool stopped, double timeout_s) {
  if (job_ <= 0 || exited_) return false;
  double deadline = now_s() + timeout_s;
  for (;;) {
    struct pollfd p = {report_, POLLIN, 0};
    // Reports are looked at before the deadline, so one already sent counts even with a timeout of
    // 0.
    if (poll(&p, 1, 0) == 1) {
      int msg[2];
      if (read(report_, msg, sizeof msg) != sizeof msg) return false;
      if (msg[0] == 'S') {
        if (stopped) return true;
        // A stop passed over while waiting for the end is used up; a later wait_stopped does not
        // see it.
        continue;
      }
      // Recorded also when a stop was awaited: that call gives false, and wait_exit then returns
      // true at once.
      exited_ = true;
      if (WIFEXITED(msg[1])) status_ = WEXITSTATUS(msg[1]);
      if (WIFSIGNALED(msg[1])) signal_ = WTERMSIG(msg[1]);
      read_quiet(20, 0.5);  // what it wrote last
      return !stopped;
    }
    if (now_s() > deadline) return false;
    // Keep the pty drained so a child writing a lot never blocks on it.
    read_quiet(10, 0.02);
  }
}

bool PtySession::wait_exit(double timeout_s) {
  if (exited_) return true;
  return wait_state(false, timeout_s);
}

bool PtySession::wait_stopped(double timeout_s) { return wait_state(true, timeout_s); }

bool PtySession::wait_raw(double timeout_s) {
  double deadline = now_s() + timeout_s;
  while (modes_now().c_lflag & ICANON) {
    if (now_s() > deadline) return false;
    usleep(20000);
  }
  return true;
}

void PtySession::kill(int sig) {
  // The leader reaps the job, after which its pid may be reused; hence no signal once the end is
  // known.
  if (job_ > 0 && !exited_) ::kill(job_, sig);
}

void PtySession::resize(int cols, int rows) {
  cols_ = cols;
  rows_ = rows;
  struct winsize ws;
  memset(&ws, 0, sizeof ws);
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ioctl(master_, TIOCSWINSZ, &ws);
}

pid_t PtySession::first_child() const {
  const std::string pid = std::to_string(job_);
  std::string kids = read_file("/proc/" + pid + "/task/" + pid + "/children");
  // The list is pids separated by spaces, and atoi stops at the first space: "412 415" gives 412,
  // an empty list 0.
  return static_cast<pid_t>(atoi(kids.c_str()));
}

struct termios PtySession::modes_now() const {
  struct termios t;
  memset(&t, 0, sizeof t);
  tcgetattr(slave_keep_ >= 0 ? slave_keep_ : master_, &t);
  return t;
}

// The separate speed fields and the line discipline are not compared, so a change there alone
// still counts as the same modes.
bool PtySession::same_modes(const struct termios &a, const struct termios &b) {
  if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
      a.c_lflag != b.c_lflag)
    return false;
  return memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

std::string PtySession::describe(const struct termios &t) {
  char buf[160];
  snprintf(buf, sizeof buf, "iflag=%#x oflag=%#x cflag=%#x lflag=%#x VMIN=%d VTIME=%d",
           static_cast<unsigned>(t.c_iflag), static_cast<unsigned>(t.c_oflag),
           static_cast<unsigned>(t.c_cflag), static_cast<unsigned>(t.c_lflag), t.c_cc[VMIN],
           t.c_cc[VTIME]);
  return buf;
}
