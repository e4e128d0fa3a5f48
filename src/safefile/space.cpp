// SPDX-License-Identifier: MIT
// The space an in-place edit needs: the file-size limit, the free space where no reservation
// holds the bytes, the reservation itself (holes and the part past the end), and the blocks a
// failed edit gives back.

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "sf_internal.h"

// ---- Space for an in-place edit: the calls this file gives --------------------------------------
// sf_reserve makes sure that an edit can write every byte of fd from off to end (the part past
// filesize is new) before the first byte moves: the file-size limit allows the last write;
// then the holes of the range get blocks, each noted in r first, and the new part is reserved
// past the end without changing the file's length (r->tail). Where fallocate reserves, its
// answer alone decides. Returns sf_reserve_done; sf_reserve_refused (said, nothing taken);
// sf_reserve_failed (said where there is a reason, and r holds what may have been taken: the
// caller gives back); sf_reserve_unsupported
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
// ---- The length an in-place edit gives its file: the calls this file gives ----------------------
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

// fallocate on fd for len bytes from at on, again after an interruption.
bool sf_allocate(int fd, int mode, uint64_t at, uint64_t len) {
  int r;
  do {
    r = fallocate(fd, mode, static_cast<off_t>(at), static_cast<off_t>(len));
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

bool sf_datasync(int fd) {
  int r;
  do {
    r = fdatasync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// Turns bytes at to at + len - 1 back into a hole, the file's length unchanged.
static void punch(int fd, uint64_t at, uint64_t len) {
  if (len > 0) sf_allocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, len);
}

void sf_give_back_ranges(const sf_reservation *r, uint64_t filesize, uint64_t from,
                         sf_range_fn fn, void *ctx) {
  for (uint32_t k = 0; k < r->count; k++) {
    uint64_t at = r->ranges[k].at > from ? r->ranges[k].at : from;
    uint64_t end = r->ranges[k].at + r->ranges[k].len;
    if (at < end) fn(ctx, at, end - at, false);
  }
  if (r->tail > 0) fn(ctx, filesize, r->tail, true);
}

// A truncation to the same length drops blocks past the end on most file systems, the hole
// punched there on the others.
static void punch_range(void *ctx, uint64_t at, uint64_t len, bool past_end) {
  int fd = *static_cast<int *>(ctx);
  if (past_end) {
    while (ftruncate(fd, static_cast<off_t>(at)) != 0 && errno == EINTR) {
    }
  }
  punch(fd, at, len);
}

// A failed edit gives back the blocks its reservation took: every hole it filled or began to
// fill, from `from` on (where they still read as the zeros they held), and what it reserved
// past the old end. Called once the file has its old length and, from `from` on, its old bytes.
void sf_give_back(int fd, sf_reservation *r, uint64_t filesize, uint64_t from) {
  sf_give_back_ranges(r, filesize, from, punch_range, &fd);
  r->count = 0;
  r->tail = 0;
}

// Notes a hole of the target that the edit is about to give blocks, before it asks: a
// fallocate that fails may have allocated part of the hole all the same.
bool sf_note_reserved(sf_reservation *r, uint64_t at, uint64_t len) {
  if (r->count == r->room) {
    uint32_t room = r->room ? r->room * 2 : 256;
    void *more = realloc(r->ranges, room * sizeof *r->ranges);
    if (!more) {
      sf_printf("Not enough memory\n");
      errno = 0;  // said
      return false;
    }
    r->ranges = static_cast<sf_range *>(more);
    r->room = room;
  }
  r->ranges[r->count++] = {at, len};
  return true;
}

// The holes between at and stop by SEEK_HOLE and SEEK_DATA. A search for the next hole goes on
// past stop when the range holds none: on tmpfs that walks every page up to the file's end.
static bool walk_by_seeking(int fd, uint64_t from, uint64_t to, sf_hole_fn fn, void *ctx) {
  off_t at = static_cast<off_t>(from), stop = static_cast<off_t>(to);
  while (at < stop) {
    off_t hole = lseek(fd, at, SEEK_HOLE);
    if (hole < 0 || hole >= stop) break;
    off_t data = lseek(fd, hole, SEEK_DATA);
    // No way to tell (an error but ENXIO): the rest counts as data, so a copy reads it all.
    if (data < 0 && errno != ENXIO) break;
    if (data < 0 || data > stop) data = stop;  // the hole runs to the end
    if (!fn(ctx, static_cast<uint64_t>(hole), static_cast<uint64_t>(data - hole))) return false;
    at = data;
  }
  return true;
}

// On tmpfs a page that is in the page cache and up to date has been written, so it is no hole;
// mincore says which pages are, looking only at the range. The pages it does not show (holes,
// pages written out to swap, pages reserved but never written) are each asked with SEEK_DATA,
// which answers at once for a page that is data and, for a hole, goes only to the next data.
// mincore shows the page cache only to a caller that owns the file or may write it; to any other
// it says every page is there, so the walk is taken only where that is true.
static const uint64_t mincore_window = 64u << 20;  // bytes looked at per mapping
static unsigned char in_core[mincore_window / 4096];

static bool mincore_tells(int fd, uint64_t page) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0 || fs.f_type != TMPFS_MAGIC || page == 0 || page > 4096) return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

// The holes from at on, asked for up to stop (the end of a run of pages that mincore did not
// show), each reported up to limit at most; *next is where the walk goes on.
static bool walk_unseen(int fd, uint64_t at, uint64_t stop, uint64_t limit, uint64_t page,
                        sf_hole_fn fn, void *ctx, uint64_t *next) {
  while (at < stop) {
    off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    uint64_t d = data < 0 ? UINT64_MAX : static_cast<uint64_t>(data);
    if (data < 0 && errno != ENXIO) d = at;  // no way to tell: data
    if (d <= at) {  // data (a page in swap): the next page
      at = (at / page + 1) * page;
      continue;
    }
    if (!fn(ctx, at, (d < limit ? d : limit) - at)) return false;
    at = d;
  }
  *next = at;
  return true;
}

static bool walk_by_mincore(int fd, uint64_t from, uint64_t to, uint64_t page, sf_hole_fn fn,
                            void *ctx) {
  uint64_t at = from;
  while (at < to) {
    uint64_t base = at / page * page;
    uint64_t len = to - base < mincore_window ? to - base : mincore_window;
    void *m = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(base));
    if (m == MAP_FAILED) return walk_by_seeking(fd, at, to, fn, ctx);
    bool told = mincore(m, len, in_core) == 0;
    munmap(m, len);
    if (!told) return walk_by_seeking(fd, at, to, fn, ctx);
    uint64_t pages = (len + page - 1) / page, stop = base + len;
    while (at < stop) {
      uint64_t k = (at - base) / page;
      if (in_core[k] & 1) {
        at = base + (k + 1) * page;
        continue;
      }
      uint64_t j = k + 1;
      while (j < pages && !(in_core[j] & 1)) j++;
      uint64_t run_end = base + j * page < stop ? base + j * page : stop;
      if (!walk_unseen(fd, at, run_end, to, page, fn, ctx, &at)) return false;
    }
  }
  return true;
}

bool sf_walk_holes(int fd, uint64_t from, uint64_t to, sf_hole_fn fn, void *ctx) {
  if (from >= to) return true;
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (mincore_tells(fd, page)) return walk_by_mincore(fd, from, to, page, fn, ctx);
  return walk_by_seeking(fd, from, to, fn, ctx);
}

// Every hole that is to get blocks is noted first, so that a failed edit can give them back:
// a fallocate that fails may have allocated part of one.
static bool note_hole(void *ctx, uint64_t at, uint64_t len) {
  sf_reservation *r = static_cast<sf_reservation *>(ctx);
  r->holes += len;
  return sf_note_reserved(r, at, len);
}

static uint64_t round_up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

uint64_t sf_tail_bytes(uint64_t end, uint64_t filesize, uint64_t block) {
  return end > filesize ? round_up(end, block) - round_up(filesize, block) : 0;
}

// New blocks take 1/256 on top for the file system's own records of them.
uint64_t sf_space_need(uint64_t new_bytes) { return new_bytes + new_bytes / 256; }

bool sf_room_for(const sf_reservation *r, const char *name, uint64_t new_bytes) {
  uint64_t need = sf_space_need(new_bytes);
  if (need <= r->avail) return true;
  sf_printf("not enough free space for %s: %llu bytes needed, %llu free\n", name,
            static_cast<unsigned long long>(need), static_cast<unsigned long long>(r->avail));
  return false;
}

sf_reserve_result sf_reserve(sf_reservation *r, int fd, const char *name, uint64_t off,
                             uint64_t end, uint64_t filesize) {
  r->count = 0;
  r->tail = 0;
  struct rlimit lim;
  if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && end > lim.rlim_cur) {
    sf_fail(EFBIG, "cannot reserve space in %s", name);
    return sf_reserve_refused;
  }
  uint64_t inner = end < filesize ? end : filesize;
  // One walk over the range only: the holes are counted and noted, then given blocks.
  r->holes = 0;
  if (!sf_walk_holes(fd, off, inner, note_hole, r)) return sf_reserve_failed;
  struct statfs fs;
  r->measured = fstatfs(fd, &fs) == 0 && fs.f_bsize > 0;
  uint64_t bs = r->measured ? static_cast<uint64_t>(fs.f_bsize) : 1;
  r->new_bytes = r->holes + sf_tail_bytes(end, filesize, bs);
  // f_bavail: blocks a file system keeps back (for root, or from everyone) are not there to use.
  r->avail = r->measured ? static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize)
                         : 0;
  bool ok = true;
  for (uint32_t k = 0; ok && k < r->count; k++)
    ok = sf_allocate(fd, 0, r->ranges[k].at, r->ranges[k].len);
  if (ok && end > filesize) {
    r->tail = end - filesize;
    ok = sf_allocate(fd, FALLOC_FL_KEEP_SIZE, filesize, end - filesize);
  }
  if (ok) return sf_reserve_done;
  int err = errno;
  if (err == EOPNOTSUPP || err == ENOSYS) {
    r->count = 0;  // the first request was refused: no hole was given blocks
    return sf_reserve_unsupported;
  }
  if (err != 0) sf_fail(err, "cannot reserve space in %s", name);
  return sf_reserve_failed;
}

bool sf_is_data(int fd, uint64_t at) {
  return lseek(fd, static_cast<off_t>(at), SEEK_DATA) == static_cast<off_t>(at);
}

// While an edit writes into the file, the file has exactly the length the edit has given it;
// any other length means another program (which takes no lock) cut or lengthened it
// meanwhile. That is said once, and from then on the edit leaves the file alone: its bytes
// are no longer the ones the edit moved.
// A length that cannot be looked at is a failed call, said with its reason; the edit leaves the
// file alone from then on all the same, since it no longer knows what the file holds.
bool sf_edit_kept(sf_edit *e) {
  if (e->changed) return false;
  struct stat now;
  if (fstat(e->fd, &now) != 0) sf_fail(errno, "cannot read %s", e->name);
  else if (static_cast<uint64_t>(now.st_size) == e->len) return true;
  else sf_printf("%s was changed by another program meanwhile\n", e->name);
  e->changed = true;
  return false;
}

void sf_edit_wrote(sf_edit *e, uint64_t end) {
  if (end > e->len) e->len = end;
}

// Takes back the length a failed edit added. It only ever shortens, and only what the edit
// itself added: a file that another program cut or lengthened keeps the length it has now
// (sf_edit_kept says so). False when the file keeps another length than its old one.
bool sf_edit_restore_length(sf_edit *e) {
  if (!sf_edit_kept(e)) return false;
  while (e->len > e->old_len && ftruncate(e->fd, static_cast<off_t>(e->old_len)) != 0) {
    if (errno != EINTR) {
      sf_fail(errno, "cannot give %s its old length back", e->name);
      return false;
    }
  }
  e->len = e->old_len;
  return true;
}

// Whether the last byte of the file as the edit found it holds data. A program that cuts the
// file below that length while an edit writes past it leaves a hole there, which the edit's own
// writes lengthen back to the size it expects: the hole is how the edit tells. Where the file
// system keeps no holes every byte counts as data, and nothing is told.
bool sf_edit_tail_is_data(const sf_edit *e) {
  if (e->old_len == 0) return false;
  return sf_is_data(e->fd, e->old_len - 1);
}

// At the end of an edit: the file has the length the edit made, and, when its last old byte
// held data at the start (tail_data), still does, else another program changed it meanwhile.
static bool unchanged_by_others(sf_edit *e, uint64_t want, bool tail_data) {
  if (!sf_edit_kept(e)) return false;
  if (e->len == want && (!tail_data || sf_edit_tail_is_data(e))) return true;
  sf_printf("%s was changed by another program meanwhile\n", e->name);
  e->changed = true;
  return false;
}

// A finished edit is on disk before Ok says so. A flush that fails leaves an edit that was
// made but may not survive a crash: that is a failure, said as such.
bool sf_edit_done(sf_edit *e, uint64_t want, bool tail_data) {
  if (!unchanged_by_others(e, want, tail_data)) return false;
  if (sf_datasync(e->fd)) return true;
  sf_fail(errno, "cannot flush %s, the edit was made but may not be on disk", e->name);
  return false;
}

// The one line a failed edit says when its undo could not give the file its old bytes back; a
// file another program changed meanwhile has been said already.
void sf_edit_not_put_back(const sf_edit *e) {
  if (!e->changed) sf_printf("%s could not be put back as it was\n", e->name);
}

// A failed edit whose bytes are back in place: its transfers say nothing more, the length it
// added goes, and the blocks it reserved.
void sf_undo_edit(sf_io *f, sf_reservation *r) {
  f->undoing = true;
  if (sf_edit_restore_length(f->edit)) sf_give_back(f->fd, r, f->edit->old_len, 0);
}

// The holes the writes below fill are noted first, so that a failed edit can give them back;
// the zeros they are written with read as the holes did.
struct s_zeros {
  sf_io *f;
  sf_reservation *r;
  const unsigned char *zeros;  // sf_filler_len zero bytes
};

static bool write_zeros(void *ctx, uint64_t at, uint64_t len) {
  s_zeros *z = static_cast<s_zeros *>(ctx);
  if (!sf_note_reserved(z->r, at, len)) return false;
  for (uint64_t p = at; p < at + len;) {
    uint32_t s = static_cast<uint32_t>(at + len - p < sf_filler_len ? at + len - p : sf_filler_len);
    if (!sf_write_at(z->f, z->zeros, s, p)) return false;
    p += s;
  }
  return true;
}

// Where fallocate reserves, its answer alone decides whether the edit fits, so an edit that
// fits exactly works. by_writing: a file system without reservations gets the free space
// checked, the holes written with zeros and the new part with filler instead. Refused: said
// why, and what was taken is given back.
bool sf_reserve_edit(sf_io *f, sf_reservation *r, uint64_t off, uint64_t end, bool by_writing,
                     unsigned char *zeros, const unsigned char *filler) {
  uint64_t filesize = f->edit->old_len;
  sf_reserve_result got = sf_reserve(r, f->fd, f->name, off, end, filesize);
  if (got == sf_reserve_done) return true;
  if (got == sf_reserve_refused) return false;
  if (got == sf_reserve_unsupported) {
    if (!by_writing) return true;  // the writes themselves will tell
    // Nothing was allocated: the first request was refused. Zeros written into holes cannot
    // be given back everywhere (ext2 punches no holes), so the free space is looked at first.
    if (r->measured && !sf_room_for(r, f->name, r->new_bytes)) return false;
    memset(zeros, 0, sf_filler_len);
    uint64_t inner = end < filesize ? end : filesize;
    s_zeros z = {f, r, zeros};
    if (sf_walk_holes(f->fd, off, inner, write_zeros, &z) &&
        (end <= filesize || sf_write_filler(f, filler, filesize, 0, end - filesize, nullptr)))
      return true;
  }
  sf_undo_edit(f, r);
  return false;
}
