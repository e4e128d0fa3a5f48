// SPDX-License-Identifier: MIT
// Where an edit may rewrite bytes in their own place, and carrying bytes that do not change from
// one file into another: cloned (the two files then share the blocks) where the file system
// allows it, copied where it does not.

#include <errno.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include "sf_internal.h"

// ---- Rewriting in place, and carrying bytes over: the calls this file gives ---------------------
// sf_overwrites_in_place: an edit may rewrite bytes from to to - 1 of fd in their own place, so
// that the space they hold is all they need: the file system is one known to write a block back
// where it was (ext2/3/4, xfs, tmpfs, ramfs, fat, exFAT, jfs, ntfs) and no extent of the range
// is shared with another file. Anywhere else an edit builds its result in a new file instead.
// sf_carry puts len bytes of src from `from` on into dst at `at`, as they are: the blocks where
// both offsets are block-aligned (up to a block boundary, or to the source's end) are cloned,
// so the files share them and nothing is copied; the edges around them, and a piece the file
// system will not clone (another file system, no shared extents, a refused alignment), go
// through copy(ctx, from, at, len). A clone keeps holes as holes. False when a copy failed.

// The magic numbers of file systems that rewrite in place which <linux/magic.h> does not name.
#ifndef XFS_SUPER_MAGIC
#define XFS_SUPER_MAGIC 0x58465342
#endif
#ifndef EXFAT_SUPER_MAGIC
#define EXFAT_SUPER_MAGIC 0x2011BAB0
#endif
#ifndef JFS_SUPER_MAGIC
#define JFS_SUPER_MAGIC 0x3153464a
#endif
#ifndef NTFS_SB_MAGIC
#define NTFS_SB_MAGIC 0x5346544e
#endif

// File systems known to write a rewritten block back where it was. Every other type (those that
// copy on write, overlays, FUSE, network file systems, one not known at all) may need new space
// for each rewritten block, which nothing can reserve in advance.
static bool type_overwrites_in_place(unsigned long type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case MSDOS_SUPER_MAGIC:  // fat and vfat
    case EXFAT_SUPER_MAGIC:
    case JFS_SUPER_MAGIC:
    case NTFS_SB_MAGIC:
      return true;
    default:
      return false;
  }
}

// Whether any byte between from and to of fd lies in an extent shared with another file (a
// reflink copy, a snapshot), or FIEMAP cannot tell: rewriting it then needs a new block.
static bool shares_extents(int fd, uint64_t from, uint64_t to) {
  static uint64_t raw[(sizeof(struct fiemap) + 64 * sizeof(struct fiemap_extent)) / 8 + 1];
  struct fiemap *fm = reinterpret_cast<struct fiemap *>(raw);
  for (uint64_t at = from; at < to;) {
    memset(raw, 0, sizeof raw);
    fm->fm_start = at;
    fm->fm_length = to - at;
    fm->fm_extent_count = 64;
    if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0) return errno != EOPNOTSUPP && errno != ENOTTY;
    if (fm->fm_mapped_extents == 0) return false;  // only holes are left
    for (uint32_t k = 0; k < fm->fm_mapped_extents; k++) {
      const struct fiemap_extent &e = fm->fm_extents[k];
      if ((e.fe_flags & FIEMAP_EXTENT_SHARED) && e.fe_logical < to &&
          e.fe_logical + e.fe_length > from)
        return true;
      if (e.fe_flags & FIEMAP_EXTENT_LAST) return false;
      at = e.fe_logical + e.fe_length;
    }
  }
  return false;
}

bool sf_overwrites_in_place(int fd, uint64_t from, uint64_t to) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  if (!type_overwrites_in_place(static_cast<unsigned long>(fs.f_type))) return false;
  return from >= to || !shares_extents(fd, from, to);
}

// One clone of len bytes, again after an interruption.
static bool clone_range(int src, uint64_t from, int dst, uint64_t at, uint64_t len) {
  struct file_clone_range cr = {};
  cr.src_fd = src;
  cr.src_offset = from;
  cr.src_length = len;
  cr.dest_offset = at;
  int r;
  do {
    r = ioctl(dst, FICLONERANGE, &cr);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

bool sf_carry(int src, uint64_t from, int dst, uint64_t at, uint64_t len, sf_copy_fn copy,
              void *ctx) {
  if (len == 0) return true;
  struct statfs fs;
  struct stat st;
  uint64_t block =
      fstatfs(dst, &fs) == 0 && fs.f_bsize > 0 ? static_cast<uint64_t>(fs.f_bsize) : 0;
  // Both offsets must sit at the same place within a block, or no block of one lines up with a
  // block of the other; and the clone must be worth a call.
  if (block == 0 || from % block != at % block || len < block || fstat(src, &st) != 0)
    return copy(ctx, from, at, len);
  uint64_t head = (block - from % block) % block;
  uint64_t end = from + len;
  // The clone ends on a block boundary, or at the source's very end, where it may end inside
  // a block.
  uint64_t mid = end == static_cast<uint64_t>(st.st_size) ? len - head
                                                          : (len - head) / block * block;
  if (mid == 0) return copy(ctx, from, at, len);
  if (head > 0 && !copy(ctx, from, at, head)) return false;
  bool cloned = clone_range(src, from + head, dst, at + head, mid);
  if (cloned) sf_progress_tick(mid);
  if (!cloned && !copy(ctx, from + head, at + head, mid)) return false;
  uint64_t tail = len - head - mid;
  return tail == 0 || copy(ctx, from + head + mid, at + head + mid, tail);
}
