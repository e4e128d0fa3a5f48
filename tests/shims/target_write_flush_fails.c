/* SPDX-License-Identifier: MIT */
/* The Nth write (SHIM_WRITE_FAILS) or flush (SHIM_FLUSH_FAILS) of the file named SHIM_TARGET fails with EIO. */
#include "shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
/* Kept apart, so that writes do not shift the number of a flush. */
static long writes = 0, flushes = 0;
static int fails(int fd, long *count, const char *name) {
  /* Equality fails one call only: with SHIM_WRITE_FAILS=2 the third write goes through, so the
     program can still put the file back. An unset variable reads as -1, which no count reaches. */
  return shim_is_target(fd) && ++*count == shim_env_num(name);
}
int fdatasync(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  if (fails(fd, &flushes, "SHIM_FLUSH_FAILS")) { errno = EIO; return -1; }
  return real(fd);
}
ssize_t pwrite64(int fd, const void *b, size_t n, off_t off) {
  ssize_t (*real)(int, const void *, size_t, off_t) =
      (ssize_t (*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
  if (fails(fd, &writes, "SHIM_WRITE_FAILS")) { errno = EIO; return -1; }
  return real(fd, b, n, off);
}
ssize_t pwrite(int fd, const void *b, size_t n, off_t off) { return pwrite64(fd, b, n, off); }
