/* SPDX-License-Identifier: MIT */
/* Runs SHIM_RUN at the first fsync (SHIM_RUN_AT=fsync); flock fails with ENOLCK (SHIM_FLOCK_ENOLCK). SHIM_NO_LEASE: no lease can be had. */
#define SHIM_WRAPS_FCNTL
#include "shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int fsync(int fd) {
  static int done = 0;
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  const char *cmd = getenv("SHIM_RUN");
  if (!done && cmd && getenv("SHIM_RUN_AT") && strcmp(getenv("SHIM_RUN_AT"), "fsync") == 0) {
    done = 1;
    if (system(cmd) != 0) _exit(99);
  }
  return real(fd);
}
int flock(int fd, int op) {
  int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  if (getenv("SHIM_FLOCK_ENOLCK")) {
    errno = ENOLCK;
    return -1;
  }
  return real(fd, op);
}
