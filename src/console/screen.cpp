// SPDX-License-Identifier: MIT
// The 80x25 screen in memory, the cursor, printing at the cursor, and frames.
//
// Escape sequences sent from here (all in one write per frame):
//   ESC [ ? 25 l     hide the cursor, once, at the start of a whole frame
//   ESC [ r          scroll region back to the whole screen, before a whole frame
//   ESC [ ? 6 l      origin mode off (addresses count from the screen's corner),
//                    before a whole frame
//   ESC [ m          default colours, before a whole frame
//   ESC [ H          cursor home, before a whole frame
//   ESC [ 2 J        erase the screen, before a whole frame
//   ESC [ r ; c H    cursor to row r, column c (ESC [ r H for column 1)
//   ESC [ n C / D    cursor n columns right / left (n left out when 1)
//   ESC [ n B / A    cursor n rows down / up (n left out when 1)
//   LF               cursor one row down in its column (never from the bottom row)
//   CR               cursor to column 1 of its row (also after a glyph in the last column)
//   ESC [ n P        delete n cells at the cursor, the rest of the row moves left
//   ESC [ n @        insert n blanks at the cursor, the rest of the row moves right
//
// Which of them a terminal gets follows its terminfo entry (TERM), read once
// when the screen is opened: the shifts only where the entry has both dch and
// ich, hiding the cursor only where it has civis and cnorm, the scroll region
// and origin mode reset only where it has csr, a line feed as a move only
// where cud1 is one and the terminal does not turn it into CR LF. Their bytes
// are always the ANSI ones above, so an entry's string counts only where it is
// that very form (its padding aside); one that is not is taken as absent. An
// entry without cup cannot show a screen at all and is refused, and so is one
// whose cup is not the ANSI form (a VT52 and its kin), which would take every
// sequence here for text. An unknown or unset TERM gets all of the sequences
// above, which every VT100-class terminal since the VT102 understands.
//
// A frame sends only the cells that differ from what the terminal shows, each
// byte as its code-page-437 glyph in UTF-8, placed by cursor addressing. It
// starts from an absolute address, so output of other programs that moved the
// cursor in between cannot misplace it (Ctrl+L in the viewer repairs cells
// they overwrote: con_repaint). Line feeds go down only from rows above the
// bottom one, so nothing can scroll. A run of unchanged cells between two
// changed ones is written again when that is shorter than moving over it. The
// first frame, and the frame after a resize, after Ctrl+Z and fg or after
// con_repaint, resets the scroll region and origin mode that another program
// may have left set (either would make addresses and line feeds land in the
// wrong rows), erases the screen and then sends only the cells that are not
// blank. Nothing is sent while the program runs in the background.
// The cursor stays hidden from the first frame on (the terminal layer shows
// it again at every end and stop), so frames do not place it; a terminal that
// cannot hide it gets it moved to the console cursor at the end of each frame.
// After a glyph in the terminal's last column the terminal holds a pending
// wrap: the next move starts with CR, which ends it, or is absolute; the
// bottom right cell never scrolls. A terminal whose entry says it wraps at
// once (am without xenl) gets an absolute move there. A row whose new cells
// are largely the shown ones moved sideways (a table of fixed-width cells
// after a move, a row of glyphs, a row that is mostly blank) is first shifted
// by the terminal itself, with one delete or insert of cells of any width,
// when that and the cells still to write is the cheapest way to the new row:
// the most promising shifts are built and measured beside the plain diff.
// Cells past column 80 of a wider terminal stay blank throughout: deletes
// pull in blanks from there, and cells an insert would push there are deleted
// first unless they are blank. A terminal smaller than 80x25 shows what fits
// at its place. After each frame the layer keeps the move that will take the
// cursor to column 1 of the row below the console cursor's when the program
// ends (ESC [ r H, or on the bottom row ESC [ r H and a line feed, which
// then scrolls on purpose). Attribute bytes are kept in memory but frames use
// the terminal's own colours, which is how the programs draw.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <term.h>

#include "con_internal.h"

unsigned char con_screen[CON_ROWS * CON_ROW_BYTES];

namespace {

// ---- Process-wide state of the screen -------------------------------------
int cur_col = 1, cur_row = 1;             // console cursor, 1-based; may stand one past the edge
unsigned char shown[CON_ROWS][CON_COLS];  // character bytes as the terminal shows them
int term_cols = CON_COLS, term_rows = CON_ROWS;
int tcol = 0, trow = 0;                   // terminal cursor after what was sent; 0 = unknown,
                                          // tcol -1: in the last column of trow, a wrap pending
int fixed_cols = 0, fixed_rows = 0;       // a size set for checks in place of the terminal's
// What the terminal can do, from its terminfo entry; all of it until told otherwise.
int can_shift = 1;                        // delete and insert cells (dch, ich)
int can_hide = 1;                         // hide and show the cursor (civis, cnorm)
int can_region = 1;                       // has a scroll region and origin mode to reset (csr)
int lf_entry = 1;                         // the entry's cursor-down is a line feed
int wrap_waits = 1;                       // a glyph in the last column leaves the cursor there (xenl, or no am)
int lf_moves = 1;                         // ... and it reaches the terminal as one, this frame
int caps_fixed = 0;                       // set for checks: line feeds whatever the output is
int left_row = 0, left_col = 0;           // where the last frame left a visible cursor

// The most one frame can take, by construction: a cell is written at most
// once, after at most one move; a row gets at most one shift, made of at most
// a delete and an insert, each after a move; then the cursor's move. A
// relative move is taken only when it is shorter than the absolute one.
// Rows, columns and counts stay below 100.
static_assert(CON_COLS < 100 && CON_ROWS < 100, "moves and counts are sized for two digits");
const char HIDE[] = "\x1b[?25l", REGION[] = "\x1b[r\x1b[?6l", ERASE[] = "\x1b[m\x1b[H\x1b[2J";
enum {
  MOVE_MAX = 8,                          // ESC [ rr ; cc H, the longest move
  CSI_MAX = 5,                           // ESC [ nn P or @
  CELL_MAX = MOVE_MAX + CON_GLYPH_MAX,   // one cell and the move to it
  SHIFT_MAX = 2 * (MOVE_MAX + CSI_MAX),  // one row's shift
  ROW_MAX = SHIFT_MAX + CON_COLS * CELL_MAX,
  FRAME_MAX = int(sizeof HIDE + sizeof REGION + sizeof ERASE) + CON_ROWS * ROW_MAX + MOVE_MAX,
};
char frame[FRAME_MAX];
size_t frame_len = 0;

const unsigned char DEFAULT_ATTR = 0x07;  // light grey on black

// The character bytes the frame being built is to show, taken from the
// memory once per frame: NUL and space both show as a blank (unless the
// locale's glyphs show NUL as '.'), and comparing them as one saves bytes.
unsigned char wanted[CON_ROWS][CON_COLS];

unsigned char cell(int row, int col) { return wanted[row - 1][col - 1]; }

// Stores n bytes at the cursor, none of them a line end: the cells up to
// column 80 take them, the rest are dropped, and the cursor stops one past
// the edge. The cursor's column is 1 to CON_COLS + 1 (con_goto keeps it so).
void put_at_cursor(const char *text, int n) {
  int fit = CON_COLS + 1 - cur_col;
  if (fit > n) fit = n;
  if (cur_row >= 1 && cur_row <= CON_ROWS) {
    unsigned char *to = con_screen + (cur_row - 1) * CON_ROW_BYTES + (cur_col - 1) * 2;
    for (int k = 0; k < fit; k++) to[2 * k] = static_cast<unsigned char>(text[k]);
  }
  cur_col += fit;
}

// ---- Building a frame -----------------------------------------------------

void emit(const char *s, size_t n) {
  // Cannot happen while FRAME_MAX holds; stop before memory is overrun if it
  // ever does not.
  if (n > sizeof frame - frame_len) abort();
  memcpy(frame + frame_len, s, n);
  frame_len += n;
}

// Glyph bytes per character byte, so costs are counted without strlen, and
// the glyphs themselves, so a cell is written without a call.
unsigned char glyph_len[256];
const char *glyph_text[256];

void count_glyphs(void) {
  if (glyph_len[0] != 0) return;
  for (int b = 0; b < 256; b++) {
    glyph_text[b] = con_glyph(static_cast<unsigned char>(b));
    glyph_len[b] = static_cast<unsigned char>(strlen(glyph_text[b]));
  }
}

// Fills wanted from the memory for the rows and columns the frame shows.
void take_wanted(int rows, int cols) {
  const unsigned char nul = *glyph_text[0] == ' ' ? ' ' : 0;
  for (int row = 0; row < rows; row++) {
    const unsigned char *from = con_screen + row * CON_ROW_BYTES;
    for (int col = 0; col < cols; col++) {
      const unsigned char b = from[col * 2];
      wanted[row][col] = b == 0 ? nul : b;
    }
  }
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

// Digits of n (1..999), and the bytes of ESC [ n f as put_csi writes it.
size_t num_len(int n) { return n >= 100 ? 3 : n >= 10 ? 2 : 1; }
size_t csi_len(int n) { return n == 1 ? 3 : 3 + num_len(n); }

// Bytes of the address ESC [ row ; col H, with what is 1 left out.
size_t address_len(int row, int col) {
  return 3 + (row != 1 || col != 1 ? num_len(row) : 0) + (col != 1 ? 1 + num_len(col) : 0);
}

// Bytes of the cheapest sequence that takes the terminal cursor to (row,
// col), counted without writing it (the row's diff weighs a move at every
// changed cell). From a known place a move may be relative: down by line
// feeds (they never start on the bottom row, since the target lies below)
// or ESC [ n B, up by ESC [ n A, then across by CR or ESC [ n C / D. With a
// wrap pending in the last column, a relative move starts with CR, which
// ends the wait on every terminal that has one. The address wins a tie.
size_t move_len(int row, int col) {
  const size_t best = address_len(row, col);
  if (tcol == 0 || trow <= 0) return best;
  if (row == trow && col == tcol) return 0;
  size_t n = 0;
  int from_col = tcol;
  if (tcol < 0) {
    n = 1;
    from_col = 1;
  }
  const int down = row - trow;
  if (down > 0 && lf_moves && down <= 3)
    n += static_cast<size_t>(down);
  else if (down != 0)
    n += csi_len(down > 0 ? down : -down);
  if (col == 1 && from_col != 1)
    n += 1;
  else if (col != from_col)
    n += csi_len(col > from_col ? col - from_col : from_col - col);
  return n < best ? n : best;
}

// Writes the sequence move_len counts into out (at least 24 bytes); returns
// its length.
size_t move_seq(int row, int col, char *out) {
  const size_t n = move_len(row, col);
  char *p = out;
  if (n == 0) return 0;
  if (n == address_len(row, col)) {
    *p++ = '\x1b';
    *p++ = '[';
    if (row != 1 || col != 1) p = put_num(p, row);
    if (col != 1) {
      *p++ = ';';
      p = put_num(p, col);
    }
    *p++ = 'H';
    return static_cast<size_t>(p - out);
  }
  int from_col = tcol;
  if (tcol < 0) {
    *p++ = '\r';
    from_col = 1;
  }
  const int down = row - trow;
  if (down > 0 && lf_moves && down <= 3) {
    for (int k = 0; k < down; k++) *p++ = '\n';
  } else if (down != 0) {
    p = down > 0 ? put_csi(p, down, 'B') : put_csi(p, -down, 'A');
  }
  if (col == 1 && from_col != 1)
    *p++ = '\r';
  else if (col != from_col)
    p = col > from_col ? put_csi(p, col - from_col, 'C') : put_csi(p, from_col - col, 'D');
  return static_cast<size_t>(p - out);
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

// Writes the glyphs of the cells from..to of a row, `bytes` of them in all;
// the terminal cursor is at `from`.
void write_run(int row, int from, int to, size_t bytes) {
  // Cannot happen while FRAME_MAX holds, as in emit.
  if (bytes > sizeof frame - frame_len) abort();
  const unsigned char *want = wanted[row - 1];
  char *p = frame + frame_len;
  for (int c = from; c <= to; c++) {
    const unsigned char b = want[c - 1];
    const char *g = glyph_text[b];
    for (int k = 0; k < glyph_len[b]; k++) *p++ = g[k];
  }
  frame_len += bytes;
  memcpy(shown[row - 1] + from - 1, want + from - 1, static_cast<size_t>(to - from + 1));
  tcol = to + 1;
  // In the last column the terminal now holds a pending wrap, where CR ends
  // it; a terminal that wraps at once has its cursor in the next row or, at
  // the bottom, has scrolled: only an absolute move is sure to land there.
  if (to == term_cols) {
    tcol = wrap_waits ? -1 : 0;
    if (!wrap_waits) trow = 0;
  }
}

// Sends the changed cells of one row.
void diff_row(int row, int cols) {
  const unsigned char *want = wanted[row - 1];
  const unsigned char *line = shown[row - 1];
  // pre[c]: glyph bytes of the new cells 1..c, so that rewriting a run of
  // them is weighed by one subtraction.
  size_t pre[CON_COLS + 1];
  pre[0] = 0;
  for (int c = 1; c <= cols; c++) pre[c] = pre[c - 1] + glyph_len[want[c - 1]];
  int col = 1;
  while (col <= cols) {
    if (line[col - 1] == want[col - 1]) {
      col++;
      continue;
    }
    // Reach the changed cell by a move, or by writing the unchanged cells in
    // between again when that is shorter: from where the cursor stands in
    // this row, or from column 1 (CR and a row down cost less than an
    // address when the row's first changes lie near its start). Right behind
    // the last glyph sent, the cursor is there already.
    int start = col;
    if (trow != row || tcol != col) {
      size_t best = move_len(row, col);
      const int from = trow == row && tcol > 0 && tcol < col ? tcol : 0;
      if (from > 0 && pre[col - 1] - pre[from - 1] <= best) {
        best = pre[col - 1] - pre[from - 1];
        start = from;
      }
      // A tie goes to column 1.
      if (col > 1 && pre[col - 1] <= best && (from == 1 ? 0 : move_len(row, 1)) + pre[col - 1] <= best)
        start = 1;
      move_to(row, start);
    }
    // The changed cell and the changed ones right after it go in one run.
    int end = col;
    while (end < cols && line[end] != want[end]) end++;
    write_run(row, start, end, pre[end] - pre[start - 1]);
    col = end + 1;
  }
}

// ---- Shifting rows ----------------------------------------------------------

// A shift costs at least its sequence (3 bytes) and often a move: one that
// puts fewer glyph bytes in place than this is not looked at further.
const int SHIFT_LEAST_GAIN = 6;
// The shifts that put the most differing cells in place are weighed column
// by column, and the best of each is built and measured: the most cells in
// place is not always the cheapest once the moves between the cells still to
// write are paid.
enum { SHIFT_TRIES = 3 };
// Rows with more differing cells than SHIFT_ALL_COUNTED are counted from a
// sample of every SHIFT_VOTE_STEP-th of them.
enum { SHIFT_ALL_COUNTED = 24, SHIFT_VOTE_STEP = 3 };

struct Shift {
  int at, by, gain;  // delete by > 0 / insert -by cells at column at; glyph bytes won
};

// Keeps the SHIFT_TRIES shifts of most gain in list (n of them so far), most first.
void keep_shift(Shift *list, int *n, Shift s) {
  int k;
  if (*n < SHIFT_TRIES)
    k = (*n)++;
  else if (list[SHIFT_TRIES - 1].gain >= s.gain)
    return;
  else
    k = SHIFT_TRIES - 1;
  while (k > 0 && list[k - 1].gain < s.gain) {
    list[k] = list[k - 1];
    k--;
  }
  list[k] = s;
}

// Finds the most promising single deletes (k cells at some column, the rest
// of the row moving left) and inserts (k blanks, the rest moving right), of
// every width k up to the row's. First every width and way is counted by the
// differing cells its shift would put in place, blank ones included (a row
// of NULs moving over a few glyphs); the SHIFT_TRIES widths that put the most
// in place (at least SHIFT_LEAST_GAIN) are then weighed column by column for
// the column where the shift leaves the most glyph bytes in place. Returns
// how many it found.
int shift_candidates(int row, int cols, Shift *list) {
  // want[c]: new cell c (1-based); same[c]: glyph bytes of cells 1..c that
  // match unshifted; blanks[c]: new cells 1..c that are blank (1 byte each).
  // old[c]: the shown cell c; miss[c]: new cell c differs from the shown one.
  unsigned char old[CON_COLS + 2], want[CON_COLS + 2], miss[CON_COLS + 2];
  int same[CON_COLS + 2], blanks[CON_COLS + 2];
  memcpy(old + 1, shown[row - 1], static_cast<size_t>(cols));
  memcpy(want + 1, wanted[row - 1], static_cast<size_t>(cols));
  same[0] = blanks[0] = 0;
  int misses = 0;
  for (int c = 1; c <= cols; c++) {
    miss[c] = old[c] != want[c];
    misses += miss[c];
    same[c] = same[c - 1] + (miss[c] ? 0 : glyph_len[want[c]]);
    blanks[c] = blanks[c - 1] + (want[c] == ' ');
  }
  const int base = same[cols];
  // Widths by the cells they fix: by > 0 delete, by < 0 insert; gain = cells.
  // Counted from the other end: for each differing new cell, every shown
  // cell of the same glyph gives the one shift that brings it there. Found
  // through a list of the shown columns per glyph, this takes a few hundred
  // steps for a row of digits where trying every width takes thousands.
  static_assert(CON_COLS < 256, "columns are listed in bytes");
  unsigned char first_at[256], next_at[CON_COLS + 2];
  memset(first_at, 0, sizeof first_at);
  for (int c = cols; c >= 1; c--) {
    next_at[c] = first_at[old[c]];
    first_at[old[c]] = static_cast<unsigned char>(c);
  }
  // Where most of a row differs (a row of numbers that all changed), only
  // every SHIFT_VOTE_STEP-th differing cell is counted, and the counts are
  // scaled: a row that really moved still shows its width by far the most.
  const int step = misses > SHIFT_ALL_COUNTED ? SHIFT_VOTE_STEP : 1;
  int fixed[2 * CON_COLS + 1] = {0};  // [CON_COLS + by]: cells the shift by `by` fixes
  for (int c = 1, skip = 0; c <= cols; c++) {
    if (!miss[c]) continue;
    if (skip > 0) {
      skip--;
      continue;
    }
    skip = step - 1;
    for (int p = first_at[want[c]]; p != 0; p = next_at[p]) fixed[CON_COLS + p - c] += step;
  }
  // keep_shift takes a width only when it has more than the last of a full
  // list, so the others are not handed to it.
  Shift widths[SHIFT_TRIES];
  int nw = 0, least = SHIFT_LEAST_GAIN;
  for (int k = 1; k < cols; k++) {
    if (fixed[CON_COLS + k] >= least) {
      keep_shift(widths, &nw, Shift{0, k, fixed[CON_COLS + k]});
      if (nw == SHIFT_TRIES) least = widths[SHIFT_TRIES - 1].gain + 1;
    }
    if (fixed[CON_COLS - k] >= least) {
      keep_shift(widths, &nw, Shift{0, -k, fixed[CON_COLS - k]});
      if (nw == SHIFT_TRIES) least = widths[SHIFT_TRIES - 1].gain + 1;
    }
  }
  int n = 0;
  for (int t = 0; t < nw; t++) {
    const int k = widths[t].by > 0 ? widths[t].by : -widths[t].by;
    Shift best = {0, widths[t].by, 0};
    if (widths[t].by > 0) {
      // Delete at a: cells a..cols-k show the old cells k further right, the
      // last k cells blanks. Score(a) = same[a-1] + moved(a..cols-k) + blanks
      // at the end, found in one pass from the right.
      int moved = blanks[cols] - blanks[cols - k];  // matches of cells a..cols once shifted
      for (int a = cols - k; a >= 1; a--) {
        if (old[a + k] == want[a]) moved += glyph_len[want[a]];
        if (same[a - 1] + moved - base >= best.gain) {  // ties: the leftmost
          best.gain = same[a - 1] + moved - base;
          best.at = a;
        }
      }
    } else {
      // Insert at a: cells a..a+k-1 blanks, cells from a+k on the old cells k
      // further left.
      int moved = 0;  // matches of cells a+k..cols once shifted
      for (int a = cols - k; a >= 1; a--) {
        if (old[a] == want[a + k]) moved += glyph_len[want[a + k]];
        int score = same[a - 1] + blanks[a + k - 1] - blanks[a - 1] + moved - base;
        if (score >= best.gain) {
          best.gain = score;
          best.at = a;
        }
      }
    }
    if (best.gain >= SHIFT_LEAST_GAIN) list[n++] = best;
  }
  return n;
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

// A lower bound of what a shift costs: its sequence, the glyphs of the
// cells that still differ after it, and for every run of cells in place
// between two of them the lesser of rewriting it and a 3-byte move over it.
// A shift whose bound is no less than the plain diff is not built.
size_t shift_least(int row, int cols, const unsigned char *before, const Shift &s) {
  unsigned char line[CON_COLS];
  memcpy(line, before, sizeof line);
  const int k = s.by > 0 ? s.by : -s.by;
  const size_t tail = static_cast<size_t>(cols - (s.at - 1) - k);
  if (s.by > 0) {
    memmove(line + s.at - 1, line + s.at - 1 + k, tail);
    memset(line + cols - k, ' ', static_cast<size_t>(k));
  } else {
    memmove(line + s.at - 1 + k, line + s.at - 1, tail);
    memset(line + s.at - 1, ' ', static_cast<size_t>(k));
  }
  size_t cost = 3, gap = 0;
  bool seen = false;
  for (int c = 1; c <= cols; c++) {
    const unsigned char w = cell(row, c);
    if (line[c - 1] == w) {
      gap += glyph_len[w];
      continue;
    }
    if (seen) cost += gap < 3 ? gap : 3;
    seen = true;
    gap = 0;
    cost += glyph_len[w];
  }
  return cost;
}

// Sends the changes of one row the cheapest way found: the plain diff, or
// one of the promising shifts followed by the cells still to write. The most
// promising shift is built first: when it is no dearer than the glyphs of
// the changed cells alone, which the plain diff cannot undercut, it is kept.
// Otherwise the plain diff and each other shift that may be cheaper are built
// too, each taken back, and the shortest is built again unless it was the
// last one built.
void update_row(int row, int cols) {
  int first = 1;
  while (first <= cols && shown[row - 1][first - 1] == cell(row, first)) first++;
  if (first > cols) return;
  Shift tries[SHIFT_TRIES];
  int n = can_shift ? shift_candidates(row, cols, tries) : 0;
  if (n == 0) {
    diff_row(row, cols);
    return;
  }
  const size_t mark = frame_len;
  const int mark_row = trow, mark_col = tcol;
  unsigned char before[CON_COLS];
  memcpy(before, shown[row - 1], sizeof before);
  size_t least = 0;
  for (int c = first; c <= cols; c++)
    if (before[c - 1] != cell(row, c)) least += glyph_len[cell(row, c)];
  shift_row(row, cols, tries[0].at, tries[0].by);
  diff_row(row, cols);
  size_t best = frame_len - mark;
  if (best <= least) return;
  int best_try = 0;
  frame_len = mark;
  trow = mark_row;
  tcol = mark_col;
  memcpy(shown[row - 1], before, sizeof before);
  diff_row(row, cols);
  int built = -1;  // what the frame holds now: a try, or -1 for the plain diff
  if (frame_len - mark <= best) {
    best = frame_len - mark;
    best_try = -1;
  }
  for (int t = 1; t < n; t++) {
    if (shift_least(row, cols, before, tries[t]) >= best) continue;
    frame_len = mark;
    trow = mark_row;
    tcol = mark_col;
    memcpy(shown[row - 1], before, sizeof before);
    shift_row(row, cols, tries[t].at, tries[t].by);
    diff_row(row, cols);
    built = t;
    if (frame_len - mark < best) {
      best = frame_len - mark;
      best_try = t;
    }
  }
  if (built == best_try) return;
  frame_len = mark;
  trow = mark_row;
  tcol = mark_col;
  memcpy(shown[row - 1], before, sizeof before);
  if (best_try >= 0) shift_row(row, cols, tries[best_try].at, tries[best_try].by);
  diff_row(row, cols);
}

// The way out once the program ends: column 1 of the row below the cursor's,
// or of a new row that a line feed makes when the cursor is on the bottom one.
void set_exit_move(int row) {
  char seq[16];
  char *p = seq;
  *p++ = '\x1b';
  *p++ = '[';
  p = put_num(p, row < term_rows ? row + 1 : row);
  *p++ = 'H';
  if (row >= term_rows) *p++ = '\n';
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
  // Each run between line ends is stored at once; a line feed goes to
  // column 1 of the next row, a carriage return to column 1 of this one.
  for (int i = 0; i < n;) {
    const void *lf = memchr(text + i, '\n', static_cast<size_t>(n - i));
    int end = lf != nullptr ? static_cast<int>(static_cast<const char *>(lf) - text) : n;
    const void *cr = memchr(text + i, '\r', static_cast<size_t>(end - i));
    if (cr != nullptr) end = static_cast<int>(static_cast<const char *>(cr) - text);
    put_at_cursor(text + i, end - i);
    if (end < n) {
      cur_col = 1;
      if (text[end] == '\n' && cur_row <= CON_ROWS) cur_row++;
      end++;
    }
    i = end;
  }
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

void screen_fix_caps(int shift, int hide, int line_feed) {
  caps_fixed = 1;
  can_shift = shift;
  can_hide = hide;
  lf_entry = line_feed;
}

// A capability string that the entry has (not absent, not cancelled).
static bool has_string(const char *name) {
  const char *v = tigetstr(name);
  return v != nullptr && v != reinterpret_cast<const char *>(-1);
}

// The entry's string for name with up to two parameters filled in, padding
// ($<...>, a delay frames never need) left out, in out (of size n, cut to
// fit); "" where the entry lacks it. Returns out.
static const char *cap_text(char *out, size_t n, const char *name, int p1 = 0, int p2 = 0) {
  size_t len = 0;
  const char *v = has_string(name) ? tiparm(tigetstr(name), p1, p2) : nullptr;
  for (const char *c = v != nullptr ? v : ""; *c && len + 1 < n; c++) {
    if (c[0] == '$' && c[1] == '<') {
      const char *end = strchr(c, '>');
      if (end != nullptr) {
        c = end;
        continue;
      }
    }
    out[len++] = *c;
  }
  out[len] = 0;
  return out;
}

// Whether the entry's string for name, filled in, is exactly want; or, with
// part set, holds it (a cursor hidden along with other modes).
static bool cap_is(const char *name, const char *want, int p1 = 0, int p2 = 0, bool part = false) {
  char text[64];
  cap_text(text, sizeof text, name, p1, p2);
  return part ? strstr(text, want) != nullptr : strcmp(text, want) == 0;
}

// Whether the entry's cup is ESC [ row ; col H with 1-based numbers, at the
// corners and in between (a form that swaps or offsets them differs at one).
static bool cup_is_ansi(void) {
  static const int at[][2] = {{0, 0}, {24, 79}, {9, 4}, {99, 0}};
  char want[32];
  for (const auto &p : at) {
    snprintf(want, sizeof want, "\x1b[%d;%dH", p[0] + 1, p[1] + 1);
    if (!cap_is("cup", want, p[0], p[1])) return false;
  }
  return true;
}

int screen_read_caps(void) {
  can_shift = can_hide = can_region = lf_entry = wrap_waits = 1;
  caps_fixed = 0;
  // Frames into a file or a pipe are what a terminal of the full set gets.
  if (!isatty(1)) return SCREEN_CAPS_OK;
  int err = 0;
  // An unknown or unset TERM: the set every VT100-class terminal has.
  if (setupterm(nullptr, 1, &err) != 0) return SCREEN_CAPS_OK;  // 0: OK in curses terms
  int result = !has_string("cup") ? SCREEN_CAPS_NO_CURSOR : cup_is_ansi() ? SCREEN_CAPS_OK
                                                                          : SCREEN_CAPS_NOT_ANSI;
  screen_fix_caps(cap_is("dch", "\x1b[7P", 7) && cap_is("ich", "\x1b[7@", 7),
                  cap_is("civis", "\x1b[?25l", 0, 0, true) && cap_is("cnorm", "\x1b[?25h", 0, 0, true),
                  cap_is("cud1", "\n"));
  can_region = cap_is("csr", "\x1b[1;25r", 0, 24);
  wrap_waits = tigetflag("xenl") > 0 || tigetflag("am") <= 0;
  caps_fixed = 0;
  del_curterm(cur_term);
  return result;
}

void con_repaint(void) { con_redraw_all = 1; }

int con_present(void) {
  // In the background the screen is the shell's: nothing is drawn, and the
  // frame after coming back (SIGCONT) is a whole one.
  if (tty_in_background()) {
    con_redraw_all = 1;
    return 1;
  }
  frame_len = 0;
  count_glyphs();
  // Where the cursor stands is never trusted from one frame to the next:
  // another program's output may have moved it.
  trow = tcol = 0;
  if (con_redraw_all) {
    con_redraw_all = 0;
    if (fixed_cols > 0 && fixed_rows > 0) {
      term_cols = fixed_cols;
      term_rows = fixed_rows;
    } else {
      tty_size(&term_cols, &term_rows);
    }
    // Output processing may have been turned on by whoever had the terminal.
    lf_moves = lf_entry && (caps_fixed || tty_line_feed_plain());
    if (can_hide) {
      emit(HIDE, sizeof HIDE - 1);
      con_cursor_hidden = 1;
    }
    // Before the erase and every address: a region or origin mode left by
    // another program would move both.
    if (can_region) emit(REGION, sizeof REGION - 1);
    emit(ERASE, sizeof ERASE - 1);
    memset(shown, ' ', sizeof shown);
    trow = tcol = 1;
  }
  int rows = term_rows < CON_ROWS ? term_rows : CON_ROWS;
  int cols = term_cols < CON_COLS ? term_cols : CON_COLS;
  take_wanted(rows, cols);
  for (int row = 1; row <= rows; row++) update_row(row, cols);
  int col = cur_col > cols ? cols : cur_col;
  int row = cur_row > rows ? rows : cur_row;
  // A visible cursor goes where the program put it; a hidden one stays.
  if (!can_hide && (frame_len > 0 || row != left_row || col != left_col)) {
    move_to(row, col);
    left_row = row;
    left_col = col;
  }
  set_exit_move(row);
  if (frame_len == 0) return 1;
  if (tty_write_all(frame, frame_len)) return 1;
  con_redraw_all = 1;  // the terminal may show part of it: draw it whole next time
  return 0;
}

size_t screen_last_frame(const char **bytes) {
  *bytes = frame;
  return frame_len;
}

int con_getkey(void) {
  for (;;) {
    // Keys that are already waiting are handed over without a frame, so a
    // burst of them (a held key, typing ahead over a slow link) ends in one.
    int k = tty_next_key_now(0);
    if (k == -3) {
      // A slow line still busy with earlier frames gets no new one yet: the
      // keys that come meanwhile are taken, and the frame once it has room
      // shows them all, so the screen settles soon after the last key.
      const int busy = tty_in_background() ? 0 : tty_link_busy_ms();
      if (busy > 0) {
        k = tty_next_key_within(0, busy);
        if (k == -3) continue;
      } else {
        if (!con_present()) return CON_KEY_FAILED;
        k = tty_next_key(0);
      }
    }
    if (k != -2) return k;
    // Woken by a resize or by fg: a new size is the program's to lay out;
    // the same size only needs the whole frame sent again.
    int cols, rows;
    tty_size(&cols, &rows);
    if (cols != term_cols || rows != term_rows) return CON_KEY_RESIZED;
  }
}
