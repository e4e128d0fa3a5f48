/* SPDX-License-Identifier: MIT */
/* What the interposers share. Each one is built by CMake into a module that a test loads into
   a child with LD_PRELOAD (tests/support/helpers.h: shim_env); it wraps a few calls of the C
   library and hands everything else to the real one, found with dlsym(RTLD_NEXT). They are
   built without the large-file definitions, so that the plain and the 64-bit names (pwrite and
   pwrite64) are both theirs to wrap. */
#ifndef SNIPKIT_SHIM_H
#define SNIPKIT_SHIM_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* The number in the environment variable name, -1 when it is not set. */
static inline long shim_env_num(const char *name) {
  const char *v = getenv(name);
  return v ? atol(v) : -1;
}

/* Whether fd is open on a file whose name (the last component of its path) is SHIM_TARGET. */
static inline int shim_is_target(int fd) {
  char link[64], path[4096];
  const char *want = getenv("SHIM_TARGET");
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (!want || n <= 0) return 0;
  path[n] = 0;
  const char *base = strrchr(path, '/');
  return strcmp(base ? base + 1 : path, want) == 0;
}

/* A shim that defines SHIM_WRAPS_FCNTL before including this header wraps fcntl: with
   SHIM_NO_LEASE set no lease can be had (F_SETLEASE fails with EINVAL), as for another user's
   file or on a network file system. shim_real_fcntl reaches the C library's own. */
#ifdef SHIM_WRAPS_FCNTL
static int shim_real_fcntl(int fd, int cmd, long arg) {
  int (*real)(int, int, ...) = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl64");
  if (!real) real = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
  return real(fd, cmd, arg);
}
static int shim_fcntl(int fd, int cmd, long arg) {
  if (cmd == F_SETLEASE && arg != F_UNLCK && getenv("SHIM_NO_LEASE")) {
    errno = EINVAL;
    return -1;
  }
  return shim_real_fcntl(fd, cmd, arg);
}
int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  long arg = va_arg(ap, long);
  va_end(ap);
  return shim_fcntl(fd, cmd, arg);
}
int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  long arg = va_arg(ap, long);
  va_end(ap);
  return shim_fcntl(fd, cmd, arg);
}
#endif

#endif
