// SPDX-License-Identifier: MIT
#include "helpers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Runs the program under test and examines what it printed and left on disk. One path runs it to
// completion through run_program and returns the result, which check_edits and ShimTest::run build
// on. The other forks with spawn, so that a test can act while the child lives, and reaps it with
// wait_for. In between, wait_until and stop_in_edit look at the child with WNOWAIT, which leaves
// its exit status for that wait_for.
RunResult snipr(const std::string &dir, const std::vector<std::string> &args,
                const std::vector<std::string> &env) {
  RunOptions opt;
  opt.cwd = dir;
  opt.env = env;
  opt.timeout_seconds = 60;  // a refusal that blocks instead fails here
  RunResult r = run_program(SNIPR_BIN, args, opt);
  EXPECT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
  EXPECT_EQ(r.err, "");
  return r;
}

// in_child runs last before the exec, so it can redirect descriptors or extend the environment for
// the new program alone. The caller must reap the returned pid.
pid_t spawn(const std::string &dir, const std::vector<std::string> &args,
            const std::function<void()> &in_child) {
  pid_t pid = fork();
  if (pid == 0) {
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    if (chdir(dir.c_str()) != 0) _exit(127);
    reset_signals();
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (in_child) in_child();
    exec_args(SNIPR_BIN, args);
  }
  return pid;
}

std::string copy_for_other_users(const std::string &path, const std::string &dir,
                                 std::string *why) {
  // Other users need search permission on each parent: for /tmp/a/b this checks /tmp/a, then /tmp,
  // and ends at the empty string. dir itself is exempt because the chmod below opens it.
  for (std::string up = dir; !up.empty();) {
    struct stat st;
    if (stat(up.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH) && up != dir) {
      char mode[8];
      snprintf(mode, sizeof mode, "%o", unsigned(st.st_mode & 07777));
      *why = up + " is closed to other users (mode " + mode + ")";
      return "";
    }
    up = up.substr(0, up.find_last_of('/'));
  }
  const std::string bin = dir + "/bin", copy = bin + "/" + path.substr(path.find_last_of('/') + 1);
  if (chmod(dir.c_str(), 0755) != 0 || (mkdir(bin.c_str(), 0755) != 0 && errno != EEXIST)) {
    *why = "cannot make " + bin + ": " + strerror(errno);
    return "";
  }
  write_file(copy, read_file(path));
  // Two files that cannot be examined would compare equal at -1, so the size must also be
  // positive.
  if (chmod(copy.c_str(), 0755) != 0 || file_size(copy) != file_size(path) || file_size(copy) <= 0) {
    *why = "cannot copy " + path + " to " + copy;
    return "";
  }
  return copy;
}

int wait_for(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

// field is the name without its colon. Signal n is bit n - 1 of the hexadecimal mask, so signal 15
// is 0x4000. A process that is gone gives false.
bool signal_in_mask(pid_t pid, const char *field, int sig) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return false;
  const size_t len = strlen(field);
  char line[256];
  bool set = false;
  while (fgets(line, sizeof line, f)) {
    unsigned long long mask = 0;
    if (strncmp(line, field, len) == 0 && line[len] == ':' &&
        sscanf(line + len + 1, " %llx", &mask) == 1)
      set = (mask >> (sig - 1)) & 1;
  }
  fclose(f);
  return set;
}

std::string shim_path(const std::string &name) { return std::string(SHIM_DIR) + "/" + name + ".so"; }

// The preloaded shim comes ahead of the ASan runtime, which checks that it is loaded first, so
// that check is turned off. Options already set stay in front: "a=1" becomes
// "a=1:verify_asan_link_order=0".
std::vector<std::string> shim_env(const std::string &name, std::vector<std::string> env) {
  env.push_back("LD_PRELOAD=" + shim_path(name));
  const char *asan = getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
  return env;
}

std::string lines(const std::vector<std::string> &ls) {
  std::string s;
  for (const auto &l : ls) s += l + "\n";
  return s;
}

// A refusal exits with status 0 and prints three lines: the echo, the reason and "Error". why is
// an fnmatch pattern, so a * can stand for text that varies.
void expect_failure(const RunResult &r, const std::string &echo, const std::string &why) {
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> got = split_lines(r.out);
  // The assertion returns here on a wrong count, before got[1] and got[2] are indexed.
  ASSERT_EQ(got.size(), 3u) << r.out;
  EXPECT_EQ(got[0], echo);
  EXPECT_EQ(fnmatch(why.c_str(), got[1].c_str(), 0), 0) << got[1] << " is not " << why;
  EXPECT_EQ(got[2], "Error");
  EXPECT_EQ(r.err, "");
}

// Reports sizes and an offset instead of dumping both strings. When one is a prefix of the other,
// the offset is the shorter length: "abc" against "abcd" gives 3.
testing::AssertionResult same_bytes(const std::string &got, const std::string &want) {
  if (got == want) return testing::AssertionSuccess();
  size_t k = 0;
  while (k < got.size() && k < want.size() && got[k] == want[k]) k++;
  return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                     << ", first difference at offset " << k;
}

std::string filler(size_t n) {
  std::string s(n, '0');
  for (size_t k = 0; k < n; k++) s[k] = char('0' + k % 10);
  return s;
}

bool write_sparse(const std::string &path, off_t size, const std::string &head,
                  const std::string &tail) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  // ftruncate sets the length, and the unwritten middle reads as zeros. The tail ends at the last
  // byte: with size 100, a 4-byte tail starts at 96.
  bool ok = ftruncate(fd, size) == 0 &&
            pwrite(fd, head.data(), head.size(), 0) == ssize_t(head.size()) &&
            pwrite(fd, tail.data(), tail.size(), size - off_t(tail.size())) == ssize_t(tail.size());
  return close(fd) == 0 && ok;
}

off_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::vector<std::string> dir_entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  // readdir promises no order, so sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}

bool sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

bool have_tool(const std::string &name) { return sh("command -v '" + name + "'"); }

std::string num(uint64_t v) { return std::to_string(v); }

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void sleep_seconds(double s) {
  if (s <= 0) return;
  timespec ts;
  ts.tv_sec = time_t(s);
  // The fraction becomes nanoseconds: 1.25 gives 1 second and 250000000 ns.
  ts.tv_nsec = long((s - double(ts.tv_sec)) * 1e9);
  // A signal the test process catches cuts the sleep short: sleep the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

RunResult ShimTest::run(const std::string &dir, const std::vector<std::string> &args,
                        const std::vector<std::string> &env) {
  return snipr(dir, args, shim_env(shim_name(), env));
}

void check_edits(const std::vector<EditCase> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    write_file(d / "t", c.before);
    std::vector<std::string> args = {"t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = snipr(d.path, args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(same_bytes(read_file(d / "t"), c.after));
    // Nothing is left beside the target: no temporary file, no stray output.
    EXPECT_EQ(dir_entries(d.path), std::vector<std::string>{"t"});
  }
}

// Output is cut to 4095 characters.
std::string fmt(const char *f, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

RunOptions in_dir(const TempDir &dir) {
  RunOptions opt;
  opt.cwd = dir.path;
  return opt;
}

// Returns at end of file, which a pipe reaches once every copy of its write end is closed.
std::string read_all(int fd) {
  std::string text;
  char buf[65536];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) text.append(buf, size_t(got));
  return text;
}

bool is_sleeping(pid_t pid) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  char state = '?';
  if (f && fscanf(f, "%*d %*s %c", &state) != 1) state = '?';
  if (f) fclose(f);
  return state == 'S';
}

// Returns false when the child exits before ready holds, or after 60 seconds. The child stays
// unreaped for wait_for.
bool wait_until(pid_t pid, const std::function<bool()> &ready) {
  const double give_up = now_seconds() + 60;
  while (now_seconds() < give_up) {
    if (ready()) return true;
    // With WNOHANG a child still running leaves si_pid at zero, which tells it from one that
    // exited.
    siginfo_t info = {};
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return false;
    sleep_seconds(0.001);
  }
  return false;
}

std::string stop_in_edit(const std::string &dir, const std::vector<std::string> &args,
                         const std::function<void()> &set_up,
                         const std::function<void()> &meanwhile, bool *stopped) {
  *stopped = false;
  set_up();
  int out[2];
  if (pipe(out) != 0) return "";
  // Built before the fork because putenv keeps the pointer, not a copy: the strings must last
  // until the exec.
  const std::vector<std::string> env = shim_env("stop_at_write", {"SHIM_STOP_AT_WRITE=2"});
  pid_t pid = spawn(dir, args, [&] {
    dup2(out[1], 1);
    close(out[0]);
    for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
  });
  // Without this close the parent would hold a write end itself and read_all would never finish.
  close(out[1]);
  siginfo_t info = {};
  // A child that exits without stopping skips meanwhile and leaves *stopped false.
  if (waitid(P_PID, id_t(pid), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
      info.si_code == CLD_STOPPED) {
    *stopped = true;
    waitid(P_PID, id_t(pid), &info, WSTOPPED);  // the stop is taken off the queue
    meanwhile();
    kill(pid, SIGCONT);
  }
  // Reading comes before wait_for, so a child that fills the pipe is not left blocked while the
  // parent waits.
  std::string printed = read_all(out[0]);
  close(out[0]);
  wait_for(pid);
  return printed;
}
