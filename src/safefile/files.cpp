// SPDX-License-Identifier: MIT
// The files a command works on, opened and locked: the target, a second file to read from and
// a second file to copy into. Each is the file its name leads to once the lock is held.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "sf_internal.h"

// Closes fd after a write into it: a file system may report a failed write only here. An
// interrupted close has closed the file all the same (Linux frees the descriptor first), so
// EINTR is no failure. False: errno says why.
bool sf_close(int fd) { return close(fd) == 0 || errno == EINTR; }

// The target is opened for reading only, also by an edit, and the lock waited for on that
// descriptor: a run that waits is then no writer of the file, which the lease of the run
// that holds the lock would count. The lock is taken on the file that was opened; a
// replacement that held it meanwhile may have put a new file under the name, and then the
// new one is opened and locked in its turn. A run that keeps losing that race to other runs
// waits its turn as it waits for a lock another holds: a pause of 20 ms after each race
// lost, 50 pauses at most (about a second), each wait for the lock a second of its own. *st is
// measured once the lock is held: a run that held it before may have changed the size.
bool sf_open_locked(const char *name, bool exclusive, int *fd, struct stat *st, int *unlocked,
                    bool *writable) {
  for (int lost = 0;; lost++) {
    if (!sf_open_target(name, exclusive, fd, st) ||
        !sf_lock_target(*fd, exclusive, name, unlocked, writable))
      return false;
    if (sf_path_leads_to(name, st)) break;
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
      sf_fail(errno, "cannot look up %s", name);
      return false;
    }
    if (lost == 50) {
      sf_printf("File [%s] keeps being replaced by another program\n", name);
      return false;
    }
    close(*fd);
    *fd = -1;
    *writable = false;
    struct timespec pause = {0, 20000000};
    nanosleep(&pause, nullptr);
  }
  if (fstat(*fd, st) != 0) {
    sf_printf("File [%s] not found\n", name);
    return false;
  }
  return true;
}

// Read under a shared lock, so that another snipr does not edit it meanwhile; the target
// itself is already locked by this run. A run that held the lock may have put a new file
// under the name (a replacement does): the old one would then be copied, so the new one is
// opened and locked in its turn, as for the target.
int sf_open_source(const char *name, const struct stat *target, struct stat *st) {
  int fd = -1;
  for (int tries = 0;; tries++) {
    fd = sf_open_other(name, O_RDONLY | O_NONBLOCK, nullptr, target);
    if (fd < 0) {
      sf_printf("Error opening file2\n");
      return -1;
    }
    // Only a regular file has a size to measure beforehand.
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
      sf_printf("File [%s] is not a regular file\n", name);
      close(fd);
      return -1;
    }
    if (sf_same_file(st, target)) break;
    if (!sf_lock(fd, false, name)) {
      close(fd);
      return -1;
    }
    if (sf_path_leads_to(name, st)) break;
    close(fd);
    if (tries == 10) {
      sf_printf("File [%s] keeps being replaced by another program\n", name);
      return -1;
    }
  }
  // Measured once the lock is held.
  if (fstat(fd, st) != 0) {
    sf_fail(errno, "cannot read %s", name);
    close(fd);
    return -1;
  }
  return fd;
}

// Nor snipr's own output: a file there would be emptied under the shell's redirection
// (>> log), and the lines would land among the bytes. Looked at before anything is opened.
// The file must not be the target under another name: emptying it would lose the very bytes
// to be copied. Looked at before the open and again on what was opened.
int sf_open_copy(const char *name, const struct stat *target, struct stat *st, bool *made) {
  int own = sf_names_std_stream(name);
  *st = {};
  int fd = own ? -3 : sf_open_other(name, O_WRONLY | O_CREAT | O_NONBLOCK, st, target);
  *made = st->st_ino == 0;  // nothing was found there before the open
  if (fd >= 0 && fstat(fd, st) == 0) {
    own = sf_is_std_stream(st);
    if (own || sf_same_file(st, target)) {
      close(fd);
      fd = own ? -3 : -2;
    }
  }
  if (fd == -3) {
    sf_printf("file2 [%s] is snipr's own %s\n", name,
              own == 1 ? "standard output" : "standard error");
    return -1;
  }
  if (fd == -2) {
    sf_printf("file2 [%s] is the target file itself\n", name);
    return -1;
  }
  if (fd < 0) {
    sf_printf("Error creating new file\n");
    return -1;
  }
  // The second file is written as an edit is: no other run may edit it meanwhile.
  if (!sf_claim_output(fd, name, st)) {
    close(fd);
    return -1;
  }
  return fd;
}
