// SPDX-License-Identifier: MIT
// The terminal layer of SnipKit: an 80x25 text screen in memory presented on a
// VT/ANSI terminal in UTF-8, and keyboard bytes decoded from terminal input into
// the plain key bytes that the programs are written for.
#pragma once

#include <stddef.h>

// ---- Screen memory -------------------------------------------------------
// 25 rows of 80 cells, 2 bytes per cell (character byte, then attribute byte),
// 160 bytes per row. Programs may store character bytes straight into it.
enum { CON_COLS = 80, CON_ROWS = 25, CON_ROW_BYTES = CON_COLS * 2 };
extern unsigned char con_screen[CON_ROWS * CON_ROW_BYTES];

// ---- Full-screen use (datlens) ------------------------------------------
// Keys come from standard input, frames go to standard output, and neither has
// to be a terminal. That is a design decision, not an accident: on a pipe or a
// file con_open still succeeds (there are just no modes to set), keys are
// decoded exactly as a terminal would send them, the end of input ends the
// program, and the frames are the very bytes a terminal would receive. So
// `datlens f < keys > frames` scripts and records a session, and the tests see
// every byte without a terminal in between. The key-only half below is the
// other way round: it reads the controlling terminal, so that its lines on
// standard output can go to a file while the user types.
// con_open: raw mode on stdin when it is a terminal, signal handlers, size.
// Returns 1 when ready, 0 when the terminal cannot be set up.
int con_open(void);
// Gives the terminal back in the modes it had; harmless when called twice.
void con_close(void);
// Clears the screen memory (blank cells, default attribute); cursor to 1,1.
void con_clear(void);
// Moves the console cursor to a 1-based column and row.
void con_goto(int col, int row);
// Prints formatted text at the cursor into the screen memory. "\n" goes to
// column 1 of the next row; text past column 80 or row 25 is dropped, nothing
// ever scrolls. Returns the number of characters formatted.
int con_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Stores one character byte into the cell at a 1-based column and row.
void con_put(int col, int row, unsigned char byte);
// Sends what changed since the last frame to standard output in one write.
void con_present(void);
// Presents the screen, then waits for one key byte. An arrow key arrives as
// a 0 byte and then its scan code (Up 48h, Left 4Bh, Right 4Dh, Down 50h);
// a lone Escape as 1Bh. Returns 0..255, or -1 at the end of input.
int con_getkey(void);

// ---- Key-only use (hexfloat) --------------------------------------------
// Opens the controlling terminal for keys in raw mode (output processing stays
// on). Returns 1 when ready, 0 when there is no terminal to read keys from.
int con_open_keys(void);
// Waits (blocking in poll, never spinning) for one key that types a character
// and returns its byte; a lone Escape gives 1Bh. Keys without a character
// (arrows, function keys, Alt+key, paste markers) give nothing and are skipped.
// Returns -1 when the terminal is gone.
int con_readkey(void);

// ---- Key decoder (pure, for tests) --------------------------------------
// How keys without a character are delivered.
enum { KEYS_VIEWER = 0,      // arrows as 0 + scan code, the rest dropped
       KEYS_CONVERTER = 1 }; // every key without a character dropped
struct KeyState {
  int mode;
  int state;
  int len;
};
void keys_init(KeyState *ks, int mode);
// Feed one byte; writes 0..2 key bytes to out and returns how many.
int keys_feed(KeyState *ks, unsigned char b, unsigned char out[2]);
// Nothing came for a while: a pending lone ESC turns into a key.
int keys_pause(KeyState *ks, unsigned char out[2]);
// 1 while bytes of an unfinished key are held (the caller should wait only a
// short pause for more before calling keys_pause), 0 between keys.
int keys_waiting(const KeyState *ks);
// The pause after which a held ESC counts as the Escape key, in milliseconds.
enum { KEYS_PAUSE_MS = 50 };

// ---- Glyphs ---------------------------------------------------------------
// The code-page-437 glyph of a byte as a zero-terminated UTF-8 string.
const char *con_glyph(unsigned char byte);
