/* SPDX-License-Identifier: MIT */
/* Another program acting at a known point of an edit (SHIM_AT, SHIM_RUN, SHIM_READY), a
   replacement of the target just after each of the first exclusive locks (SHIM_REPLACE_ON_LOCK),
   and no lease (SHIM_NO_LEASE). */
#define SHIM_WRAPS_FCNTL
#include "shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
/* Wrappers run a shell command once per process, at the call SHIM_AT names: before the real
   ftruncate64 or fsync, after the real fallocate64. The caller goes on when the command exits with
   0, a read lease found before the fork changes, or the SHIM_READY file exists, so the command may
   still be running then. After about 30 seconds of 1 ms waits the process exits with 98. The flock
   wrapper works apart from this. */
static void act(const char *fn) {
  static int done = 0;
  const char *at = getenv("SHIM_AT"), *cmd = getenv("SHIM_RUN"), *ready = getenv("SHIM_READY");
  if (done || !at || !cmd || strcmp(at, fn) != 0) return;
  done = 1;
  int leased[64], n = 0;
  for (int fd = 3; fd < 1024 && n < 64; fd++)
    if (shim_real_fcntl(fd, F_GETLEASE, 0) == F_RDLCK) leased[n++] = fd;
  pid_t pid = fork();
  if (pid < 0) _exit(97);
  if (pid == 0) {
    /* Otherwise the command would load these wrappers too and, with SHIM_AT still set, could start
       itself again. */
    unsetenv("LD_PRELOAD");
    execl("/bin/sh", "sh", "-c", cmd, (char *)0);
    _exit(127);
  }
  for (int k = 0; k < 30000; k++) {
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) _exit(99);
      return;
    }
    /* A command opening a leased file for writing blocks until this process gives the lease up, so
       waiting for its exit alone would stall both. */
    for (int i = 0; i < n; i++)
      if (shim_real_fcntl(leased[i], F_GETLEASE, 0) != F_RDLCK) return;
    if (ready && access(ready, F_OK) == 0) return;
    usleep(1000);
  }
  _exit(98);
}
int ftruncate64(int fd, off64_t len) {
  int (*real)(int, off64_t) = (int (*)(int, off64_t))dlsym(RTLD_NEXT, "ftruncate64");
  act("ftruncate");
  return real(fd, len);
}
int fsync(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  act("fsync");
  return real(fd);
}
int fallocate64(int fd, int mode, off64_t at, off64_t len) {
  int (*real)(int, int, off64_t, off64_t) =
      (int (*)(int, int, off64_t, off64_t))dlsym(RTLD_NEXT, "fallocate64");
  int r = real(fd, mode, at, len);
  /* The calls inside act can change errno, which the caller reads after a failed fallocate64. */
  int err = errno;
  act("fallocate");
  errno = err;
  return r;
}
int flock(int fd, int op) {
  int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  static int replaced = 0;
  int r = real(fd, op);
  const char *n = getenv("SHIM_REPLACE_ON_LOCK"), *name = getenv("SHIM_TARGET");
  /* The rename leaves the caller's lock on the old file while the name leads to a new one; with a
     value of 2, the third successful exclusive lock is left alone. */
  if (r == 0 && (op & LOCK_EX) && n && name && replaced < atoi(n)) {
    replaced++;
    char tmp[4096], buf[65536];
    snprintf(tmp, sizeof tmp, "%s.new", name);
    int in = open(name, O_RDONLY), out = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t k;
    while ((k = read(in, buf, sizeof buf)) > 0)
      if (write(out, buf, (size_t)k) != k) _exit(96);
    close(in);
    close(out);
    if (rename(tmp, name) != 0) _exit(96);
  }
  return r;
}
