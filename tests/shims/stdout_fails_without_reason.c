/* SPDX-License-Identifier: MIT */
/* A write to standard output fails with errno 0: a failure without a reason. */
#include "shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/types.h>
ssize_t write(int fd, const void *b, size_t n) {
  ssize_t (*real)(int, const void *, size_t) =
      (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  if (fd == 1) { errno = 0; return -1; }
  return real(fd, b, n);
}
