// SPDX-License-Identifier: MIT
// Runs programs under test and manages scratch files.
#include "run_program.h"

#include "helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// Starts programs as child processes and collects what they print and how they end, and gives
// tests scratch directories, files and byte patterns. run_program forks; the child rewires its
// descriptors, calls reset_signals, applies the options and ends in exec_args, while the parent
// feeds stdin and gathers both outputs in one poll loop before reaping the child. TempDir owns its
// directory from constructor to destructor, which deletes it through the helper below.
void remove_tree(const std::string &path) {
  std::string cmd = "rm -rf '" + path + "'";
  if (system(cmd.c_str()) != 0) {
    // Nothing to do: a leftover scratch directory harms no test.
  }
}

}  // namespace

RunResult run_program(const std::string &path, const std::vector<std::string> &args,
                      const RunOptions &opt) {
  // A run that cannot be started returns these defaults: exited false, status -1, signal 0.
  RunResult r;
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0) return r;
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (opt.feed_stdin) {
      dup2(in_pipe[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      close(devnull);
    }
    // The child must drop its copy of in_pipe[1] too, or its own stdin would never reach end of
    // file.
    close(out_pipe[0]); close(out_pipe[1]);
    close(err_pipe[0]); close(err_pipe[1]);
    close(in_pipe[0]); close(in_pipe[1]);
    // No controlling terminal: the child must not reach the tester's tty.
    setsid();
    reset_signals();
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
    // An ignored signal stays ignored across exec, so a write past the limit fails with EFBIG
    // instead of killing the program.
    if (opt.ignore_sigxfsz) signal(SIGXFSZ, SIG_IGN);
    for (const auto &lim : opt.limits) {
      rlimit rl;
      rl.rlim_cur = rl.rlim_max = lim.second;
      setrlimit(lim.first, &rl);
    }
    // The locale of the pty and tmux harnesses, whatever the tester's is: the
    // viewer's glyphs follow its character set. A test's own env comes after.
    setenv("LC_ALL", "C.UTF-8", 1);
    // putenv keeps the pointer it is given, so each entry needs a copy that outlives this loop.
    for (const auto &e : opt.env) putenv(strdup(e.c_str()));
    exec_args(path, args);
  }
  // While the parent holds these write ends, the reads below can never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  // A child that quits without reading its stdin then makes write fail with EPIPE instead of
  // killing the test runner.
  signal(SIGPIPE, SIG_IGN);
  size_t fed = 0;
  int in_fd = in_pipe[1];
  if (!opt.feed_stdin || opt.stdin_data.empty()) { close(in_fd); in_fd = -1; }
  // Nothing may block outside poll: a child stuck on a full stdout pipe while the parent is stuck
  // feeding its stdin would deadlock.
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  if (in_fd >= 0) fcntl(in_fd, F_SETFL, O_NONBLOCK);
  double deadline = now_seconds() + opt.timeout_seconds;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    double left = deadline - now_seconds();
    if (left <= 0) {
      kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
    // The added millisecond makes up for truncation: with 0.0004 s left the wait is 1 ms, not a
    // busy loop of zero waits.
    int rc = poll(fds, nfds_t(n), int(left * 1000) + 1);
    if (rc < 0) continue;
    for (int k = 0; k < n; k++) {
      // A hang-up without POLLIN counts as well; the read then returns 0 and closes that stream.
      if (!fds[k].revents) continue;
      if (fds[k].fd == in_fd) {
        ssize_t w = write(in_fd, opt.stdin_data.data() + fed, opt.stdin_data.size() - fed);
        if (w > 0) fed += size_t(w);
        if (w < 0 || fed == opt.stdin_data.size()) { close(in_fd); in_fd = -1; }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[k].fd == out_pipe[0] ? r.out : r.err).append(buf, size_t(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (fds[k].fd == out_pipe[0]) out_open = false; else err_open = false;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) { r.exited = true; r.status = WEXITSTATUS(st); }
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  return r;
}

// Ignored signals and the blocked mask survive execv, so this has to come before exec_args.
void reset_signals() {
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void exec_args(const std::string &path, const std::vector<std::string> &args) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(path.c_str()));
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(path.c_str(), argv.data());
  // _exit skips the exit handlers and the stdio buffers that fork copied from the parent.
  _exit(127);
}

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/snipkit-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp fills in the X's in place, hence the writable, terminated buffer. On failure path
  // stays empty and the destructor removes nothing.
  if (mkdtemp(buf.data())) path = buf.data();
}

TempDir::~TempDir() {
  if (!path.empty()) remove_tree(path);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool file_exists(const std::string &path) {
  // lstat does not follow links, so a dangling symlink counts as existing.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string pattern_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // With seed 0 the bytes start 0, 131, 11, 142, 22. As 251 is prime, they repeat only after 251
  // bytes.
  for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + seed) % 251);
  return s;
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // A last line without a newline still counts, but a final newline adds no empty line: "a\r\nb"
  // and "a\nb\n" both give "a" and "b".
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}
