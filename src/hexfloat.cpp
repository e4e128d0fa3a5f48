// SPDX-License-Identifier: MIT
// hexfloat: shows which 32-bit float four bytes hold. The user types
// hexadecimal digits; the last eight typed are four bytes in file order (the
// first byte typed is the float's least significant byte), and after every
// digit one line shows them with the float's value. Escape ends the run.
#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/streams.h"
#include "console.h"

// ---- Digits and bytes -------------------------------------------------------
enum { ndigits = 8, nbytes = ndigits / 2 };  // digits kept, and the bytes of the float they make
enum { radix = 16 };                         // a digit is one nibble: 0-15
enum { letter_value = 10 };                  // what 'a', the first letter digit, stands for

// ---- Process-wide state ----------------------------------------------------
// All of it file-local, as in every program of the kit.
static char digits[ndigits];            // last eight accepted digits, oldest first, lower case
static unsigned char nibbles[ndigits];  // value 0-15 of each digit, recomputed before every line
static unsigned char bytes[nbytes];     // byte k = 16 * nibble 2k + nibble 2k+1
static bool echo_lines = false;         // each line also to the terminal on standard error

// ---- Conversion and display -------------------------------------------------

// Each pair of digits is one byte, the first digit of the pair its high half.
static void convert(void) {
  for (int i = 0; i < ndigits; i++) {
    nibbles[i] = static_cast<unsigned char>(digits[i] <= '9' ? digits[i] - '0'
                                                              : digits[i] - 'a' + letter_value);
  }
  for (int k = 0; k < nbytes; k++) {
    bytes[k] = static_cast<unsigned char>(nibbles[2 * k] * radix + nibbles[2 * k + 1]);
  }
}

// Prints the digits and the value of the bytes read as a little-endian float.
// Finite values go through printf's "%8.4f", which converts exactly (every
// integer digit, correct rounding at the fourth decimal, "-0.0000" when the
// sign bit is set and the value rounds to zero). When all exponent bits are
// set the C library would print "inf" or "nan"; the field then says +INF,
// -INF, +NAN or -NAN instead, with the sign bit's sign.
// Returns 1 when the line went out, 0 when it could not be written.
static int show(void) {
  uint32_t bits = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                  static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  const char *d = digits;
  char line[128];  // at most 14 + 44 + 1 characters: the largest float's value is 44 wide
  int n;
  if ((bits >> 23 & 0xFF) == 0xFF) {
    const char *text;
    if (bits & 0x7FFFFF) {
      text = bits >> 31 ? "-NAN" : "+NAN";
    } else {
      text = bits >> 31 ? "-INF" : "+INF";
    }
    n = snprintf(line, sizeof line, "%c%c %c%c %c%c %c%c - %8s\n", d[0], d[1], d[2], d[3], d[4], d[5],
                 d[6], d[7], text);
  } else {
    float value;
    memcpy(&value, &bits, sizeof value);
    n = snprintf(line, sizeof line, "%c%c %c%c %c%c %c%c - %8.4f\n", d[0], d[1], d[2], d[3], d[4], d[5],
                 d[6], d[7], static_cast<double>(value));
  }
  if (n < 0 || static_cast<size_t>(n) >= sizeof line) return 0;
  // Every line goes out as soon as it is printed, whatever standard output
  // is: a pipe to tee shows it while one types, and a signal that ends the
  // run cannot take a line already shown along with it.
  if (fwrite(line, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n) || fflush(stdout) != 0)
    return 0;
  // The copy on the terminal is only for the eye: the line is in the file
  // already, and a terminal that cannot take it any more ends the run at
  // the next key read.
  if (echo_lines && !kit_write_all(2, line, static_cast<size_t>(n))) echo_lines = false;
  return 1;
}

// Lines into a file reach no eye: they are shown on standard error too when
// that is a terminal. Not into a pipe or a socket, whose reader (tee, a pager)
// shows them itself or has its own use for them, nor into a device such as
// /dev/null (also where standard output was closed), which asks for none.
static bool lines_unseen(void) {
  struct stat st;
  if (isatty(1) || !isatty(2) || fstat(1, &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

// ---- Main loop ----------------------------------------------------------------

// What --help and --version print: the text, flushed, is the whole run.
// Returns the exit status.
static int say_and_end(const char *text) {
  if (fputs(text, stdout) >= 0 && fflush(stdout) == 0) return 0;
  int err = errno;
  fprintf(stderr, "hexfloat: cannot write to standard output: %s\n", strerror(err));
  return 1;
}

int main(int argc, char **argv) {
  // Before anything is opened: the terminal opened for keys must not become
  // standard output when that was closed.
  if (!con_std_fds()) return 1;
  // Any other argument is ignored, as it always was.
  if (argc >= 2 && strcmp(argv[1], "--help") == 0)
    return say_and_end("Usage: hexfloat\n"
                       " type hex digits; the last eight are shown as a 32-bit float; Escape ends\n");
  if (argc >= 2 && strcmp(argv[1], "--version") == 0)
    return say_and_end("SnipKit " SNIPKIT_VERSION "\n");
  // Keys come from the controlling terminal, not from standard input, so the
  // converter also works with its input or output redirected. Without one it
  // would wait for ever for a key that cannot come.
  if (!con_open_keys()) {
    printf("hexfloat: no terminal to read keys from\n");
    return 1;
  }
  echo_lines = lines_unseen();
  memset(digits, '0', sizeof digits);
  for (;;) {
    convert();
    if (!show()) {
      int err = errno;
      con_close_discarding_keys();
      fprintf(stderr, "hexfloat: cannot write to standard output: %s\n", strerror(err));
      return 1;
    }
    int c;
    for (;;) {
      int key = con_readkey();
      if (key == -2) {
        // The reader of the lines has gone (`hexfloat | head -3` after its
        // third line): end now, as a writer in a pipeline ends at its next
        // line, by SIGPIPE (whose handler gives the terminal back first).
        // Where SIGPIPE is ignored, that next line would fail with EPIPE.
        // Keys typed ahead go with the run: none of them reaches the shell.
        con_close_discarding_keys();
        raise(SIGPIPE);
        fprintf(stderr, "hexfloat: cannot write to standard output: %s\n", strerror(EPIPE));
        return 1;
      }
      if (key < 0) {
        // The terminal hung up or can no longer be read: no key will ever
        // come, and waiting again would only spin.
        con_close_discarding_keys();
        printf("hexfloat: the terminal is gone\n");
        return 1;
      }
      c = tolower(key) & 0xFF;
      if (c == 0x1B) {
        con_close();
        return 0;
      }
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) break;
    }
    // The oldest digit drops out; the new one is the last.
    memmove(digits, digits + 1, ndigits - 1);
    digits[ndigits - 1] = static_cast<char>(c);
  }
}
