// SPDX-License-Identifier: MIT
// snipr's file-safety machinery: checked standard output, paths of any length and locks, the
// space an in-place edit needs, held signals, and replacing a file through a temporary one.
// It knows no command and prints no command's echo line: every call takes what it works on
// (a descriptor, a name, sizes) as parameters. Messages go to standard output through
// sf_printf, in the program's own wording.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

// ---- Standard output --------------------------------------------------------------------------
// sf_stdout_begin makes the stream every line goes through: written line by line, so a line
// reaches the output before any byte an operation writes to the same place; on a terminal
// shown by the kit's rule for names, so a file name cannot drive the terminal; a write that
// fails keeps its first reason and drops the rest of the output. A SIGPIPE the write raised is
// taken back. sf_printf prints to that stream. sf_fail prints one line saying what failed and
// the system's reason for err (0: "file is shorter than expected"). sf_stdout_end flushes the
// stream; false (and one line on standard error) when any line could not be written.
// sf_names_std_stream: name leads to the very file standard output (1) or standard error (2)
// writes to, looked up as an open would; 0 when it does not (or is the null device, which keeps
// nothing). sf_is_std_stream: the same for a file already described.
void sf_stdout_begin();
int sf_names_std_stream(const char *name);
int sf_is_std_stream(const struct stat *st);
void sf_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void sf_fail(int err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool sf_stdout_end();

// ---- Paths, opening and locks -----------------------------------------------------------------
// A path the system takes in one call is looked up whole, so the kernel follows every link in
// it and applies its protections for links; a longer one is reached one directory at a time.
// sf_lookup_at returns the directory to look up in (AT_FDCWD for the whole path) or -1, with
// *path a copy of name and *base the name within that directory; sf_lookup_done gives back
// what it took, errno kept. sf_close_dir closes a directory a lookup opened (AT_FDCWD and -1
// are none). sf_find_file follows name through its links to the file it finally leads to and
// gives that file's directory (*dir_fd) and name (*base_name, to free).
// sf_open_other opens a second file by a path of any length (flags plus O_NOCTTY|O_CLOEXEC,
// mode 0666); with before, the file at the path is described there first and -2 returned,
// nothing opened, when it is target. sf_same_file: a and b describe one file.
// sf_path_leads_to: name, looked up again, still leads to the file st describes.
// sf_open_target opens the file to work on for reading, after a look at what the path leads
// to: a FIFO, a terminal, a device or a directory is refused unopened, so nothing waits for a
// writer or takes a terminal over. writing: the file is to be edited, so the user must be
// allowed to write it and it must be neither immutable nor append-only; it is still opened for
// reading alone (sf_open_for_writing opens it for writing once the lock is held). *fd and *st:
// the file opened. 1, or 0 when refused (said: not found, not a regular file, immutable or
// append-only).
// sf_claim_output readies fd, a second file just opened for writing by name and described by
// *st, to be written from its start, as an edit writes: a regular file under the exclusive lock,
// still found under its name, emptied when it holds anything; the descriptor then blocks again.
// *st is measured again once the lock is held. False: said why (the caller closes fd).
// sf_lock waits about one second for a lock on fd (exclusive or shared) and says so when
// another program keeps it (false); a file that cannot be locked at all is worked on without a
// lock, said first (true). sf_lock_target does the same for the target, which is open for
// reading only, and says nothing of a lock that cannot be had: *unlocked gets the reason (0:
// locked), for sf_say_unlocked once the command's own line is out. Where an exclusive lock
// needs a descriptor open for writing (a network file system), fd is opened again so in its
// own place when reopened is given, and *reopened is set. sf_open_for_writing opens the very
// file fd has open once more, for reading and writing, into *wfd; false: said why.
// sf_path_leads_to leaves errno 0 when the path leads to another file, and the lookup's
// reason (ENOENT, EMFILE, ...) when it leads nowhere.
int sf_lookup_at(const char *name, char **path, char **base);
void sf_lookup_done(int dir, char *path);
void sf_close_dir(int dir);
bool sf_find_file(const char *name, int *dir_fd, char **base_name);
int sf_open_other(const char *name, int flags, struct stat *before, const struct stat *target);
bool sf_same_file(const struct stat *a, const struct stat *b);
bool sf_path_leads_to(const char *name, const struct stat *st);
int sf_open_target(const char *name, bool writing, int *fd, struct stat *st);
bool sf_lock(int fd, bool exclusive, const char *name);
bool sf_lock_target(int fd, bool exclusive, const char *name, int *unlocked, bool *reopened);
void sf_say_unlocked(const char *name, int err);
bool sf_open_for_writing(int fd, const char *name, int *wfd);
bool sf_claim_output(int fd, const char *name, struct stat *st);

// ---- Other holders of a file ----------------------------------------------------------------
// A read lease on fd (open for reading only) is granted only while no other process has the
// file open for writing, a shared writable mapping included, and any later open for writing or
// truncation by another process breaks it (the opener waits until the lease is let go).
// sf_lease_take: sf_lease_held; sf_lease_refused when the file is open for writing elsewhere
// ("File [<name>] is open for writing in another program" said); sf_lease_none where no lease
// can be had (not the owner and no CAP_LEASE, a file system without leases). The break is told
// by no signal: sf_lease_broken asks whether another program has begun to open the file for
// writing. sf_lease_drop lets go of it, so such an opener goes on at once. sf_lease_check, once
// before fd's file is opened for writing by this run itself: takes the lease and lets go of it
// again; false only when refused (said).
enum { sf_lease_refused = 0, sf_lease_held = 1, sf_lease_none = 2 };
int sf_lease_take(int fd, const char *name);
bool sf_lease_broken(int fd);
void sf_lease_drop(int fd);
bool sf_lease_check(int fd, const char *name);

// ---- Held signals -----------------------------------------------------------------------------
// sf_signals_begin, once at start: SIGXFSZ is ignored (a file-size limit then shows as a failed
// write), and the signals whose default action ends the process are listed, with those the
// caller had ignored, which stay ignored. sf_hold_signals blocks them all while an edit writes,
// sf_release_signals lets them through again; sf_end_by_held_signal, at the very end, gives them
// their default action back and lets through any that came meanwhile, so it ends the program.
// sf_drop_on_signal has each of them remove the temporary file name in dir_fd (name must stay
// valid) before it acts, while sf_temp_made(true) says the file exists; sf_temp_is_made tells.
// sf_hold_pipe holds SIGPIPE around writes to a pipe, so a reader that quit shows as a failed
// write (EPIPE); sf_release_pipe takes a SIGPIPE raised meanwhile back when take_back, and
// restores the mask.
struct sf_pipe_hold {
  sigset_t old;
  bool was_pending;
};
void sf_signals_begin();
void sf_hold_signals();
void sf_release_signals();
void sf_end_by_held_signal();
void sf_drop_on_signal(int dir_fd, const char *name);
void sf_temp_made(bool made);
bool sf_temp_is_made();
void sf_hold_pipe(sf_pipe_hold *h);
void sf_release_pipe(sf_pipe_hold *h, bool take_back);

// ---- Space for an in-place edit ---------------------------------------------------------------
// sf_reserve makes sure that an edit can write every byte of fd from off to end (the part past
// filesize is new) before the first byte moves: the file-size limit allows the last write;
// then the holes of the range get blocks, each noted in r first, and the new part is reserved
// past the end without changing the file's length (r->tail). Where fallocate reserves, its
// answer alone decides. Returns sf_reserved; sf_refused (said, nothing taken); sf_failed (said where there is
// a reason, and r holds what may have been taken: the caller gives back); sf_no_reservations
// (the file system has none; nothing was allocated, and r holds the measures for a caller that
// writes instead: holes, new_bytes, avail, measured). It is called only where the bytes are
// rewritten in their own place (sf_overwrites_in_place), so the blocks the range holds are all
// it needs besides.
// sf_space_need: bytes of free space for new_bytes of new blocks, with room for the file
// system's own records of them (1/256 on top). sf_tail_bytes: the new blocks past
// the end when a file of filesize bytes grows to end, in blocks of block bytes.
// sf_room_for: the free space r measured covers that need, else said for name.
// sf_give_back_ranges calls fn for each range sf_give_back turns back into holes, in order: the
// noted holes, each from `from` on (where they still read as the zeros they held), then the
// tail from filesize on (past_end). sf_give_back does so once the file has its old length
// (filesize) and, from `from` on, its old bytes, and empties r.
// sf_note_reserved: adds a range to r ("Not enough memory" said, errno 0, when it cannot).
// sf_walk_holes calls fn for each hole of fd between from and to, in order, until fn fails.
// sf_allocate: fallocate, again after an interruption. sf_datasync: fdatasync, again after an
// interruption; false with errno set. sf_is_data: byte at of fd holds data
// (where the file system keeps no holes every byte does).
struct sf_range {
  uint64_t at, len;
};
struct sf_reservation {
  sf_range *ranges;     // holes of the file that this run gave blocks
  uint32_t count, room; // how many ranges holds, and has room for
  uint64_t tail;        // bytes reserved past the old end
  uint64_t holes, new_bytes, avail;
  bool measured;
};
enum sf_reserve_result {
  sf_reserve_done = 1,
  sf_reserve_refused,
  sf_reserve_failed,
  sf_reserve_unsupported
};
typedef bool (*sf_hole_fn)(void *ctx, uint64_t at, uint64_t len);
sf_reserve_result sf_reserve(sf_reservation *r, int fd, const char *name, uint64_t off, uint64_t end,
               uint64_t filesize);
uint64_t sf_space_need(uint64_t new_bytes);
uint64_t sf_tail_bytes(uint64_t end, uint64_t filesize, uint64_t block);
bool sf_room_for(const sf_reservation *r, const char *name, uint64_t new_bytes);
typedef void (*sf_range_fn)(void *ctx, uint64_t at, uint64_t len, bool past_end);
void sf_give_back_ranges(const sf_reservation *r, uint64_t filesize, uint64_t from,
                         sf_range_fn fn, void *ctx);
void sf_give_back(int fd, sf_reservation *r, uint64_t filesize, uint64_t from);
bool sf_note_reserved(sf_reservation *r, uint64_t at, uint64_t len);
bool sf_walk_holes(int fd, uint64_t from, uint64_t to, sf_hole_fn fn, void *ctx);
bool sf_allocate(int fd, int mode, uint64_t at, uint64_t len);
bool sf_datasync(int fd);
bool sf_is_data(int fd, uint64_t at);

// ---- The length an in-place edit gives its file ----------------------------------------------
// An sf_edit follows one in-place edit of fd (name for messages): the length it found (old_len),
// the length its writes have given the file so far (len; sf_edit_wrote after each write that
// ends at end), and whether another program changed that length meanwhile (changed).
// sf_edit_kept: the file still has len bytes; otherwise "<name> was changed by another program
// meanwhile" is said once, and from then on the edit leaves the file alone (false ever after).
// sf_edit_restore_length takes back the length a failed edit added, and only that: false when
// the file keeps another length than old_len. sf_edit_tail_is_data: the last byte of the file
// as the edit found it holds data (a cut by another program leaves a hole there that the edit's
// own writes lengthen back over). sf_edit_done, at the end: the file has length want and, with
// tail_data, that byte still holds data; then the data is flushed to disk. False: said why.
struct sf_edit {
  int fd;
  const char *name;
  uint64_t old_len, len;
  bool changed;
};
bool sf_edit_kept(sf_edit *e);
void sf_edit_wrote(sf_edit *e, uint64_t end);
bool sf_edit_restore_length(sf_edit *e);
bool sf_edit_tail_is_data(const sf_edit *e);
bool sf_edit_done(sf_edit *e, uint64_t want, bool tail_data);

// ---- Replacing a file -------------------------------------------------------------------------
// An sf_replace describes one replacement: the target open as fd, its name as typed (for
// messages), the directory and name of the file it leads to (dir_fd, base_name), and the
// target as found at start (st); temp_name and watch_fd are the replacement's own, "" and -1
// to begin with.
// sf_dir_takes_rename, before anything is copied: the new file can take the target's name. The
// directory is neither append-only nor immutable (which would take the temporary file and then
// refuse both the rename and its removal), this user may write it, it is not sticky with the
// file another user's (unless this user owns the directory or has CAP_FOWNER), the file is not
// mounted on its name (a bind mount), and it has no file capability that this user could not
// set (CAP_SETFCAP). Refused: "cannot replace <name>: <why>" said.
// sf_watch puts a watch on the target before it is copied (every write, truncation, change of
// attributes, removal or move by any program; a close is no change); without one (the
// system's limit reached) only size and modification time tell. sf_unwatch ends it.
// sf_target_changed: the watch saw a change, or, leased (a lease on fd held), another program
// has begun to open the target for writing.
// sf_make_temp creates .<name>.snipr-XXXXXX exclusively in the target's directory, the name cut
// to what the file system takes (before a UTF-8 sequence, not inside it), and has the signals
// that end the process remove it first; returns its fd, or -1 (said).
// sf_carry_early_flags gives the still empty temporary file the flags that must be set before it
// holds data (no copy-on-write), and the target's extent-size hint and project (xfs, ext4; a
// directory that hands down its own project keeps that one, the only one its rename takes).
// sf_drop_temp removes it after a failure (t: still open, or -1), and says so, with where it
// lies, when it cannot.
// sf_replace_target gives the temporary file the target's owner (where allowed; the group where
// the user belongs to it, else the set-ID bits go and the new group gets no more than the
// file's other users had, in the mode and the access list's group entry), extended
// attributes, mode and flags, flushes
// and closes it (t is closed either way), and renames it over the target in one step once the
// target is seen unchanged (sf_target_changed, size and modification time) and still in its
// place; signals are held from the rename on, and the directory is flushed (the whole file
// system where it cannot be opened). False: said why.
struct sf_replace {
  int fd;                 // the target, open
  const char *name;       // the target's path as typed
  int dir_fd;             // directory of the file that path leads to
  char *base_name;        // that file's name in dir_fd
  struct stat st;         // the target as found at start
  char temp_name[256];    // the temporary file, in dir_fd
  int watch_fd;           // tells of any change to the target, or -1
  bool leased;            // a read lease on fd is held: no other program has it open to write
  bool changed;           // another program's change was seen (and said)
};
bool sf_dir_takes_rename(const sf_replace *rp);
void sf_watch(sf_replace *rp);
void sf_unwatch(sf_replace *rp);
bool sf_target_changed(const sf_replace *rp);
int sf_make_temp(sf_replace *rp);
bool sf_carry_early_flags(const sf_replace *rp, int t);
void sf_drop_temp(sf_replace *rp, int t);
bool sf_replace_target(sf_replace *rp, int t);
bool sf_still_in_place(const sf_replace *rp);

// ---- Rewriting in place, and carrying bytes over -----------------------------------------------
// sf_overwrites_in_place: an edit may rewrite bytes from to to - 1 of fd in their own place, so
// that the space they hold is all they need: the file system is one known to write a block back
// where it was (ext2/3/4, xfs, tmpfs, ramfs, fat, exFAT, jfs, ntfs) and no extent of the range
// is shared with another file. Anywhere else an edit builds its result in a new file instead.
// sf_carry puts len bytes of src from `from` on into dst at `at`, as they are: the blocks where
// both offsets are block-aligned (up to a block boundary, or to the source's end) are cloned,
// so the files share them and nothing is copied; the edges around them, and a piece the file
// system will not clone (another file system, no shared extents, a refused alignment), go
// through copy(ctx, from, at, len). A clone keeps holes as holes. False when a copy failed.
typedef bool (*sf_copy_fn)(void *ctx, uint64_t from, uint64_t at, uint64_t len);
bool sf_overwrites_in_place(int fd, uint64_t from, uint64_t to);
bool sf_carry(int src, uint64_t from, int dst, uint64_t at, uint64_t len, sf_copy_fn copy,
              void *ctx);

// ---- A copy on disk ---------------------------------------------------------------------------
// sf_flush_copy flushes fd, a second file a copy was just written into under name, to disk: its
// data (fdatasync) when it is a regular file or a device, and, when made (the run created it),
// the directory that holds its name too (the whole file system where that directory cannot be
// opened). A pipe or terminal holds nothing to flush. False: "cannot flush <name>, the copy was
// made but may not be on disk" said, with the reason.
bool sf_flush_copy(int fd, const char *name, bool made);

// ---- Moving the end of a file further on ------------------------------------------------------
// An sf_shift moves bytes pos to end - 1 of a file `by` bytes towards its end, in chunks of
// `chunk` bytes: chunk j starts at pos + j * chunk; the last, sf_shift_last, holds the rest and
// may be empty (sf_shift_chunk gives where a chunk starts and how long it is). The bytes move
// through io (read and write n bytes at an offset, true when all moved) and a buffer of one chunk.
// sf_shift_up moves the chunks from the last to the first, each read whole before it is written,
// so nothing is overwritten before it has moved. On a failure it stops: *failed is the chunk
// whose move failed, *held whether buf holds its bytes (the read worked, so the write may have
// overwritten some of them). sf_shift_back puts the moved chunks back: chunk from - 1 from buf
// when held, then chunks from to the last, each from its new place to its old. After a failure
// at chunk j that is from = j + 1; after all have moved, from = 0 and held false.
// Since the move goes backwards, after each read io->advise (when set) is told the chunks below
// it, each range once, in batches of half a window of 16 chunks that doubles up to 256 while
// reads wait for the disk, so they can be read ahead. Ordered (which needs by >= chunk,
// so no chunk lands on its own bytes), a chunk never lands on old bytes whose copy is not yet on
// disk: before such a chunk io->flush runs, so a crash at any moment loses no byte, whatever
// order the disk wrote in; a flush every `by` bytes moved. A failed flush stops the move as a
// failed transfer does, with held false. The caller flushes once more before it overwrites the
// sources of the lowest chunks (with ins's filler).
// The bytes from top to end (top <= end) are at their new place already, and on disk (ins has
// copied them past the old end before the move): sf_shift_up moves only the bytes below top,
// the chunk that holds top cut there, and counts those from top on as moved and flushed;
// sf_shift_back puts back every chunk from `from` on, those above top too.
struct sf_shift {
  uint64_t pos, end, by;
  uint32_t chunk;
  bool ordered;
  uint64_t top;
};
struct sf_shift_io {
  bool (*read)(void *ctx, unsigned char *b, uint32_t n, uint64_t at);
  bool (*write)(void *ctx, unsigned char *b, uint32_t n, uint64_t at);
  void *ctx;
  void (*advise)(void *ctx, uint64_t at, uint64_t len);  // may be null
  bool (*flush)(void *ctx);                              // needed when ordered
};
uint64_t sf_shift_last(const sf_shift *s);
void sf_shift_chunk(const sf_shift *s, uint64_t j, uint64_t *at, uint32_t *len);
bool sf_shift_up(const sf_shift *s, const sf_shift_io *io, unsigned char *buf, uint64_t *failed,
                 bool *held);
bool sf_shift_back(const sf_shift *s, const sf_shift_io *io, unsigned char *buf, uint64_t from,
                   bool held);

// ---- Inserting whole blocks -------------------------------------------------------------------
// Where the file system shifts a file's blocks by itself (fallocate's FALLOC_FL_INSERT_RANGE:
// ext4, xfs), an insert of size bytes at pos, size a whole number of blocks, moves no byte of
// the tail. The blocks go in at the block boundary at or below pos (sf_insert.at); the head
// bytes from there to pos (sf_insert.head, fewer than one block) then lie both moved on by
// size, where the filler's last head bytes belong, and nowhere below: the edit copies them into
// the new blocks first. The order, so that a crash at any point leaves every old byte on disk:
// sf_insert_open shifts the blocks, flushes, and reserves the new ones; the caller writes the
// head's copy and the filler into the new blocks only, and sf_insert_flush puts them on disk;
// only then are the moved head bytes overwritten with the rest of the filler.
// sf_insert_plan (pure): the insert can go this way in blocks of block bytes (at most
// sf_insert_max_block): size is a whole number of blocks and the block pos lies in is a whole
// block of the file; *p then says where. sf_insert_fits: the same for fd's file system, and the
// file-size limit allows the result (the file system does not apply it to a shift).
// sf_insert_open: sf_insert_opened (e's length is the new one); sf_insert_untaken (the file
// system does not shift this file, or has no room for the new blocks; the file is as it was,
// flushed, and the ordinary path is to take the edit); sf_insert_failed (said).
// sf_insert_flush: the writes so far are on disk, else "cannot write" said. sf_insert_close
// takes the inserted blocks out again (FALLOC_FL_COLLAPSE_RANGE), which gives the file its old
// bytes and length once the moved head bytes are back in place, and flushes; false: not done
// or not flushed (said only for a change by another program: an undo says in one line of its
// own that the file could not be put back).
struct sf_insert {
  uint64_t at;    // pos rounded down to the block: where the new blocks go in
  uint64_t head;  // bytes from at to pos
  uint64_t size;  // bytes inserted, a whole number of blocks
};
enum { sf_insert_failed = 0, sf_insert_opened = 1, sf_insert_untaken = 2 };
const uint64_t sf_insert_max_block = 65536;
bool sf_insert_plan(uint64_t pos, uint64_t size, uint64_t filesize, uint64_t block,
                    sf_insert *p);
bool sf_insert_fits(int fd, uint64_t pos, uint64_t size, uint64_t filesize, sf_insert *p);
int sf_insert_open(sf_edit *e, const sf_insert *p);
bool sf_insert_flush(sf_edit *e);
bool sf_insert_close(sf_edit *e, const sf_insert *p);

// ---- Removing whole blocks --------------------------------------------------------------------
// Where the file system takes whole blocks out of a file and shifts the rest back in one change
// of its records (fallocate's FALLOC_FL_COLLAPSE_RANGE on ext4, while the extents after the
// range are few enough that the change fits one journal transaction), a rem of whole blocks with
// data after them moves no byte: a crash leaves the file as it was or as the edit makes it.
// sf_collapse_plan (pure): pos and size are whole blocks of block bytes (at most
// sf_insert_max_block) and the range ends before the file does. sf_collapse_fits: the same for
// fd's file system, which must be ext4, with no more extents from pos on than one block of the
// extent tree holds (sf_collapse_most_extents: 340 for blocks of 4 KiB). sf_collapse:
// sf_collapse_done (e's length is the new one; the caller flushes); sf_collapse_untaken
// (refused with nothing changed: the caller copies); sf_collapse_failed (said).
enum { sf_collapse_failed = 0, sf_collapse_done = 1, sf_collapse_untaken = 2 };
uint32_t sf_collapse_most_extents(uint64_t block);
bool sf_collapse_plan(uint64_t pos, uint64_t size, uint64_t filesize, uint64_t block);
bool sf_collapse_fits(int fd, uint64_t pos, uint64_t size, uint64_t filesize);
int sf_collapse(sf_edit *e, uint64_t pos, uint64_t size);

// ---- Progress on a terminal -------------------------------------------------------------------
// While an edit that can take long runs, a person at a terminal sees how far it is: when
// standard error is a terminal, sf_progress_begin starts following an edit of total bytes
// ("<verb> <name>: <done> of <total> <what>, <percent> %, <time> left"; what a word such as
// "moved"), and sf_progress_tick counts n more bytes done; it looks at the clock once per MiB
// only, shows the line once the edit has run for a second and draws it again at most four times
// a second, each time over the last one after a carriage return (spaces blank what a longer line
// left). Only the terminal's foreground job draws, asked before every write, so a job in the
// background writes nothing there and is never stopped for it (SIGTTOU is blocked around the
// write). The line stays a column short of the terminal's width (TIOCGWINSZ on fd 2 at each
// draw, 80 when unknown), a long name cut at its start behind "...". sf_progress_end blanks the
// line and ends it; so does any line of standard output (sf_printf), and any signal that ends
// the run: begin gives each ending signal that has its default action a handler that blanks the
// line and then acts as the signal would have, and end takes it back. sf_progress_cut blanks
// the line (carriage return, spaces, carriage return) and is safe in a signal handler. Where
// standard error is no terminal none of it writes a byte.
// sf_progress_format, the pure part, writes the line for done of total bytes after seconds on a
// terminal of cols columns to out (cap bytes, terminated) and returns its length: sizes in B,
// KiB, MiB or GiB with one decimal cut, not rounded; the percent cut; the time left at the rate
// so far, rounded up to a second ("12 s", "3 min 5 s", "2 h 10 min"), left out while no byte is
// done. The name is escaped whole: every control byte as text, a line end included (\n, \033),
// and so are bytes that are no valid UTF-8 and characters that cannot be shown (in octal); the
// others are measured in columns (wcwidth: a wide character takes two) and never cut in two.
// utf8: the terminal shows UTF-8 (the user's locale says so); otherwise every byte past ASCII
// is escaped.
void sf_progress_begin(const char *verb, const char *name, const char *what, uint64_t total);
void sf_progress_tick(uint64_t n);
void sf_progress_end();
void sf_progress_cut();
size_t sf_progress_format(char *out, size_t cap, const char *verb, const char *name,
                          const char *what, uint64_t done, uint64_t total, double seconds,
                          unsigned cols, bool utf8);

// ---- The data path (stream.cpp) ---------------------------------------------------------------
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
struct sf_out {
  unsigned char buf[65536];
  uint32_t len;         // bytes waiting in buf
  sf_io *to;            // where buf goes
  uint64_t done;        // bytes of the stream that have reached it
  sf_replace *watch;    // a replacement whose new file this is, or null
  uint64_t unstarted;   // bytes written since the new file's write-back was last started
};
struct sf_pass {
  unsigned char buf[sf_piece];
  sf_io *from;
  uint64_t off;   // offset of its next read, or sf_at_pos
  uint32_t left;  // bytes not yet read
};
bool sf_read_at(sf_io *f, unsigned char *b, uint32_t n, uint64_t off);
bool sf_write_at(sf_io *f, const unsigned char *b, uint32_t n, uint64_t off);
void sf_out_begin(sf_out *o, sf_io *to);
bool sf_out_put(sf_out *o, const unsigned char *p, uint32_t n);
bool sf_out_flush(sf_out *o);
bool sf_out_at(sf_out *o, uint64_t at);
bool sf_pass_to(sf_pass *p, sf_io *from, uint64_t off, uint32_t n, sf_out *o);
bool sf_carry_out(sf_pass *p, sf_io *src, uint64_t from, uint64_t len, sf_out *o);
bool sf_write_filler(sf_io *f, const unsigned char *filler, uint64_t off, uint64_t k, uint64_t n,
                     uint64_t *landed);
bool sf_io_flush(sf_io *f);
sf_shift_io sf_shift_io_of(sf_io *f);

// files.cpp
bool sf_close(int fd);
bool sf_open_locked(const char *name, bool exclusive, int *fd, struct stat *st, int *unlocked,
                    bool *writable);
int sf_open_source(const char *name, const struct stat *target, struct stat *st);
int sf_open_copy(const char *name, const struct stat *target, struct stat *st, bool *made);

// rebuild.cpp
typedef bool (*sf_put_fn)(void *ctx);
bool sf_replace_kept(sf_replace *rp);
bool sf_rebuild(sf_replace *rp, bool writing, uint64_t pos, uint64_t cut, uint64_t put,
                sf_put_fn fill, void *ctx, sf_out *o, sf_pass *p);

// edits
void sf_edit_not_put_back(const sf_edit *e);
void sf_undo_edit(sf_io *f, sf_reservation *r);
bool sf_reserve_edit(sf_io *f, sf_reservation *r, uint64_t off, uint64_t end, bool by_writing,
                     unsigned char *zeros, const unsigned char *filler);
int sf_insert_blocks(sf_io *f, unsigned char *head, const unsigned char *filler, uint64_t pos,
                     uint64_t size);
bool sf_fill_new_end(sf_io *f, unsigned char *buf, const unsigned char *filler, uint64_t pos,
                     uint64_t size);
void sf_shift_undo(sf_io *f, const sf_shift *shift, unsigned char *buf, uint64_t from,
                   bool own_chunk, sf_reservation *r);
