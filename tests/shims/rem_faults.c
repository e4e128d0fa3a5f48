/* SPDX-License-Identifier: MIT */
/* Runs SHIM_RUN at the first call named SHIM_RUN_AT (fsync, readlinkat); fails a directory fsync (SHIM_DIR_FSYNC_EIO) or the close of a file written (SHIM_CLOSE_EIO). SHIM_NO_LEASE: no lease can be had. */
#define SHIM_WRAPS_FCNTL
#include "shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
static void run_at(const char *fn) {
  static int done = 0;
  const char *at = getenv("SHIM_RUN_AT"), *cmd = getenv("SHIM_RUN");
  if (done || !at || !cmd || strcmp(at, fn) != 0) return;
  done = 1;
  if (system(cmd) != 0) _exit(99);
}
int fsync(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  struct stat st;
  if (getenv("SHIM_DIR_FSYNC_EIO") && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  run_at("fsync");
  return real(fd);
}
ssize_t readlinkat(int dir, const char *path, char *buf, size_t n) {
  ssize_t (*real)(int, const char *, char *, size_t) =
      (ssize_t (*)(int, const char *, char *, size_t))dlsym(RTLD_NEXT, "readlinkat");
  run_at("readlinkat");
  return real(dir, path, buf, n);
}
int close(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
  struct stat st;
  int fl = fcntl(fd, F_GETFL);
  int fails = getenv("SHIM_CLOSE_EIO") && fl >= 0 && (fl & O_ACCMODE) != O_RDONLY &&
              !(fl & O_PATH) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  int r = real(fd);
  if (fails && r == 0) {
    errno = EIO;
    return -1;
  }
  return r;
}
