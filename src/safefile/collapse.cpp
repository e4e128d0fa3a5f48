// SPDX-License-Identifier: MIT
// Removing whole blocks from a file by moving its extents: the file system takes the blocks of
// the range out and shifts the ones after it back, in one change of its records that a crash
// leaves whole or not at all. The same inode keeps its name, so hard links and programs that
// hold the file open see the result; no byte is copied.

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>

#include "sf_internal.h"

// ---- Removing whole blocks: the calls this file gives -------------------------------------------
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

bool sf_collapse_plan(uint64_t pos, uint64_t size, uint64_t filesize, uint64_t block) {
  if (block == 0 || block > sf_insert_max_block || size == 0) return false;
  // The file systems take only whole blocks out, and only with data after them: a range that
  // reaches the end is a truncation.
  return pos % block == 0 && size % block == 0 && pos + size < filesize;
}

// The extents of fd from `from` on, counted up to most + 1 (FIEMAP, 64 at a time); most + 1 also
// when FIEMAP cannot tell.
static uint32_t extents_from(int fd, uint64_t from, uint32_t most) {
  static uint64_t raw[(sizeof(struct fiemap) + 64 * sizeof(struct fiemap_extent)) / 8 + 1];
  struct fiemap *fm = reinterpret_cast<struct fiemap *>(raw);
  uint32_t count = 0;
  for (uint64_t at = from; count <= most;) {
    memset(raw, 0, sizeof raw);
    fm->fm_start = at;
    fm->fm_length = FIEMAP_MAX_OFFSET - at;
    fm->fm_extent_count = 64;
    if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0) return most + 1;
    if (fm->fm_mapped_extents == 0) return count;
    for (uint32_t k = 0; k < fm->fm_mapped_extents; k++) {
      const struct fiemap_extent &e = fm->fm_extents[k];
      count++;
      if (e.fe_flags & FIEMAP_EXTENT_LAST) return count;
      at = e.fe_logical + e.fe_length;
    }
  }
  return count;
}

// One block of ext4's extent tree: a header of 12 bytes, then records of 12.
uint32_t sf_collapse_most_extents(uint64_t block) {
  return block > 12 ? static_cast<uint32_t>((block - 12) / 12) : 0;
}

bool sf_collapse_fits(int fd, uint64_t pos, uint64_t size, uint64_t filesize) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0 || fs.f_bsize <= 0) return false;
  // ext4 makes the whole change (the range's blocks freed, the extents after it shifted back,
  // the new size) under one journal handle. The handle starts with room for a few blocks of
  // the extent tree and asks for more as the shift goes; asked while the journal is committing,
  // it is restarted, and the change is split over two transactions: the crash recorder then
  // finds the old length with the rest mixed with zeros (some four thousand extents after the
  // range, on blocks of 1 KiB), where with two thousand it found the file old or new. Taken
  // only while the extents after the range fit one block of the tree, so a few blocks hold
  // every record the shift touches. xfs frees the range and shifts each extent in transactions
  // of their own, so a crash between them leaves the file neither old nor new: there the range
  // is copied out as elsewhere.
  if (static_cast<unsigned long>(fs.f_type) != EXT4_SUPER_MAGIC) return false;
  uint64_t block = static_cast<uint64_t>(fs.f_bsize);
  if (!sf_collapse_plan(pos, size, filesize, block)) return false;
  uint32_t most = sf_collapse_most_extents(block);
  return extents_from(fd, pos, most) <= most;
}

sf_collapse_result sf_collapse(sf_edit *e, uint64_t pos, uint64_t size) {
  if (!sf_edit_kept(e)) return sf_collapse_failed;
  if (!sf_allocate(e->fd, FALLOC_FL_COLLAPSE_RANGE, pos, size)) {
    int err = errno;
    // Refused before anything changed: not on this file (no extents, a cluster larger than a
    // block, inline data), not now (a swap file, a lease), or a range the file system will not
    // take. The caller copies instead.
    if (err == EOPNOTSUPP || err == ENOSYS || err == EINVAL || err == ETXTBSY || err == EPERM ||
        err == EBUSY || err == EAGAIN)
      return sf_edit_kept(e) ? sf_collapse_untaken : sf_collapse_failed;
    sf_fail(err, "cannot write %s", e->name);
    return sf_collapse_failed;
  }
  e->len = e->old_len - size;
  return sf_edit_kept(e) ? sf_collapse_done : sf_collapse_failed;
}
