// SPDX-License-Identifier: MIT
// crash_recorder: records every block write and flush that a loop device sends to its
// backing file, and builds disk images from a chosen subset of those writes.
// The file system under test sits on a loop device whose backing file is served here by FUSE.

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// State of a recording: one backing image, served as /img; /mark takes markers.

static int backing_fd = -1;             // the image the loop device writes through us
static off_t backing_size = 0;
static std::string log_dir;             // base.img, events, data go here
static FILE *events = nullptr;          // one text line per write, flush or marker
static int data_fd = -1;                // the bytes of every recorded write, back to back
static off_t data_end = 0;
static bool recording = false;
static long write_delay_us = 0;
static unsigned long write_count = 0;

static const char img_name[] = "img";
static const char mark_name[] = "mark";

static bool write_all(int fd, const char *p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

// Copies a sparse file with its holes: only the data ranges are read and written.
static bool copy_sparse(int in, int out, off_t size) {
  if (ftruncate(out, 0) != 0 || ftruncate(out, size) != 0) return false;
  off_t pos = 0;
  while (pos < size) {
    off_t data = lseek(in, pos, SEEK_DATA);
    if (data < 0) return errno == ENXIO;
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) return false;
    off_t from = data, to = data;
    while (from < hole) {
      ssize_t n = copy_file_range(in, &from, out, &to, static_cast<size_t>(hole - from), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
    pos = hole;
  }
  return true;
}

static void log_event(const char *line) {
  if (!recording) return;
  fputs(line, events);
  fputc('\n', events);
  fflush(events);
}

// "start" snapshots the image as the base of every replayed state and starts the log;
// "stop" ends it. Any other word is logged where it arrives, between the writes.
static int handle_mark(const char *buf, size_t size) {
  std::string word(buf, size);
  while (!word.empty() && (word.back() == '\n' || word.back() == ' ')) word.pop_back();
  if (word == "start") {
    std::string base = log_dir + "/base.img";
    int out = open(base.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) return -errno;
    bool ok = copy_sparse(backing_fd, out, backing_size);
    if (close(out) != 0) ok = false;
    if (!ok) return -EIO;
    std::string ev = log_dir + "/events", dat = log_dir + "/data";
    events = fopen(ev.c_str(), "w");
    data_fd = open(dat.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!events || data_fd < 0) return -EIO;
    data_end = 0;
    recording = true;
    return 0;
  }
  if (word == "stop") {
    recording = false;
    if (events) fclose(events);
    if (data_fd >= 0) close(data_fd);
    events = nullptr;
    data_fd = -1;
    return 0;
  }
  if (word.empty() || word.find_first_of(" \n") != std::string::npos) return -EINVAL;
  log_event(("M " + word).c_str());
  return 0;
}

// ---------------------------------------------------------------------------
// The FUSE operations. Single-threaded, so the log holds the requests in the order served.

static int op_getattr(const char *path, struct stat *st, struct fuse_file_info *) {
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (strcmp(path + 1, img_name) == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = backing_size;
  } else if (strcmp(path + 1, mark_name) == 0) {
    st->st_mode = S_IFREG | 0200;
    st->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

static int op_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
                      enum fuse_readdir_flags) {
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, img_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, mark_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

static int op_open(const char *path, struct fuse_file_info *fi) {
  if (strcmp(path + 1, img_name) != 0 && strcmp(path + 1, mark_name) != 0) return -ENOENT;
  // Every write reaches us as the loop device sent it: no page cache of the kernel in between.
  fi->direct_io = 0;
  fi->keep_cache = 0;
  return 0;
}

static int op_truncate(const char *path, off_t size, struct fuse_file_info *) {
  if (strcmp(path + 1, mark_name) == 0) return 0;
  return size == backing_size ? 0 : -EPERM;
}

static int op_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *) {
  if (strcmp(path + 1, img_name) != 0) return -EACCES;
  ssize_t n = pread(backing_fd, buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

static int op_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *) {
  if (strcmp(path + 1, mark_name) == 0) {
    int r = handle_mark(buf, size);
    return r < 0 ? r : static_cast<int>(size);
  }
  if (strcmp(path + 1, img_name) != 0) return -EACCES;
  if (off < 0 || off > backing_size || static_cast<off_t>(size) > backing_size - off) return -ENOSPC;
  // A slow disk: writeback that the file system starts is still in flight a moment later.
  if (write_delay_us > 0) {
    struct timespec ts = {write_delay_us / 1000000, (write_delay_us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  if (recording) {
    if (!write_all(data_fd, buf, size, data_end)) return -EIO;
    char line[96];
    snprintf(line, sizeof line, "W %lld %zu %lld", static_cast<long long>(off), size,
             static_cast<long long>(data_end));
    data_end += static_cast<off_t>(size);
    log_event(line);
  }
  if (!write_all(backing_fd, buf, size, off)) return -EIO;
  write_count++;
  return static_cast<int>(size);
}

// The loop device turns a flush request (a barrier) into fsync of its backing file.
static int op_fsync(const char *path, int, struct fuse_file_info *) {
  if (strcmp(path + 1, img_name) == 0) log_event("F");
  return 0;
}

static void *op_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  // Without the write-back cache every write is passed on at once, in order.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  cfg->direct_io = 0;
  cfg->kernel_cache = 0;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  return nullptr;
}

static int run_record(int argc, char **argv) {
  // record IMAGE LOGDIR MOUNTPOINT [DELAY_US]
  if (argc < 5) return 2;
  backing_fd = open(argv[2], O_RDWR);
  if (backing_fd < 0) {
    fprintf(stderr, "crash_recorder: cannot open %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  struct stat st;
  if (fstat(backing_fd, &st) != 0) return 1;
  backing_size = st.st_size;
  log_dir = argv[3];
  if (argc > 5) write_delay_us = atol(argv[5]);

  static struct fuse_operations ops;
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.truncate = op_truncate;
  ops.read = op_read;
  ops.write = op_write;
  ops.fsync = op_fsync;
  ops.init = op_init;
  char prog[] = "crash_recorder", fg[] = "-f", single[] = "-s", o[] = "-o";
  char opts[] = "fsname=crashrec,subtype=crashrec";
  char *fargv[] = {prog, argv[4], fg, single, o, opts, nullptr};
  int r = fuse_main(6, fargv, &ops, nullptr);
  if (events) fclose(events);
  if (data_fd >= 0) close(data_fd);
  close(backing_fd);
  return r;
}

// ---------------------------------------------------------------------------
// Building a crash state: the base image plus the writes whose numbers come on stdin.

static int run_apply(int argc, char **argv) {
  // apply LOGDIR OUT   (stdin: one line per write to apply, in log order: its 0-based number,
  // or its number, a start and a length for only that part of it, as a torn write leaves)
  if (argc < 4) return 2;
  std::string dir = argv[2];
  int base = open((dir + "/base.img").c_str(), O_RDONLY);
  int data = open((dir + "/data").c_str(), O_RDONLY);
  FILE *ev = fopen((dir + "/events").c_str(), "r");
  int out = open(argv[3], O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (base < 0 || data < 0 || !ev || out < 0) {
    fprintf(stderr, "crash_recorder: cannot open the recording in %s or %s: %s\n", dir.c_str(), argv[3],
            strerror(errno));
    return 1;
  }
  struct stat st;
  if (fstat(base, &st) != 0 || !copy_sparse(base, out, st.st_size)) {
    fprintf(stderr, "crash_recorder: cannot copy the base image: %s\n", strerror(errno));
    return 1;
  }
  struct Write {
    long long off, len, at;
  };
  std::vector<Write> writes;
  char line[256];
  while (fgets(line, sizeof line, ev)) {
    Write w;
    if (line[0] == 'W' && sscanf(line + 1, "%lld %lld %lld", &w.off, &w.len, &w.at) == 3) writes.push_back(w);
  }
  fclose(ev);
  std::vector<char> buf;
  while (fgets(line, sizeof line, stdin)) {
    long idx;
    long long from = 0, len = -1;
    int got = sscanf(line, "%ld %lld %lld", &idx, &from, &len);
    if (got < 1) continue;
    if (idx < 0 || static_cast<size_t>(idx) >= writes.size()) {
      fprintf(stderr, "crash_recorder: no write number %ld\n", idx);
      return 1;
    }
    const Write &w = writes[static_cast<size_t>(idx)];
    if (got < 3) {
      from = 0;
      len = w.len;
    }
    if (from < 0 || len < 0 || from > w.len || len > w.len - from) {
      fprintf(stderr, "crash_recorder: write %ld has no bytes %lld to %lld\n", idx, from, from + len);
      return 1;
    }
    buf.resize(static_cast<size_t>(len));
    if (pread(data, buf.data(), buf.size(), w.at + from) != static_cast<ssize_t>(buf.size()) ||
        !write_all(out, buf.data(), buf.size(), w.off + from)) {
      fprintf(stderr, "crash_recorder: cannot apply write %ld: %s\n", idx, strerror(errno));
      return 1;
    }
  }
  if (close(out) != 0) return 1;
  close(base);
  close(data);
  return 0;
}

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "record") == 0) return run_record(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "apply") == 0) return run_apply(argc, argv);
  fprintf(stderr,
          "usage: crash_recorder record IMAGE LOGDIR MOUNTPOINT [WRITE_DELAY_US]\n"
          "       crash_recorder apply LOGDIR OUT < writes (NUMBER [START LENGTH] per line)\n");
  return 2;
}
