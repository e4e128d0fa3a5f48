// SPDX-License-Identifier: MIT
// Paths of any length, opening a second file, telling two files apart, and locks.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "sf_internal.h"

// ---- Paths, opening and locks: the calls this file gives ----------------------------------------
// A path the system takes in one call is looked up whole, so the kernel follows every link in
// it and applies its protections for links; a longer one is reached one directory at a time.
// sf_lookup_at returns the directory to look up in (AT_FDCWD for the whole path) or -1, with
// *path a copy of name and *base the name within that directory; sf_lookup_done gives back
// what it took, errno kept. sf_close_dir closes a directory a lookup opened (AT_FDCWD and -1
// are none). sf_find_file follows name through its links to the file it finally leads to and
// gives that file's directory (*dir_fd) and name (*base_name, to free).
// sf_open_other opens a second file by a path of any length (flags plus O_NOCTTY|O_CLOEXEC,
// mode 0666); with before, the file at the path is described there first and -2 returned,
// nothing opened, when it is target. sf_same_file: a and b describe one file.
// sf_path_leads_to: name, looked up again, still leads to the file st describes.
// sf_open_target opens the file to work on for reading, after a look at what the path leads
// to: a FIFO, a terminal, a device or a directory is refused unopened, so nothing waits for a
// writer or takes a terminal over. writing: the file is to be edited, so the user must be
// allowed to write it and it must be neither immutable nor append-only; it is still opened for
// reading alone (sf_open_for_writing opens it for writing once the lock is held). *fd and *st:
// the file opened. 1, or 0 when refused (said: not found, not a regular file, immutable or
// append-only).
// sf_claim_output readies fd, a second file just opened for writing by name and described by
// *st, to be written from its start, as an edit writes: a regular file under the exclusive lock,
// still found under its name, emptied when it holds anything; the descriptor then blocks again.
// *st is measured again once the lock is held. False: said why (the caller closes fd).
// sf_lock waits about one second for a lock on fd (exclusive or shared) and says so when
// another program keeps it (false); a file that cannot be locked at all is worked on without a
// lock, said first (true). sf_lock_target does the same for the target, which is open for
// reading only, and says nothing of a lock that cannot be had: *unlocked gets the reason (0:
// locked), for sf_say_unlocked once the command's own line is out. Where an exclusive lock
// needs a descriptor open for writing (a network file system), fd is opened again so in its
// own place when reopened is given, and *reopened is set. sf_open_for_writing opens the very
// file fd has open once more, for reading and writing, into *wfd; false: said why.
// sf_path_leads_to leaves errno 0 when the path leads to another file, and the lookup's
// reason (ENOENT, EMFILE, ...) when it leads nowhere.

static char dot[] = ".";

// Opens the directory that holds the last component of path, walking one component at a time
// from the directory at, so that a path longer than the system's own limit still works. Returns
// at itself when the path has no directory part. *base is the last component ("." after a final
// slash). path is cut at each slash in turn and put back as it was.
static int open_parent(int at, char *path, char **base) {
  int dir = at;
  char *p = path;
  if (*p == '/') {
    dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
  }
  for (;;) {
    while (*p == '/') p++;
    char *slash = strchr(p, '/');
    if (!slash) break;
    *slash = '\0';
    int next = openat(dir, p, O_PATH | O_DIRECTORY | O_CLOEXEC);
    int err = errno;
    *slash = '/';
    if (dir != at) close(dir);
    if (next < 0) {
      errno = err;
      return -1;
    }
    dir = next;
    p = slash + 1;
  }
  *base = *p ? p : dot;
  return dir;
}

// Closes a directory a lookup opened; AT_FDCWD and -1 are none of ours.
void sf_close_dir(int dir) {
  if (dir >= 0) close(dir);
}

// Where the kernel is to look a path up. A path the system takes in one call is looked up whole
// from the current directory, so the kernel follows every link in it and applies its
// protections for links. A longer one is looked up as its last component in its directory,
// which is reached one component at a time, each step again a lookup the kernel follows.
// Returns the directory (AT_FDCWD for the whole path) or -1; *path is a copy to free and
// *base the name to look up in the directory.
int sf_lookup_at(const char *name, char **path, char **base) {
  *path = strdup(name);
  if (!*path) return -1;
  *base = *path;
  if (strlen(name) < PATH_MAX) return AT_FDCWD;
  return open_parent(AT_FDCWD, *path, base);
}

// Gives back what sf_lookup_at took (a directory it opened, the copy of the path), keeping errno
// for the caller's message.
void sf_lookup_done(int dir, char *path) {
  int err = errno;
  sf_close_dir(dir);
  free(path);
  errno = err;
}

// Follows name to the file it finally leads to and gives where that file lives (*dir_fd, to
// close, and *base_name, to free), so that a replacement takes exactly that file's place and a
// symbolic link stays a link. The walk only locates the file; the caller checks that it led to
// the file it opened.
bool sf_find_file(const char *name, int *dir_fd, char **base_name) {
  char *path = strdup(name);
  int at = AT_FDCWD;
  for (int hops = 0; path; hops++) {
    char *base = nullptr;
    int dir = open_parent(at, path, &base);
    if (dir != at) sf_close_dir(at);
    if (dir == -1) break;
    char link[4096];
    ssize_t n = readlinkat(dir, base, link, sizeof link);
    if (n < 0) {  // not a link: this is the file (or nothing, which the open will tell)
      *dir_fd = dir;
      *base_name = strdup(base);
      free(path);
      return *base_name != nullptr;
    }
    free(path);
    path = nullptr;
    if (hops == 40 || n == static_cast<ssize_t>(sizeof link)) {
      sf_close_dir(dir);
      return false;
    }
    path = strndup(link, static_cast<size_t>(n));
    at = dir;  // a relative link is read from the link's own directory
    if (!path) sf_close_dir(dir);
  }
  free(path);
  return false;
}

bool sf_same_file(const struct stat *a, const struct stat *b) {
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// Opens a second file by a path of any length. With before, the file found at the path is
// described there first, and -2 is returned without opening anything when it is target.
int sf_open_other(const char *name, int flags, struct stat *before, const struct stat *target) {
  char *path = nullptr, *base = nullptr;
  int fd = -1, dir = sf_lookup_at(name, &path, &base);
  if (dir != -1) {
    if (before && fstatat(dir, base, before, 0) != 0) before->st_ino = 0;
    fd = before && sf_same_file(before, target) ? -2
                                          : openat(dir, base, flags | O_NOCTTY | O_CLOEXEC, 0666);
  }
  sf_lookup_done(dir, path);
  return fd;
}

// Waits briefly for a lock on fd (exclusive, or shared with other readers) and says so when
// another program keeps it. A file that cannot be locked at all (a network file system whose
// lock service is missing says ENOLCK) is worked on without a lock; *unlocked then holds the
// reason, for the caller to say, since another run could then work on it at the same time.
// A network file system that makes an exclusive lock a record lock takes it only on a
// descriptor open for writing (EBADF on one open for reading): fd is then opened again for
// writing, in its own place, and *reopened says so.
bool sf_lock_target(int fd, bool exclusive, const char *name, int *unlocked, bool *reopened) {
  *unlocked = 0;
  for (int tries = 0;; tries++) {
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EBADF && exclusive && reopened && !*reopened) {
      int w = -1;
      if (!sf_open_for_writing(fd, name, &w)) return false;
      int d = dup3(w, fd, O_CLOEXEC);
      close(w);
      if (d < 0) {
        sf_fail(errno, "cannot open %s for writing", name);
        return false;
      }
      *reopened = true;
      continue;
    }
    if (errno != EWOULDBLOCK) {
      *unlocked = errno;
      return true;
    }
    if (tries == 50) break;
    struct timespec pause = {0, 20000000};  // 50 pauses of 20 ms: one second in all
    nanosleep(&pause, nullptr);
  }
  sf_printf("File [%s] is in use: another program holds a lock on it\n", name);
  return false;
}

void sf_say_unlocked(const char *name, int err) {
  if (err != 0)
    sf_printf("File [%s] cannot be locked, so it is worked on without a lock: %s\n", name,
              strerror(err));
}

bool sf_lock(int fd, bool exclusive, const char *name) {
  int unlocked = 0;
  if (!sf_lock_target(fd, exclusive, name, &unlocked, nullptr)) return false;
  sf_say_unlocked(name, unlocked);
  return true;
}

// The file fd has open, opened once more for reading and writing, as the same file whatever
// its name leads to now: through the process's own view of its descriptors, else by its name,
// which must still lead to it. Opened only once this run holds the lock, so that a run that
// waits for the lock is no writer of the file.
bool sf_open_for_writing(int fd, const char *name, int *wfd) {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  *wfd = open(self, O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct stat a, b;
  if (*wfd < 0 && errno == ENOENT) {  // no /proc
    char *path = nullptr, *base = nullptr;
    int dir = sf_lookup_at(name, &path, &base);
    *wfd = dir == -1 ? -1 : openat(dir, base, O_RDWR | O_NOCTTY | O_CLOEXEC);
    sf_lookup_done(dir, path);
  }
  if (*wfd >= 0 && (fstat(*wfd, &a) != 0 || fstat(fd, &b) != 0 || !sf_same_file(&a, &b))) {
    close(*wfd);
    *wfd = -1;
    sf_printf("%s was replaced by another program meanwhile\n", name);
    return false;
  }
  if (*wfd < 0) {
    sf_fail(errno, "cannot open %s for writing", name);
    return false;
  }
  return true;
}

// Finds and opens the file to work on. 1: open; 0: refused, said why.
int sf_open_target(const char *filename, bool writing, int *fd, struct stat *target_st) {
  // Look before opening: a FIFO, a terminal or a device is refused without being opened, so
  // nothing ever waits for a writer or takes a terminal over. Both the look and the open follow
  // links in the kernel, which refuses what its protections for links forbid.
  // The file is opened for reading alone, also when it is to be edited: a run that waits for
  // the lock then is no writer of the file, which another run's lease would count. A file to
  // edit must be one the user may write, and neither immutable nor append-only; it is opened
  // for writing only where an edit writes into it, once the lock is held.
  char *path = nullptr, *base = nullptr;
  int dir = sf_lookup_at(filename, &path, &base);
  struct stat st;
  bool found = dir != -1 && fstatat(dir, base, &st, 0) == 0 && !S_ISDIR(st.st_mode);
  bool kept = false;      // refused because the file may not be changed at all
  bool writable = true;   // the user may write it
  if (found && S_ISREG(st.st_mode)) {
    *fd = openat(dir, base, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct statx sx;
    kept = writing && *fd >= 0 && statx(*fd, "", AT_EMPTY_PATH, 0, &sx) == 0 &&
           (sx.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
    if (writing && *fd >= 0 && !kept) {
      char self[64];
      snprintf(self, sizeof self, "/proc/self/fd/%d", *fd);
      writable = faccessat(AT_FDCWD, self, W_OK, AT_EACCESS) == 0 ||
                 (errno == ENOENT && faccessat(dir, base, W_OK, AT_EACCESS) == 0);
    }
  }
  sf_lookup_done(dir, path);
  if (found && !S_ISREG(st.st_mode)) {
    sf_printf("File [%s] is not a regular file\n", filename);
    return 0;
  }
  if (kept) {
    sf_printf("File [%s] is immutable or append-only, so it cannot be changed\n", filename);
    return 0;
  }
  if (*fd < 0 || !writable || fstat(*fd, target_st) != 0) {
    sf_printf("File [%s] not found\n", filename);
    return 0;
  }
  if (!S_ISREG(target_st->st_mode)) {
    sf_printf("File [%s] is not a regular file\n", filename);
    return 0;
  }
  return 1;
}

// A second file that is written to from the start, opened as fd and described by *st.
bool sf_claim_output(int fd, const char *name, struct stat *st) {
  // No other run may edit it meanwhile. One that held the lock may have put a new file under
  // the name (a replacement does); the bytes would then go into the file that was replaced,
  // so that is refused.
  if (S_ISREG(st->st_mode) && !sf_lock(fd, true, name)) return false;
  if (S_ISREG(st->st_mode) && !sf_path_leads_to(name, st)) {
    sf_printf("%s was replaced by another program meanwhile\n", name);
    return false;
  }
  // Measured once the lock is held.
  if (fstat(fd, st) != 0) {
    sf_fail(errno, "cannot write %s", name);
    return false;
  }
  // Opened without waiting for a reader of a FIFO; from here on writes may wait as usual.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Emptied only when there is something to lose: on some file systems truncating a file,
  // even an empty one, makes its close wait for the new contents to be written out.
  if (S_ISREG(st->st_mode) && st->st_size > 0 && ftruncate(fd, 0) != 0) {
    sf_fail(errno, "cannot empty %s", name);
    return false;
  }
  return true;
}

// Whether the path, looked up by the kernel as the open did, still leads to the file st
// describes.
bool sf_path_leads_to(const char *filename, const struct stat *st) {
  char *path = nullptr, *base = nullptr;
  int dir = sf_lookup_at(filename, &path, &base);
  struct stat now;
  bool looked = dir != -1 && fstatat(dir, base, &now, 0) == 0;
  bool same = looked && now.st_dev == st->st_dev && now.st_ino == st->st_ino;
  if (looked) errno = 0;  // found, and another file: no failure of the lookup
  sf_lookup_done(dir, path);
  return same;
}
