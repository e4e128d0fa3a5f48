// SPDX-License-Identifier: MIT
// Inserting whole blocks into a file by moving its extents: the file system shifts the blocks
// from a block boundary on by the inserted size, a change of its records that costs nothing
// like a copy of the tail, and the edit only fills the new blocks and mends the one block the
// position lies in. Every step of the order keeps each old byte somewhere on disk.

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "sf_internal.h"

// ---- Inserting whole blocks: the calls this file gives ------------------------------------------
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

bool sf_insert_plan(uint64_t pos, uint64_t size, uint64_t filesize, uint64_t block,
                    sf_insert *p) {
  if (block == 0 || block > sf_insert_max_block || size == 0 || size % block != 0) return false;
  uint64_t at = pos / block * block;
  // The file systems move blocks only from inside the file; the block pos lies in must be a
  // whole one, since a partial last block would be moved with bytes past the end.
  if (at + block > filesize) return false;
  *p = {at, pos - at, size};
  return true;
}

bool sf_insert_fits(int fd, uint64_t pos, uint64_t size, uint64_t filesize, sf_insert *p) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0 || fs.f_bsize <= 0) return false;
  // The file-size limit is not applied to a change of the file's records: the ordinary path
  // refuses such an edit as it always has.
  struct rlimit lim;
  if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      filesize + size > lim.rlim_cur)
    return false;
  return sf_insert_plan(pos, size, filesize, static_cast<uint64_t>(fs.f_bsize), p);
}

// Flushes the target; a failure is said unless quiet (an undo says only whether it put the
// file back, in one line of its own).
static bool flush(sf_edit *e, bool quiet) {
  if (sf_datasync(e->fd)) return true;
  if (!quiet) sf_fail(errno, "cannot write %s", e->name);
  return false;
}

bool sf_insert_flush(sf_edit *e) { return flush(e, false); }

// Taking the inserted blocks out again shifts everything after them back where it was; the
// file then has its old bytes and length exactly, and is flushed before anything goes on.
bool sf_insert_close(sf_edit *e, const sf_insert *p) {
  if (!sf_edit_kept(e)) return false;
  if (!sf_allocate(e->fd, FALLOC_FL_COLLAPSE_RANGE, p->at, p->size)) return false;
  e->len = e->old_len;
  return sf_edit_kept(e) && flush(e, true);
}

sf_insert_result sf_insert_open(sf_edit *e, const sf_insert *p) {
  if (!sf_edit_kept(e)) return sf_insert_failed;
  // Refused (a file system without it, a file it cannot shift: EOPNOTSUPP, EINVAL), or short
  // of a block for the split extent: nothing moved, and the ordinary path takes the edit.
  if (!sf_allocate(e->fd, FALLOC_FL_INSERT_RANGE, p->at, p->size))
    return sf_edit_kept(e) ? sf_insert_untaken : sf_insert_failed;
  sf_edit_wrote(e, e->len + p->size);
  if (!sf_edit_kept(e)) return sf_insert_failed;
  // The shift is on disk before any byte is written into the new blocks. A flush that fails is
  // said here: the error is reported once only, so the ordinary path would not see it.
  bool flushed = sf_insert_flush(e);
  // The new blocks are reserved, so no write into them runs out of space. Without room for
  // them the blocks go out again and the ordinary path refuses the edit in its own words.
  if (flushed && sf_allocate(e->fd, 0, p->at, p->size)) return sf_insert_opened;
  if (!sf_insert_close(e, p)) {
    sf_edit_not_put_back(e);
    return sf_insert_failed;
  }
  return flushed ? sf_insert_untaken : sf_insert_failed;
}

// Whether the only change another program made to the length during an edit is a longer file:
// the bytes it appended lie past the edit's range, and the edit can still be undone below them.
// The edit then takes that length as its own, and its old length grows by as much.
static bool only_lengthened_meanwhile(sf_edit *e) {
  struct stat now;
  if (!e->changed || fstat(e->fd, &now) != 0 || static_cast<uint64_t>(now.st_size) <= e->len)
    return false;
  uint64_t more = static_cast<uint64_t>(now.st_size) - e->len;
  e->len += more;
  e->old_len += more;
  e->changed = false;
  return true;
}

// Puts a failed insert of whole blocks back: the moved head bytes get their old contents from
// head (when overwritten, they may be half filler), then the new blocks go out again. Another
// program that only appended meanwhile keeps its bytes after the old ones. One that changed the
// length otherwise leaves the insert as it is, and the bytes of the gap that do not hold their
// filler are said: from the first one not filled in (the whole gap, and the block before pos,
// while the head's copy is not in place: head_placed) to the gap's end.
static void undo_insert_range(sf_io *f, const sf_insert *p, const unsigned char *head,
                              bool head_written, bool head_placed, uint64_t filled) {
  f->undoing = true;
  only_lengthened_meanwhile(f->edit);
  bool back = sf_edit_kept(f->edit) &&
              (!head_written ||
               sf_write_at(f, head, static_cast<uint32_t>(p->head), p->at + p->size)) &&
              sf_insert_close(f->edit, p);
  if (back) return;
  if (!f->edit->changed) {
    sf_edit_not_put_back(f->edit);
    return;
  }
  uint64_t pos = p->at + p->head, from = head_placed ? pos + filled : p->at;
  sf_printf("bytes %llu to %llu of %s are the gap this ins inserted, not filled in\n",
            static_cast<unsigned long long>(from),
            static_cast<unsigned long long>(pos + p->size - 1), f->name);
}

// Only the blocks and the one pos lies in are written: the head bytes wait in head (a buffer
// of a block at least), and the filler comes from filler.
int sf_insert_blocks(sf_io *f, unsigned char *head, const unsigned char *filler, uint64_t pos,
                     uint64_t size) {
  sf_edit *e = f->edit;
  uint64_t end = e->old_len + size;
  sf_insert p;
  if (!sf_insert_fits(f->fd, pos, size, e->old_len, &p)) return -1;
  // The filler is what takes time here: a long one shows how far it is.
  sf_progress_begin("ins", f->name, "written", size);
  if (!sf_read_at(f, head, static_cast<uint32_t>(p.head), p.at)) return 0;
  sf_insert_result got = sf_insert_open(e, &p);
  if (got != sf_insert_opened) {
    // Another program changed the length right after the shift: the new blocks are in.
    if (got == sf_insert_failed && e->changed && e->len > e->old_len)
      undo_insert_range(f, &p, head, false, false, 0);
    return got == sf_insert_untaken ? -1 : 0;
  }
  // Only the new blocks first: the head's copy, then the filler up to the moved head bytes.
  uint64_t filled = 0;
  bool wrote = sf_write_at(f, head, static_cast<uint32_t>(p.head), p.at);
  bool placed = wrote || f->last_done == p.head;
  if (!wrote || !sf_write_filler(f, filler, pos, 0, size - p.head, &filled) ||
      !sf_insert_flush(e)) {
    undo_insert_range(f, &p, head, false, placed, filled);
    return 0;
  }
  // The head bytes are on disk below pos now; their moved copy takes the filler's end.
  if (!sf_write_filler(f, filler, p.at + size, size - p.head, p.head, &filled)) {
    undo_insert_range(f, &p, head, true, true, filled);
    return 0;
  }
  return sf_edit_done(e, end, false) ? 1 : 0;
}
