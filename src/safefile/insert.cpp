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

#include "safefile.h"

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

int sf_insert_open(sf_edit *e, const sf_insert *p) {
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
    if (!e->changed) sf_printf("%s could not be put back as it was\n", e->name);
    return sf_insert_failed;
  }
  return flushed ? sf_insert_untaken : sf_insert_failed;
}
