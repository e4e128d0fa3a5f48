// SPDX-License-Identifier: MIT
// The space an in-place edit needs: the file-size limit, the free space where no reservation
// holds the bytes, the reservation itself (holes and the part past the end), and the blocks a
// failed edit gives back.

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "safefile.h"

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

bool sf_walk_holes(int fd, uint64_t from, uint64_t to, sf_hole_fn fn, void *ctx) {
  off_t at = static_cast<off_t>(from), stop = static_cast<off_t>(to);
  while (at < stop) {
    off_t hole = lseek(fd, at, SEEK_HOLE);
    if (hole < 0 || hole >= stop) break;
    off_t data = lseek(fd, hole, SEEK_DATA);
    if (data < 0 || data > stop) data = stop;  // the hole runs to the end
    if (!fn(ctx, static_cast<uint64_t>(hole), static_cast<uint64_t>(data - hole))) return false;
    at = data;
  }
  return true;
}

static bool count_hole(void *ctx, uint64_t, uint64_t len) {
  *static_cast<uint64_t *>(ctx) += len;
  return true;
}

struct s_allocating {
  int fd;
  sf_reservation *r;
};

// Every hole that gets blocks is noted first, so that a failed edit can give them back.
static bool allocate_hole(void *ctx, uint64_t at, uint64_t len) {
  s_allocating *a = static_cast<s_allocating *>(ctx);
  return sf_note_reserved(a->r, at, len) && sf_allocate(a->fd, 0, at, len);
}

static uint64_t round_up(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

uint64_t sf_tail_bytes(uint64_t end, uint64_t filesize, uint64_t block) {
  return end > filesize ? round_up(end, block) - round_up(filesize, block) : 0;
}

uint64_t sf_space_need(uint64_t new_bytes, uint64_t rewritten) {
  uint64_t need = new_bytes + rewritten;
  need += rewritten > 0 ? rewritten / 8 + (2u << 20) : need / 256;
  return need;
}

bool sf_room_for(const sf_reservation *r, const char *name, uint64_t new_bytes,
                 uint64_t rewritten) {
  uint64_t need = sf_space_need(new_bytes, rewritten);
  if (need <= r->avail) return true;
  sf_printf("not enough free space for %s: %llu bytes needed, %llu free\n", name,
            static_cast<unsigned long long>(need), static_cast<unsigned long long>(r->avail));
  return false;
}

int sf_reserve(sf_reservation *r, int fd, const char *name, uint64_t off, uint64_t end,
               uint64_t filesize) {
  r->count = 0;
  r->tail = 0;
  struct rlimit lim;
  if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && end > lim.rlim_cur) {
    sf_fail(EFBIG, "cannot reserve space in %s", name);
    return sf_refused;
  }
  uint64_t inner = end < filesize ? end : filesize;
  r->holes = 0;
  sf_walk_holes(fd, off, inner, count_hole, &r->holes);
  struct statfs fs;
  r->measured = fstatfs(fd, &fs) == 0 && fs.f_bsize > 0;
  uint64_t bs = r->measured ? static_cast<uint64_t>(fs.f_bsize) : 1;
  r->new_bytes = r->holes + sf_tail_bytes(end, filesize, bs);
  // f_bavail: blocks a file system keeps back (for root, or from everyone) are not there to use.
  r->avail = r->measured ? static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize)
                         : 0;
  s_allocating a = {fd, r};
  bool ok = sf_walk_holes(fd, off, inner, allocate_hole, &a);
  if (ok && end > filesize) {
    r->tail = end - filesize;
    ok = sf_allocate(fd, FALLOC_FL_KEEP_SIZE, filesize, end - filesize);
  }
  if (ok) return sf_reserved;
  int err = errno;
  if (err == EOPNOTSUPP || err == ENOSYS) return sf_no_reservations;
  if (err != 0) sf_fail(err, "cannot reserve space in %s", name);
  return sf_failed;
}

bool sf_is_data(int fd, uint64_t at) {
  return lseek(fd, static_cast<off_t>(at), SEEK_DATA) == static_cast<off_t>(at);
}

// While an edit writes into the file, the file has exactly the length the edit has given it;
// any other length means another program (which takes no lock) cut or lengthened it
// meanwhile. That is said once, and from then on the edit leaves the file alone: its bytes
// are no longer the ones the edit moved.
bool sf_edit_kept(sf_edit *e) {
  struct stat now;
  if (!e->changed && fstat(e->fd, &now) == 0 && static_cast<uint64_t>(now.st_size) == e->len)
    return true;
  if (!e->changed) sf_printf("%s was changed by another program meanwhile\n", e->name);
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
