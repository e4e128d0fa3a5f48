// SPDX-License-Identifier: MIT
// snipr: one target file, one command per run. It grows the file by filler bytes, inserts
// filler at a position, removes a range, copies a range out to a new file, overwrites the file
// from a position on with another file, or counts one byte value. Every line it prints goes to
// standard output; the exit status says whether an operation ran at all. The machinery that
// keeps the files safe (checked output, paths and locks, space, held signals, replacing a file)
// lives in src/safefile/, which knows no command.

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/output.h"
#include "safefile/safefile.h"

// ---- Command table and working state ----------------------------------------------------------

struct s_cmdi {
  char str[10];       // the command word
  int8_t params;      // how many parameters must follow it
  bool edits;         // it changes the target, so it takes the exclusive lock: two runs never
                      // edit one file at once, while reading alongside each other is fine
  bool checks_close;  // it wrote into the target itself, whose close is then checked
};

enum e_cmds : int16_t {
  cmd_grow = 0,
  cmd_ins = 1,
  cmd_rem = 2,
  cmd_get = 3,
  cmd_chc = 4,
  cmd_sef = 5,
  cmd_none = 6,   // no command word matched
  cmd_count = 6   // the table's length
};

// rem writes only its temporary file, whose close it checks itself.
static const s_cmdi cmdi[cmd_count] = {
    {"grow", 1, true, true}, {"ins", 2, true, true},   {"rem", 2, true, false},
    {"get", 3, false, false}, {"chc", 1, false, false}, {"sef", 2, true, true}};

// The five names the program has always used stay plain globals, on purpose: every operation
// reads them as it always has. The rest of the working state is grouped by what it serves.
static int file = -1;                       // the target: open for reading, and for writing
                                            // too once an edit writes into it
static uint32_t filesize = 0;               // its size as measured by Init, never again
static char *file_name = nullptr;           // the target path exactly as typed
static unsigned char *Buf = nullptr;        // work buffer: every byte moved passes through it
static unsigned char *EmptyBuf = nullptr;   // filler: byte k holds '0' + k % 10

// The target beyond those names: where the file its path leads to lives, and how Init found it.
struct s_target {
  bool exclusive;          // the command edits the target: no one else may
  struct stat st;          // the target as Init found it
  int read_fd;             // the target as opened for reading, which holds the lock, once
                           // file is the one opened for writing; else -1
  bool writable;           // file is open for writing already (a lock that needed it)
  int unlocked;            // why the target could not be locked at all, or 0
  int dir_fd;              // replacing: directory of the file the target path leads to
  char *base_name;         // replacing: that file's name in dir_fd, links followed
  sf_replace replacing;    // rem, and ins or sef through a new file: the target, its place and
                           // the temporary file
  bool copying;            // a replacement is copying the target
};
static s_target target = {false, {}, -1, false, 0, AT_FDCWD, nullptr, {}, false};

// An in-place edit (grow, ins, sef) under way.
struct s_edit {
  bool active;             // grow, ins or sef is writing into the target
  sf_edit check;           // the length it has given the target so far, and whether another
                           // program changed it meanwhile
  bool undoing;            // a failed edit is being undone: its transfers fail without a line
                           // of their own
  sf_reservation reserved; // what this edit reserved in the target
};
static s_edit edit = {};

// The output stream: gathers the chunks written to a new file.
struct s_out {
  unsigned char buf[65536];
  uint32_t len;            // bytes waiting in buf
  int fd;                  // where buf goes
  const char *name;        // its name, for messages
  uint64_t done;           // bytes of the stream that have reached fd
  uint32_t last_done;      // bytes a transfer moved before it failed
};
static s_out out = {{}, 0, -1, nullptr, 0, 0};

// A pass between two files moves its bytes in pieces of this size, each read into the pass's
// buffer and written from there. Each read and write has a fixed cost besides its bytes: in
// 64 KiB pieces a pass takes about a sixth longer than in 1 MiB ones, in 256 KiB pieces a few
// hundredths, and 512 KiB would take the program's memory to 2 MiB.
static const uint32_t piece = 262144;
struct s_in {
  unsigned char buf[piece];  // the piece of a pass on its way
  int fd;                    // where the pass reads from
  uint64_t off;              // offset of its next read, or at_pos
  uint32_t left;             // bytes of the pass not yet read
  const char *name;          // its name, for messages
};
static s_in in = {{}, -1, 0, 0, nullptr};

// ---- Standard output --------------------------------------------------------------------------

// Before anything is opened, fds 0, 1 and 2 are made to exist, so no file this run opens can
// become a standard stream and take the output meant for it.
static bool std_fds_open() { return kit_std_fds_open(); }

// ---- Messages and numbers ---------------------------------------------------------------------

// Decimal text to a 32-bit number the way the C library's atoi reads it, but kept modulo 2^32
// instead of overflowing: "-1" is 4294967295, "12abc" is 12, "abc" is 0.
static uint32_t to_u32(const char *t) {
  while (*t == ' ' || (*t >= '\t' && *t <= '\r')) t++;
  bool neg = false;
  if (*t == '+' || *t == '-') {
    neg = *t == '-';
    t++;
  }
  uint32_t v = 0;
  for (; *t >= '0' && *t <= '9'; t++) v = v * 10u + static_cast<uint32_t>(*t - '0');
  return neg ? 0u - v : v;
}

static unsigned long ul(uint32_t v) { return static_cast<unsigned long>(v); }

static uint32_t min_u32(uint64_t a, uint64_t b) { return static_cast<uint32_t>(a < b ? a : b); }

// ---- Transfers: every one checked, a short one is a failure -----------------------------------

// A transfer's offset, or at_pos for the file's own position: a second file may be a device
// that cannot be positioned.
static const uint64_t at_pos = UINT64_MAX;

// Moves n bytes between b and fd, going on after partial transfers and interruptions.
static bool transfer(bool writing, int fd, unsigned char *b, uint32_t n, uint64_t off,
                     const char *name) {
  uint32_t done = 0;
  while (done < n) {
    unsigned char *p = b + done;
    size_t left = n - done;
    off_t at = static_cast<off_t>(off + done);
    ssize_t r = writing ? (off == at_pos ? write(fd, p, left) : pwrite(fd, p, left, at))
                        : (off == at_pos ? read(fd, p, left) : pread(fd, p, left, at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      out.last_done = done;
      // A target that ends early during an edit was cut by another program: that is the line.
      if (r == 0 && !writing && fd == file && edit.active && !sf_edit_kept(&edit.check))
        return false;
      // A read of 0 bytes means the file ended early; a write of 0 is an I/O failure.
      if (!edit.undoing)
        sf_fail(r < 0 ? errno : writing ? EIO : 0, writing ? "cannot write %s" : "cannot read %s",
             name);
      return false;
    }
    done += static_cast<uint32_t>(r);
  }
  return true;
}

static bool read_at(int fd, unsigned char *b, uint32_t n, uint64_t off, const char *name) {
  return transfer(false, fd, b, n, off, name);
}

// A write into the target during an edit is followed by a look at its length, so that a cut
// by another program is seen at the next piece, before the edit's own writes lengthen the file
// back to the length it should have.
static uint32_t last_landed = 0;  // bytes the last write into the target during an edit moved

static bool write_at(int fd, unsigned char *b, uint32_t n, uint64_t off, const char *name) {
  bool ok = transfer(true, fd, b, n, off, name);
  if (fd != file || !edit.active) return ok;
  uint32_t landed = ok ? n : out.last_done;
  last_landed = landed;
  off_t end = off == at_pos ? lseek(file, 0, SEEK_CUR) : static_cast<off_t>(off + landed);
  if (end > 0) sf_edit_wrote(&edit.check, static_cast<uint64_t>(end));
  return ok && sf_edit_kept(&edit.check);
}

// A stream into a new file gathers the 10000-byte chunks into 64 KiB writes: unaligned small
// writes into fresh pages are the slow case, and the buffer's size does not depend on the file.
static void out_begin(int fd, const char *name) {
  out.fd = fd;
  out.name = name;
  out.len = 0;
  out.done = 0;
}

static bool replacement_kept();

// Writes n bytes of b as the stream's next bytes and counts those that reached it.
static bool out_write(unsigned char *b, uint32_t n) {
  if (!replacement_kept()) return false;
  bool ok = write_at(out.fd, b, n, at_pos, out.name);
  out.done += ok ? n : out.last_done;
  sf_progress_tick(ok ? n : out.last_done);
  return ok;
}

static bool out_flush() {
  uint32_t n = out.len;
  out.len = 0;
  return out_write(out.buf, n);
}

static bool out_put(const unsigned char *p, uint32_t n) {
  while (n > 0) {
    uint32_t k = min_u32(n, sizeof out.buf - out.len);
    memcpy(out.buf + out.len, p, k);
    out.len += k;
    p += k;
    n -= k;
    if (out.len == sizeof out.buf && !out_flush()) return false;
  }
  return true;
}

// A pass over n bytes of fd from off on (at_pos: from its own position) to the output stream.
static void in_begin(int fd, uint64_t off, uint32_t n, const char *name) {
  in.fd = fd;
  in.off = off;
  in.left = n;
  in.name = name;
}

// Reads the pass's next piece, never past the pass's end, into in.buf; *k is its length.
static bool in_get(uint32_t *k) {
  *k = min_u32(piece, in.left);
  if (!read_at(in.fd, in.buf, *k, in.off, in.name)) return false;
  if (in.off != at_pos) in.off += *k;
  in.left -= *k;
  return true;
}

// Moves the pass's bytes to the output stream, after whatever out.buf has gathered: each piece
// goes from the buffer it was read into straight to the write, with no copy in memory. A read
// that fails part-way (a second file that shrank) still hands on the bytes it delivered, so
// what reaches the output does not depend on the piece size.
static bool in_pass() {
  if (out.len > 0 && !out_flush()) return false;
  uint32_t k = 0;
  while (in.left > 0) {
    if (!in_get(&k)) {
      if (out.last_done > 0) out_write(in.buf, out.last_done);
      return false;
    }
    if (!out_write(in.buf, k)) return false;
  }
  return true;
}

// Copies n bytes of the target from off on into the output stream.
static bool copy_out(uint64_t off, uint32_t n) {
  in_begin(file, off, n, file_name);
  return in_pass();
}

// Writes filler bytes k to k + n - 1 of a run into the target from off on, without a stream
// of its own: byte k of the filler is '0' + k % 10, so each write starts at the right digit of
// EmptyBuf and spans whole tens (whole chunks from the run's first byte).
static uint64_t filler_landed = 0;  // filler bytes that reached the target, for a message

static bool write_filler_part(uint64_t off, uint64_t k, uint64_t n) {
  for (uint64_t i = 0, s = 0; i < n; i += s) {
    uint32_t d = static_cast<uint32_t>((k + i) % 10);
    s = min_u32(d == 0 ? 10000 : 10000 - 10, n - i);
    last_landed = 0;
    bool ok = write_at(file, EmptyBuf + d, static_cast<uint32_t>(s), off + i, file_name);
    filler_landed += last_landed;
    if (!ok) return false;
    sf_progress_tick(static_cast<uint32_t>(s));
  }
  return true;
}

// A run of n filler bytes from off on, reading 0123456789 0123...
static bool write_filler(uint64_t off, uint32_t n) { return write_filler_part(off, 0, n); }

// ---- Set-up and tear-down ---------------------------------------------------------------------

static bool path_leads_to_target(const char *filename) {
  return sf_path_leads_to(filename, &target.st);
}

static bool same_as_target(const struct stat *st) { return sf_same_file(st, &target.st); }

// Follows the target path to the file it finally leads to and keeps where that file lives
// (target.dir_fd, target.base_name), for the rename that replaces it.
static bool find_target() { return sf_find_file(file_name, &target.dir_fd, &target.base_name); }

static int16_t Init(const char *filename) {
  file_name = strdup(filename);
  Buf = static_cast<unsigned char *>(malloc(10000));
  EmptyBuf = static_cast<unsigned char *>(malloc(10000));
  if (!file_name || !Buf || !EmptyBuf) {
    sf_printf("Not enough memory\n");
    return 0;
  }
  for (int k = 0; k < 10000; k++) EmptyBuf[k] = static_cast<unsigned char>('0' + k % 10);

  // The target is opened for reading only, also by an edit, and the lock waited for on that
  // descriptor: a run that waits is then no writer of the file, which the lease of the run
  // that holds the lock would count. The lock is taken on the file that was opened; a
  // replacement that held it meanwhile may have put a new file under the name, and then the
  // new one is opened and locked in its turn. A run that keeps losing that race to other runs
  // waits its turn as it waits for a lock another holds: a pause of 20 ms after each race
  // lost, 50 pauses at most (about a second), each wait for the lock a second of its own.
  for (int lost = 0;; lost++) {
    if (!sf_open_target(filename, target.exclusive, &file, &target.st) ||
        !sf_lock_target(file, target.exclusive, filename, &target.unlocked, &target.writable))
      return 0;
    if (path_leads_to_target(filename)) break;
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
      sf_fail(errno, "cannot look up %s", filename);
      return 0;
    }
    if (lost == 50) {
      sf_printf("File [%s] keeps being replaced by another program\n", filename);
      return 0;
    }
    close(file);
    file = -1;
    target.writable = false;
    struct timespec pause = {0, 20000000};
    nanosleep(&pause, nullptr);
  }
  // Measured once the lock is held: a run that held it before may have changed the size.
  if (fstat(file, &target.st) != 0) {
    sf_printf("File [%s] not found\n", filename);
    return 0;
  }
  // Positions and sizes are 32-bit numbers: a larger file could not be described.
  if (static_cast<uint64_t>(target.st.st_size) > 0xFFFFFFFFu) {
    sf_printf("File [%s] is too large: 4294967296 bytes or more\n", filename);
    return 0;
  }
  filesize = static_cast<uint32_t>(target.st.st_size);
  return 1;
}

// A target that could not be locked at all is said once the command's own line is out.
static void say_unlocked() { sf_say_unlocked(file_name, target.unlocked); }

// Before an edit writes into the target itself: no other program has it open for writing (a
// lease could be had, where one can be had at all), and then it is opened for writing. The
// lease cannot be kept while this run writes the file, since its own descriptor counts as a
// writer: a program that opens the file for writing after this check is not seen by it.
static bool open_for_writing() {
  if (target.writable) return true;
  int w = -1;
  if (!sf_lease_check(file, file_name) || !sf_open_for_writing(file, file_name, &w)) return false;
  target.read_fd = file;
  file = w;
  target.writable = true;
  return true;
}

// Closes the target after an edit wrote into it: a file system may report a failed write only
// here. An interrupted close has closed the file all the same.
static bool close_written() {
  int fd = file;
  file = -1;
  if (fd < 0 || close(fd) == 0 || errno == EINTR) return true;
  sf_fail(errno, "cannot write %s", file_name);
  return false;
}

static int16_t DeInit() {
  if (file >= 0) close(file);
  if (target.read_fd >= 0) close(target.read_fd);
  target.read_fd = -1;
  free(Buf);
  free(EmptyBuf);
  sf_close_dir(target.dir_fd);
  free(target.base_name);
  free(file_name);
  file = -1;
  Buf = EmptyBuf = nullptr;
  target.dir_fd = AT_FDCWD;
  target.base_name = file_name = nullptr;
  return 1;
}

// ---- Checks shared by the size-changing operations --------------------------------------------

static bool pos_in_file(uint32_t pos) {
  if (pos <= filesize) return true;
  sf_printf("pos %lu is past end of file (size %lu)\n", ul(pos), ul(filesize));
  return false;
}

static bool result_fits(uint32_t size) {
  if (static_cast<uint64_t>(filesize) + size <= 0xFFFFFFFFu) return true;
  sf_printf("file would grow past 4294967295 bytes\n");
  return false;
}

// An in-place edit begins: signals wait until its result line is out, and every write into the
// target from here on is checked against the length the edit gives it.
static void begin_edit() {
  sf_hold_signals();
  edit.active = true;
  edit.check = {file, file_name, filesize, filesize, false};
}

// The holes the writes below fill are noted first, so that a failed edit can give them back;
// Buf holds zeros then, which they read as already.
static bool write_zeros(void *, uint64_t at, uint64_t len) {
  if (!sf_note_reserved(&edit.reserved, at, len)) return false;
  for (uint64_t p = at; p < at + len;) {
    uint32_t s = min_u32(10000, at + len - p);
    if (!write_at(file, Buf, s, p, file_name)) return false;
    p += s;
  }
  return true;
}

static void give_back(uint64_t from) { sf_give_back(file, &edit.reserved, filesize, from); }

// Before the first byte of an in-place edit moves, makes sure that it can write every byte
// from off to end (the part past the old end is new): the file-size limit allows the last
// write, the holes of the range get blocks, and the new part is reserved past the end
// without changing the file's length, so a run killed outright leaves no zeros there. Where
// fallocate reserves, its answer alone decides whether the edit fits, so an edit that fits
// exactly works. by_writing: a file system without reservations gets the free space checked,
// the holes written with zeros and the new part with filler instead. Refused: said why, and what
// was taken is given back.
static bool reserve(uint64_t off, uint64_t end, bool by_writing) {
  int got = sf_reserve(&edit.reserved, file, file_name, off, end, filesize);
  if (got == sf_reserved) return true;
  if (got == sf_refused) return false;
  if (got == sf_no_reservations) {
    if (!by_writing) return true;  // the writes themselves will tell
    // Nothing was allocated: the first request was refused. Zeros written into holes cannot
    // be given back everywhere (ext2 punches no holes), so the free space is looked at first.
    const sf_reservation &r = edit.reserved;
    if (r.measured && !sf_room_for(&edit.reserved, file_name, r.new_bytes, 0))
      return false;
    memset(Buf, 0, 10000);
    uint64_t inner = end < filesize ? end : filesize;
    if (sf_walk_holes(file, off, inner, write_zeros, nullptr) &&
        (end <= filesize || write_filler(filesize, static_cast<uint32_t>(end - filesize))))
      return true;
  }
  edit.undoing = true;
  if (sf_edit_restore_length(&edit.check)) give_back(0);
  return false;
}

// ---- Size-changing operations -----------------------------------------------------------------

static int16_t GrowFile(uint32_t size) {
  sf_printf("Grow %lu\n", ul(size));
  say_unlocked();
  if (!result_fits(size)) return 0;
  if (size == 0) return 1;
  if (!open_for_writing()) return 0;
  begin_edit();
  uint64_t end = static_cast<uint64_t>(filesize) + size;
  bool tail_data = sf_edit_tail_is_data(&edit.check);
  if (!reserve(filesize, end, false)) return 0;
  sf_progress_begin("grow", file_name, "written", size);
  // The filler goes out through the gathering buffer from the old end on.
  bool ok = lseek(file, static_cast<off_t>(filesize), SEEK_SET) >= 0;
  if (!ok) sf_fail(errno, "cannot seek in %s", file_name);
  out_begin(file, file_name);
  for (uint32_t i = 0; ok && i < size / 10000; i++) ok = out_put(EmptyBuf, 10000);
  ok = ok && out_put(EmptyBuf, size % 10000) && out_flush();
  if (!ok) {
    edit.undoing = true;
    if (sf_edit_restore_length(&edit.check)) give_back(0);
    return 0;
  }
  return sf_edit_done(&edit.check, end, tail_data) ? 1 : 0;
}

// ins moves the tail of the target through the pass buffer in.buf, a piece of 256 KiB at a
// time, which a disk reads near its full speed; the chunks below are read ahead.
static bool read_target(void *, unsigned char *b, uint32_t n, uint64_t at) {
  return read_at(file, b, n, at, file_name);
}

static bool write_target(void *, unsigned char *b, uint32_t n, uint64_t at) {
  sf_progress_tick(n);
  return write_at(file, b, n, at, file_name);
}

static void advise_target(void *, uint64_t at, uint64_t len) {
  posix_fadvise(file, static_cast<off_t>(at), static_cast<off_t>(len), POSIX_FADV_WILLNEED);
}

// What the edit wrote so far reaches the disk; a failure is a failed write, since that is
// what the flush reports.
static bool flush_target(void *) {
  if (sf_datasync(file)) return true;
  if (!edit.undoing) sf_fail(errno, "cannot write %s", file_name);
  return false;
}

static const sf_shift_io target_io = {read_target, write_target, nullptr, advise_target,
                                      flush_target};

// From this gap on, the move waits for a flush each time a chunk would land on old bytes whose
// copy is not yet on disk, so that a power cut loses no byte: one flush per 4 MiB moved costs
// about half as much again as the move alone, in cache; one per MiB three times as much, one
// per piece four. Below it a power cut can leave the moved range mixed.
static const uint32_t ordered_gap = 16 * piece;

// Gives the part past the old end its final bytes before any old byte is overwritten, from the
// old end upwards (filler where the gap reaches past the old end, then the last `size` bytes of
// the tail), and flushes them with the new length: a crash or a kill from here on finds the new
// length and no zeros past the old end.
static bool fill_new_end(uint32_t pos, uint32_t size) {
  uint64_t gap_end = static_cast<uint64_t>(pos) + size;
  uint64_t end = static_cast<uint64_t>(filesize) + size, o = filesize;
  if (o < gap_end) {
    if (!write_filler_part(o, filesize - pos, gap_end - o)) return false;
    o = gap_end;
  }
  for (; o < end;) {
    uint32_t s = min_u32(piece, end - o);
    if (!read_at(file, in.buf, s, o - size, file_name) || !write_target(nullptr, in.buf, s, o))
      return false;
    o += s;
  }
  return flush_target(nullptr);
}

// Undoes a failed ins whose chunks from `from` on have moved (and chunk from - 1 too, half,
// when the buffer still holds it: own_chunk). Its transfers say nothing of their own: one line tells
// when the file could not be put back. Then the length the edit added goes, and the blocks it
// reserved; while moved bytes are not all back, the file keeps its length, since past the
// old end they may be the only copy.
static void undo_ins(const sf_shift *shift, uint64_t from, bool own_chunk) {
  edit.undoing = true;
  bool back =
      sf_edit_kept(&edit.check) && sf_shift_back(shift, &target_io, in.buf, from, own_chunk);
  if (!back) {
    if (!edit.check.changed) sf_printf("%s could not be put back as it was\n", file_name);
    return;
  }
  if (sf_edit_restore_length(&edit.check)) give_back(0);
}

static bool insert_by_replacing(uint32_t pos, uint32_t size);

// Whether the only change another program made to the length during an edit is a longer file:
// the bytes it appended lie past the edit's range, and the edit can still be undone below them.
// The edit then takes that length as its own, and its old length grows by as much.
static bool only_lengthened_meanwhile() {
  sf_edit &e = edit.check;
  struct stat now;
  if (!e.changed || fstat(file, &now) != 0 || static_cast<uint64_t>(now.st_size) <= e.len)
    return false;
  uint64_t more = static_cast<uint64_t>(now.st_size) - e.len;
  e.len += more;
  e.old_len += more;
  e.changed = false;
  return true;
}

// Puts a failed insert of whole blocks back: the moved head bytes get their old contents from
// head (when overwritten, they may be half filler), then the new blocks go out again. Another
// program that only appended meanwhile keeps its bytes after the old ones. One that changed the
// length otherwise leaves the insert as it is, and the bytes of the gap that do not hold their
// filler are said: from the first one not filled in (the whole gap, and the block before pos,
// while the head's copy is not in place: head_placed) to the gap's end.
static void undo_insert_range(const sf_insert *p, unsigned char *head, bool head_written,
                              bool head_placed, uint64_t filled) {
  edit.undoing = true;
  only_lengthened_meanwhile();
  bool back = sf_edit_kept(&edit.check) &&
              (!head_written ||
               write_at(file, head, static_cast<uint32_t>(p->head), p->at + p->size, file_name)) &&
              sf_insert_close(&edit.check, p);
  if (back) return;
  if (!edit.check.changed) {
    sf_printf("%s could not be put back as it was\n", file_name);
    return;
  }
  uint64_t pos = p->at + p->head, from = head_placed ? pos + filled : p->at;
  sf_printf("bytes %llu to %llu of %s are the gap this ins inserted, not filled in\n",
            static_cast<unsigned long long>(from),
            static_cast<unsigned long long>(pos + p->size - 1), file_name);
}

// ins of whole blocks where the file system shifts the tail's blocks itself: only the new
// blocks and the one pos lies in are written. 1 done, 0 failed (said), -1 when the ordinary
// path is to take the edit (nothing changed).
static int InsertBlocksIntoFile(uint32_t pos, uint32_t size) {
  sf_insert p;
  if (!sf_insert_fits(file, pos, size, filesize, &p)) return -1;
  // The filler is what takes time here: a long one shows how far it is.
  sf_progress_begin("ins", file_name, "written", size);
  // The head bytes, fewer than one block, wait in the pass buffer, which ins does not use.
  unsigned char *head = in.buf;
  if (!read_at(file, head, static_cast<uint32_t>(p.head), p.at, file_name)) return 0;
  int got = sf_insert_open(&edit.check, &p);
  if (got != sf_insert_opened) {
    // Another program changed the length right after the shift: the new blocks are in.
    if (got == sf_insert_failed && edit.check.changed && edit.check.len > edit.check.old_len)
      undo_insert_range(&p, head, false, false, 0);
    return got == sf_insert_untaken ? -1 : 0;
  }
  // Only the new blocks first: the head's copy, then the filler up to the moved head bytes.
  filler_landed = 0;
  last_landed = 0;
  bool wrote = write_at(file, head, static_cast<uint32_t>(p.head), p.at, file_name);
  bool placed = wrote || last_landed == p.head;
  if (!wrote || !write_filler_part(pos, 0, size - p.head) || !sf_insert_flush(&edit.check)) {
    undo_insert_range(&p, head, false, placed, filler_landed);
    return 0;
  }
  // The head bytes are on disk below pos now; their moved copy takes the filler's end.
  if (!write_filler_part(p.at + size, size - p.head, p.head)) {
    undo_insert_range(&p, head, true, true, filler_landed);
    return 0;
  }
  return sf_edit_done(&edit.check, static_cast<uint64_t>(filesize) + size, false) ? 1 : 0;
}

static int16_t InsertNothingIntoFile(uint32_t pos, uint32_t size) {
  sf_printf("Insert nothing %lu %lu\n", ul(pos), ul(size));
  say_unlocked();
  if (!pos_in_file(pos) || !result_fits(size)) return 0;
  if (size == 0) return 1;  // every byte would be rewritten in its own place
  if (!sf_overwrites_in_place(file, pos, filesize)) return insert_by_replacing(pos, size) ? 1 : 0;
  if (!open_for_writing()) return 0;
  begin_edit();
  int by_blocks = InsertBlocksIntoFile(pos, size);
  if (by_blocks >= 0) return static_cast<int16_t>(by_blocks);
  uint64_t end = static_cast<uint64_t>(filesize) + size;
  if (!reserve(pos, end, true)) return 0;
  sf_progress_begin("ins", file_name, "moved", filesize - pos + static_cast<uint64_t>(size));
  if (pos < filesize && !fill_new_end(pos, size)) {
    edit.undoing = true;
    if (sf_edit_restore_length(&edit.check)) give_back(0);
    return 0;
  }
  // Move the tail size bytes on; should a transfer fail, the chunks already moved go back.
  sf_shift shift = {pos, filesize, size, piece, size >= ordered_gap};
  uint64_t failed = 0;
  bool held = false;
  // A gap that reaches past the old end had the whole tail moved by the fill already.
  bool moved = static_cast<uint64_t>(pos) + size >= filesize;
  if (!moved && !sf_shift_up(&shift, &target_io, in.buf, &failed, &held)) {
    undo_ins(&shift, failed + 1, held);
    return 0;
  }
  if ((shift.ordered && !flush_target(nullptr)) || !write_filler(pos, size)) {
    undo_ins(&shift, 0, false);
    return 0;
  }
  return sf_edit_done(&edit.check, end, false) ? 1 : 0;
}

// Copies n bytes of the target from off on into the temporary file, leaving its holes as holes:
// the data ranges go through the output stream, a hole moves the new file's position on, so
// those blocks are never written.
static bool copy_kept(int t, uint64_t off, uint32_t n) {
  uint64_t end = off + n;
  while (off < end) {
    off_t data = lseek(file, static_cast<off_t>(off), SEEK_DATA);
    if (data < 0 && errno == ENXIO) data = static_cast<off_t>(end);  // a hole to the end
    if (data < 0) data = static_cast<off_t>(off);  // no way to tell: all of it is data
    uint64_t d = static_cast<uint64_t>(data) < end ? static_cast<uint64_t>(data) : end;
    if (d > off) {  // a hole from off to d
      if (!out_flush()) return false;
      if (lseek(t, static_cast<off_t>(d - off), SEEK_CUR) < 0) {
        sf_fail(errno, "cannot seek in %s", target.replacing.temp_name);
        return false;
      }
      out_begin(t, target.replacing.temp_name);
      sf_progress_tick(d - off);
      off = d;
      if (off == end) break;
    }
    off_t hole = lseek(file, static_cast<off_t>(off), SEEK_HOLE);
    uint64_t h = hole < 0 || static_cast<uint64_t>(hole) > end ? end : static_cast<uint64_t>(hole);
    if (h <= off) h = end;
    if (!copy_out(off, static_cast<uint32_t>(h - off))) return false;
    off = h;
  }
  return true;
}

// Puts len bytes of the target from `from` on into the new file out.fd at `at`, through the
// output stream, which then goes on from there.
static bool copy_piece(void *, uint64_t from, uint64_t at, uint64_t len) {
  int t = out.fd;
  const char *name = out.name;
  if (!out_flush()) return false;
  if (lseek(t, static_cast<off_t>(at), SEEK_SET) < 0) {
    sf_fail(errno, "cannot seek in %s", name);
    return false;
  }
  out_begin(t, name);
  return copy_kept(t, from, static_cast<uint32_t>(len)) && out_flush();
}

// Carries len bytes of the target from `from` on into the new file t at `at`: the blocks the
// file system can share between the two are cloned, the rest copied with its holes kept.
static bool carry_kept(int t, uint64_t from, uint64_t at, uint64_t len) {
  return sf_carry(file, from, t, at, len, copy_piece, nullptr);
}

// Positions the output stream on the new file t at `at`, for the bytes an edit puts there.
static bool out_at(int t, uint64_t at) {
  if (!out_flush()) return false;
  if (lseek(t, static_cast<off_t>(at), SEEK_SET) < 0) {
    sf_fail(errno, "cannot seek in %s", target.replacing.temp_name);
    return false;
  }
  out_begin(t, target.replacing.temp_name);
  return true;
}

// The bytes an edit that replaces the target puts in at pos, written to the output stream.
typedef bool (*s_put_fn)(void *ctx);

// Builds the edited file beside the target and renames it in, so that the target is either
// as it was or as the edit makes it: bytes 0 to pos - 1 of the target, then what put writes
// (`put` bytes), then the target's bytes from pos + cut on; len bytes in all. A full disk or a
// quota then fails in the new file, and the target keeps every byte.
static bool replace_target(uint32_t pos, uint64_t cut, uint64_t put, uint64_t len, s_put_fn fill,
                           void *ctx) {
  // The file to replace is the very one the kernel opened, found in its own directory.
  struct stat st;
  errno = 0;
  if (!find_target()) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
      sf_fail(errno, "cannot open the directory of %s", file_name);
    else
      sf_printf("%s was replaced by another program meanwhile\n", file_name);
    return false;
  }
  if (fstatat(target.dir_fd, target.base_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_as_target(&st)) {
    sf_printf("%s was replaced by another program meanwhile\n", file_name);
    return false;
  }
  target.replacing = {file, file_name, target.dir_fd, target.base_name, target.st, "", -1, false};
  if (!sf_dir_takes_rename(&target.replacing)) return false;
  // A program that holds the target open for writing would go on writing into the old file
  // once it is replaced: the lease is granted only where there is none, and it is held until
  // after the rename, so that one that opens the target for writing meanwhile is seen.
  if (!target.writable) {
    int got = sf_lease_take(file, file_name);
    if (got == sf_lease_refused) return false;
    target.replacing.leased = got == sf_lease_held;
  }
  sf_watch(&target.replacing);
  int t = sf_make_temp(&target.replacing);
  if (t < 0) {
    sf_unwatch(&target.replacing);
    if (target.replacing.leased) sf_lease_drop(file);
    return false;
  }
  // A file system takes the no-copy-on-write flag only on an empty file: it goes on first.
  // Then the new file gets its whole length before any byte is written, so that no write
  // extends it: a file system that reserves room past the end of a file at each extending
  // write (xfs) would otherwise fill every hole that follows with such room, and a sparse file
  // of many holes would run the disk full.
  bool ok = sf_carry_early_flags(&target.replacing, t);
  if (ok && ftruncate(t, static_cast<off_t>(len)) != 0) {
    sf_fail(errno, "cannot write %s", target.replacing.temp_name);
    ok = false;
  }
  out_begin(t, target.replacing.temp_name);
  target.copying = true;
  uint64_t rest = static_cast<uint64_t>(pos) + cut;
  ok = ok && carry_kept(t, 0, 0, pos) && replacement_kept() &&
       (put == 0 || (out_at(t, pos) && fill(ctx))) &&
       (rest >= filesize || carry_kept(t, rest, pos + put, filesize - rest)) && out_flush();
  target.copying = false;
  if (!ok) {
    sf_drop_temp(&target.replacing, t);
  } else if (!sf_replace_target(&target.replacing, t)) {
    if (sf_temp_is_made()) sf_drop_temp(&target.replacing, -1);
    ok = false;
  }
  // Let go only now: a program that began to open the target meanwhile goes on, and finds the
  // target as it was when the edit failed.
  if (target.replacing.leased) sf_lease_drop(file);
  target.replacing.leased = false;
  sf_unwatch(&target.replacing);
  return ok;
}

// While a replacement copies: no other program has changed the target, nor begun to open it
// for writing where a lease is held; checked before each write of the copy, so that such a
// program is seen at once, and is kept waiting no longer than one piece. Said once.
static bool replacement_kept() {
  static bool said = false;
  if (!target.copying || said || !sf_target_changed(&target.replacing)) return !said;
  sf_printf("%s was changed by another program meanwhile\n", file_name);
  said = true;
  return false;
}

// ins where the target's bytes are not rewritten in place: the filler goes into the new file.
static bool put_filler(void *ctx) {
  uint32_t size = *static_cast<uint32_t *>(ctx);
  for (uint32_t i = 0; i < size / 10000; i++)
    if (!out_put(EmptyBuf, 10000)) return false;
  return out_put(EmptyBuf, size % 10000);
}

static bool insert_by_replacing(uint32_t pos, uint32_t size) {
  sf_progress_begin("ins", file_name, "copied", static_cast<uint64_t>(filesize) + size);
  return replace_target(pos, 0, size, static_cast<uint64_t>(filesize) + size, put_filler, &size);
}

static int16_t RemovePartFromFile(uint32_t pos, uint32_t size) {
  sf_printf("Remove part pos %lu size %lu\n", ul(pos), ul(size));
  say_unlocked();
  if (!pos_in_file(pos)) return 0;
  if (size == 0 || pos == filesize) return 1;  // nothing to take out
  // A range that reaches past the end, also past 32 bits, cuts the file at pos.
  uint64_t end = static_cast<uint64_t>(pos) + size;
  uint64_t len = end >= filesize ? pos : filesize - size;
  sf_progress_begin("rem", file_name, "copied", len);
  return replace_target(pos, size, 0, len, nullptr, nullptr) ? 1 : 0;
}

// ---- Range transfers and byte count -----------------------------------------------------------

// Puts len bytes of the target from `from` on into the second file at `at`, through the output
// stream, which then goes on from there.
static bool copy_out_piece(void *, uint64_t from, uint64_t at, uint64_t len) {
  if (!out_flush()) return false;
  if (lseek(out.fd, static_cast<off_t>(at), SEEK_SET) < 0) {
    sf_fail(errno, "cannot seek in %s", out.name);
    return false;
  }
  return copy_out(from, static_cast<uint32_t>(len)) && out_flush();
}

static int16_t ExtractPartToOtherFile(uint32_t pos, uint32_t size, const char *file2name) {
  sf_printf("Get part of file1 pos %lu size %lu to file [%s]\n", ul(pos), ul(size), file2name);
  say_unlocked();
  if (static_cast<uint64_t>(pos) + size > filesize) {
    sf_printf("selection is out of file\n");
    return 0;
  }
  // Nor snipr's own output: a file there would be emptied under the shell's redirection
  // (>> log), and the lines would land among the bytes. Looked at before anything is opened.
  int own = sf_names_std_stream(file2name);
  // The second file must not be the target under another name: emptying it would lose the
  // very bytes to be copied. Looked at before the open and again on what was opened.
  struct stat st = {};
  int file2 = own ? -3 : sf_open_other(file2name, O_WRONLY | O_CREAT | O_NONBLOCK, &st,
                                       &target.st);
  const bool made = st.st_ino == 0;  // nothing was found there before the open
  if (file2 >= 0 && fstat(file2, &st) == 0) {
    own = sf_is_std_stream(&st);
    if (own || same_as_target(&st)) {
      close(file2);
      file2 = own ? -3 : -2;
    }
  }
  if (file2 == -3) {
    sf_printf("file2 [%s] is snipr's own %s\n", file2name,
              own == 1 ? "standard output" : "standard error");
    return 0;
  }
  if (file2 == -2) {
    sf_printf("file2 [%s] is the target file itself\n", file2name);
    return 0;
  }
  if (file2 < 0) {
    sf_printf("Error creating new file\n");
    return 0;
  }
  // The second file is written as an edit is: no other run may edit it meanwhile.
  if (!sf_claim_output(file2, file2name, &st)) {
    close(file2);
    return 0;
  }
  // A pipe or FIFO whose reader has gone refuses the write like a full disk: SIGPIPE is held
  // meanwhile, so the write fails with EPIPE and is reported, and the signal the write raised
  // is taken back instead of ending the run once it is let through.
  sf_pipe_hold held_pipe;
  sf_hold_pipe(&held_pipe);
  out_begin(file2, file2name);
  // Bytes that go to a terminal would land in the middle of a progress line there.
  if (isatty(file2) != 1) sf_progress_begin("get", file_name, "copied", size);
  bool ok = S_ISREG(st.st_mode) ? sf_carry(file, pos, file2, 0, size, copy_out_piece, nullptr)
                                : copy_out(pos, size);
  sf_release_pipe(&held_pipe, !ok);
  // The copy reaches the disk before Ok, and with it the name when this run created the file.
  ok = ok && sf_flush_copy(file2, file2name, made);
  if (close(file2) != 0 && ok) {
    sf_fail(errno, "cannot write %s", file2name);
    ok = false;
  }
  return ok ? 1 : 0;
}

// What a sef that failed part-way has done: the bytes that reached the target, exactly, so
// that the patch can be finished or undone.
static void say_what_sef_wrote(uint32_t pos, const char *file2name) {
  if (out.done == 0) {
    sf_printf("no byte of %s was overwritten\n", file_name);
    return;
  }
  sf_printf(
      "bytes %llu to %llu of %s now hold bytes 0 to %llu of %s; the rest of %s is unchanged\n",
      static_cast<unsigned long long>(pos), static_cast<unsigned long long>(pos + out.done - 1),
      file_name, static_cast<unsigned long long>(out.done - 1), file2name, file_name);
}

// sef where the target's bytes are not rewritten in place: the second file's bytes go into the
// new file. A second file that shrank meanwhile fails the read, and the target stays as it was.
struct s_file2 {
  int fd;
  uint32_t size;
  const char *name;
};
static bool put_file2(void *ctx) {
  const s_file2 *f = static_cast<const s_file2 *>(ctx);
  in_begin(f->fd, at_pos, f->size, f->name);
  return in_pass();
}

static int16_t SetDataFromFile(uint32_t pos, const char *file2name) {
  sf_printf("Set data at pos %lu from file[%s]\n", ul(pos), file2name);
  say_unlocked();
  int file2 = -1;
  struct stat st;
  // Read under a shared lock, so that another snipr does not edit it meanwhile; the target
  // itself is already locked by this run. A run that held the lock may have put a new file
  // under the name (a replacement does): the old one would then be copied, so the new one is
  // opened and locked in its turn, as for the target.
  for (int tries = 0;; tries++) {
    file2 = sf_open_other(file2name, O_RDONLY | O_NONBLOCK, nullptr, &target.st);
    if (file2 < 0) {
      sf_printf("Error opening file2\n");
      return 0;
    }
    // Only a regular file has a size to measure beforehand.
    if (fstat(file2, &st) != 0 || !S_ISREG(st.st_mode)) {
      sf_printf("File [%s] is not a regular file\n", file2name);
      close(file2);
      return 0;
    }
    if (same_as_target(&st)) break;
    if (!sf_lock(file2, false, file2name)) {
      close(file2);
      return 0;
    }
    if (sf_path_leads_to(file2name, &st)) break;
    close(file2);
    if (tries == 10) {
      sf_printf("File [%s] keeps being replaced by another program\n", file2name);
      return 0;
    }
  }
  // Measured once the lock is held.
  if (fstat(file2, &st) != 0) {
    sf_fail(errno, "cannot read %s", file2name);
    close(file2);
    return 0;
  }
  uint64_t f2s = static_cast<uint64_t>(st.st_size);
  if (pos + f2s > filesize) {
    sf_printf("File would not fit. Grow it first\n");
    close(file2);
    return 0;
  }
  if (f2s > 0 && !sf_overwrites_in_place(file, pos, pos + f2s)) {
    s_file2 f = {file2, static_cast<uint32_t>(f2s), file2name};
    sf_progress_begin("sef", file_name, "copied", filesize);
    bool ok = replace_target(pos, f2s, f2s, filesize, put_file2, &f);
    close(file2);
    return ok ? 1 : 0;
  }
  if (!open_for_writing()) {
    close(file2);
    return 0;
  }
  begin_edit();
  // Holes of a sparse target get their blocks before the first byte changes.
  if (f2s > 0 && !reserve(pos, pos + f2s, true)) {
    close(file2);
    return 0;
  }
  bool ok = true;
  if (lseek(file, static_cast<off_t>(pos), SEEK_SET) < 0) {
    sf_fail(errno, "cannot seek in %s", file_name);
    ok = false;
  }
  // The bytes land in one run from pos on, a stream like a new file's, piece by piece.
  out_begin(file, file_name);
  sf_progress_begin("sef", file_name, "copied", f2s);
  in_begin(file2, at_pos, static_cast<uint32_t>(f2s), file2name);
  ok = ok && in_pass();
  close(file2);
  if (!ok) {
    // Nothing foreseeable is left to fail here (the second file shrank or could not be read,
    // the disk failed): there is no copy to go back to, so say exactly what changed. A target
    // that another program cut meanwhile is left as that program made it.
    if (edit.check.changed) return 0;
    say_what_sef_wrote(pos, file2name);
    give_back(pos + out.done);
    return 0;
  }
  return sf_edit_done(&edit.check, filesize, false) ? 1 : 0;
}

// Counts ch over a whole chunk of Buf. The fixed lengths let the compiler vectorise the loop
// at -O2 with no remainder to handle; a shorter chunk is padded with a byte that is not ch.
// The inner count is a byte, so the vector keeps 16 byte-wide counters instead of widening
// every comparison to 32 bits; a block of 80 bytes cannot make one pass 255.
static uint32_t count_chunk(const unsigned char *b, unsigned char ch) {
  uint32_t c = 0;
  for (uint32_t i = 0; i < 10000; i += 80) {
    unsigned char k = 0;
    for (uint32_t j = 0; j < 80; j++) k = static_cast<unsigned char>(k + (b[i + j] == ch));
    c += k;
  }
  return c;
}

static int16_t CountCharsInFile(unsigned char ch) {
  say_unlocked();  // chc has no line of its own before its count
  uint32_t c = 0;
  for (uint32_t p = 0, s = 0; p < filesize; p += s) {
    s = min_u32(10000, filesize - p);
    if (!read_at(file, Buf, s, p, file_name)) return 0;
    if (s < 10000) memset(Buf + s, ch ^ 1, 10000 - s);
    c += count_chunk(Buf, ch);
  }
  sf_printf("Found %lu occurences of char 0x%X\n", ul(c), static_cast<unsigned>(ch));
  return 1;
}

// ---- main -------------------------------------------------------------------------------------

static void usage() {
  sf_printf("SnipKit (by snipkit-dev@example.org)\n");
  sf_printf("Usage:\n");
  sf_printf(" snipr [filename] grow [size] - adds trash to eof\n");
  sf_printf(" snipr [filename] ins [pos] [size] - adds trash to (pos)\n");
  sf_printf(" snipr [filename] rem [pos] [size] - removes data\n");
  sf_printf(" snipr [filename] get [pos] [size] [filename2] - gets data into file2\n");
  sf_printf(" snipr [filename] chc [ch(number)] - counts occurences of char in file\n");
  sf_printf(" snipr [filename] sef [pos] [filename2] - set data at pos from file\n");
}

// The end of every run: a result the caller could not be shown is a failure (status 1), and a
// signal held meanwhile then ends the program by its own default action.
static int finish(int status) {
  if (!sf_stdout_end()) status = 1;
  sf_end_by_held_signal();
  return status;
}

int main(int argc, char **argv) {
  e_cmds cmd = cmd_none;
  int16_t res = 0;

  if (!std_fds_open()) return 1;
  sf_stdout_begin();
  sf_signals_begin();

  // Asked for, the usage text is a success; a target of that name is ./--help.
  if (argc >= 2 && strcmp(argv[1], "--help") == 0) {
    usage();
    return finish(0);
  }
  if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
    sf_printf("SnipKit %s\n", SNIPKIT_VERSION);
    return finish(0);
  }
  if (argc < 3) {
    usage();
    return finish(1);
  }
  for (int16_t i = 0; i < cmd_count; i++) {
    if (strcmp(cmdi[i].str, argv[2]) == 0) {
      cmd = static_cast<e_cmds>(i);
      break;
    }
  }
  // The target is opened first: an unknown command word is told only for a target that opens.
  target.exclusive = cmd != cmd_none && cmdi[cmd].edits;
  if (!Init(argv[1])) {
    sf_printf("Error initing\n");
    DeInit();
    return finish(1);
  }
  if (cmd == cmd_none) {
    sf_printf("unknown command!\n");
    DeInit();
    return finish(1);
  }
  if (argc < cmdi[cmd].params + 3) {
    sf_printf("%i more params required\n", cmdi[cmd].params + 3 - argc);
    DeInit();
    return finish(1);
  }
  switch (cmd) {
    case cmd_grow: res = GrowFile(to_u32(argv[3])); break;
    case cmd_ins: res = InsertNothingIntoFile(to_u32(argv[3]), to_u32(argv[4])); break;
    case cmd_rem: res = RemovePartFromFile(to_u32(argv[3]), to_u32(argv[4])); break;
    case cmd_get: res = ExtractPartToOtherFile(to_u32(argv[3]), to_u32(argv[4]), argv[5]); break;
    case cmd_chc: res = CountCharsInFile(static_cast<unsigned char>(to_u32(argv[3]))); break;
    case cmd_sef: res = SetDataFromFile(to_u32(argv[3]), argv[4]); break;
    default: break;
  }
  if (cmdi[cmd].checks_close && !close_written()) res = 0;
  sf_progress_end();
  sf_printf(res == 1 ? "Ok\n" : "Error\n");
  DeInit();
  return finish(0);
}
