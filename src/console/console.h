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

// ---- Start-up (both programs) --------------------------------------------
// Makes sure file descriptors 0, 1 and 2 are open, on /dev/null where they are
// not, so that no file the program opens later can become one of its standard
// streams. Call it first, before opening anything. Returns 1, or 0 when
// /dev/null cannot be opened.
int con_std_fds(void);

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
// con_open: the terminal's capabilities from its terminfo entry (TERM) when
// frames go to a terminal; raw mode on stdin when it is a terminal, signal
// handlers, size, glyphs by the character set of the locale (LC_CTYPE);
// bracketed paste on while it runs when frames go to a terminal, so pasted
// text can be told from typed keys. The cursor is hidden from the first frame
// to the end. Returns 1 when ready, 0 when the terminal cannot be set up,
// CON_OPEN_NO_CURSOR (nothing touched yet) when the terminal's entry has no
// cursor addressing (TERM=dumb, a printing terminal).
enum { CON_OPEN_NO_CURSOR = -1 };
int con_open(void);
// Gives the terminal back in the modes it had, bracketed paste off, with the
// cursor at column 1 of the row below the one the last frame left it on (a
// line feed at the bottom row), so a shell's prompt starts on a line of its
// own under the last screen. The same happens at exit and on every signal
// whose default action ends the process; in the background, where the
// terminal is the shell's, nothing is written or set. Harmless when called
// twice.
void con_close(void);
// The terminal's size in columns and rows (80x25 when frames do not go to a
// terminal that can say).
void con_size(int *cols, int *rows);
// The next frame is drawn whole, as after a resize: for a screen that other
// programs' output has spoilt (Ctrl+L).
void con_repaint(void);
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
// Sends what changed since the last frame to standard output in one write;
// nothing while the program runs in the background of that terminal (the
// next frame in the foreground is a whole one). Returns 1 when it went out
// (or nothing had to), 0 when the write failed (errno says why).
int con_present(void);
// What con_getkey returns besides key bytes.
enum { CON_KEY_END = -1,       // the end of input
       CON_KEY_RESIZED = -2,   // the terminal has a new size: draw the screen again
       CON_KEY_FAILED = -3 };  // a frame could not be written; errno says why
// Presents the screen, then waits for one key byte; but while key bytes are
// already waiting, they are returned without a frame in between, so a burst
// of keys is drawn once. An arrow key arrives as
// a 0 byte and then its scan code (Up 48h, Left 4Bh, Right 4Dh, Down 50h),
// and so do Home 47h, End 4Fh, Page Up 49h and Page Down 51h; a lone Escape
// as 1Bh. Returns 0..255 or one of the CON_KEY_ values.
int con_getkey(void);

// ---- Key-only use (hexfloat) --------------------------------------------
// Opens the controlling terminal for keys in raw mode (output processing stays
// on). Returns 1 when ready, 0 when there is no terminal to read keys from.
int con_open_keys(void);
// Waits (blocking in poll, never spinning) for one key that types a character
// and returns its byte; a lone Escape gives 1Bh. Keys without a character
// (arrows, function keys, Alt+key, paste markers) give nothing and are skipped.
// Returns -1 when the terminal is gone, -2 when standard output is a pipe (or
// socket) that nobody reads any more, so that a program whose lines go into
// a pipeline ends when its reader does instead of at the next key.
int con_readkey(void);

// ---- Key decoder (pure, for tests) --------------------------------------
// How keys without a character are delivered.
enum { KEYS_VIEWER = 0,      // arrows, Home, End, Page Up and Page Down as
                             // 0 + scan code, the rest dropped
       KEYS_CONVERTER = 1 }; // every key without a character dropped
struct KeyState {
  int mode;
  int state;
  int len;
  int num;
  int first;
};
void keys_init(KeyState *ks, int mode);
// Feed one byte; writes 0..2 key bytes to out and returns how many.
int keys_feed(KeyState *ks, unsigned char b, unsigned char out[2]);
// Nothing came for a while: a pending lone ESC turns into a key.
int keys_pause(KeyState *ks, unsigned char out[2]);
// 1 while bytes of an unfinished key are held (the caller should wait only a
// short pause for more before calling keys_pause), 2 inside a paste (wait
// KEYS_PASTE_MS before calling keys_pause, which ends a paste whose end
// marker got lost), 0 between keys. After one such pause the caller waits
// for the next byte however long it takes.
int keys_waiting(const KeyState *ks);
// The pause after which a held ESC counts as the Escape key, in milliseconds,
// and the quiet after which a paste without its end marker is over.
enum { KEYS_PAUSE_MS = 50, KEYS_PASTE_MS = 1000 };

// ---- Glyphs ---------------------------------------------------------------
// The code-page-437 glyph of a byte as a zero-terminated UTF-8 string; after
// con_open in a locale whose character set is not UTF-8, printable ASCII as
// itself and every other byte as ".".
const char *con_glyph(unsigned char byte);
