/* SPDX-License-Identifier: MIT */
/* fallocate is not supported (SHIM_NO_FALLOCATE); the SHIM_PWRITE_FAILS_AT-th pwrite lands half, the next fails with EIO. */
#include "shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
static int no_fallocate(void) { return getenv("SHIM_NO_FALLOCATE") != 0; }
static long count = 0;
static long fails_at(void) {
  const char *at = getenv("SHIM_PWRITE_FAILS_AT");
  return at ? atol(at) : -1;
}
int fallocate64(int fd, int mode, off_t off, off_t len) {
  if (no_fallocate()) { errno = EOPNOTSUPP; return -1; }
  int (*real)(int, int, off_t, off_t) = (int (*)(int, int, off_t, off_t))dlsym(RTLD_NEXT, "fallocate64");
  return real(fd, mode, off, len);
}
int fallocate(int fd, int mode, off_t off, off_t len) { return fallocate64(fd, mode, off, len); }
ssize_t pwrite64(int fd, const void *b, size_t n, off_t off) {
  ssize_t (*real)(int, const void *, size_t, off_t) =
      (ssize_t (*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
  ++count;
  if (count == fails_at()) return real(fd, b, n / 2, off);  /* half of it lands... */
  if (count == fails_at() + 1) { errno = EIO; return -1; }  /* ...then the error */
  return real(fd, b, n, off);
}
ssize_t pwrite(int fd, const void *b, size_t n, off_t off) { return pwrite64(fd, b, n, off); }
