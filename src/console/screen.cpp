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
//   ESC [ n P        delete n cells at the cursor, the rest of the row moves left
//   ESC [ n @        insert n blanks at the cursor, the rest of the row moves right
//
// A frame sends only the cells that differ from what the terminal shows, each
// byte as its code-page-437 glyph in UTF-8, placed by cursor addressing; line
// feeds are never sent, so nothing can scroll. A run of unchanged cells
// between two changed ones is written again when that is shorter than moving
// over it. The first frame, and the frame after a resize or after Ctrl+Z and
// fg, erases the screen and then sends only the cells that are not blank.
// Nothing is sent while the program runs in the background.
// After a glyph in the terminal's last column the terminal holds a pending
// wrap, so the position is taken as unknown and the next move is absolute:
// that also keeps the bottom right cell from scrolling. A row whose new cells
// are mostly the shown ones moved sideways (a table of fixed-width cells after
// a one-byte move) is first shifted by the terminal itself, with one delete or
// insert of cells, when that and the cells still to write cost less than the
// plain diff. Cells past column 80 of a wider terminal stay blank throughout:
// deletes pull in blanks from there, and cells an insert would push there are
// deleted first unless they are blank. A terminal smaller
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
int fixed_cols = 0, fixed_rows = 0;       // a size set for checks in place of the terminal's

// The most one frame can take, by construction: a cell is written at most
// once, after at most one move; a row gets at most one shift, made of at most
// a delete and an insert, each after a move; then the cursor's move and the
// show-cursor sequence. Rows, columns and counts stay below 100.
static_assert(CON_COLS < 100 && CON_ROWS < 100, "moves and counts are sized for two digits");
const char HIDE[] = "\x1b[?25l", SHOW[] = "\x1b[?25h", ERASE[] = "\x1b[m\x1b[H\x1b[2J";
enum {
  MOVE_MAX = 8,                          // ESC [ rr ; cc H, the longest move
  CSI_MAX = 5,                           // ESC [ nn P or @
  CELL_MAX = MOVE_MAX + CON_GLYPH_MAX,   // one cell and the move to it
  SHIFT_MAX = 2 * (MOVE_MAX + CSI_MAX),  // one row's shift
  FRAME_MAX = int(sizeof HIDE + sizeof ERASE + sizeof SHOW) +
              CON_ROWS * (SHIFT_MAX + CON_COLS * CELL_MAX) + MOVE_MAX,
};
char frame[FRAME_MAX];
size_t frame_len = 0;
size_t last_start = 0;  // where the last frame's bytes begin in frame

const unsigned char DEFAULT_ATTR = 0x07;  // light grey on black

// NUL and space both show as a blank (unless the locale's glyphs show NUL
// as '.'); comparing them as one saves bytes.
unsigned char visible(unsigned char b) { return b == 0 && *con_glyph(0) == ' ' ? 0x20 : b; }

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
  // Cannot happen while FRAME_MAX holds; stop before memory is overrun if it
  // ever does not.
  if (n > sizeof frame - frame_len) abort();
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

// ---- Shifting rows ----------------------------------------------------------

// Shifts of up to this many columns either way are looked for: a cell of
// every table, and the glyph rows after a move by 16 bytes.
const int SHIFT_MOST = 16;
static_assert(SHIFT_MOST < 100, "a shift's count is sized for two digits");
// A shift costs at least its sequence (3 bytes) and often a move: below this
// many glyph bytes saved it is not tried.
const int SHIFT_LEAST_GAIN = 6;
// Before a shift is weighed column by column, it must put the new glyph in
// place in this many of the sampled columns (every 8th): rows whose cells
// merely happen to match here and there are passed over cheaply.
const int SHIFT_SAMPLE_STEP = 8, SHIFT_SAMPLE_HITS = 3;

// Finds the single delete (by > 0: `by` cells at column `at`, the rest of the
// row moving left) or insert (by < 0: -by blanks at `at`, the rest moving
// right) after which the most glyph bytes of the new row stand in place
// already. Returns how many more that is than without a shift.
int best_shift(int row, int cols, int *at, int *by) {
  // want[c]: new cell c (1-based); same[c]: glyph bytes of cells 1..c that
  // match unshifted; blank[c]: new cells c..cols that are blank (1 byte each).
  // old[c]: the shown cell c.
  int old[CON_COLS + 2], want[CON_COLS + 2], same[CON_COLS + 2], blank[CON_COLS + 2];
  same[0] = 0;
  for (int c = 1; c <= cols; c++) {
    old[c] = shown[row - 1][c - 1];
    want[c] = cell(row, c);
    same[c] = same[c - 1] + (old[c] == want[c] ? glyph_len[want[c]] : 0);
  }
  blank[cols + 1] = 0;
  for (int c = cols; c >= 1; c--) blank[c] = blank[c + 1] + (want[c] == ' ' ? 1 : 0);
  const int base = same[cols];
  int best = base;
  *at = 0;
  *by = 0;
  for (int k = 1; k <= SHIFT_MOST && k < cols; k++) {
    // Delete at a: cells a..cols-k show the old cells k further right, the
    // last k cells blanks. Score(a) = same[a-1] + moved(a..cols-k) + blanks
    // at the end, found in one pass from the right.
    int hits = 0;
    for (int c = SHIFT_SAMPLE_STEP / 2; c <= cols - k; c += SHIFT_SAMPLE_STEP)
      hits += want[c] != ' ' && old[c + k] == want[c];
    if (hits >= SHIFT_SAMPLE_HITS) {
      int moved = blank[cols - k + 1];  // matches of cells a..cols once shifted
      for (int a = cols - k; a >= 1; a--) {
        if (old[a + k] == want[a]) moved += glyph_len[want[a]];
        if (same[a - 1] + moved >= best && same[a - 1] + moved > base) {  // ties: the leftmost
          best = same[a - 1] + moved;
          *at = a;
          *by = k;
        }
      }
    }
    // Insert at a: cells a..a+k-1 blanks, cells from a+k on the old cells k
    // further left.
    hits = 0;
    for (int c = k + SHIFT_SAMPLE_STEP / 2; c <= cols; c += SHIFT_SAMPLE_STEP)
      hits += want[c] != ' ' && old[c - k] == want[c];
    if (hits >= SHIFT_SAMPLE_HITS) {
      int moved = 0;  // matches of cells a+k..cols once shifted
      for (int a = cols - k; a >= 1; a--) {
        if (old[a] == want[a + k]) moved += glyph_len[want[a + k]];
        int score = same[a - 1] + blank[a] - blank[a + k] + moved;
        if (score >= best && score > base) {
          best = score;
          *at = a;
          *by = -k;
        }
      }
    }
  }
  return best - base;
}

void emit_csi(int n, char f) {
  char seq[CSI_MAX];
  emit(seq, static_cast<size_t>(put_csi(seq, n, f) - seq));
}

// Has the terminal delete (by > 0) or insert (by < 0) cells at column `at` of
// a row, and moves the shown row the same way.
void shift_row(int row, int cols, int at, int by) {
  unsigned char *line = shown[row - 1];
  int k = by > 0 ? by : -by;
  if (by < 0 && term_cols > cols) {
    // A wider terminal would keep what the insert pushes past column cols.
    bool blank = true;
    for (int c = cols - k + 1; c <= cols; c++) blank = blank && line[c - 1] == ' ';
    if (!blank) {
      move_to(row, cols - k + 1);
      emit_csi(k, 'P');
      memset(line + cols - k, ' ', static_cast<size_t>(k));
    }
  }
  move_to(row, at);
  emit_csi(k, by > 0 ? 'P' : '@');
  size_t tail = static_cast<size_t>(cols - (at - 1) - k);  // cells that move and stay in the row
  if (by > 0) {
    memmove(line + at - 1, line + at - 1 + k, tail);
    memset(line + cols - k, ' ', static_cast<size_t>(k));
  } else {
    memmove(line + at - 1 + k, line + at - 1, tail);
    memset(line + at - 1, ' ', static_cast<size_t>(k));
  }
}

// Sends the changes of one row, shifting it first when the best shift and
// the cells left to write cost fewer bytes than the plain diff. The shifted
// form is built first; the plain one too unless the shifted one is surely
// cheaper, and then the dearer of the two is taken back.
void update_row(int row, int cols) {
  int first = 1;
  while (first <= cols && shown[row - 1][first - 1] == cell(row, first)) first++;
  if (first > cols) return;
  int at = 0, by = 0;
  if (best_shift(row, cols, &at, &by) < SHIFT_LEAST_GAIN) {
    diff_row(row, cols);
    return;
  }
  const size_t mark = frame_len;
  const int mark_row = trow, mark_col = tcol;
  unsigned char before[CON_COLS];
  memcpy(before, shown[row - 1], sizeof before);
  shift_row(row, cols, at, by);
  diff_row(row, cols);
  const size_t shifted = frame_len - mark;
  // The plain diff writes at least the glyphs of every changed cell: when
  // the shift is no dearer than that, it wins without building the other.
  size_t least = 0;
  for (int c = 1; c <= cols; c++)
    if (before[c - 1] != cell(row, c)) least += glyph_len[cell(row, c)];
  if (shifted <= least) return;
  unsigned char after[CON_COLS];
  memcpy(after, shown[row - 1], sizeof after);
  const int shifted_row = trow, shifted_col = tcol;
  char bytes[SHIFT_MAX + CON_COLS * CELL_MAX];
  memcpy(bytes, frame + mark, shifted);

  frame_len = mark;
  trow = mark_row;
  tcol = mark_col;
  memcpy(shown[row - 1], before, sizeof before);
  diff_row(row, cols);
  if (frame_len - mark <= shifted) return;
  frame_len = mark;
  emit(bytes, shifted);
  memcpy(shown[row - 1], after, sizeof after);
  trow = shifted_row;
  tcol = shifted_col;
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

void screen_fix_size(int cols, int rows) {
  fixed_cols = cols;
  fixed_rows = rows;
}

int con_present(void) {
  // In the background the screen is the shell's: nothing is drawn, and the
  // frame after coming back (SIGCONT) is a whole one.
  if (tty_in_background()) {
    con_redraw_all = 1;
    return 1;
  }
  const size_t hide_len = sizeof HIDE - 1;
  frame_len = hide_len;  // room for hiding the cursor, dropped when no cell changes
  count_glyphs();
  if (con_redraw_all) {
    con_redraw_all = 0;
    if (fixed_cols > 0 && fixed_rows > 0) {
      term_cols = fixed_cols;
      term_rows = fixed_rows;
    } else {
      tty_size(&term_cols, &term_rows);
    }
    emit(ERASE, sizeof ERASE - 1);
    memset(shown, ' ', sizeof shown);
    trow = tcol = 1;
  }
  int rows = term_rows < CON_ROWS ? term_rows : CON_ROWS;
  int cols = term_cols < CON_COLS ? term_cols : CON_COLS;
  for (int row = 1; row <= rows; row++) update_row(row, cols);
  bool drew = frame_len > hide_len;
  int col = cur_col > cols ? cols : cur_col;
  int row = cur_row > rows ? rows : cur_row;
  move_to(row, col);
  const char *start = frame + hide_len;
  if (drew) {
    memcpy(frame, HIDE, hide_len);
    emit(SHOW, sizeof SHOW - 1);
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
