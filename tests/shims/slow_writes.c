/* SPDX-License-Identifier: MIT */
/* Writes to files (fd > 2) are slowed down, a tenth of a microsecond a byte, so an edit runs long enough to show its progress. */
#include "shim.h"

#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>
static void slow(int fd, size_t n) { if (fd > 2) usleep((useconds_t)(n / 10)); }
ssize_t write(int fd, const void *b, size_t n) {
  ssize_t (*real)(int, const void *, size_t) =
      (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  slow(fd, n);
  return real(fd, b, n);
}
ssize_t pwrite64(int fd, const void *b, size_t n, off_t off) {
  ssize_t (*real)(int, const void *, size_t, off_t) =
      (ssize_t (*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
  slow(fd, n);
  return real(fd, b, n, off);
}
ssize_t pwrite(int fd, const void *b, size_t n, off_t off) { return pwrite64(fd, b, n, off); }
