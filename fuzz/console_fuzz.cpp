// SPDX-License-Identifier: MIT
// Fuzz target for the terminal layer's two pure halves.
//
// Key decoder: the input is fed as terminal bytes (FF FF stands for a pause,
// FF and any other byte for FF and that byte) in the mode chosen by the first
// byte. Whatever comes, the decoder yields only what it promises: in viewer
// mode a 0 only as the lead of a scan code (an arrow, Home, End, Page Up or
// Page Down), 1Bh only after a pause
// or when a second ESC follows it, and otherwise exactly the plain byte just
// fed; in converter mode never a 0, never a byte of a sequence; and after
// every byte and pause exactly what the plainly written reference decoder
// gives. After a pause (which also ends a paste) ESC [ A is read as Up again,
// whatever came before.
//
// Frames: the same input read as screen operations (cell stores, rows moved
// sideways, cursor moves, printing, clears, whole redraws at terminal sizes
// from 1x1 to 130x32, on terminals of the full set and on VT100s without
// shifts or a hidden cursor, the terminal's cursor moved by someone else,
// presents). Each frame is played on a strict terminal model of that size,
// which must then show the memory cell for cell where it fits and blanks past
// it, the cursor hidden, or on a VT100 where the program left it (held at the
// edge), without a line feed that scrolls, without a glyph written where it
// would wrap.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "con_internal.h"
#include "console.h"
#include "keys_reference.h"
#include "vt_model.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// ---- Key decoder -----------------------------------------------------------

bool is_scan_code(unsigned char c) {
  return c == 0x48 || c == 0x4B || c == 0x4D || c == 0x50 || c == 0x47 || c == 0x4F || c == 0x49 ||
         c == 0x51;
}

void check_keys(int mode, int n, const unsigned char out[2], bool paused, unsigned char fed) {
  check(n >= 0 && n <= 2);
  if (n == 2) {
    check(mode == KEYS_VIEWER);
    check(!paused);
    check(out[0] == 0 && is_scan_code(out[1]));
  } else if (n == 1) {
    check(out[0] != 0);
    if (paused)
      check(out[0] == 0x1B);
    else
      check(out[0] == fed);  // an ESC only when the next ESC came
  }
}

void fuzz_keys(const uint8_t *data, size_t size) {
  int mode = size > 0 && (data[0] & 1) ? KEYS_CONVERTER : KEYS_VIEWER;
  KeyState ks;
  keys_init(&ks, mode);
  RefKeys ref;
  ref.mode = mode;
  unsigned char out[2];
  for (size_t i = 1; i < size; i++) {
    if (data[i] == 0xFF && i + 1 < size && data[i + 1] == 0xFF) {
      int n = keys_pause(&ks, out);
      check_keys(mode, n, out, true, 0);
      check(std::vector<int>(out, out + n) == ref_pause(&ref));
      i++;
      continue;
    }
    int n = keys_feed(&ks, data[i], out);
    check_keys(mode, n, out, false, data[i]);
    check(std::vector<int>(out, out + n) == ref_feed(&ref, data[i]));
  }
  // Whatever state the input left, a pause and then a whole Up sequence is
  // read as Up.
  int n = keys_pause(&ks, out);
  check_keys(mode, n, out, true, 0);
  for (unsigned char b : {'\x1b', '[', 'A'}) n = keys_feed(&ks, static_cast<unsigned char>(b), out);
  if (mode == KEYS_VIEWER)
    check(n == 2 && out[0] == 0 && out[1] == 0x48);
  else
    check(n == 0);
  check(!keys_waiting(&ks));
}

// ---- Frames ----------------------------------------------------------------

VtModel model;
int cur_col = 1, cur_row = 1;  // where the console cursor must be, followed independently
bool moved_by_others = false;  // the terminal's cursor was moved since the last frame that drew

void follow_goto(int col, int row) {
  cur_col = col < 1 ? 1 : col > CON_COLS + 1 ? CON_COLS + 1 : col;
  cur_row = row < 1 ? 1 : row > CON_ROWS + 1 ? CON_ROWS + 1 : row;
}

void follow_print(unsigned char c) {
  if (c == '\n') {
    cur_col = 1;
    if (cur_row <= CON_ROWS) cur_row++;
  } else if (c == '\r') {
    cur_col = 1;
  } else if (cur_col <= CON_COLS) {
    cur_col++;
  }
}

// The model shows the memory in every cell that fits the terminal, blanks in
// the cells of a larger terminal past the 80x25 screen, and the cursor where
// the console's is, held at the terminal's edge.
void present_and_check() {
  con_present();
  const char *bytes;
  size_t n = screen_last_frame(&bytes);
  model.play(std::string(bytes, n));
  // A frame with nothing to draw leaves a cursor that others moved where it is.
  if (n > 0) moved_by_others = false;
  check(model.errors.empty());
  check(model.cursor_visible == model.vt100);
  for (int r = 0; r < model.rows; r++)
    for (int c = 0; c < model.cols; c++) {
      const std::string &shown = model.grid[size_t(r)][size_t(c)];
      if (r < CON_ROWS && c < CON_COLS)
        check(shown == con_glyph(con_screen[r * CON_ROW_BYTES + c * 2]));
      else
        check(shown == " ");
    }
  int cols = model.cols < CON_COLS ? model.cols : CON_COLS;
  int rows = model.rows < CON_ROWS ? model.rows : CON_ROWS;
  if (model.vt100 && !moved_by_others) {
    check(model.x + 1 == (cur_col < cols ? cur_col : cols));
    check(model.y + 1 == (cur_row < rows ? cur_row : rows));
  }
}

// A terminal of cols x rows from the next frame on, which draws it whole.
void resize(int cols, int rows, bool vt100) {
  screen_fix_size(cols, rows);
  screen_fix_caps(!vt100, !vt100, 1);
  con_redraw_all = 1;
  model = VtModel(cols, rows, vt100);
}

void fuzz_frames(const uint8_t *data, size_t size) {
  con_clear();
  follow_goto(1, 1);
  moved_by_others = false;
  resize(CON_COLS, CON_ROWS, size > 0 && (data[0] & 2));
  present_and_check();
  for (size_t i = 0; i + 4 <= size; i += 4) {
    unsigned char op = data[i], a = data[i + 1], b = data[i + 2], v = data[i + 3];
    switch (op % 8) {
      case 0:
      case 1:
      case 2:
        con_put(a % 82, b % 27, v);  // also cells just off the screen
        break;
      case 3:
        con_goto(a % 83, b % 27);
        follow_goto(a % 83, b % 27);
        break;
      case 4:
        con_printf("%c%c%c", a, b, v);  // "\n" and "\r" among them
        for (unsigned char c : {a, b, v}) follow_print(c);
        break;
      case 5:
        present_and_check();
        break;
      case 6:
        if (a & 0x80) {
          // A row's cells moved sideways by up to 20 columns, from some
          // column on, as a table's are after a move: frames may shift it.
          int row = 1 + a % 25, from = 1 + v % 80, by = b % 41 - 20;
          unsigned char *line = con_screen + (row - 1) * CON_ROW_BYTES;
          unsigned char moved[CON_COLS];
          for (int col = from; col <= CON_COLS; col++) {
            int src = col + by;
            moved[col - 1] = src >= from && src <= CON_COLS ? line[(src - 1) * 2] : static_cast<unsigned char>(v);
          }
          for (int col = from; col <= CON_COLS; col++) line[(col - 1) * 2] = moved[col - 1];
        } else {
          for (int col = 1; col <= CON_COLS; col++) con_put(col, 1 + a % 25, static_cast<unsigned char>(v + col * b));
        }
        break;
      default:
        if (a % 4 == 0) {
          con_clear();
          follow_goto(1, 1);
        }
        if (b % 4 == 0) con_redraw_all = 1;
        // Another program's output left the terminal's cursor elsewhere.
        if (b % 4 == 1) moved_by_others = true;
        if (b % 4 == 1) model.play("\x1b[" + std::to_string(1 + a % 32) + ";" + std::to_string(1 + v % 130) + "H");
        // Terminals from 1x1 to 130x32, smaller and larger than the screen.
        if (v % 4 == 0) resize(1 + (a * 7 + v) % 130, 1 + (b * 3 + v / 4) % 32, b & 0x80);
    }
  }
  present_and_check();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Frames are checked from memory; the bytes themselves go nowhere.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_keys(data, size);
  fuzz_frames(data, size);
  return 0;
}
