/* SPDX-License-Identifier: MIT */
/* Reads from offset 500 on fail with EIO; a read across it stops short before it: a bad block. */
#include "shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/types.h>
ssize_t pread64(int fd, void *b, size_t n, off_t off) {
  ssize_t (*real)(int, void *, size_t, off_t) =
      (ssize_t (*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
  if (off >= 500) { errno = EIO; return -1; }
  if (off + (off_t)n > 500) n = (size_t)(500 - off);
  return real(fd, b, n, off);
}
ssize_t pread(int fd, void *b, size_t n, off_t off) { return pread64(fd, b, n, off); }
