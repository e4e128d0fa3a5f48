// SPDX-License-Identifier: MIT
// Checked standard output for snipr: every line goes through a stream of its own that is
// written line by line, shown by the kit's rule for names on a terminal, and whose failure is
// known at the end.

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "common/streams.h"
#include "sf_internal.h"

// ---- Standard output: the calls this file gives -------------------------------------------------
// sf_stdout_begin makes the stream every line goes through: written line by line, so a line
// reaches the output before any byte an operation writes to the same place; on a terminal
// shown by the kit's rule for names, so a file name cannot drive the terminal; a write that
// fails keeps its first reason and drops the rest of the output. A SIGPIPE the write raised is
// taken back. sf_printf prints to that stream. sf_fail prints one line saying what failed and
// the system's reason for err (0: "file is shorter than expected"). sf_stdout_end flushes the
// stream; false (and one line on standard error) when any line could not be written.
// sf_names_std_stream: name leads to the very file standard output (1) or standard error (2)
// writes to, looked up as an open would; 0 when it does not (or is the null device, which keeps
// nothing). sf_is_std_stream: the same for a file already described.

// Every line goes through a stream of snipr's own, made by sf_stdout_begin; stdout itself is never
// assigned, since a C library may declare it const. sf_printf writes to that stream.
static FILE *snipr_out = stdout;
static int out_errno = 0;   // why standard output failed, 0 while it works
static bool out_tty = false;  // standard output is a terminal

void sf_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(snipr_out, fmt, ap);
  va_end(ap);
}

// On a terminal the output is shown by the kit's rule for names (common/streams.h), so that a
// file name in a line cannot drive the terminal. A line longer than the stream's buffer comes
// in pieces; the rule's state carries a split UTF-8 control over from one to the next.
static KitNameState shown_state = {false};

static bool write_shown(const char *b, size_t n) {
  char t[600];
  size_t k = 0;
  for (size_t i = 0; i < n; i++) {
    k += kit_name_feed(&shown_state, static_cast<unsigned char>(b[i]), t + k);
    if (k > sizeof t - KIT_NAME_OUT_MAX) {
      if (!kit_write_all(1, t, k)) return false;
      k = 0;
    }
  }
  return kit_write_all(1, t, k);
}

// Every line printed goes through here, line by line, so it reaches the output before any
// byte an operation writes to the same place (get onto /dev/tty, the terminal it is on), and a
// line that cannot be written is known: the first reason is kept, said once at the end, and
// the rest of the output is dropped. A closed pipe is such a failure too: its SIGPIPE is taken
// back here, so that it neither ends an edit half done nor stays pending for the end of the run.
static ssize_t stdout_write(void *, const char *b, size_t n) {
  // A progress line on standard error ends first, so that on one terminal the line starts clean.
  sf_progress_end();
  if (out_errno) return static_cast<ssize_t>(n);
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipe_set, &old);
  bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  bool ok = out_tty ? write_shown(b, n) : kit_write_all(1, b, n);
  if (!ok) {
    out_errno = errno ? errno : EIO;  // a failure must never read as "no error"
    struct timespec none = {0, 0};
    if (out_errno == EPIPE && !was_pending) sigtimedwait(&pipe_set, nullptr, &none);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return ok ? static_cast<ssize_t>(n) : 0;
}

void sf_stdout_begin() {
  out_tty = isatty(1) == 1;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  cookie_io_functions_t io = {nullptr, stdout_write, nullptr, nullptr};
  FILE *f = fopencookie(nullptr, "w", io);
  if (!f) return;  // then the C library's own stream, line-buffered, and its error flag
  setvbuf(f, nullptr, _IOLBF, BUFSIZ);
  snipr_out = f;
}

// The result lines are only a result when they were written: otherwise one line on standard
// error says why, and the run fails.
bool sf_stdout_end() {
  errno = 0;
  bool flushed = fflush(snipr_out) == 0;
  int err = flushed ? 0 : errno;
  // An error flag set by an earlier write, whose errno is long gone, is a failure all the same.
  if (err == 0 && (!flushed || ferror(snipr_out))) err = EIO;
  char held[KIT_NAME_OUT_MAX];
  size_t n = kit_name_end(&shown_state, held);
  if (n > 0 && !out_errno && !kit_write_all(1, held, n)) out_errno = errno;
  if (out_errno) err = out_errno;
  if (err == 0) return true;
  fprintf(stderr, "snipr: cannot write to standard output: %s\n", strerror(err));
  return false;
}

// One line saying what failed, with the system's reason (err 0: a file ended early).
void sf_fail(int err, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(snipr_out, fmt, ap);
  va_end(ap);
  sf_printf(": %s\n", err ? strerror(err) : "file is shorter than expected");
}

// Whether name leads to the very file standard output (1) or standard error (2) writes to,
// looked up as the open would, before anything is opened: a regular file there would be
// emptied under the shell's own redirection, and the copied bytes would be mixed with the
// lines. A device is the same file by its device number too (another node of the same
// terminal). The null device keeps nothing of either, so it is none.
int sf_names_std_stream(const char *name) {
  char *path = nullptr, *base = nullptr;
  int dir = sf_lookup_at(name, &path, &base);
  struct stat st;
  bool found = dir != -1 && fstatat(dir, base, &st, 0) == 0;
  sf_lookup_done(dir, path);
  if (!found) return 0;
  return sf_is_std_stream(&st);
}

int sf_is_std_stream(const struct stat *st) {
  if (S_ISCHR(st->st_mode) && major(st->st_rdev) == 1 && minor(st->st_rdev) == 3) return 0;
  for (int fd = 1; fd <= 2; fd++) {
    struct stat s;
    if (fstat(fd, &s) != 0) continue;
    bool same_dev = (S_ISCHR(st->st_mode) && S_ISCHR(s.st_mode)) ||
                    (S_ISBLK(st->st_mode) && S_ISBLK(s.st_mode));
    if (sf_same_file(st, &s) || (same_dev && st->st_rdev == s.st_rdev)) return fd;
  }
  return 0;
}
