// SPDX-License-Identifier: MIT
// The tmux harness: see tmux_session.h.
#include "tmux_session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Drives a private tmux server by running the tmux client once per request. The constructor starts
// the server with a sleeping pane, run replaces that pane with a generated script, and the other
// calls send keys or read the screen through the same tmux method. The script reports back through
// files in dir_, which exited, wait_exit and the modes methods read. Waiting is done by polling
// against a steady-clock deadline.
double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Single quotes protect everything but a single quote, which is closed, escaped and reopened: it's
// becomes 'it'\''s'.
std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Reads everything from fd until EOF or the deadline.
std::string drain(int fd, double deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    double left = deadline - now_s();
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Keeps the socket names of several sessions in one process apart.
int counter = 0;

}  // namespace

std::string TmuxSession::tmux(const std::vector<std::string> &args, bool *ok) {
  // Set first, so the early returns below report failure.
  if (ok) *ok = false;
  int out[2], err[2];
  if (pipe(out) != 0) return "";
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return "";
  }
  // Its own socket and an empty configuration keep the user's tmux server and settings out of the
  // tests.
  std::vector<std::string> full = {"tmux", "-L", name_, "-f", "/dev/null", "-u"};
  full.insert(full.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A pipe end may itself have landed on 0, 1 or 2 if the parent had those closed; closing it
    // would undo the dup2 calls.
    for (int fd : {out[0], out[1], err[0], err[1], devnull})
      if (fd > 2) close(fd);
    // The server takes its locale from here; TMUX would point at another server. The pane's
    // commands go to SHELL, else to the user's login shell, which for a system user such as
    // nobody refuses to run anything.
    setenv("LANG", "C.UTF-8", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    setenv("SHELL", "/bin/sh", 1);
    unsetenv("TMUX");
    std::vector<char *> argv;
    for (auto &a : full) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp("tmux", argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return "";
  }
  // One deadline covers both drains and the wait for the client to end.
  double deadline = now_s() + 10;
  std::string text = drain(out[0], deadline);
  std::string errors = drain(err[0], deadline);
  close(out[0]);
  close(err[0]);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (now_s() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    sleep_ms(5);
  }
  bool good = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!good) {
    // The message stays until another call fails; a later success does not clear it.
    error_ = "tmux";
    for (auto &a : args) error_ += " " + a;
    error_ += " failed: " + trim_right(errors);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) error_ += " (tmux not found)";
  }
  if (ok) *ok = good;
  return text;
}

bool TmuxSession::installed() {
  const char *path = getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  // The <= lets a trailing colon yield one last empty entry. Empty entries mean the current
  // directory, so "a::b" is searched as "a", ".", "b".
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = end > at ? dirs.substr(at, end - at) : ".";
    if (access((dir + "/tmux").c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

TmuxSession::TmuxSession(int cols, int rows) : cols_(cols), rows_(rows) {
  name_ = "snipkit-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
          std::to_string(static_cast<unsigned>(time(nullptr)) % 100000);
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tmux-session-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // dir_ is still empty on this path, which tells the destructor that there is no server or
  // directory to remove.
  if (mkdtemp(buf.data()) == nullptr) {
    error_ = "cannot make a temporary directory";
    return;
  }
  dir_ = buf.data();
  bool good = false;
  // The lone ";" arguments separate tmux commands, so one client call creates the session and sets
  // its options. The sleep keeps the pane, and with it the server, alive until run replaces it.
  tmux({"new-session", "-d", "-s", "main", "-x", std::to_string(cols), "-y", std::to_string(rows),
        "exec sleep 100000", ";", "set-option", "-g", "status", "off", ";", "set-option", "-s",
        "escape-time", "10", ";", "set-option", "-g", "history-limit", "100"},
       &good);
  if (!good) return;
  // Without the status line the window has the whole size for the pane.
  resize(cols, rows);
  ok_ = true;
}

TmuxSession::~TmuxSession() {
  if (!dir_.empty()) {
    // The server goes first, so that nothing in the pane is still writing to the directory while
    // it is removed.
    tmux({"kill-server"});
    std::error_code ec;
    // The error_code form does not throw on a file system error, which matters in a destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

void TmuxSession::run(const std::string &command_line, const std::string &cwd) {
  if (!ok_) return;
  ++runs_;
  // A status file left by the previous command would make exited() true at once.
  for (const char *f : {"/status", "/before", "/after", "/status.tmp"}) unlink((dir_ + f).c_str());
  std::string d = shell_quote(dir_);
  std::string script;
  script += "export LANG=C.UTF-8 LC_ALL=C.UTF-8\n";
  if (!cwd.empty()) script += "cd " + shell_quote(cwd) + " || exit 99\n";
  // Start on an empty screen with the cursor at home, as a fresh terminal.
  script += "printf '\\033[H\\033[2J\\033[3J'\n";
  script += "stty -g > " + d + "/before 2>/dev/null\n";
  script += command_line + "\n";
  // The status has to be saved right here, since the stty below overwrites $?.
  script += "st=$?\n";
  script += "stty -g > " + d + "/after 2>/dev/null\n";
  // The rename makes the status appear complete, and only after the modes are written, so a caller
  // that sees exited() can read both.
  script += "echo $st > " + d + "/status.tmp && mv " + d + "/status.tmp " + d + "/status\n";
  // Keep the pane open, showing what the command left.
  script += "exec sleep 100000\n";
  std::string path = dir_ + "/run" + std::to_string(runs_) + ".sh";
  std::ofstream(path, std::ios::binary) << script;
  tmux({"clear-history", "-t", "main"});
  // -k kills what still runs in the pane; without it tmux refuses to respawn an active one.
  tmux({"respawn-pane", "-k", "-t", "main", "sh " + shell_quote(path)});
}

void TmuxSession::send_keys(const std::vector<std::string> &keys) {
  std::vector<std::string> args = {"send-keys", "-t", "main"};
  args.insert(args.end(), keys.begin(), keys.end());
  tmux(args);
}

void TmuxSession::send_text(const std::string &text) {
  // -l stops a text such as "Enter" from being taken as a key name, and -- lets the text start
  // with a dash.
  tmux({"send-keys", "-t", "main", "-l", "--", text});
}

void TmuxSession::send_bytes(const std::string &bytes) {
  std::vector<std::string> args = {"send-keys", "-t", "main", "-H"};
  char hex[3];
  // unsigned char matters: a sign-extended 0x80 would print as ffffff80 and be cut to "ff". The
  // bytes of "\x1b[A" become the arguments 1b 5b 41.
  for (unsigned char c : bytes) {
    snprintf(hex, sizeof hex, "%02x", c);
    args.push_back(hex);
  }
  tmux(args);
}

std::vector<std::string> TmuxSession::capture() {
  std::string text = tmux({"capture-pane", "-p", "-t", "main"});
  std::vector<std::string> rows;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      rows.push_back(trim_right(line));
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) rows.push_back(trim_right(line));
  // Pads or cuts to the expected height, so callers may index any row below rows_ even when tmux
  // failed and gave no text.
  rows.resize(static_cast<size_t>(rows_));
  return rows;
}

std::vector<std::string> TmuxSession::screen(int settle_ms, double timeout_s) {
  double deadline = now_s() + timeout_s;
  std::vector<std::string> last = capture();
  for (;;) {
    sleep_ms(settle_ms);
    std::vector<std::string> next = capture();
    // On timeout the latest read is returned even though the screen is still changing.
    if (next == last || now_s() > deadline) return next;
    last = next;
  }
}

// The text has to lie within one row, and trailing blanks are already trimmed, so a search ending
// in a space fails at the end of a row. The screen is read before the deadline is checked, so even
// a zero timeout looks once.
bool TmuxSession::wait_for(const std::string &text, double timeout_s) {
  double deadline = now_s() + timeout_s;
  for (;;) {
    for (const auto &row : capture())
      if (row.find(text) != std::string::npos) return true;
    if (now_s() > deadline) return false;
    sleep_ms(20);
  }
}

bool TmuxSession::exited() { return access((dir_ + "/status").c_str(), F_OK) == 0; }

bool TmuxSession::wait_exit(int *status, double timeout_s) {
  double deadline = now_s() + timeout_s;
  while (!exited()) {
    if (now_s() > deadline) return false;
    sleep_ms(20);
  }
  // A null status is allowed when only the end matters.
  if (status) *status = atoi(slurp(dir_ + "/status").c_str());
  return true;
}

int TmuxSession::cursor_col() {
  // tmux counts from 0, so its "0" becomes column 1; a failed call, whose empty text atoi reads as
  // 0, also gives 1.
  return atoi(tmux({"display-message", "-p", "-t", "main", "#{cursor_x}"}).c_str()) + 1;
}

int TmuxSession::cursor_row() {
  return atoi(tmux({"display-message", "-p", "-t", "main", "#{cursor_y}"}).c_str()) + 1;
}

std::string TmuxSession::modes_before() { return trim_right(slurp(dir_ + "/before")); }
std::string TmuxSession::modes_after() { return trim_right(slurp(dir_ + "/after")); }

void TmuxSession::resize(int cols, int rows) {
  // capture() sizes its result by rows_, so the new size is stored here along with the request to
  // tmux.
  cols_ = cols;
  rows_ = rows;
  tmux({"resize-window", "-t", "main", "-x", std::to_string(cols), "-y", std::to_string(rows)});
}

std::string TmuxSession::show(const std::vector<std::string> &rows) {
  std::string s;
  char num[32];
  for (size_t i = 0; i < rows.size(); i++) {
    // Numbers are 1-based like cursor_row and padded to two places, so the first row starts " 1|".
    snprintf(num, sizeof num, "%2zu|", i + 1);
    s += num + rows[i] + "\n";
  }
  return s;
}
