/* SPDX-License-Identifier: MIT */
/* Faults at the Nth write into SHIM_TARGET: a kill, a cut, a regrow, failures from then on; failing flushes. */
#include "shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
static long count = 0;
static int (*real_ftruncate)(int, off_t);
/* An unset variable reads as -1 and leaves this off. With 3, writes 1 and 2 pass and later ones
   fail. */
static int failing(void) { long f = shim_env_num("SHIM_FAIL_FROM"); return f > 0 && count >= f; }
/* 1: the write goes ahead; 0: it fails with EIO. */
static int before_write(int fd) {
  if (!shim_is_target(fd)) return 1;
  if (!real_ftruncate) real_ftruncate = (int (*)(int, off_t))dlsym(RTLD_NEXT, "ftruncate64");
  /* Raised before the comparisons, so the first write is number 1 and the -1 of an unset variable
     never matches. */
  ++count;
  if (count == shim_env_num("SHIM_KILL_AT")) raise(SIGKILL);
  /* A cut alone does not stop the write: a pwrite at offset 100 then lands in an empty file, with
     zeros before it. */
  if (count == shim_env_num("SHIM_CUT_AT")) real_ftruncate(fd, 0);
  if (count == shim_env_num("SHIM_REGROW_AT")) real_ftruncate(fd, shim_env_num("SHIM_REGROW_TO"));
  if (failing()) { errno = EIO; return 0; }
  return 1;
}
static long flushes = 0;
int fdatasync(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  long from = shim_env_num("SHIM_FLUSH_FAILS");
  /* Flushes are counted only for the target and with the variable set. With 2, the first passes
     and later ones never reach the real call. */
  if (shim_is_target(fd) && from > 0 && ++flushes >= from) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}
ssize_t pwrite64(int fd, const void *b, size_t n, off_t off) {
  ssize_t (*real)(int, const void *, size_t, off_t) =
      (ssize_t (*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
  return before_write(fd) ? real(fd, b, n, off) : -1;
}
ssize_t pwrite(int fd, const void *b, size_t n, off_t off) { return pwrite64(fd, b, n, off); }
ssize_t write(int fd, const void *b, size_t n) {
  ssize_t (*real)(int, const void *, size_t) =
      (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  return before_write(fd) ? real(fd, b, n) : -1;
}
