// SPDX-License-Identifier: MIT
// The 80x25 screen in memory, the cursor, printing at the cursor, and frames.
//
// Escape sequences sent from here (all in one write per frame):
//   ESC [ ? 25 l     hide the cursor while a frame draws cells
//   ESC [ ? 25 h     show it again at the end of such a frame
//   ESC [ m          default colours, before a whole frame
//   ESC [ H          cursor home, before a whole frame
//   ESC [ 2 J        erase the screen, before a whole frame
//   ESC [ r ; c H    cursor to row r, column c (ESC [ r H for column 1)
//   ESC [ n C / D    cursor n columns right / left (n left out when 1)
//   ESC [ n B / A    cursor n rows down / up (n left out when 1)
//   CR               cursor to column 1 of its row
//
// A frame sends only the cells that differ from what the terminal shows, each
// byte as its code-page-437 glyph in UTF-8, placed by cursor addressing; line
// feeds are never sent, so nothing can scroll. A run of unchanged cells
// between two changed ones is written again when that is shorter than moving
// over it. The first frame, and the frame after a resize or after Ctrl+Z and
// fg, erases the screen and then sends only the cells that are not blank.
// After a glyph in the terminal's last column the terminal holds a pending
// wrap, so the position is taken as unknown and the next move is absolute:
// that also keeps the bottom right cell from scrolling. A terminal smaller
// than 80x25 shows what fits at its place. After each frame the layer keeps
// the move that will take the cursor to column 1 of the row below it when the
// program ends (ESC [ r H, or CR LF on the bottom row, the one line feed ever
// sent, and only then). Attribute bytes are kept in memory
// but frames use the terminal's own colours, which is how the programs draw.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "con_internal.h"

unsigned char con_screen[CON_ROWS * CON_ROW_BYTES];

namespace {

// ---- Process-wide state of the screen -------------------------------------
int cur_col = 1, cur_row = 1;             // console cursor, 1-based; may stand one past the edge
unsigned char shown[CON_ROWS][CON_COLS];  // character bytes as the terminal shows them
int term_cols = CON_COLS, term_rows = CON_ROWS;
int tcol = 0, trow = 0;                   // terminal cursor after what was sent; 0 = unknown

// Bound of one frame: per cell at most a 3-byte glyph and an 8-byte move.
char frame[CON_ROWS * CON_COLS * 11 + 64];
size_t frame_len = 0;
size_t last_start = 0;  // where the last frame's bytes begin in frame

const unsigned char DEFAULT_ATTR = 0x07;  // light grey on black

// NUL and space both show as a blank; comparing them as one saves bytes.
unsigned char visible(unsigned char b) { return b == 0 ? 0x20 : b; }

unsigned char cell(int row, int col) {
  return visible(con_screen[(row - 1) * CON_ROW_BYTES + (col - 1) * 2]);
}

void put_at_cursor(unsigned char b) {
  if (b == '\n') {
    cur_col = 1;
    if (cur_row <= CON_ROWS) cur_row++;
    return;
  }
  if (b == '\r') {
    cur_col = 1;
    return;
  }
  if (cur_col >= 1 && cur_col <= CON_COLS && cur_row >= 1 && cur_row <= CON_ROWS)
    con_screen[(cur_row - 1) * CON_ROW_BYTES + (cur_col - 1) * 2] = b;
  if (cur_col <= CON_COLS) cur_col++;
}

// ---- Building a frame -----------------------------------------------------

void emit(const char *s, size_t n) {
  memcpy(frame + frame_len, s, n);
  frame_len += n;
}

// Glyph bytes per character byte, so costs are counted without strlen.
unsigned char glyph_len[256];

void count_glyphs(void) {
  if (glyph_len[0] != 0) return;
  for (int b = 0; b < 256; b++) glyph_len[b] = static_cast<unsigned char>(strlen(con_glyph(static_cast<unsigned char>(b))));
}

// Appends a decimal number (1..999) to p; returns the end.
char *put_num(char *p, int n) {
  if (n >= 100) *p++ = static_cast<char>('0' + n / 100);
  if (n >= 10) *p++ = static_cast<char>('0' + n / 10 % 10);
  *p++ = static_cast<char>('0' + n % 10);
  return p;
}

// ESC [ n f, with n left out when it is 1.
char *put_csi(char *p, int n, char f) {
  *p++ = '\x1b';
  *p++ = '[';
  if (n != 1) p = put_num(p, n);
  *p++ = f;
  return p;
}

// Cheapest sequence that takes the terminal cursor to (row, col), into out
// (at least 16 bytes); returns its length.
size_t move_seq(int row, int col, char *out) {
  char *p = out;
  *p++ = '\x1b';
  *p++ = '[';
  if (row != 1 || col != 1) p = put_num(p, row);
  if (col != 1) {
    *p++ = ';';
    p = put_num(p, col);
  }
  *p++ = 'H';
  size_t best = static_cast<size_t>(p - out);
  if (tcol <= 0 || trow <= 0) return best;
  char alt[16];
  char *q = alt;
  if (row == trow && col == tcol) return 0;
  if (row == trow) {
    if (col == 1)
      *q++ = '\r';
    else
      q = col > tcol ? put_csi(q, col - tcol, 'C') : put_csi(q, tcol - col, 'D');
  } else if (col == tcol || col == 1) {
    if (col != tcol) *q++ = '\r';
    q = row > trow ? put_csi(q, row - trow, 'B') : put_csi(q, trow - row, 'A');
  } else {
    return best;
  }
  size_t n = static_cast<size_t>(q - alt);
  if (n < best) {
    memcpy(out, alt, n);
    best = n;
  }
  return best;
}

void move_to(int row, int col) {
  // Consecutive changed cells need no move at all; checking first keeps the
  // formatting of candidate sequences out of the common case.
  if (row == trow && col == tcol) return;
  char seq[24];
  emit(seq, move_seq(row, col, seq));
  trow = row;
  tcol = col;
}

// Writes the glyph of the cell at (row, col); the terminal cursor is there.
void write_cell(int row, int col) {
  unsigned char b = cell(row, col);
  emit(con_glyph(b), glyph_len[b]);
  shown[row - 1][col - 1] = b;
  tcol = col + 1;
  // In the last column the terminal now holds a pending wrap: only an
  // absolute move is sure to land where it should.
  if (col == term_cols) tcol = trow = 0;
}

// Sends the changed cells of one row.
void diff_row(int row, int cols) {
  int col = 1;
  while (col <= cols) {
    if (shown[row - 1][col - 1] == cell(row, col)) {
      col++;
      continue;
    }
    // Reach the changed cell by a move, or by writing the unchanged cells in
    // between again when that is shorter: from where the cursor stands in
    // this row, or from column 1 (CR and a row down cost less than an
    // address when the row's first changes lie near its start).
    if (trow == row && tcol == col) {  // right behind the last glyph sent
      write_cell(row, col++);
      continue;
    }
    char seq[24];
    size_t direct = move_seq(row, col, seq);
    int from = trow == row && tcol > 0 && tcol < col ? tcol : 0;
    size_t best = direct;
    int best_from = 0;
    const int starts[2] = {from, 1};
    for (int start : starts) {
      if (start <= 0 || start >= col) continue;
      size_t cost = start == from ? 0 : move_seq(row, start, seq);
      for (int c = start; c < col && cost <= best; c++) cost += glyph_len[cell(row, c)];
      if (cost <= best) {
        best = cost;
        best_from = start;
      }
    }
    if (best_from > 0) {
      move_to(row, best_from);
      for (int c = best_from; c < col;) write_cell(row, c++);
    }
    move_to(row, col);
    write_cell(row, col);
    col++;
  }
}

// The way out once the program ends: column 1 of the row below the cursor's,
// or a line feed that makes that row when the cursor is on the bottom one.
void set_exit_move(int row) {
  char seq[16];
  char *p = seq;
  if (row < term_rows) {
    *p++ = '\x1b';
    *p++ = '[';
    p = put_num(p, row + 1);
    *p++ = 'H';
  } else {
    *p++ = '\r';
    *p++ = '\n';
  }
  tty_set_exit_move(seq, static_cast<size_t>(p - seq));
}

}  // namespace

// ---- Public --------------------------------------------------------------

void con_clear(void) {
  for (int i = 0; i < CON_ROWS * CON_COLS; i++) {
    con_screen[i * 2] = ' ';
    con_screen[i * 2 + 1] = DEFAULT_ATTR;
  }
  cur_col = 1;
  cur_row = 1;
}

void con_goto(int col, int row) {
  cur_col = col < 1 ? 1 : col > CON_COLS + 1 ? CON_COLS + 1 : col;
  cur_row = row < 1 ? 1 : row > CON_ROWS + 1 ? CON_ROWS + 1 : row;
}

int con_printf(const char *fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return n;
  char *text = small;
  if (static_cast<size_t>(n) >= sizeof small) {
    text = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (text == nullptr) return -1;
    va_start(ap, fmt);
    vsnprintf(text, static_cast<size_t>(n) + 1, fmt, ap);
    va_end(ap);
  }
  for (int i = 0; i < n; i++) put_at_cursor(static_cast<unsigned char>(text[i]));
  if (text != small) free(text);
  return n;
}

void con_put(int col, int row, unsigned char byte) {
  if (col >= 1 && col <= CON_COLS && row >= 1 && row <= CON_ROWS)
    con_screen[(row - 1) * CON_ROW_BYTES + (col - 1) * 2] = byte;
}

int con_present(void) {
  static const char HIDE[] = "\x1b[?25l";
  const size_t hide_len = sizeof HIDE - 1;
  frame_len = hide_len;  // room for hiding the cursor, dropped when no cell changes
  count_glyphs();
  if (con_redraw_all) {
    con_redraw_all = 0;
    tty_size(&term_cols, &term_rows);
    emit("\x1b[m\x1b[H\x1b[2J", 10);
    memset(shown, ' ', sizeof shown);
    trow = tcol = 1;
  }
  int rows = term_rows < CON_ROWS ? term_rows : CON_ROWS;
  int cols = term_cols < CON_COLS ? term_cols : CON_COLS;
  for (int row = 1; row <= rows; row++) diff_row(row, cols);
  bool drew = frame_len > hide_len;
  int col = cur_col > cols ? cols : cur_col;
  int row = cur_row > rows ? rows : cur_row;
  move_to(row, col);
  const char *start = frame + hide_len;
  if (drew) {
    memcpy(frame, HIDE, hide_len);
    emit("\x1b[?25h", 6);
    start = frame;
    con_cursor_hidden = 1;
  }
  last_start = static_cast<size_t>(start - frame);
  set_exit_move(row);
  size_t n = frame_len - last_start;
  if (n == 0) return 1;
  if (tty_write_all(start, n)) {
    con_cursor_hidden = 0;
    return 1;
  }
  con_redraw_all = 1;  // the terminal may show part of it: draw it whole next time
  return 0;
}

size_t screen_last_frame(const char **bytes) {
  *bytes = frame + last_start;
  return frame_len - last_start;
}

int con_getkey(void) {
  for (;;) {
    if (!con_present()) return CON_KEY_FAILED;
    int k = tty_next_key(0);
    if (k != -2) return k;
    // Woken by a resize or by fg: a new size is the program's to lay out;
    // the same size only needs the whole frame sent again.
    int cols, rows;
    tty_size(&cols, &rows);
    if (cols != term_cols || rows != term_rows) return CON_KEY_RESIZED;
  }
}
