// SPDX-License-Identifier: MIT
// What the parts of the terminal layer tell each other; programs never include it.
#pragma once

#include <signal.h>
#include <stddef.h>

#include "console.h"

// Set by the resize and continue handlers: the terminal's picture can no
// longer be trusted, so the next frame is drawn whole at the size asked anew.
extern volatile sig_atomic_t con_redraw_all;
// Set while a frame that hides the cursor is being written, so a signal that
// ends the program in between shows the cursor again.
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
// interrupted calls go on, a write that takes nothing fails with EIO).
// Returns 1 when all went out.
int tty_write_all(const char *p, size_t n);
// Next decoded key byte from fd, in the mode of the last con_open or
// con_open_keys (decoder state and read buffer kept inside), blocking in poll.
// Returns 0..255, -1 at the end of input, -2 when a resize or a continue
// after Ctrl+Z woke the wait (the caller redraws), or -3 in key-only use when
// standard output's reader has gone.
int tty_next_key(int fd);
// The cursor move that leaves the frame just sent for the shell: written once
// when the terminal is given back (at the end, on a signal, on Ctrl+Z).
void tty_set_exit_move(const char *seq, size_t n);
// The bytes of the frame con_present built last (sent or not), for checks.
size_t screen_last_frame(const char **bytes);
// For checks: from the next whole redraw on, frames take the terminal as
// cols x rows instead of asking it; 0, 0 asks it again.
void screen_fix_size(int cols, int rows);
