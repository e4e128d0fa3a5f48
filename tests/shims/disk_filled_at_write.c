/* SPDX-License-Identifier: MIT */
/* At the SHIM_FILL_AT-th write into t.bin, another file (SHIM_FILL) takes every free block of the disk. */
#include "shim.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
/* Calls to write, pwrite and pwrite64 pass through before_write, which may fill the disk, and then
   the real call gets the caller's own arguments. */
static long count = 0;
static void before_write(int fd) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = 0;
  const char *at = getenv("SHIM_FILL_AT"), *fill = getenv("SHIM_FILL");
  /* The count is tested last, so only writes to a path containing t.bin, with both variables set,
     advance it. */
  if (!at || !fill || !strstr(path, "t.bin") || ++count != atol(at)) return;
  int f = open(fill, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  off_t end = 0;
  /* A granted size is asked for again and a refused one is halved: with 10 GiB to take, 8 GiB and
     then 2 GiB succeed, and the requests go on shrinking down to 4096 bytes. */
  for (off_t more = (off_t)1 << 40; f >= 0 && more >= 4096;)
    if (fallocate(f, 0, end, more) == 0) end += more; else more /= 2;
  if (f >= 0) close(f);
}
ssize_t pwrite64(int fd, const void *b, size_t n, off_t off) {
  ssize_t (*real)(int, const void *, size_t, off_t) =
      (ssize_t (*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
  before_write(fd);
  return real(fd, b, n, off);
}
ssize_t pwrite(int fd, const void *b, size_t n, off_t off) { return pwrite64(fd, b, n, off); }
ssize_t write(int fd, const void *b, size_t n) {
  ssize_t (*real)(int, const void *, size_t) =
      (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  before_write(fd);
  return real(fd, b, n);
}
