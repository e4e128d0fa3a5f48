// SPDX-License-Identifier: MIT
// A progress line on standard error while a long edit runs, for a person at a terminal: shown
// once the edit has run for a second, rewritten a few times a second, cleared before any line
// of standard output and before a signal ends the run. Nothing at all when standard error is
// not a terminal.

#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "common/output.h"
#include "common/signals.h"
#include "safefile.h"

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
static char *shown_name = nullptr; // the name as the kit shows names on a terminal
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

// Columns a piece of UTF-8 takes: every byte but a continuation byte starts a character.
static size_t columns(const char *s, size_t n) {
  size_t c = 0;
  for (size_t i = 0; i < n; i++) c += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
  return c;
}

// Where the last k columns of s (n bytes) begin, at a character's first byte.
static size_t last_columns(const char *s, size_t n, size_t k) {
  size_t i = n;
  while (i > 0 && k > 0) {
    i--;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) k--;
  }
  while (i < n && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i++;
  return i;
}

size_t sf_progress_format(char *out, size_t cap, const char *verb, const char *shown,
                          const char *what, uint64_t done, uint64_t total, double seconds,
                          unsigned cols) {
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
  size_t flen = fn < 0 ? 0 : static_cast<size_t>(fn);
  // The line stays a column short of the terminal's width, so it never wraps. A name too long
  // for it keeps its end, where the file's own name is, after "...".
  size_t room = cols > 1 ? cols - 1 : 0;
  size_t vlen = strlen(verb), nlen = strlen(shown);
  size_t fixed = vlen + 1 + columns(figures, flen);
  size_t from = 0;
  bool cut = fixed + columns(shown, nlen) > room;
  if (cut) from = last_columns(shown, nlen, room > fixed + 3 ? room - fixed - 3 : 0);
  char line[max_width * 4 + 256];
  int n = snprintf(line, sizeof line, "%s %s%.*s%s", verb, cut ? "..." : "",
                   static_cast<int>(nlen - from), shown + from, figures);
  size_t len = n < 0 ? 0 : static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
                                                                 : sizeof line - 1;
  // A terminal narrower than the figures gets as much of the line as fits.
  if (columns(line, len) > room) {
    size_t c = 0, i = 0;
    for (; i < len; i++) {
      bool starts = (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
      if (starts && c++ == room) break;
    }
    len = i;
  }
  if (len >= cap) len = cap - 1;
  memcpy(out, line, len);
  out[len] = '\0';
  return len;
}

// ---- The line on the terminal -----------------------------------------------------------------

// Blanks the line drawn last and puts the cursor back at its start: a carriage return, spaces
// and a carriage return, which every terminal understands. Safe in a signal handler.
void sf_progress_cut() {
  sig_atomic_t n = drawn;
  if (n <= 0) return;
  char b[max_width + 2];
  size_t k = 0;
  b[k++] = '\r';
  for (sig_atomic_t i = 0; i < n && k < sizeof b - 1; i++) b[k++] = ' ';
  b[k++] = '\r';
  drawn = 0;
  kit_write_all(2, b, k);
}

void sf_progress_begin(const char *verb, const char *name, const char *what, uint64_t total) {
  sf_progress_end();
  if (isatty(2) != 1) return;
  // The name as the kit shows it on a terminal, so that it cannot drive the terminal.
  size_t n = strlen(name);
  shown_name = static_cast<char *>(malloc(n * KIT_NAME_OUT_MAX + KIT_NAME_OUT_MAX + 1));
  if (!shown_name) return;
  KitNameState st = {false};
  size_t k = 0;
  for (size_t i = 0; i < n; i++) k += kit_name_feed(&st, static_cast<unsigned char>(name[i]),
                                                    shown_name + k);
  k += kit_name_end(&st, shown_name + k);
  shown_name[k] = '\0';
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
  char line[max_width * 4 + 256];
  size_t len = sf_progress_format(line, sizeof line, verb_word, shown_name, done_word, done_bytes,
                                  total_bytes, t - start_time, width);
  size_t cols = columns(line, len);
  // Spaces blank what a longer line before left; the handler blanks the wider of the two.
  size_t pad = static_cast<size_t>(drawn) > cols ? static_cast<size_t>(drawn) - cols : 0;
  if (static_cast<size_t>(drawn) < cols) drawn = static_cast<sig_atomic_t>(cols);
  char b[sizeof line + max_width + 2];
  size_t k = 0;
  b[k++] = '\r';
  memcpy(b + k, line, len);
  k += len;
  for (size_t i = 0; i < pad; i++) b[k++] = ' ';
  // A terminal that cannot take the line (gone, full) gets no more of them.
  if (!kit_write_all(2, b, k)) active = false;
  drawn = static_cast<sig_atomic_t>(cols + pad);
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
