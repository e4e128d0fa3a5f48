// SPDX-License-Identifier: MIT
// datlens: a full-screen viewer that shows the 400 bytes at a position of one
// file at once as tables of 32-bit integers, floats, signed and unsigned
// 16-bit integers and bytes, and as two rows of raw glyphs. The arrow keys
// move the position, Home, End and the page keys jump, a typed number and
// Enter go to that position; Escape ends. The file is only ever read.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/streams.h"
#include "console.h"

// ---- Shape of the screen ----------------------------------------------------
enum { numl = 7, numf = 5, numi = 11, numw = 13, numb = 19 };  // values per table row
enum { lns = 4 };                                              // rows per table
enum { parts = 5 };                                            // tables
enum { window = 400 };                                         // bytes read at pos
enum { row_room = 128 };  // one table row as text: at most 78 columns, and no cell overflows
enum { page = 2 * CON_COLS };  // Page Up and Page Down move by what the glyph rows show
enum { goRoom = 15 };          // characters of a typed position: "0x" and 8 digits with room

// The key bytes the loop acts on. An arrow comes as the lead byte 0 and its
// scan code, and a capital H, K, M or P as the same byte alone; the other
// keys count only as scan codes, so a typed G, I, O or Q moves nothing.
enum { kUp = 0x48, kLeft = 0x4B, kRight = 0x4D, kDown = 0x50,
       kHome = 0x47, kEnd = 0x4F, kPgUp = 0x49, kPgDn = 0x51,
       kEsc = 0x1B, kCtrlL = 0x0C };

// ---- Viewer state -------------------------------------------------------------
// All of it file-local, as in every program of the kit.
static int16_t chLine = 21;                // first of the two glyph rows
static int16_t infoLine = static_cast<int16_t>(chLine + 2);
static const char types[parts] = {'L', 'F', 'I', 'W', 'B'};  // letters of the tables l f i w b
static uint32_t pos = 0;                   // offset of the window's first byte
static uint32_t sizeIn = 0;                // the file's size, measured once at start
static int fin = -1;                       // the file, open read-only
static unsigned char buf[window];          // the window as read at pos
static int bufLen = 0;                     // bytes of buf that the file delivered
static int readErr = 0;                    // why the window stopped short, 0 at the end of file
static int32_t l[lns * numl];              // the views: the first bytes of buf,
static float f[lns * numf];                // read little-endian as each type
static int16_t i[lns * numi];
static uint16_t w[lns * numw];
static uint8_t b[lns * numb];
static unsigned char ch[2 * CON_COLS];
static unsigned char *TextScreen = nullptr;  // the screen memory the glyph rows go to

static int small = -1;                     // 1 while the terminal is too small for the screen
static char goText[goRoom + 1];            // the position being typed, goLen characters
static int goLen = 0;
static const char *goNotice = nullptr;     // why the last typed position went nowhere

// ---- Helpers ------------------------------------------------------------------

// A standard-output failure ends the run with one line saying so.
[[noreturn]] static void output_failed(int err) {
  fprintf(stderr, "datlens: cannot write to standard output: %s\n", strerror(err));
  exit(1);
}

// The usage text; ends the program with status (0 when it was asked for).
[[noreturn]] static void help(int status) {
  printf("Usage : datlens infile\n");
  printf(" by snipkit-dev@example.org\n");
  if (fflush(stdout) != 0) output_failed(errno);
  exit(status);
}

// Prints a file name inside a message. On a terminal it is shown by the kit's
// rule for names (common/streams.h), so a name cannot drive the terminal; into
// a file or pipe it goes byte for byte.
static void print_name(const char *name) {
  if (!isatty(1)) {
    fputs(name, stdout);
    return;
  }
  KitNameState st = {false};
  char out[KIT_NAME_OUT_MAX];
  for (const char *p = name; *p; p++)
    fwrite(out, 1, kit_name_feed(&st, static_cast<unsigned char>(*p), out), stdout);
  fwrite(out, 1, kit_name_end(&st, out), stdout);
}

// Little-endian values from the bytes of buf, whatever the host's order.
static uint16_t le16(int at) {
  return static_cast<uint16_t>(buf[at] | buf[at + 1] << 8);
}
static uint32_t le32(int at) {
  return static_cast<uint32_t>(buf[at]) | static_cast<uint32_t>(buf[at + 1]) << 8 |
         static_cast<uint32_t>(buf[at + 2]) << 16 | static_cast<uint32_t>(buf[at + 3]) << 24;
}

// Whether the element of s bytes at index k lies wholly inside what was read;
// cells of elements that reach past the end are drawn blank.
static bool inside(int k, int s) { return (k + 1) * s <= bufLen; }

// Writes a number in decimal, right-aligned in width columns and with a
// minus sign when it is negative, as printf's "%*lu" and "%*i" write it;
// returns the columns used. The tables hold 200 integers per frame, and this
// takes a small part of what printf takes for each.
static int decimal_cell(char *out, int width, uint32_t magnitude, bool negative) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits[n++] = '-';
  int used = 0;
  while (used < width - n) out[used++] = ' ';
  while (n > 0) out[used++] = digits[--n];
  return used;
}

// One float cell. Infinities and NaNs get words of their own by the sign
// bit, since the C library's "inf"/"nan" would hide the sign of a NaN.
static int float_cell(char *out, int width, int k) {
  uint32_t bits;
  memcpy(&bits, &f[k], sizeof bits);
  const char *sign = bits >> 31 ? "-" : "+";
  char text[32];
  int n;
  if ((bits >> 23 & 0xFF) == 0xFF) {
    char word[8];
    snprintf(word, sizeof word, "%s%s", sign, (bits & 0x7FFFFF) == 0 ? "INF" : "NAN");
    n = snprintf(text, sizeof text, "%*s", width, word);
  } else {
    n = snprintf(text, sizeof text, "%*e", width, static_cast<double>(f[k]));
  }
  // A float's "%e" takes 13 columns at most, so nothing is ever cut here.
  if (n < 0) n = 0;
  if (n > static_cast<int>(sizeof text) - 1) n = static_cast<int>(sizeof text) - 1;
  memcpy(out, text, static_cast<size_t>(n));
  return n;
}

// ---- The window -------------------------------------------------------------

// Reads the window at pos and refreshes the views. Bytes past the end of the
// file are zero in buf, so no view holds bytes of an earlier position. A read
// error (a bad block of a disk) shows what came before it and is kept in
// readErr for the info line, so it is never taken for the end of the file.
static void read_d(void) {
  bufLen = 0;
  readErr = 0;
  while (bufLen < window) {
    ssize_t n = pread(fin, buf + bufLen, static_cast<size_t>(window - bufLen),
                      static_cast<off_t>(pos) + bufLen);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readErr = errno;
    if (n <= 0) break;
    bufLen += static_cast<int>(n);
  }
  memset(buf + bufLen, 0, static_cast<size_t>(window - bufLen));
  for (int k = 0; k < lns * numl; k++) l[k] = static_cast<int32_t>(le32(k * 4));
  for (int k = 0; k < lns * numf; k++) {
    uint32_t bits = le32(k * 4);
    memcpy(&f[k], &bits, sizeof bits);
  }
  for (int k = 0; k < lns * numi; k++) i[k] = static_cast<int16_t>(le16(k * 2));
  for (int k = 0; k < lns * numw; k++) w[k] = le16(k * 2);
  for (int k = 0; k < lns * numb; k++) b[k] = buf[k];
  memcpy(ch, buf, sizeof ch);
}

// The cells of the five views, each right-aligned in its table's width: a
// long read unsigned, an int signed, words and bytes as they are.
static int l_cell(char *out, int width, int k) {
  return decimal_cell(out, width, static_cast<uint32_t>(l[k]), false);
}
static int i_cell(char *out, int width, int k) {
  const int v = i[k];
  return decimal_cell(out, width, static_cast<uint32_t>(v < 0 ? -v : v), v < 0);
}
static int w_cell(char *out, int width, int k) { return decimal_cell(out, width, w[k], false); }
static int b_cell(char *out, int width, int k) { return decimal_cell(out, width, b[k], false); }

// One table of lns rows with n cells each, from the cursor on, each row
// printed as one line. Cell k shows element k of s bytes in the table's
// width, or blanks of the same width when that element reaches past the end.
static void draw_table(int width, int n, int s, int (*cell)(char *, int, int)) {
  for (int r = 0; r < lns; r++) {
    char line[row_room];
    int len = 0;
    for (int k = r * n; k < (r + 1) * n; k++) {
      if (inside(k, s)) {
        len += cell(line + len, width, k);
      } else {
        memset(line + len, ' ', static_cast<size_t>(width));
        len += width;
      }
    }
    con_printf("%.*s\n", len, line);
  }
}

// The letters of the five tables in column 80 of their first rows.
static void letters(void) {
  for (int ii = 0; ii < parts; ii++) {
    con_goto(80, 1 + lns * ii);
    con_printf("%c", types[ii]);
  }
}

// A terminal too small for the screen gets one line instead of the tables,
// so that no number is ever cut off: what is needed, what there is, and the
// position. Cut to the width at a space, so no word or number is cut either;
// a narrow terminal gets the short form first.
static void small_notice(int cols, int rows) {
  char full[96], brief[64];
  snprintf(full, sizeof full, "datlens needs %dx%d, this terminal is %dx%d; ps: %lu", CON_COLS,
           static_cast<int>(infoLine), cols, rows, static_cast<unsigned long>(pos));
  snprintf(brief, sizeof brief, "needs %dx%d, has %dx%d; ps: %lu", CON_COLS,
           static_cast<int>(infoLine), cols, rows, static_cast<unsigned long>(pos));
  const char *text = static_cast<int>(strlen(full)) <= cols ? full : brief;
  int n = static_cast<int>(strlen(text));
  if (n > cols) {
    n = cols;
    while (n > 0 && text[n] != ' ') n--;
  }
  for (int c = 1; c <= CON_COLS; c++) con_put(c, 1, ' ');
  con_goto(1, 1);
  con_printf("%.*s", n, text);
}

// Draws the five tables, the glyph rows and the info line from the views.
// Every cell has a fixed width, so a shorter value leaves nothing behind.
static void write_d(void) {
  int cols, rows;
  con_size(&cols, &rows);
  int now_small = cols < CON_COLS || rows < infoLine;
  if (now_small != small) {
    // The whole screen changes: cleared, and the letters again when the
    // tables come back.
    small = now_small;
    con_clear();
    if (!small) letters();
  }
  if (small) {
    small_notice(cols, rows);
    return;
  }
  con_goto(1, 1);
  draw_table(11, numl, 4, l_cell);
  draw_table(14, numf, 4, float_cell);
  draw_table(7, numi, 2, i_cell);
  draw_table(6, numw, 2, w_cell);
  draw_table(4, numb, 1, b_cell);

  // The glyph rows go straight into the screen memory, byte for byte, so a
  // control byte shows as its glyph and never moves the cursor.
  for (int j = 0; j < 2 * CON_COLS; j++)
    TextScreen[(chLine - 1) * CON_ROW_BYTES + 2 * j] = j < bufLen ? ch[j] : ' ';

  con_goto(1, infoLine);
  int n = con_printf("ps: %10lu (%8lXh)", static_cast<unsigned long>(pos),
                     static_cast<unsigned long>(pos));
  // Behind the position: the size, the mark while the position is on the
  // last byte or past it, and then the position being typed, the notice on
  // the last one, or a read error, in that order of precedence. The rest of
  // the line is filled, so the next frame without them leaves nothing of
  // them behind. A read error that does not fit behind a long size is
  // named by its short name (EIO). The cursor stays behind the position.
  char tail[160];
  const int room = CON_COLS - n;
  int t = snprintf(tail, sizeof tail, "  sz: %lu (%lXh)%s", static_cast<unsigned long>(sizeIn),
                   static_cast<unsigned long>(sizeIn),
                   static_cast<uint64_t>(pos) + 1 >= sizeIn ? "  end" : "");
  char *more = tail + t;
  const size_t more_room = sizeof tail - static_cast<size_t>(t);
  if (goLen > 0) {
    snprintf(more, more_room, "  go: %.*s", goLen, goText);
  } else if (goNotice != nullptr) {
    snprintf(more, more_room, "  go: %s", goNotice);
  } else if (readErr) {
    int len = snprintf(more, more_room, "  read error: %s", strerror(readErr));
    const char *name = strerrorname_np(readErr);
    if (t + len > room && name != nullptr) snprintf(more, more_room, "  read error: %s", name);
  }
  con_printf("%-*.*s", room, room, tail);
  con_goto(1 + n, infoLine);
}

// ---- Keys -------------------------------------------------------------------

// Digits by their ASCII codes, whatever the locale says of other bytes.
static bool dec_digit(uint8_t c) { return c >= '0' && c <= '9'; }
static bool hex_digit(uint8_t c) {
  return dec_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
static int digit_value(uint8_t c) {
  return dec_digit(c) ? c - '0' : c >= 'a' ? c - 'a' + 10 : c - 'A' + 10;
}

// Reads the typed position: decimal, or hexadecimal with a 0x prefix or an h
// suffix, as the position line shows it. Returns false when it is neither;
// a value of 2^32 or more comes back as 2^32.
static bool typed_position(uint64_t *value) {
  int from = 0, to = goLen, base = 10;
  if (goLen > 2 && goText[0] == '0' && (goText[1] == 'x' || goText[1] == 'X')) {
    from = 2;
    base = 16;
  } else if (goLen > 1 && goText[goLen - 1] == 'h') {
    to = goLen - 1;
    base = 16;
  }
  uint64_t v = 0;
  for (int k = from; k < to; k++) {
    uint8_t c = static_cast<uint8_t>(goText[k]);
    if (base == 10 ? !dec_digit(c) : !hex_digit(c)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit_value(c));
    if (v > UINT32_MAX) v = static_cast<uint64_t>(UINT32_MAX) + 1;
  }
  *value = v;
  return true;
}

// Whether a key byte does anything; scan is true when it came behind the
// lead byte 0. Every other byte is dropped without a frame. A position is
// begun with a hex digit (the digits and a-f, A-F, none of them an arrow's
// byte) and goes on with those, x and h; Backspace and Enter count only
// while one is being typed.
static bool key_counts(uint8_t key, bool scan) {
  if (key == kUp || key == kLeft || key == kRight || key == kDown) return true;
  if (key == kEsc || key == kCtrlL) return true;
  if (scan) return key == kHome || key == kEnd || key == kPgUp || key == kPgDn;
  if (hex_digit(key)) return goLen < goRoom;
  if (goLen == 0) return false;
  if (key == 'x' || key == 'X' || key == 'h') return goLen < goRoom;
  return key == 0x7F || key == 0x08 || key == '\r' || key == '\n';
}

// Acts on a key that counts (Escape excepted). The moves keep 0 <= pos <=
// sizeIn; a move drops the position being typed. Returns whether the window
// is read again: after every move, as after Ctrl+L, whether or not the
// position changed, but not while a position is typed or when it went
// nowhere, so a jump reads the file once, at its end.
static bool key_act(uint8_t key, bool scan) {
  if (key == kCtrlL) return true;
  const uint32_t last = sizeIn > 0 ? sizeIn - 1 : 0;
  goNotice = nullptr;
  if (!scan && key != kUp && key != kLeft && key != kRight && key != kDown) {
    if (key == 0x7F || key == 0x08) {
      goLen--;
    } else if (key == '\r' || key == '\n') {
      uint64_t to;
      if (!typed_position(&to))
        goNotice = "not a number";
      else if (to > UINT32_MAX)
        goNotice = "too large";
      else
        pos = to >= sizeIn ? last : static_cast<uint32_t>(to);
      goLen = 0;
      return goNotice == nullptr;
    } else {
      goText[goLen++] = static_cast<char>(key);
    }
    return false;
  }
  goLen = 0;
  if (key == kUp && pos > 0) pos -= 1;
  if (key == kDown && pos < sizeIn) pos += 1;
  if (key == kLeft && pos > 15) pos -= 16;
  if (key == kRight && sizeIn >= 16 && sizeIn - 16 > pos) pos += 16;
  if (key == kHome) pos = 0;
  if (key == kEnd) pos = last;
  if (key == kPgUp) pos = pos > page ? pos - page : 0;
  if (key == kPgDn) pos = sizeIn - pos > page ? pos + page : sizeIn;
  return true;
}

// ---- Entry ------------------------------------------------------------------

// Only regular files and block devices (a flash partition, a loop device)
// have a size to view; a character device, FIFO, socket or directory has
// none and is neither read nor waited on.
static bool viewable(const struct stat &st) { return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode); }

int main(int argc, char **argv) {
  // Before anything is opened, so the file cannot become a standard stream.
  if (!con_std_fds()) return 1;
  // Asked for, the usage text is a success; a file of that name is ./--help.
  if (argc >= 2 && strcmp(argv[1], "--help") == 0) help(0);
  if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
    printf("SnipKit %s\n", SNIPKIT_VERSION);
    if (fflush(stdout) != 0) output_failed(errno);
    return 0;
  }
  if (argc != 2) help(1);
  const char *nameIn = argv[1];

  // The path is looked at before it is opened, so that opening a device
  // never happens; O_NONBLOCK keeps a FIFO swapped in between from making
  // the open wait, and the open file is looked at again.
  struct stat st;
  off_t size = -1;
  fin = -1;
  if (stat(nameIn, &st) == 0 && viewable(st)) fin = open(nameIn, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fin >= 0 && fstat(fin, &st) == 0 && viewable(st)) size = lseek(fin, 0, SEEK_END);
  if (size < 0) {
    if (fin >= 0) close(fin);
    printf("File not found [");
    print_name(nameIn);
    printf("]\n");
    help(1);
  }
  // Positions are shown and counted in 32 bits.
  if (size > static_cast<off_t>(UINT32_MAX)) {
    close(fin);
    printf("File too large, 4 GiB or more [");
    print_name(nameIn);
    printf("]\n");
    if (fflush(stdout) != 0) output_failed(errno);
    return 1;
  }
  sizeIn = static_cast<uint32_t>(size);
  pos = 0;

  int opened = con_open();
  if (opened == CON_OPEN_NO_CURSOR || opened == CON_OPEN_NOT_ANSI) {
    close(fin);
    const char *term = getenv("TERM");
    printf("datlens: this terminal (TERM=");
    print_name(term != nullptr ? term : "");
    printf(opened == CON_OPEN_NO_CURSOR ? ") cannot address the cursor\n"
                                        : ") does not use ANSI cursor addressing\n");
    if (fflush(stdout) != 0) output_failed(errno);
    return 1;
  }
  if (opened != 1) {
    close(fin);
    printf("Cannot set up the terminal for datlens\n");
    return 1;
  }
  TextScreen = con_screen;
  con_clear();

  bool lead = false;  // the last byte was the 0 that leads a scan code
  bool reread = true;
  for (;;) {
    if (reread) read_d();
    write_d();
    // Only the keys of key_counts count; every other byte (the 0 before a
    // scan code included) is dropped without a redraw. Keys that are already
    // waiting come without a frame in between, so a burst of them is drawn
    // once. The end of input ends the viewer as Escape does; a new terminal
    // size draws again, and so does Ctrl+L, whole.
    uint8_t key = 0;
    bool scan = false;
    for (;;) {
      int c = con_getkey();
      if (c == CON_KEY_FAILED) {
        int err = errno;
        close(fin);
        con_close();
        output_failed(err);
      }
      if (c == CON_KEY_RESIZED) break;
      if (c < 0) c = kEsc;
      key = static_cast<uint8_t>(c);
      scan = lead;
      lead = key == 0;
      if (key == kCtrlL) con_repaint();
      if (key_counts(key, scan)) break;
    }
    if (key == kEsc) break;
    reread = key == 0 || key_act(key, scan);  // 0: a new size, drawn anew
  }

  // The keys of a burst that Escape (or the end of input) ended are drawn in
  // one last frame, so the screen left behind is the one that keys typed one
  // by one leave. It stays; the terminal's modes go back and the cursor goes
  // to the start of the row below the position line.
  if (!con_present()) {
    int err = errno;
    close(fin);
    con_close();
    output_failed(err);
  }
  close(fin);
  con_close();
  return 0;
}
