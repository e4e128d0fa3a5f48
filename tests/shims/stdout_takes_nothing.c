/* SPDX-License-Identifier: MIT */
/* A write to standard output takes nothing (returns 0). */
#include "shim.h"

#include <dlfcn.h>
#include <sys/types.h>
ssize_t write(int fd, const void *b, size_t n) {
  ssize_t (*real)(int, const void *, size_t) =
      (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  return fd == 1 ? 0 : real(fd, b, n);
}
