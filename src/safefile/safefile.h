// SPDX-License-Identifier: MIT
// snipr's file-safety machinery: checked standard output, paths of any length and locks, the
// space an in-place edit needs, held signals, and replacing a file through a temporary one.
// It knows no command and prints no command's echo line: every call takes what it works on
// (a descriptor, a name, sizes) as parameters. Messages go to standard output through
// sf_printf, in the program's own wording.
#pragma once

#include <stdint.h>

// ---- Standard output --------------------------------------------------------------------------
// sf_stdout_begin makes the stream every line goes through: written line by line, so a line
// reaches the output before any byte an operation writes to the same place; on a terminal
// shown by the kit's rule for names, so a file name cannot drive the terminal; a write that
// fails keeps its first reason and drops the rest of the output. A SIGPIPE the write raised is
// taken back. sf_printf prints to that stream. sf_fail prints one line saying what failed and
// the system's reason for err (0: "file is shorter than expected"). sf_stdout_end flushes the
// stream; false (and one line on standard error) when any line could not be written.
void sf_stdout_begin();
void sf_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void sf_fail(int err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool sf_stdout_end();
