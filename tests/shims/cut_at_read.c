/* SPDX-License-Identifier: MIT */
/* Before its SHIM_CUT_AT_READ-th read the file read is cut to SHIM_CUT_TO bytes, as another program would. */
#include "shim.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>
static long reads = 0;
static void cut_at_read(int fd) {
  const char *at = getenv("SHIM_CUT_AT_READ"), *to = getenv("SHIM_CUT_TO");
  if (at && to && ++reads == atol(at) && ftruncate(fd, atol(to)) != 0) _exit(99);
}
ssize_t pread64(int fd, void *b, size_t n, off_t off) {
  ssize_t (*real)(int, void *, size_t, off_t) =
      (ssize_t (*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
  cut_at_read(fd);
  return real(fd, b, n, off);
}
ssize_t pread(int fd, void *b, size_t n, off_t off) {
  ssize_t (*real)(int, void *, size_t, off_t) =
      (ssize_t (*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  cut_at_read(fd);
  return real(fd, b, n, off);
}
