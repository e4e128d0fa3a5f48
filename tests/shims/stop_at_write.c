/* SPDX-License-Identifier: MIT */
/* The process stops itself (SIGSTOP) before its SHIM_STOP_AT_WRITE-th write into a regular file. */
#include "shim.h"

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
/* All three wrappers share this count, whichever call a write comes through. */
static long writes = 0;
static void stop_at_write(int fd) {
  const char *at = getenv("SHIM_STOP_AT_WRITE");
  struct stat st;
  /* The increment comes last in the chain, so writes to pipes or terminals are not counted. With
     3, the third write stops before its bytes reach the file; after SIGCONT it goes ahead, and
     later writes do not stop. */
  if (at && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ++writes == atol(at)) raise(SIGSTOP);
}
ssize_t write(int fd, const void *b, size_t n) {
  ssize_t (*real)(int, const void *, size_t) =
      (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  stop_at_write(fd);
  return real(fd, b, n);
}
ssize_t pwrite64(int fd, const void *b, size_t n, off_t off) {
  ssize_t (*real)(int, const void *, size_t, off_t) =
      (ssize_t (*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
  stop_at_write(fd);
  return real(fd, b, n, off);
}
ssize_t pwrite(int fd, const void *b, size_t n, off_t off) {
  ssize_t (*real)(int, const void *, size_t, off_t) =
      (ssize_t (*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  /* Counted once, since the real pwrite is then called directly. */
  stop_at_write(fd);
  return real(fd, b, n, off);
}
