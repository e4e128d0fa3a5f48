// SPDX-License-Identifier: MIT
// What the parts of the terminal layer tell each other; programs never include it.
#pragma once

#include <signal.h>
#include <stddef.h>

#include "console.h"

// Set by the resize and continue handlers: the terminal's picture can no
// longer be trusted, so the next frame is drawn whole at the size asked anew.
extern volatile sig_atomic_t con_redraw_all;
// Set while the cursor is hidden (from the first frame on), so that every end
// and stop shows it again.
extern volatile sig_atomic_t con_cursor_hidden;

// Bytes of the longest glyph con_glyph gives; the frame buffer is sized by it.
enum { CON_GLYPH_MAX = 3 };
// Takes the character set of the user's locale (LC_CTYPE): from then on
// con_glyph gives plain ASCII and '.' unless it is UTF-8. Called once by
// con_open, before the first frame measures the glyphs.
void glyphs_by_locale(void);

// The terminal's size when standard output is a terminal that can say,
// otherwise 80 by 25.
void tty_size(int *cols, int *rows);
// 1 when frames go to a terminal whose foreground is another process group
// (the program runs in the background): nothing is drawn then.
int tty_in_background(void);
// Writes all n bytes to standard output (kit_write_all: short writes and
// interrupted calls go on, a write that takes nothing fails with EIO), and
// counts them against the line's speed (tty_link_busy_ms). Returns 1 when
// all went out.
int tty_write_all(const char *p, size_t n);
// Next decoded key byte from fd, in the mode of the last con_open or
// con_open_keys (decoder state and read buffer kept inside), blocking in poll.
// Returns 0..255, -1 at the end of input, -2 when a resize or a continue
// after Ctrl+Z woke the wait (the caller redraws), or -4 in key-only use when
// standard output's reader has gone.
int tty_next_key(int fd);
// The same without waiting: a key whose bytes have all arrived already, or
// -3 when none has (also when the rest of a held key is still to come).
int tty_next_key_now(int fd);
// The same, waiting up to ms milliseconds for a key (a held start of a key
// gets its whole pause); -3 when none came.
int tty_next_key_within(int fd, int ms);
// 0 when the line to the terminal can take a frame now; otherwise how many
// milliseconds (1..1000) it still needs for the frames sent before, by the
// driver's output queue or by the line's speed where that is set below 38400
// baud. 0 when frames go to no terminal.
int tty_link_busy_ms(void);
// 1 when a line feed sent now reaches the terminal as a line feed (output
// processing does not make it CR LF). 0 when frames go to no terminal: a file
// of frames may be replayed on a terminal that does.
int tty_line_feed_plain(void);
// The cursor move that leaves the frame just sent for the shell: written once
// when the terminal is given back (at the end, on a signal, on Ctrl+Z).
void tty_set_exit_move(const char *seq, size_t n);
// The bytes of the frame con_present built last (sent or not), for checks.
size_t screen_last_frame(const char **bytes);
// Reads what the terminal on standard output can do from its terminfo
// entry (TERM); frames use only that from then on. Returns SCREEN_CAPS_OK
// (also for an unknown or unset TERM, which gets the VT100/ANSI set, and when
// frames go to no terminal), SCREEN_CAPS_NO_CURSOR when the entry has no
// cursor addressing, SCREEN_CAPS_NOT_ANSI when its cursor addressing is not
// the ANSI form that frames are made of.
enum { SCREEN_CAPS_OK = 1, SCREEN_CAPS_NO_CURSOR = 0, SCREEN_CAPS_NOT_ANSI = 2 };
int screen_read_caps(void);
// For checks: frames as for a terminal that can shift cells (dch, ich), hide
// the cursor (civis), and takes a line feed as a move down, wherever frames
// go; until it is called, each is as for a terminal of the full set (the
// scroll region is reset in every whole frame unless the entry lacks csr).
void screen_fix_caps(int shift, int hide, int line_feed);
// For checks: from the next whole redraw on, frames take the terminal as
// cols x rows instead of asking it; 0, 0 asks it again.
void screen_fix_size(int cols, int rows);
