/* SPDX-License-Identifier: MIT */
/* SHIM_RUN runs just before the first flock of the file named SHIM_TARGET (before every one,
   with SHIM_EVERY), without the interposer loaded: another program puts a new file under that
   name while the process waits for the lock of the old one. */
#include "shim.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>
int flock(int fd, int op) {
  static int done = 0;
  int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  const char *cmd = getenv("SHIM_RUN");
  if (cmd && (!done || getenv("SHIM_EVERY")) && shim_is_target(fd)) {
    done = 1;
    char *keep = getenv("LD_PRELOAD");
    keep = keep ? strdup(keep) : NULL;
    unsetenv("LD_PRELOAD");
    if (system(cmd) != 0) _exit(99);
    if (keep) setenv("LD_PRELOAD", keep, 1);
    free(keep);
  }
  return real(fd, op);
}
