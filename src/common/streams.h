// SPDX-License-Identifier: MIT
// What every program of the kit does the same way with its standard streams:
// makes sure fds 0 to 2 exist, writes a buffer whole, and shows a file name on
// a terminal so that the name cannot drive it. Header-only; each program
// links its own copy, so the programs still share nothing at run time.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <unistd.h>

// ---- fds 0 to 2 -----------------------------------------------------------
// Opens /dev/null on each of fds 0, 1 and 2 that is closed, so that no file
// the program opens later becomes one of its standard streams and takes the
// output meant for it. Call it first, before anything is opened. False when
// /dev/null cannot be opened.
static inline bool kit_std_fds_open(void) {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, since those below it are open.
    int n = open("/dev/null", O_RDWR | O_NOCTTY);
    if (n < 0) return false;
    if (n != fd) {
      bool moved = dup2(n, fd) == fd;
      close(n);
      if (!moved) return false;
    }
  }
  return true;
}

// ---- Writing a buffer whole -------------------------------------------------
// Writes all n bytes to fd, going on after short writes and interrupted calls
// (EINTR). A descriptor that someone left non-blocking is waited on while it
// is full, as a blocking one would be. A write that takes nothing (returns 0)
// would be tried for ever: it is a failure with errno EIO. True when all went
// out; false with errno saying why otherwise.
static inline bool kit_write_all(int fd, const void *buf, size_t n) {
  const char *b = static_cast<const char *>(buf);
  while (n > 0) {
    ssize_t r = write(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      return false;
    }
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// ---- A file name on a terminal ----------------------------------------------
// On a terminal every control byte is written as text, so that a name cannot
// move the cursor, retitle the window or clear the screen: \a \b \t \v \f \r
// by their C names, ESC as \033, the others and DEL as three octal digits
// (\001, \177). UTF-8's two-byte C1 controls (C2 80 to C2 9F) are control
// bytes too, since some terminals obey them: \302\233. A line end stays a line
// end (the rule also runs over whole output lines, whose line ends are their
// own), and a backslash stays itself. Every other byte, UTF-8 included, is
// written as it is. Programs apply it only when the output is a terminal.
//
// The rule is fed byte by byte, so a name may come in pieces of any size: a
// C2 that ends a piece waits in the state for the byte that tells what it is.
struct KitNameState {
  bool c2_held;
};

// Bytes one call of kit_name_feed or kit_name_end writes at most.
enum { KIT_NAME_OUT_MAX = 8 };

static inline size_t kit_octal(unsigned char c, char *out) {
  out[0] = '\\';
  out[1] = static_cast<char>('0' + (c >> 6));
  out[2] = static_cast<char>('0' + (c >> 3 & 7));
  out[3] = static_cast<char>('0' + (c & 7));
  return 4;
}

// Feeds one byte; writes what is to be shown for it (0 to KIT_NAME_OUT_MAX
// bytes) to out and returns how many.
static inline size_t kit_name_feed(KitNameState *st, unsigned char c, char *out) {
  size_t k = 0;
  if (st->c2_held) {
    st->c2_held = false;
    if ((c & 0xE0) == 0x80) {
      k = kit_octal(0xC2, out);
      return k + kit_octal(c, out + k);
    }
    out[k++] = '\xC2';
  }
  if (c == 0xC2) {
    st->c2_held = true;
    return k;
  }
  if ((c < 0x20 && c != '\n') || c == 0x7F) {
    const char *name = c == '\a' ? "a" : c == '\b' ? "b" : c == '\t' ? "t" : c == '\v' ? "v"
                     : c == '\f' ? "f" : c == '\r' ? "r" : nullptr;
    if (!name) return k + kit_octal(c, out + k);
    out[k++] = '\\';
    out[k++] = name[0];
    return k;
  }
  out[k++] = static_cast<char>(c);
  return k;
}

// The name (or the output) has ended: a C2 still held was no C1 control and
// is written as it is. Returns how many bytes it wrote to out (0 or 1).
static inline size_t kit_name_end(KitNameState *st, char *out) {
  if (!st->c2_held) return 0;
  st->c2_held = false;
  out[0] = '\xC2';
  return 1;
}
