// SPDX-License-Identifier: MIT
// snipr: one target file, one command per run. It grows the file by filler bytes, inserts
// filler at a position, removes a range, copies a range out to a new file, overwrites the file
// from a position on with another file, or counts one byte value. Every line it prints goes to
// standard output; the exit status says whether an operation ran at all.

#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

// ---- Command table and working state ----------------------------------------------------------

struct s_cmdi {
  char str[10];    // the command word
  int8_t params;   // how many parameters must follow it
};

enum e_cmds : int16_t {
  cmd_grow = 0,
  cmd_ins = 1,
  cmd_rem = 2,
  cmd_get = 3,
  cmd_chc = 4,
  cmd_sef = 5,
  cmd_none = 6,   // no command word matched
  cmd_count = 6   // the table's length
};

static int file = -1;                       // the target, open for reading and writing
static uint32_t filesize = 0;               // its size as measured by Init, never again
static char *file_name = nullptr;           // the target path exactly as typed
static unsigned char *Buf = nullptr;        // work buffer: every byte moved passes through it
static unsigned char *EmptyBuf = nullptr;   // filler: byte k holds '0' + k % 10

static int dir_fd = AT_FDCWD;               // rem: directory of the file the target path leads to
static char *base_name = nullptr;           // rem: that file's name in dir_fd, links followed
static struct stat target_st;               // the target as Init found it

static unsigned char Out[65536];            // gathers the chunks written to a new file
static uint32_t out_len = 0;                // bytes waiting in Out
static int out_fd = -1;                     // where Out goes
static const char *out_name = nullptr;      // its name, for messages

static unsigned char In[65536];             // reads ahead for a sequential pass
static uint32_t in_len = 0;                 // bytes held in In
static uint32_t in_used = 0;                // of which already handed out
static int in_fd = -1;                      // where the pass reads from
static uint64_t in_off = 0;                 // offset of its next read, or at_pos
static uint32_t in_left = 0;                // bytes of the pass not yet read
static const char *in_name = nullptr;       // its name, for messages

static const int held_sigs[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
static bool sig_ignored[4];                 // ignored by whoever started us: they stay ignored
static char temp_name[256];                 // rem's temporary file, in dir_fd
static volatile sig_atomic_t temp_made = 0; // temp_name exists and is ours to remove

// ---- Messages and numbers ---------------------------------------------------------------------

// One line saying what failed, with the system's reason (err 0: a file ended early).
static void fail(int err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void fail(int err, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  printf(": %s\n", err ? strerror(err) : "file is shorter than expected");
}

// Decimal text to a 32-bit number the way the C library's atoi reads it, but kept modulo 2^32
// instead of overflowing: "-1" is 4294967295, "12abc" is 12, "abc" is 0.
static uint32_t to_u32(const char *t) {
  while (*t == ' ' || (*t >= '\t' && *t <= '\r')) t++;
  bool neg = false;
  if (*t == '+' || *t == '-') {
    neg = *t == '-';
    t++;
  }
  uint32_t v = 0;
  for (; *t >= '0' && *t <= '9'; t++) v = v * 10u + static_cast<uint32_t>(*t - '0');
  return neg ? 0u - v : v;
}

static unsigned long ul(uint32_t v) { return static_cast<unsigned long>(v); }

static uint32_t min_u32(uint64_t a, uint64_t b) { return static_cast<uint32_t>(a < b ? a : b); }

// ---- Transfers: every one checked, a short one is a failure -----------------------------------

// A transfer's offset, or at_pos for the file's own position: a second file may be a device
// that cannot be positioned.
static const uint64_t at_pos = UINT64_MAX;

// Moves n bytes between b and fd, going on after partial transfers and interruptions.
static bool transfer(bool writing, int fd, unsigned char *b, uint32_t n, uint64_t off,
                     const char *name) {
  uint32_t done = 0;
  while (done < n) {
    unsigned char *p = b + done;
    size_t left = n - done;
    off_t at = static_cast<off_t>(off + done);
    ssize_t r = writing ? (off == at_pos ? write(fd, p, left) : pwrite(fd, p, left, at))
                        : (off == at_pos ? read(fd, p, left) : pread(fd, p, left, at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A read of 0 bytes means the file ended early; a write of 0 is an I/O failure.
      fail(r < 0 ? errno : writing ? EIO : 0, writing ? "cannot write %s" : "cannot read %s", name);
      return false;
    }
    done += static_cast<uint32_t>(r);
  }
  return true;
}

static bool read_at(int fd, unsigned char *b, uint32_t n, uint64_t off, const char *name) {
  return transfer(false, fd, b, n, off, name);
}

static bool write_at(int fd, unsigned char *b, uint32_t n, uint64_t off, const char *name) {
  return transfer(true, fd, b, n, off, name);
}

// A stream into a new file gathers the 10000-byte chunks into 64 KiB writes: unaligned small
// writes into fresh pages are the slow case, and the buffer's size does not depend on the file.
static void out_begin(int fd, const char *name) {
  out_fd = fd;
  out_name = name;
  out_len = 0;
}

static bool out_flush() {
  uint32_t n = out_len;
  out_len = 0;
  return write_at(out_fd, Out, n, at_pos, out_name);
}

static bool out_put(const unsigned char *p, uint32_t n) {
  while (n > 0) {
    uint32_t k = min_u32(n, sizeof Out - out_len);
    memcpy(Out + out_len, p, k);
    out_len += k;
    p += k;
    n -= k;
    if (out_len == sizeof Out && !out_flush()) return false;
  }
  return true;
}

// A sequential pass over n bytes of fd from off on (at_pos: from its own position) reads them
// in 64 KiB requests, never past the pass's end, and hands them out one chunk at a time: small
// reads cost as much again as the copying itself.
static void in_begin(int fd, uint64_t off, uint32_t n, const char *name) {
  in_fd = fd;
  in_off = off;
  in_left = n;
  in_name = name;
  in_len = in_used = 0;
}

static bool in_get(unsigned char *dst, uint32_t n) {
  while (n > 0) {
    if (in_used == in_len) {
      uint32_t k = min_u32(sizeof In, in_left);
      if (k == 0 || !read_at(in_fd, In, k, in_off, in_name)) return false;
      if (in_off != at_pos) in_off += k;
      in_left -= k;
      in_len = k;
      in_used = 0;
    }
    uint32_t k = min_u32(n, in_len - in_used);
    memcpy(dst, In + in_used, k);
    in_used += k;
    dst += k;
    n -= k;
  }
  return true;
}

// Copies n bytes of the target from off on into the output stream, one chunk at a time.
static bool copy_out(uint64_t off, uint32_t n) {
  in_begin(file, off, n, file_name);
  for (uint32_t p = 0, s = 0; p < n; p += s) {
    s = min_u32(10000, n - p);
    if (!in_get(Buf, s) || !out_put(Buf, s)) return false;
  }
  return true;
}

// Writes a run of n filler bytes into the target from off on, without a stream of its own:
// whole chunks of EmptyBuf and then what is left, so the run reads 0123456789 0123...
static bool write_filler(uint64_t off, uint32_t n) {
  for (uint32_t i = 0, s = 0; i < n; i += s) {
    s = min_u32(10000, n - i);
    if (!write_at(file, EmptyBuf, s, off + i, file_name)) return false;
  }
  return true;
}

// ---- Paths ------------------------------------------------------------------------------------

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

static void close_dir(int dir) {
  if (dir >= 0) close(dir);
}

// Where the kernel is to look a path up. A path the system takes in one call is looked up whole
// from the current directory, so the kernel follows every link in it and applies its
// protections for links. A longer one is looked up as its last component in its directory,
// which is reached one component at a time, each step again a lookup the kernel follows.
// Returns the directory (AT_FDCWD for the whole path) or -1; *path is a copy to free and
// *base the name to look up in the directory.
static int lookup_at(const char *name, char **path, char **base) {
  *path = strdup(name);
  if (!*path) return -1;
  *base = *path;
  if (strlen(name) < PATH_MAX) return AT_FDCWD;
  return open_parent(AT_FDCWD, *path, base);
}

// Follows the target path to the file it finally leads to and keeps where that file lives
// (dir_fd, base_name), for rem's rename: rem replaces exactly that file, so a symbolic link
// stays a link. The walk only locates the file; the target itself was opened by the kernel,
// and the caller checks that the walk led to that very file.
static bool find_target() {
  char *path = strdup(file_name);
  int at = AT_FDCWD;
  for (int hops = 0; path; hops++) {
    char *base = nullptr;
    int dir = open_parent(at, path, &base);
    if (dir != at) close_dir(at);
    if (dir == -1) break;
    char link[4096];
    ssize_t n = readlinkat(dir, base, link, sizeof link);
    if (n < 0) {  // not a link: this is the file (or nothing, which the open will tell)
      dir_fd = dir;
      base_name = strdup(base);
      free(path);
      return base_name != nullptr;
    }
    free(path);
    path = nullptr;
    if (hops == 40 || n == static_cast<ssize_t>(sizeof link)) {
      close_dir(dir);
      return false;
    }
    path = strndup(link, static_cast<size_t>(n));
    at = dir;  // a relative link is read from the link's own directory
    if (!path) close_dir(dir);
  }
  free(path);
  return false;
}

static bool same_as_target(const struct stat *st) {
  return st->st_dev == target_st.st_dev && st->st_ino == target_st.st_ino;
}

// Opens a second file by a path of any length. With before, the file found at the path is
// described there first, and -2 is returned without opening anything when it is the target.
static int open_other(const char *name, int flags, struct stat *before) {
  char *path = nullptr, *base = nullptr;
  int fd = -1, dir = lookup_at(name, &path, &base);
  if (dir != -1) {
    if (before && fstatat(dir, base, before, 0) != 0) before->st_ino = 0;
    fd = before && same_as_target(before) ? -2
                                          : openat(dir, base, flags | O_NOCTTY | O_CLOEXEC, 0666);
  }
  int err = errno;
  if (dir != AT_FDCWD) close_dir(dir);
  free(path);
  errno = err;
  return fd;
}

// ---- Signals ----------------------------------------------------------------------------------

static void signal_set(sigset_t *set) {
  sigemptyset(set);
  for (int sig : held_sigs) sigaddset(set, sig);
}

// While an edit writes into the target, an interrupt waits until the result line is out.
static void hold_signals() {
  sigset_t set;
  signal_set(&set);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

static void release_signals() {
  sigset_t set;
  signal_set(&set);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// The run is over: a signal held meanwhile now ends the program with its own default action,
// so the caller sees the real cause. Signals the caller had ignored stay ignored.
static void end_by_held_signal() {
  for (int k = 0; k < 4; k++)
    if (!sig_ignored[k]) signal(held_sigs[k], SIG_DFL);
  release_signals();
}

// An interrupted rem leaves nothing behind: its temporary file goes, then the signal acts.
static void drop_temp_and_die(int sig) {
  if (temp_made) unlinkat(dir_fd, temp_name, 0);
  signal(sig, SIG_DFL);
  raise(sig);
}

// ---- Set-up and tear-down ---------------------------------------------------------------------

static int16_t Init(const char *filename) {
  file_name = strdup(filename);
  Buf = static_cast<unsigned char *>(malloc(10000));
  EmptyBuf = static_cast<unsigned char *>(malloc(10000));
  if (!file_name || !Buf || !EmptyBuf) {
    printf("Not enough memory\n");
    return 0;
  }
  for (int k = 0; k < 10000; k++) EmptyBuf[k] = static_cast<unsigned char>('0' + k % 10);

  // Look before opening: a FIFO, a terminal or a device is refused without being opened, so
  // nothing ever waits for a writer or takes a terminal over. Both the look and the open follow
  // links in the kernel, which refuses what its protections for links forbid.
  char *path = nullptr, *base = nullptr;
  int dir = lookup_at(filename, &path, &base);
  struct stat st;
  bool found = dir != -1 && fstatat(dir, base, &st, 0) == 0 && !S_ISDIR(st.st_mode);
  if (found && S_ISREG(st.st_mode))
    file = openat(dir, base, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (dir != -1 && dir != AT_FDCWD) close_dir(dir);
  free(path);
  if (found && !S_ISREG(st.st_mode)) {
    printf("File [%s] is not a regular file\n", filename);
    return 0;
  }
  if (file < 0 || fstat(file, &target_st) != 0) {
    printf("File [%s] not found\n", filename);
    return 0;
  }
  if (!S_ISREG(target_st.st_mode)) {
    printf("File [%s] is not a regular file\n", filename);
    return 0;
  }
  // Positions and sizes are 32-bit numbers: a larger file could not be described.
  if (static_cast<uint64_t>(target_st.st_size) > 0xFFFFFFFFu) {
    printf("File [%s] is too large: 4294967296 bytes or more\n", filename);
    return 0;
  }
  filesize = static_cast<uint32_t>(target_st.st_size);
  return 1;
}

// Closes the target after an edit wrote into it: a file system may report a failed write only
// here. An interrupted close has closed the file all the same.
static bool close_written() {
  int fd = file;
  file = -1;
  if (fd < 0 || close(fd) == 0 || errno == EINTR) return true;
  fail(errno, "cannot write %s", file_name);
  return false;
}

static int16_t DeInit() {
  if (file >= 0) close(file);
  free(Buf);
  free(EmptyBuf);
  if (dir_fd != AT_FDCWD) close_dir(dir_fd);
  free(base_name);
  free(file_name);
  file = -1;
  Buf = EmptyBuf = nullptr;
  dir_fd = AT_FDCWD;
  base_name = file_name = nullptr;
  return 1;
}

// ---- Checks shared by the size-changing operations --------------------------------------------

static bool pos_in_file(uint32_t pos) {
  if (pos <= filesize) return true;
  printf("pos %lu is past end of file (size %lu)\n", ul(pos), ul(filesize));
  return false;
}

static bool result_fits(uint32_t size) {
  if (static_cast<uint64_t>(filesize) + size <= 0xFFFFFFFFu) return true;
  printf("file would grow past 4294967295 bytes\n");
  return false;
}

// Gives the target its old length back after a failed edit, if it has changed.
static void restore_length() {
  struct stat now;
  if (fstat(file, &now) == 0 && now.st_size == static_cast<off_t>(filesize)) return;
  while (ftruncate(file, static_cast<off_t>(filesize)) != 0) {
    if (errno != EINTR) {
      fail(errno, "cannot give %s its old length back", file_name);
      return;
    }
  }
}

// Asks the file system for the blocks of bytes off to off + len - 1 before anything moves, so
// that a full disk or a file-size limit stops an edit while the file is still as it was. The
// callers' ranges cover every byte the edit will write, holes of a sparse file included.
// Returns 1 when reserved, 0 when refused (said why, old length back), -1 when the file system
// has no way to reserve.
static int reserve(uint64_t off, uint64_t len) {
  int r;
  do {
    r = fallocate(file, 0, static_cast<off_t>(off), static_cast<off_t>(len));
  } while (r != 0 && errno == EINTR);
  if (r == 0) return 1;
  int err = errno;
  if (err == EOPNOTSUPP || err == ENOSYS) return -1;
  fail(err, "cannot reserve space in %s", file_name);
  restore_length();
  return 0;
}

// Without a reservation from the file system, the same guarantee by writing: the holes between
// from and the end get real zero bytes (which they read as already, so nothing changes), and
// the new end of the file is written with filler. After that every block the edit writes exists.
static bool reserve_by_writing(uint32_t from, uint32_t len) {
  memset(Buf, 0, 10000);
  off_t at = from;
  while (at < static_cast<off_t>(filesize)) {
    off_t hole = lseek(file, at, SEEK_HOLE);
    if (hole < 0 || hole >= static_cast<off_t>(filesize)) break;
    off_t data = lseek(file, hole, SEEK_DATA);
    if (data < 0 || data > static_cast<off_t>(filesize)) data = static_cast<off_t>(filesize);
    for (off_t p = hole; p < data;) {
      uint32_t s = min_u32(10000, static_cast<uint64_t>(data - p));
      if (!write_at(file, Buf, s, static_cast<uint64_t>(p), file_name)) return false;
      p += s;
    }
    at = data;
  }
  return write_filler(filesize, len);
}

// ---- Size-changing operations -----------------------------------------------------------------

static int16_t GrowFile(uint32_t size) {
  printf("Grow %lu\n", ul(size));
  if (!result_fits(size)) return 0;
  if (size == 0) return 1;
  hold_signals();
  if (reserve(filesize, size) == 0) return 0;
  // The filler goes out through the gathering buffer from the old end on.
  if (lseek(file, static_cast<off_t>(filesize), SEEK_SET) < 0) {
    fail(errno, "cannot seek in %s", file_name);
    restore_length();
    return 0;
  }
  out_begin(file, file_name);
  bool ok = true;
  for (uint32_t i = 0; ok && i < size / 10000; i++) ok = out_put(EmptyBuf, 10000);
  ok = ok && out_put(EmptyBuf, size % 10000) && out_flush();
  if (!ok) restore_length();
  return ok ? 1 : 0;
}

// Chunk j of the bytes from pos to the end: where it starts and how long it is. The last one,
// chunk rest / 10000, holds rest % 10000 bytes and may be empty.
static uint32_t chunk_at(uint32_t pos, uint32_t j) { return pos + j * 10000; }

static uint32_t chunk_len(uint32_t pos, uint32_t j) {
  return j == (filesize - pos) / 10000 ? (filesize - pos) % 10000 : 10000;
}

// Puts chunks from..last back where they came from after they were moved size bytes on. Going
// from the first to the last, each lands on bytes whose own chunk has already gone back.
static void move_back(uint32_t pos, uint32_t size, uint32_t from) {
  uint32_t last = (filesize - pos) / 10000;
  for (uint32_t j = from; j <= last; j++) {
    uint32_t at = chunk_at(pos, j), n = chunk_len(pos, j);
    if (!read_at(file, Buf, n, static_cast<uint64_t>(at) + size, file_name) ||
        !write_at(file, Buf, n, at, file_name)) {
      printf("%s could not be put back as it was\n", file_name);
      return;
    }
  }
}

static int16_t InsertNothingIntoFile(uint32_t pos, uint32_t size) {
  uint32_t rest = filesize - pos;
  printf("Insert nothing %lu %lu\n", ul(pos), ul(size));
  if (!pos_in_file(pos) || !result_fits(size)) return 0;
  if (size == 0) return 1;  // every byte would be rewritten in its own place
  hold_signals();
  int r = reserve(pos, static_cast<uint64_t>(rest) + size);
  if (r == 0) return 0;
  if (r < 0 && !reserve_by_writing(pos, size)) {
    restore_length();
    return 0;
  }
  // Move the tail size bytes on, from the last chunk to the first: each chunk is read whole
  // into Buf before it is written, so nothing is overwritten before it has moved, whatever
  // size is. Should a transfer fail, the chunks already moved go back.
  for (uint32_t j = rest / 10000 + 1; j-- > 0;) {
    uint32_t at = chunk_at(pos, j), n = chunk_len(pos, j);
    if (n == 0) continue;
    bool got = read_at(file, Buf, n, at, file_name);
    if (!got || !write_at(file, Buf, n, static_cast<uint64_t>(at) + size, file_name)) {
      // A failed write may have reached into this chunk's own bytes; Buf still holds them.
      if (got) write_at(file, Buf, n, at, file_name);
      move_back(pos, size, j + 1);
      restore_length();
      return 0;
    }
  }
  if (!write_filler(pos, size)) {
    move_back(pos, size, 0);
    restore_length();
    return 0;
  }
  return 1;
}

// rem's temporary file: created exclusively in the target's own directory, named after the
// target so that one left by a kill shows whose it is: .<name>.snipr-XXXXXX.
static int make_temp() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = drop_temp_and_die;
  sigemptyset(&sa.sa_mask);
  for (int k = 0; k < 4; k++)
    if (!sig_ignored[k]) sigaction(held_sigs[k], &sa, nullptr);
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  int keep = static_cast<int>(strlen(base_name));
  if (keep > 241) keep = 241;  // the whole name stays within 255 bytes
  for (int tries = 0; tries < 100; tries++) {
    unsigned char rnd[6];
    if (getrandom(rnd, sizeof rnd, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof rnd)) {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      unsigned long x = static_cast<unsigned long>(ts.tv_nsec) ^
                        (static_cast<unsigned long>(getpid()) << 16) ^
                        static_cast<unsigned long>(tries) * 2654435761ul;
      for (unsigned char &c : rnd) {
        c = static_cast<unsigned char>(x);
        x = x * 6364136223846793005ul + 1442695040888963407ul;
        c = static_cast<unsigned char>(c ^ (x >> 33));
      }
    }
    char tail[8];
    for (int k = 0; k < 6; k++) tail[k] = digits[rnd[k] % 62];
    tail[6] = '\0';
    snprintf(temp_name, sizeof temp_name, ".%.*s.snipr-%s", keep, base_name, tail);
    hold_signals();
    int t = openat(dir_fd, temp_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int err = errno;
    if (t >= 0) temp_made = 1;
    release_signals();
    if (t >= 0) return t;
    if (err != EEXIST) {
      fail(err, "cannot create a temporary file beside %s", file_name);
      return -1;
    }
  }
  printf("cannot create a temporary file beside %s: every name tried exists\n", file_name);
  return -1;
}

// The directory the temporary file lies in, for a message that says where it is: its absolute
// path when the system can tell it, else the directory of the target's path.
static void say_temp_stays(int err) {
  char link[64], where[4096];
  if (dir_fd == AT_FDCWD)
    snprintf(link, sizeof link, "/proc/self/cwd");
  else
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
  ssize_t n = readlink(link, where, sizeof where);
  if (n > 0 && n < static_cast<ssize_t>(sizeof where)) {
    where[n] = '\0';
    fail(err, "the temporary file %s/%s stays, it cannot be deleted", where, temp_name);
  } else {
    fail(err, "the temporary file %s beside %s stays, it cannot be deleted", temp_name,
         file_name);
  }
}

// Removes rem's temporary file (t: still open, or -1) after a failure, and says so when it
// cannot, so that no copy of the data is left behind without a word.
static void drop_temp(int t) {
  if (t >= 0) close(t);
  if (unlinkat(dir_fd, temp_name, 0) != 0 && errno != ENOENT) say_temp_stays(errno);
  temp_made = 0;
}

// Inode flags that describe how the file is kept (no atime updates, no dump, synchronous
// writes, no copy-on-write, ...) and that the owner may set. Immutable and append-only are not
// among them: a target that has either cannot be opened for writing in the first place.
static const int kept_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                              FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL |
                              FS_NOTAIL_FL | FS_TOPDIR_FL | FS_NOCOW_FL | FS_DAX_FL |
                              FS_PROJINHERIT_FL;

// Flags of fd, or 0 where the file system has none.
static bool get_flags(int fd, int *flags, const char *name) {
  *flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, flags) == 0) return true;
  if (errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
    *flags = 0;
    return true;
  }
  fail(errno, "cannot read the file flags of %s", name);
  return false;
}

// Gives the temporary file the target's flags among those of which (kept_flags, or just the
// ones that must be set while a file is still empty). Every other flag stays as the file system
// set it.
static bool carry_flags(int t, int which) {
  int want = 0, now = 0;
  if (!get_flags(file, &want, file_name) || !get_flags(t, &now, temp_name)) return false;
  int to = (now & ~which) | (want & which);
  if (to == now) return true;
  if (ioctl(t, FS_IOC_SETFLAGS, &to) != 0) {
    fail(errno, "cannot give %s the file flags of %s", temp_name, file_name);
    return false;
  }
  return true;
}

// The names of fd's extended attributes as one block of zero-terminated names (*len bytes, a
// block to free), none where the file system has none.
static char *list_xattrs(int fd, ssize_t *len, const char *name) {
  for (;;) {
    ssize_t n = flistxattr(fd, nullptr, 0);
    if (n < 0 && (errno == ENOTSUP || errno == ENOSYS)) n = 0;
    char *names = n >= 0 ? static_cast<char *>(malloc(static_cast<size_t>(n) + 1)) : nullptr;
    if (n > 0 && names) n = flistxattr(fd, names, static_cast<size_t>(n));
    if (names && n >= 0) {
      *len = n;
      return names;
    }
    int err = n < 0 ? errno : ENOMEM;
    free(names);
    if (err == ERANGE) continue;  // an attribute came meanwhile: measure again
    fail(err, "cannot read the attributes of %s", name);
    return nullptr;
  }
}

static bool has_name(const char *names, ssize_t len, const char *name) {
  for (const char *p = names; p < names + len; p += strlen(p) + 1)
    if (strcmp(p, name) == 0) return true;
  return false;
}

// Gives the temporary file exactly the target's extended attributes, access control lists
// included: what the target has is copied, and what the new file got by itself (an access list
// inherited from the directory's default) goes. Needs the owner already set, since changing
// the owner drops some attributes.
static bool carry_xattrs(int t) {
  ssize_t want_len = 0, have_len = 0;
  char *want = list_xattrs(file, &want_len, file_name);
  char *have = want ? list_xattrs(t, &have_len, temp_name) : nullptr;
  bool ok = want && have;
  for (const char *p = have; ok && p < have + have_len; p += strlen(p) + 1) {
    if (!has_name(want, want_len, p) && fremovexattr(t, p) != 0 && errno != ENODATA) {
      fail(errno, "cannot remove the attribute %s from %s", p, temp_name);
      ok = false;
    }
  }
  unsigned char *value = ok ? static_cast<unsigned char *>(malloc(XATTR_SIZE_MAX)) : nullptr;
  if (ok && !value) {
    printf("Not enough memory\n");
    ok = false;
  }
  for (const char *p = want; ok && p < want + want_len; p += strlen(p) + 1) {
    ssize_t n = fgetxattr(file, p, value, XATTR_SIZE_MAX);
    if (n < 0 && errno == ENODATA) continue;  // gone meanwhile
    if (n < 0) {
      fail(errno, "cannot read the attribute %s of %s", p, file_name);
      ok = false;
    } else if (fsetxattr(t, p, value, static_cast<size_t>(n), 0) != 0) {
      fail(errno, "cannot give %s the attribute %s of %s", temp_name, p, file_name);
      ok = false;
    }
  }
  free(value);
  free(have);
  free(want);
  return ok;
}

// A directory that only takes new names (append-only) or none (immutable) would accept the
// temporary file and then refuse both the rename and its removal, so rem refuses before copying.
static bool dir_takes_rename() {
  struct statx sx;
  if (statx(dir_fd, dir_fd == AT_FDCWD ? "." : "", AT_EMPTY_PATH, 0, &sx) != 0) return true;
  uint64_t bad = (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE) & sx.stx_attributes_mask;
  if ((sx.stx_attributes & bad) == 0) return true;
  printf("cannot replace %s: its directory is %s\n", file_name,
         sx.stx_attributes & STATX_ATTR_IMMUTABLE ? "immutable" : "append-only");
  return false;
}

// Copies n bytes of the target from off on into the temporary file, leaving its holes as holes:
// the data ranges go through the output stream, a hole moves the new file's position on, so
// those blocks are never written.
static bool copy_kept(int t, uint64_t off, uint32_t n) {
  uint64_t end = off + n;
  while (off < end) {
    off_t data = lseek(file, static_cast<off_t>(off), SEEK_DATA);
    if (data < 0 && errno == ENXIO) data = static_cast<off_t>(end);  // a hole to the end
    if (data < 0) data = static_cast<off_t>(off);  // no way to tell: all of it is data
    uint64_t d = static_cast<uint64_t>(data) < end ? static_cast<uint64_t>(data) : end;
    if (d > off) {  // a hole from off to d
      if (!out_flush()) return false;
      if (lseek(t, static_cast<off_t>(d - off), SEEK_CUR) < 0) {
        fail(errno, "cannot seek in %s", temp_name);
        return false;
      }
      out_begin(t, temp_name);
      off = d;
      if (off == end) break;
    }
    off_t hole = lseek(file, static_cast<off_t>(off), SEEK_HOLE);
    uint64_t h = hole < 0 || static_cast<uint64_t>(hole) > end ? end : static_cast<uint64_t>(hole);
    if (h <= off) h = end;
    if (!copy_out(off, static_cast<uint32_t>(h - off))) return false;
    off = h;
  }
  return true;
}

// The temporary file holds the new contents: give it the target's owner, attributes,
// permission bits and flags, flush it to disk, and rename it over the target in one step once
// the target is seen to be as it was when rem began. Signals are held from the rename on, so
// the result line is printed for an edit that has been made. t is closed either way.
static bool replace_target(int t) {
  if (fchown(t, target_st.st_uid, target_st.st_gid) != 0) {
    // Not allowed for a user editing another's file: the result is then the user's own,
    // as with any editor that saves through a new file.
  }
  bool ok = carry_xattrs(t);
  // After the access list, whose mask this sets again to the target's group bits.
  if (ok && fchmod(t, target_st.st_mode & 07777) != 0) {
    fail(errno, "cannot set the mode of %s", temp_name);
    ok = false;
  }
  ok = ok && carry_flags(t, kept_flags);
  if (ok && fsync(t) != 0) {
    fail(errno, "cannot flush %s", temp_name);
    ok = false;
  }
  int c = close(t);
  if (ok && c != 0 && errno != EINTR) {
    fail(errno, "cannot write %s", temp_name);
    ok = false;
  }
  if (!ok) return false;
  // Another program that takes no lock may have written to the target meanwhile; its bytes
  // would be lost with the old file.
  struct stat now;
  if (fstat(file, &now) != 0 || now.st_size != target_st.st_size ||
      now.st_mtim.tv_sec != target_st.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != target_st.st_mtim.tv_nsec) {
    printf("%s was changed by another program meanwhile\n", file_name);
    return false;
  }
  if (fstatat(dir_fd, base_name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_as_target(&now)) {
    printf("%s was replaced by another program meanwhile\n", file_name);
    return false;
  }
  hold_signals();
  if (renameat(dir_fd, temp_name, dir_fd, base_name) != 0) {
    fail(errno, "cannot rename %s to %s", temp_name, file_name);
    return false;
  }
  temp_made = 0;
  // The new contents are on disk; the rename reaches it with the directory. A directory the
  // user may write but not read cannot be opened to be flushed: the whole file system then is.
  int dir = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool flushed = dir >= 0 ? fsync(dir) == 0 : errno == EACCES && syncfs(file) == 0;
  int err = errno;
  if (dir >= 0) close(dir);
  if (!flushed) {
    fail(err, "cannot flush the directory of %s, the new contents may not survive a crash",
         file_name);
    return false;
  }
  return true;
}

static int16_t RemovePartFromFile(uint32_t pos, uint32_t size) {
  printf("Remove part pos %lu size %lu\n", ul(pos), ul(size));
  if (!pos_in_file(pos)) return 0;
  if (size == 0 || pos == filesize) return 1;  // nothing to take out
  // The file to replace is the very one the kernel opened, found in its own directory.
  struct stat st;
  if (!find_target() || fstatat(dir_fd, base_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_as_target(&st)) {
    printf("%s was replaced by another program meanwhile\n", file_name);
    return 0;
  }
  if (!dir_takes_rename()) return 0;
  // A range that reaches past the end, also past 32 bits, cuts the file at pos.
  uint64_t end = static_cast<uint64_t>(pos) + size;
  int t = make_temp();
  if (t < 0) return 0;
  // A file system takes the no-copy-on-write flag only on an empty file: it goes on first.
  out_begin(t, temp_name);
  bool ok = carry_flags(t, FS_NOCOW_FL) && copy_kept(t, 0, pos) &&
            (end >= filesize || copy_kept(t, end, static_cast<uint32_t>(filesize - end))) &&
            out_flush();
  // A kept range that ends in a hole leaves the new file short of its length.
  uint64_t len = end >= filesize ? pos : filesize - size;
  struct stat tst;
  if (ok && fstat(t, &tst) == 0 && static_cast<uint64_t>(tst.st_size) < len &&
      ftruncate(t, static_cast<off_t>(len)) != 0) {
    fail(errno, "cannot write %s", temp_name);
    ok = false;
  }
  if (!ok) {
    drop_temp(t);
  } else if (!replace_target(t)) {
    if (temp_made) drop_temp(-1);
    ok = false;
  }
  return ok ? 1 : 0;
}

// ---- Range transfers and byte count -----------------------------------------------------------

static int16_t ExtractPartToOtherFile(uint32_t pos, uint32_t size, const char *file2name) {
  printf("Get part of file1 pos %lu size %lu to file [%s]\n", ul(pos), ul(size), file2name);
  if (static_cast<uint64_t>(pos) + size > filesize) {
    printf("selection is out of file\n");
    return 0;
  }
  // The second file must not be the target under another name: emptying it would lose the
  // very bytes to be copied. Looked at before the open and again on what was opened.
  struct stat st = {};
  int file2 = open_other(file2name, O_WRONLY | O_CREAT | O_NONBLOCK, &st);
  if (file2 >= 0 && fstat(file2, &st) == 0 && same_as_target(&st)) {
    close(file2);
    file2 = -2;
  }
  if (file2 == -2) {
    printf("file2 [%s] is the target file itself\n", file2name);
    return 0;
  }
  if (file2 < 0) {
    printf("Error creating new file\n");
    return 0;
  }
  // Opened without waiting for a reader of a FIFO; from here on writes may wait as usual.
  fcntl(file2, F_SETFL, fcntl(file2, F_GETFL) & ~O_NONBLOCK);
  // Emptied only when there is something to lose: on some file systems truncating a file,
  // even an empty one, makes its close wait for the new contents to be written out.
  if (S_ISREG(st.st_mode) && st.st_size > 0 && ftruncate(file2, 0) != 0) {
    fail(errno, "cannot empty %s", file2name);
    close(file2);
    return 0;
  }
  out_begin(file2, file2name);
  bool ok = copy_out(pos, size) && out_flush();
  if (close(file2) != 0 && ok) {
    fail(errno, "cannot write %s", file2name);
    ok = false;
  }
  return ok ? 1 : 0;
}

static int16_t SetDataFromFile(uint32_t pos, const char *file2name) {
  printf("Set data at pos %lu from file[%s]\n", ul(pos), file2name);
  int file2 = open_other(file2name, O_RDONLY | O_NONBLOCK, nullptr);
  if (file2 < 0) {
    printf("Error opening file2\n");
    return 0;
  }
  // Only a regular file has a size to measure beforehand.
  struct stat st;
  if (fstat(file2, &st) != 0 || !S_ISREG(st.st_mode)) {
    printf("File [%s] is not a regular file\n", file2name);
    close(file2);
    return 0;
  }
  uint64_t f2s = static_cast<uint64_t>(st.st_size);
  if (pos + f2s > filesize) {
    printf("File would not fit. Grow it first\n");
    close(file2);
    return 0;
  }
  hold_signals();
  // Holes of a sparse target get their blocks before the first byte changes.
  bool ok = f2s == 0 || reserve(pos, f2s) != 0;
  if (ok && lseek(file, static_cast<off_t>(pos), SEEK_SET) < 0) {
    fail(errno, "cannot seek in %s", file_name);
    ok = false;
  }
  // The bytes land in one run from pos on, so they are gathered like a new file's: small
  // writes into a file's cached pages cost twice what large ones do.
  out_begin(file, file_name);
  in_begin(file2, at_pos, static_cast<uint32_t>(f2s), file2name);
  for (uint32_t p = 0, s = 0; ok && p < f2s; p += s) {
    s = min_u32(10000, f2s - p);
    ok = in_get(Buf, s) && out_put(Buf, s);
  }
  ok = ok && out_flush();
  close(file2);
  return ok ? 1 : 0;
}

// Counts ch over a whole chunk of Buf. The fixed lengths let the compiler vectorise the loop
// at -O2 with no remainder to handle; a shorter chunk is padded with a byte that is not ch.
// The inner count is a byte, so the vector keeps 16 byte-wide counters instead of widening
// every comparison to 32 bits; a block of 80 bytes cannot make one pass 255.
static uint32_t count_chunk(const unsigned char *b, unsigned char ch) {
  uint32_t c = 0;
  for (uint32_t i = 0; i < 10000; i += 80) {
    unsigned char k = 0;
    for (uint32_t j = 0; j < 80; j++) k = static_cast<unsigned char>(k + (b[i + j] == ch));
    c += k;
  }
  return c;
}

static int16_t CountCharsInFile(unsigned char ch) {
  uint32_t c = 0;
  for (uint32_t p = 0, s = 0; p < filesize; p += s) {
    s = min_u32(10000, filesize - p);
    if (!read_at(file, Buf, s, p, file_name)) return 0;
    if (s < 10000) memset(Buf + s, ch ^ 1, 10000 - s);
    c += count_chunk(Buf, ch);
  }
  printf("Found %lu occurences of char 0x%X\n", ul(c), static_cast<unsigned>(ch));
  return 1;
}

// ---- main -------------------------------------------------------------------------------------

static void usage() {
  printf("SnipKit (by snipkit-dev@example.org)\n");
  printf("Usage:\n");
  printf(" snipr [filename] grow [size] - adds trash to eof\n");
  printf(" snipr [filename] ins [pos] [size] - adds trash to (pos)\n");
  printf(" snipr [filename] rem [pos] [size] - removes data\n");
  printf(" snipr [filename] get [pos] [size] [filename2] - gets data into file2\n");
  printf(" snipr [filename] chc [ch(number)] - counts occurences of char in file\n");
  printf(" snipr [filename] sef [pos] [filename2] - set data at pos from file\n");
}

int main(int argc, char **argv) {
  s_cmdi cmdi[cmd_count] = {{"grow", 1}, {"ins", 2}, {"rem", 2},
                            {"get", 3},  {"chc", 1}, {"sef", 2}};
  e_cmds cmd = cmd_none;
  int16_t res = 0;

  for (int k = 0; k < 4; k++) {
    struct sigaction old;
    sig_ignored[k] = sigaction(held_sigs[k], nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
  }
  // A file-size limit then shows as a failed write, reported, instead of killing an edit.
  signal(SIGXFSZ, SIG_IGN);

  if (argc < 3) {
    usage();
    return 1;
  }
  if (!Init(argv[1])) {
    printf("Error initing\n");
    DeInit();
    return 1;
  }
  for (int16_t i = 0; i < cmd_count; i++) {
    if (strcmp(cmdi[i].str, argv[2]) == 0) {
      cmd = static_cast<e_cmds>(i);
      break;
    }
  }
  if (cmd == cmd_none) {
    printf("unknown command!\n");
    DeInit();
    return 1;
  }
  if (argc < cmdi[cmd].params + 3) {
    printf("%i more params required\n", cmdi[cmd].params + 3 - argc);
    DeInit();
    return 1;
  }
  switch (cmd) {
    case cmd_grow: res = GrowFile(to_u32(argv[3])); break;
    case cmd_ins: res = InsertNothingIntoFile(to_u32(argv[3]), to_u32(argv[4])); break;
    case cmd_rem: res = RemovePartFromFile(to_u32(argv[3]), to_u32(argv[4])); break;
    case cmd_get: res = ExtractPartToOtherFile(to_u32(argv[3]), to_u32(argv[4]), argv[5]); break;
    case cmd_chc: res = CountCharsInFile(static_cast<unsigned char>(to_u32(argv[3]))); break;
    case cmd_sef: res = SetDataFromFile(to_u32(argv[3]), argv[4]); break;
    default: break;
  }
  // rem wrote only its temporary file, whose close it checks itself.
  if ((cmd == cmd_grow || cmd == cmd_ins || cmd == cmd_sef) && !close_written()) res = 0;
  printf(res == 1 ? "Ok\n" : "Error\n");
  DeInit();
  fflush(stdout);
  end_by_held_signal();
  return 0;
}
