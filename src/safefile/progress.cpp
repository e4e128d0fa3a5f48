// SPDX-License-Identifier: MIT
// A progress line on standard error while a long edit runs, for a person at a terminal: shown
// once the edit has run for a second, rewritten a few times a second, cleared before any line
// of standard output and before a signal ends the run. Nothing at all when standard error is
// not a terminal, nor while the run is a job in the terminal's background.

#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "common/streams.h"
#include "common/ending.h"
#include "sf_internal.h"

// ---- Progress on a terminal: the calls this file gives ------------------------------------------
// While an edit that can take long runs, a person at a terminal sees how far it is: when
// standard error is a terminal, sf_progress_begin starts following an edit of total bytes
// ("<verb> <name>: <done> of <total> <what>, <percent> %, <time> left"; what a word such as
// "moved"), and sf_progress_tick counts n more bytes done; it looks at the clock once per MiB
// only, shows the line once the edit has run for a second and draws it again at most four times
// a second, each time over the last one after a carriage return (spaces blank what a longer line
// left). Only the terminal's foreground job draws, asked before every write, so a job in the
// background writes nothing there and is never stopped for it (SIGTTOU is blocked around the
// write). The line stays a column short of the terminal's width (TIOCGWINSZ on fd 2 at each
// draw, 80 when unknown), a long name cut at its start behind "...". sf_progress_end blanks the
// line and ends it; so does any line of standard output (sf_printf), and any signal that ends
// the run: begin gives each ending signal that has its default action a handler that blanks the
// line and then acts as the signal would have, and end takes it back. sf_progress_cut blanks
// the line (carriage return, spaces, carriage return) and is safe in a signal handler. Where
// standard error is no terminal none of it writes a byte.
// sf_progress_format, the pure part, writes the line for done of total bytes after seconds on a
// terminal of cols columns to out (cap bytes, terminated) and returns its length: sizes in B,
// KiB, MiB or GiB with one decimal cut, not rounded; the percent cut; the time left at the rate
// so far, rounded up to a second ("12 s", "3 min 5 s", "2 h 10 min"), left out while no byte is
// done. The name is escaped whole: every control byte as text, a line end included (\n, \033),
// and so are bytes that are no valid UTF-8 and characters that cannot be shown (in octal); the
// others are measured in columns (wcwidth: a wide character takes two) and never cut in two.
// utf8: the terminal shows UTF-8 (the user's locale says so); otherwise every byte past ASCII
// is escaped.

// The line waits this long before it first shows, so a quick edit prints nothing, and is then
// drawn again at most this often. Between two looks at the clock at least this many bytes go
// by: one clock read per MiB costs nothing next to the MiB's reads and writes.
static const double first_draw = 1.0;
static const double redraw = 0.25;
static const uint64_t look_every = 1u << 20;

// The widest line drawn, whatever the terminal's width.
enum { max_width = 512 };

static bool active = false;        // begun on a terminal and not ended
static const char *verb_word = ""; // "ins", "rem", ...
static const char *done_word = ""; // "moved", "copied", ...
static char *shown_name = nullptr; // the name as given, escaped when the line is made
static bool utf8_terminal = false; // the terminal shows UTF-8 (by the user's locale)
static uint64_t total_bytes = 0, done_bytes = 0, next_look = 0;
static double start_time = 0, next_draw = 0;
static unsigned width = 80;        // columns of the terminal on fd 2

// Columns the last line drawn took: the handler below blanks that many.
static volatile sig_atomic_t drawn = 0;

static double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// ---- Formatting -------------------------------------------------------------------------------

// Bytes in the largest unit they reach, with one decimal cut (not rounded), so a size never
// reads as 1024.0 of a unit.
static void format_size(char *out, size_t cap, uint64_t n) {
  static const char *units[] = {"KiB", "MiB", "GiB"};
  if (n < 1024) {
    snprintf(out, cap, "%llu B", static_cast<unsigned long long>(n));
    return;
  }
  int u = 0;
  uint64_t unit = 1024;
  while (u < 2 && n >= unit * 1024) {
    unit *= 1024;
    u++;
  }
  uint64_t tenths = n * 10 / unit;
  snprintf(out, cap, "%llu.%llu %s", static_cast<unsigned long long>(tenths / 10),
           static_cast<unsigned long long>(tenths % 10), units[u]);
}

static void format_time(char *out, size_t cap, uint64_t s) {
  if (s < 60)
    snprintf(out, cap, "%llu s", static_cast<unsigned long long>(s));
  else if (s < 3600)
    snprintf(out, cap, "%llu min %llu s", static_cast<unsigned long long>(s / 60),
             static_cast<unsigned long long>(s % 60));
  else
    snprintf(out, cap, "%llu h %llu min", static_cast<unsigned long long>(s / 3600),
             static_cast<unsigned long long>(s / 60 % 60));
}

// Whether the terminal shows UTF-8, by the user's locale (LC_ALL, LC_CTYPE, LANG): its
// character set, or where that locale is not installed, its name.
static bool terminal_takes_utf8() {
  locale_t loc = newlocale(LC_CTYPE_MASK, "", nullptr);
  if (loc) {
    bool utf8 = strcmp(nl_langinfo_l(CODESET, loc), "UTF-8") == 0;
    freelocale(loc);
    return utf8;
  }
  static const char *const vars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  const char *name = nullptr;
  for (const char *var : vars) {
    name = getenv(var);
    if (name && *name) break;
  }
  return name && (strcasestr(name, "UTF-8") || strcasestr(name, "utf8"));
}

// ---- The name, escaped whole and measured in columns ------------------------------------------

// The widths of characters come from a UTF-8 locale of the program's own (the C library's
// built-in one, else the user's), used only while a name is measured, so that the rest of the
// run keeps the locale it started with. None at all: every byte past ASCII is shown escaped.
static locale_t width_locale() {
  static locale_t loc = nullptr;
  static bool tried = false;
  if (!tried) {
    tried = true;
    loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (!loc) {
      loc = newlocale(LC_CTYPE_MASK, "", nullptr);
      if (loc && strcmp(nl_langinfo_l(CODESET, loc), "UTF-8") != 0) {
        freelocale(loc);
        loc = nullptr;
      }
    }
  }
  return loc;
}

// One piece of the name as the line shows it: a character as it is, or a byte or character
// escaped as text, which the line never cuts in two.
struct s_unit {
  char text[16];
  size_t len;   // bytes of text
  size_t used;  // bytes of the name it stands for
  size_t cols;  // columns it takes
};

static size_t octal(unsigned char c, char *out) {
  out[0] = '\\';
  out[1] = static_cast<char>('0' + (c >> 6));
  out[2] = static_cast<char>('0' + (c >> 3 & 7));
  out[3] = static_cast<char>('0' + (c & 7));
  return 4;
}

static void escape_bytes(const unsigned char *s, size_t n, s_unit *u) {
  u->len = 0;
  for (size_t k = 0; k < n; k++) u->len += octal(s[k], u->text + u->len);
  u->used = n;
  u->cols = u->len;
}

// The length of the UTF-8 sequence at s (n bytes left) and its code point, or 0 when it is no
// valid sequence (a stray continuation byte, a cut sequence, an overlong form, a surrogate).
static size_t utf8_at(const unsigned char *s, size_t n, wchar_t *cp) {
  unsigned c = s[0];
  size_t len = c >= 0xC2 && c <= 0xDF   ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
  if (len == 0 || len > n) return 0;
  unsigned v = c & (0x7F >> len);
  for (size_t k = 1; k < len; k++) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    v = v << 6 | (s[k] & 0x3F);
  }
  if (len == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) return 0;
  if (len == 4 && (v < 0x10000 || v > 0x10FFFF)) return 0;
  *cp = static_cast<wchar_t>(v);
  return len;
}

// The unit at s (n bytes left, n > 0). Every control byte is escaped, a line end included
// (the line must stay one row): \a \b \t \n \v \f \r by their C names, the rest in octal, as
// are DEL, UTF-8's C1 controls, bytes that are no valid UTF-8 and characters the locale cannot
// show. Where the terminal takes no UTF-8 (utf8 false) every byte past ASCII is escaped.
static void unit_at(const unsigned char *s, size_t n, bool utf8, s_unit *u) {
  unsigned char c = s[0];
  if (c < 0x80) {
    const char *name = c == '\a' ? "a" : c == '\b' ? "b" : c == '\t' ? "t" : c == '\n' ? "n"
                     : c == '\v' ? "v" : c == '\f' ? "f" : c == '\r' ? "r" : nullptr;
    if (name) {
      u->text[0] = '\\';
      u->text[1] = name[0];
      u->len = u->cols = 2;
      u->used = 1;
    } else if (c < 0x20 || c == 0x7F) {
      escape_bytes(s, 1, u);
    } else {
      u->text[0] = static_cast<char>(c);
      u->len = u->cols = u->used = 1;
    }
    return;
  }
  wchar_t cp = 0;
  size_t len = utf8 && width_locale() ? utf8_at(s, n, &cp) : 0;
  if (len == 0) return escape_bytes(s, 1, u);
  int w = cp < 0xA0 ? -1 : wcwidth(cp);
  if (w < 0) return escape_bytes(s, len, u);
  memcpy(u->text, s, len);
  u->len = u->used = len;
  u->cols = static_cast<size_t>(w);
}

// Columns the whole name takes as shown.
static size_t name_columns(const unsigned char *s, size_t n, bool utf8) {
  size_t c = 0;
  s_unit u;
  for (size_t i = 0; i < n; i += u.used) {
    unit_at(s + i, n - i, utf8, &u);
    c += u.cols;
  }
  return c;
}

// Writes the name from byte `from` on as shown to out (at most cap bytes, whole units only);
// returns the bytes written and adds the columns to *cols.
static size_t show_name(const unsigned char *s, size_t n, size_t from, bool utf8, char *out,
                        size_t cap, size_t *cols) {
  size_t k = 0;
  s_unit u;
  for (size_t i = from; i < n; i += u.used) {
    unit_at(s + i, n - i, utf8, &u);
    if (k + u.len > cap) break;
    memcpy(out + k, u.text, u.len);
    k += u.len;
    *cols += u.cols;
  }
  return k;
}

// Where the name must begin so that what follows takes at most k columns: whole units are
// dropped from its start.
static size_t skip_to_last_columns(const unsigned char *s, size_t n, bool utf8, size_t total,
                                   size_t k) {
  size_t i = 0;
  s_unit u;
  while (i < n && total > k) {
    unit_at(s + i, n - i, utf8, &u);
    total -= u.cols;
    i += u.used;
  }
  return i;
}

// Appends n bytes of ASCII to line (cap bytes, *len used), as far as they fit.
static void append(char *line, size_t cap, size_t *len, size_t *cols, const char *p, size_t n) {
  if (n > cap - *len) n = cap - *len;
  memcpy(line + *len, p, n);
  *len += n;
  *cols += n;
}

// The line and the columns it takes. The verb and the figures are ASCII.
static size_t format_line(char *out, size_t cap, const char *verb, const char *name,
                          const char *what, uint64_t done, uint64_t total, double seconds,
                          unsigned cols, bool utf8, size_t *line_cols) {
  *line_cols = 0;
  if (cap == 0) return 0;
  if (done > total) done = total;
  char d[32], t[32], left[48] = "";
  format_size(d, sizeof d, done);
  format_size(t, sizeof t, total);
  unsigned pct = total == 0 ? 100u : static_cast<unsigned>(done * 100 / total);
  // The time left at the rate so far, rounded up; unknown before the first byte.
  if (done > 0 && seconds > 0) {
    double rest = seconds * static_cast<double>(total - done) / static_cast<double>(done);
    char r[32];
    format_time(r, sizeof r, static_cast<uint64_t>(ceil(rest)));
    snprintf(left, sizeof left, ", %s left", r);
  }
  char figures[160];
  int fn = snprintf(figures, sizeof figures, ": %s of %s %s, %u %%%s", d, t, what, pct, left);
  size_t flen = fn < 0 ? 0 : static_cast<size_t>(fn) < sizeof figures ? static_cast<size_t>(fn)
                                                                      : sizeof figures - 1;
  // The line stays a column short of the terminal's width, so it never wraps. A name too long
  // for it keeps its end, where the file's own name is, after "...".
  size_t room = cols > 1 ? cols - 1 : 0;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(name);
  size_t vlen = strlen(verb), nlen = strlen(name);
  size_t fixed = vlen + 1 + flen;
  size_t ncols = name_columns(s, nlen, utf8);
  bool cut = fixed + ncols > room;
  size_t from = cut ? skip_to_last_columns(s, nlen, utf8, ncols,
                                           room > fixed + 3 ? room - fixed - 3 : 0)
                    : 0;
  char line[max_width * 4 + 256];
  size_t len = 0, lcols = 0;
  append(line, sizeof line, &len, &lcols, verb, vlen);
  append(line, sizeof line, &len, &lcols, " ", 1);
  if (cut) append(line, sizeof line, &len, &lcols, "...", 3);
  size_t name_room = sizeof line - len > flen ? sizeof line - len - flen : 0;
  len += show_name(s, nlen, from, utf8, line + len, name_room, &lcols);
  append(line, sizeof line, &len, &lcols, figures, flen);
  // A terminal narrower than the figures gets as much of the line as fits; the name is then
  // gone from it but for characters of no width.
  if (lcols > room) {
    size_t c = 0, i = 0;
    for (; i < len; i++) {
      bool starts = (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
      if (starts && c++ == room) break;
    }
    len = i;
    lcols = room;
  }
  if (len >= cap) len = cap - 1;
  memcpy(out, line, len);
  out[len] = '\0';
  *line_cols = lcols;
  return len;
}

// The same, with the widths of characters taken from the UTF-8 locale for as long as it runs.
static size_t format_measured(char *out, size_t cap, const char *verb, const char *name,
                              const char *what, uint64_t done, uint64_t total, double seconds,
                              unsigned cols, bool utf8, size_t *line_cols) {
  locale_t loc = utf8 ? width_locale() : nullptr;
  locale_t old = loc ? uselocale(loc) : nullptr;
  size_t len = format_line(out, cap, verb, name, what, done, total, seconds, cols, utf8, line_cols);
  if (loc) uselocale(old);
  return len;
}

size_t sf_progress_format(char *out, size_t cap, const char *verb, const char *name,
                          const char *what, uint64_t done, uint64_t total, double seconds,
                          unsigned cols, bool utf8) {
  size_t line_cols;
  return format_measured(out, cap, verb, name, what, done, total, seconds, cols, utf8, &line_cols);
}

// ---- The line on the terminal -----------------------------------------------------------------

// Only the terminal's foreground job may draw on it: a job in the background would write over
// the shell's prompt, and with `stty tostop` be stopped by SIGTTOU in the middle of its edit.
// Asked before every write (the user may move the job to the background at any time). A
// terminal that is not this process's controlling one has no jobs to mind. Safe in a signal
// handler.
static bool in_foreground() {
  pid_t fg = tcgetpgrp(2);
  if (fg < 0) return errno == ENOTTY;
  return fg == getpgrp();
}

// Writes b to the terminal when this run is its foreground job (*written). SIGTTOU is blocked
// meanwhile: a job moved to the background between the look and the write then writes this
// once instead of being stopped. False when the write failed. Safe in a signal handler.
static bool write_in_foreground(const char *b, size_t k, bool *written) {
  int err = errno;
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, &old);
  *written = in_foreground();
  bool ok = !*written || kit_write_all(2, b, k);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (ok) errno = err;
  return ok;
}

// Blanks the line drawn last and puts the cursor back at its start: a carriage return, spaces
// and a carriage return, which every terminal understands. A job in the background leaves it.
// Safe in a signal handler.
void sf_progress_cut() {
  sig_atomic_t n = drawn;
  if (n <= 0) return;
  if (n >= static_cast<sig_atomic_t>(width)) n = static_cast<sig_atomic_t>(width) - 1;
  char b[max_width + 2];
  size_t k = 0;
  b[k++] = '\r';
  for (sig_atomic_t i = 0; i < n && k < sizeof b - 1; i++) b[k++] = ' ';
  b[k++] = '\r';
  drawn = 0;
  bool written;
  write_in_foreground(b, k, &written);
}

void sf_progress_begin(const char *verb, const char *name, const char *what, uint64_t total) {
  sf_progress_end();
  if (isatty(2) != 1) return;
  // The name is escaped when the line is made, whole: see unit_at.
  shown_name = strdup(name);
  if (!shown_name) return;
  utf8_terminal = terminal_takes_utf8();
  struct winsize ws;
  width = ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  if (width > max_width) width = max_width;
  verb_word = verb;
  done_word = what;
  total_bytes = total;
  done_bytes = 0;
  next_look = look_every;
  start_time = now();
  next_draw = start_time + first_draw;
  // A signal that ends the run while the line shows takes it away first, so the shell's
  // prompt starts on a clean line; then it acts as it would have.
  kit_on_end(sf_progress_cut);
  active = true;
}

static void draw(double t) {
  // The width now: a window made narrower meanwhile gets a line that fits it.
  struct winsize ws;
  if (ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    width = ws.ws_col < max_width ? ws.ws_col : static_cast<unsigned>(max_width);
  char line[max_width * 4 + 256];
  size_t cols = 0;
  size_t len = format_measured(line, sizeof line, verb_word, shown_name, done_word, done_bytes,
                               total_bytes, t - start_time, width, utf8_terminal, &cols);
  // Spaces blank what a longer line before left, as far as the width allows; the handler
  // blanks the wider of the two.
  size_t room = width > 1 ? width - 1 : 0;
  size_t before = static_cast<size_t>(drawn) < room ? static_cast<size_t>(drawn) : room;
  size_t pad = before > cols ? before - cols : 0;
  if (static_cast<size_t>(drawn) < cols) drawn = static_cast<sig_atomic_t>(cols);
  char b[sizeof line + max_width + 2];
  size_t k = 0;
  b[k++] = '\r';
  memcpy(b + k, line, len);
  k += len;
  for (size_t i = 0; i < pad; i++) b[k++] = ' ';
  // A terminal that cannot take the line (gone, full) gets no more of them. A job in the
  // background draws nothing, and has nothing on the screen to blank later.
  bool written = false;
  if (!write_in_foreground(b, k, &written)) active = false;
  drawn = written ? static_cast<sig_atomic_t>(cols + pad) : 0;
}

void sf_progress_tick(uint64_t n) {
  if (!active) return;
  done_bytes += n;
  if (done_bytes < next_look) return;
  next_look = done_bytes + look_every;
  double t = now();
  if (t < next_draw) return;
  next_draw = t + redraw;
  draw(t);
}

void sf_progress_end() {
  sf_progress_cut();
  active = false;
  free(shown_name);
  shown_name = nullptr;
}
