// SPDX-License-Identifier: MIT
// snipr's file-safety room: what the program calls, a line or two each, grouped by the file that
// defines it; the contract stands at each definition. The room knows no command and prints no
// command's echo line: every call takes what it works on (a descriptor, a name, sizes, an sf_io)
// as parameters, and says what failed through sf_printf in the program's own wording. Calls
// that keep state of their own: standard output (output.cpp: the stream and its first failure),
// the held signals and the temporary file the ending signals remove (signals.cpp), and the
// progress line (progress.cpp). The rest works only on what it is given. What the room's files
// tell each other, and the pure planning functions the unit tests call: sf_internal.h.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

struct sf_io;
struct sf_replace;

// ---- output.cpp: standard output (keeps state) ------------------------------------------------
void sf_stdout_begin();  // every line from here on goes through one checked, line-buffered stream
void sf_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// One line: what failed, then the system's reason for err (0: the file is shorter than expected).
void sf_fail(int err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool sf_stdout_end();  // flushes; false (said on standard error) when a line could not be written

// ---- signals.cpp: held signals (keeps state) --------------------------------------------------
void sf_signals_begin();       // once at start: the ending signals are listed, SIGXFSZ ignored
void sf_hold_signals();        // the ending signals wait; holds nest
void sf_release_signals();     // ends one hold; the last gives back the mask the first found
void sf_end_by_held_signal();  // at the very end: a signal that came meanwhile ends the program
struct sf_pipe_hold {
  sigset_t old;
  bool was_pending;
};
void sf_hold_pipe(sf_pipe_hold *h);  // writes to a pipe whose reader quit fail with EPIPE
void sf_release_pipe(sf_pipe_hold *h, bool take_back);  // take_back: a SIGPIPE raised goes

// ---- progress.cpp: the progress line on a terminal (keeps state) ------------------------------
// Follows an edit of total bytes ("<verb> <name>: <done> of <total> <what>, ...") on standard
// error when it is a terminal; the room's transfers count what they move. end blanks the line.
void sf_progress_begin(const char *verb, const char *name, const char *what, uint64_t total);
void sf_progress_end();

// ---- files.cpp: the files a command works on --------------------------------------------------
bool sf_close(int fd);  // a checked close: EINTR has closed; false with errno
// The target opened for reading, locked (exclusive for an edit), still under its name, measured.
bool sf_open_locked(const char *name, bool exclusive, int *fd, struct stat *st, int *unlocked,
                    bool *writable);
// A second file to read from (sef): regular, locked shared, measured; fd or -1 (said).
int sf_open_source(const char *name, const struct stat *target, struct stat *st);
// A second file to copy into (get): not a standard stream nor the target, locked, emptied.
int sf_open_copy(const char *name, const struct stat *target, struct stat *st, bool *made);

// ---- paths.cpp: paths and locks ---------------------------------------------------------------
void sf_close_dir(int dir);                       // AT_FDCWD and -1 are none
void sf_say_unlocked(const char *name, int err);  // a target worked on without a lock, said
bool sf_open_for_writing(int fd, const char *name, int *wfd);  // fd's very file, opened again

// ---- lease.cpp: other holders of a file -------------------------------------------------------
bool sf_lease_check(int fd, const char *name);  // false: another program has it open to write

// ---- space.cpp: the space and the length of an in-place edit ----------------------------------
struct sf_range {
  uint64_t at, len;
};
struct sf_reservation {
  sf_range *ranges;      // holes of the file that this run gave blocks
  uint32_t count, room;  // how many ranges holds, and has room for
  uint64_t tail;         // bytes reserved past the old end
  uint64_t holes, new_bytes, avail;
  bool measured;
};
// One in-place edit of fd: the length it found, the length its writes gave the file so far, and
// whether another program changed that length meanwhile (said once; the edit then stops).
struct sf_edit {
  int fd;
  const char *name;
  uint64_t old_len, len;
  bool changed;
};
// Every byte from off to end of the edited file can be written before the first one moves.
bool sf_reserve_edit(sf_io *f, sf_reservation *r, uint64_t off, uint64_t end, bool by_writing,
                     unsigned char *zeros, const unsigned char *filler);
void sf_undo_edit(sf_io *f, sf_reservation *r);  // the added length and the reservation go
void sf_give_back(int fd, sf_reservation *r, uint64_t filesize, uint64_t from);
bool sf_edit_tail_is_data(const sf_edit *e);
bool sf_edit_done(sf_edit *e, uint64_t want, bool tail_data);  // unchanged by others, on disk

// ---- stream.cpp: the data path ----------------------------------------------------------------
// One file as the data path moves bytes through it; the caller owns it.
struct sf_io {
  int fd;              // the file
  const char *name;    // its name, for messages
  sf_edit *edit;       // the in-place edit that writes fd and watches its length, or null
  bool undoing;        // a failed edit is being undone: transfers fail without a line of their own
  uint32_t last_done;  // bytes the last transfer moved (all, or those before it failed)
};
const uint64_t sf_at_pos = UINT64_MAX;  // an offset: the file's own position
const uint32_t sf_piece = 262144;       // bytes of one piece of a pass
const uint32_t sf_filler_len = 10000;   // bytes of a filler buffer: byte k is '0' + k % 10
struct sf_out {  // gathers small chunks into 64 KiB writes
  unsigned char buf[65536];
  uint32_t len;        // bytes waiting in buf
  sf_io *to;           // where buf goes
  uint64_t done;       // bytes of the stream that have reached it
  sf_replace *watch;   // a replacement whose new file this is, or null
  uint64_t unstarted;  // bytes written since the new file's write-back was last started
};
struct sf_pass {  // moves a range into a stream, a piece at a time
  unsigned char buf[sf_piece];
  sf_io *from;
  uint64_t off;   // offset of its next read, or sf_at_pos
  uint32_t left;  // bytes not yet read
};
bool sf_read_at(sf_io *f, unsigned char *b, uint32_t n, uint64_t off);  // all n, or said
void sf_out_begin(sf_out *o, sf_io *to);
bool sf_out_put(sf_out *o, const unsigned char *p, uint32_t n);
bool sf_out_flush(sf_out *o);
bool sf_pass_to(sf_pass *p, sf_io *from, uint64_t off, uint32_t n, sf_out *o);
bool sf_carry_out(sf_pass *p, sf_io *src, uint64_t from, uint64_t len, sf_out *o);  // clones
// Filler bytes k to k + n - 1 of a run, written into f from off on; *landed counts them.
bool sf_write_filler(sf_io *f, const unsigned char *filler, uint64_t off, uint64_t k, uint64_t n,
                     uint64_t *landed);
bool sf_io_flush(sf_io *f);  // what was written is on disk, else "cannot write" said

// ---- shift.cpp: moving the end of a file further on -------------------------------------------
// Bytes pos to end - 1 move `by` bytes on, in chunks; those from top on are there already.
struct sf_shift {
  uint64_t pos, end, by;
  uint32_t chunk;
  bool ordered;  // a crash at any moment loses no byte (by >= chunk)
  uint64_t top;
};
struct sf_shift_io {
  bool (*read)(void *ctx, unsigned char *b, uint32_t n, uint64_t at);
  bool (*write)(void *ctx, unsigned char *b, uint32_t n, uint64_t at);
  void *ctx;
  void (*advise)(void *ctx, uint64_t at, uint64_t len);  // may be null
  bool (*flush)(void *ctx);                              // needed when ordered
};
sf_shift_io sf_shift_io_of(sf_io *f);  // the shift's transfers through f (stream.cpp)
bool sf_shift_up(const sf_shift *s, const sf_shift_io *io, unsigned char *buf, uint64_t *failed,
                 bool *held);
// ins's undo order: the moved chunks back, then the added length and the reservation.
void sf_shift_undo(sf_io *f, const sf_shift *shift, unsigned char *buf, uint64_t from,
                   bool own_chunk, sf_reservation *r);
// ins's part past the old end gets its final bytes, and the new length, before any old byte moves.
bool sf_fill_new_end(sf_io *f, unsigned char *buf, const unsigned char *filler, uint64_t pos,
                     uint64_t size);

// ---- insert.cpp: inserting whole blocks -------------------------------------------------------
// 1 done, 0 failed (said), -1 when the ordinary path is to take the edit (nothing changed).
int sf_insert_blocks(sf_io *f, unsigned char *head, const unsigned char *filler, uint64_t pos,
                     uint64_t size);

// ---- collapse.cpp: removing whole blocks ------------------------------------------------------
enum sf_collapse_result { sf_collapse_done = 1, sf_collapse_untaken, sf_collapse_failed };
bool sf_collapse_fits(int fd, uint64_t pos, uint64_t size, uint64_t filesize);
sf_collapse_result sf_collapse(sf_edit *e, uint64_t pos, uint64_t size);

// ---- carry.cpp: rewriting in place ------------------------------------------------------------
bool sf_overwrites_in_place(int fd, uint64_t from, uint64_t to);  // else: through a new file

// ---- replace.cpp: replacing a file, and a copy on disk ----------------------------------------
struct sf_replace {
  int fd;               // the target, open
  const char *name;     // the target's path as typed
  int dir_fd;           // directory of the file that path leads to (found by sf_rebuild)
  char *base_name;      // that file's name in dir_fd (to free)
  struct stat st;       // the target as found at start
  char temp_name[256];  // the temporary file, in dir_fd
  int watch_fd;         // tells of any change to the target, or -1
  bool leased;          // a read lease on fd is held: no other program has it open to write
  bool changed;         // another program's change was seen (and said)
};
bool sf_flush_copy(int fd, const char *name, bool made);  // a copy into a second file on disk

// ---- rebuild.cpp: an edit through a new file --------------------------------------------------
typedef bool (*sf_put_fn)(void *ctx);  // writes the bytes the edit puts at pos
// Target bytes 0 to pos - 1, put bytes from fill, the target from pos + cut on: renamed in.
bool sf_rebuild(sf_replace *rp, bool writing, uint64_t pos, uint64_t cut, uint64_t put,
                sf_put_fn fill, void *ctx, sf_out *o, sf_pass *p);
