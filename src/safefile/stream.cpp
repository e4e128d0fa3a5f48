// SPDX-License-Identifier: MIT
// The data path: every transfer checked and a short one a failure, the output stream that
// gathers small chunks into large writes, the pass that moves a range from one file to the
// stream in large pieces, and the filler writer. A file that an in-place edit writes is watched
// through the sf_edit its sf_io names, so a cut by another program is seen at the next piece.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "sf_internal.h"

static uint32_t min_u32(uint64_t a, uint64_t b) { return static_cast<uint32_t>(a < b ? a : b); }

// Moves n bytes between b and f's file, going on after partial transfers and interruptions.
// f->last_done: the bytes it moved (all n, or those before it failed).
static bool transfer(bool writing, sf_io *f, unsigned char *b, uint32_t n, uint64_t off) {
  uint32_t done = 0;
  while (done < n) {
    unsigned char *p = b + done;
    size_t left = n - done;
    off_t at = static_cast<off_t>(off + done);
    ssize_t r = writing ? (off == sf_at_pos ? write(f->fd, p, left) : pwrite(f->fd, p, left, at))
                        : (off == sf_at_pos ? read(f->fd, p, left) : pread(f->fd, p, left, at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      f->last_done = done;
      // A target that ends early during an edit was cut by another program: that is the line.
      if (r == 0 && !writing && f->edit && !sf_edit_kept(f->edit)) return false;
      // A read of 0 bytes means the file ended early; a write of 0 is an I/O failure.
      if (!f->undoing)
        sf_fail(r < 0 ? errno : writing ? EIO : 0, writing ? "cannot write %s" : "cannot read %s",
                f->name);
      return false;
    }
    done += static_cast<uint32_t>(r);
  }
  f->last_done = n;
  return true;
}

// Reads n bytes of f from off on (sf_at_pos: from its own position) into b.
bool sf_read_at(sf_io *f, unsigned char *b, uint32_t n, uint64_t off) {
  return transfer(false, f, b, n, off);
}

// Writes n bytes of b into f from off on. A write into a file under an edit is followed by a
// look at its length, so that a cut by another program is seen at the next piece, before the
// edit's own writes lengthen the file back to the length it should have.
bool sf_write_at(sf_io *f, const unsigned char *b, uint32_t n, uint64_t off) {
  bool ok = transfer(true, f, const_cast<unsigned char *>(b), n, off);
  if (!f->edit) return ok;
  off_t end = off == sf_at_pos ? lseek(f->fd, 0, SEEK_CUR) : static_cast<off_t>(off + f->last_done);
  if (end > 0) sf_edit_wrote(f->edit, static_cast<uint64_t>(end));
  return ok && sf_edit_kept(f->edit);
}

// A new file's write-back is started behind the copy each time this many bytes have gone into
// it, so the flush before the rename finds little left to write and the disk writes while the
// copy reads, instead of the whole file at the end.
static const uint64_t writeback_step = 8u << 20;

// A stream into a new file gathers the 10000-byte chunks into 64 KiB writes: unaligned small
// writes into fresh pages are the slow case, and the buffer's size does not depend on the file.
void sf_out_begin(sf_out *o, sf_io *to) {
  o->to = to;
  o->len = 0;
  o->done = 0;
}

// Writes n bytes of b as the stream's next bytes and counts those that reached it.
static bool out_write(sf_out *o, const unsigned char *b, uint32_t n) {
  if (o->watch && !sf_replace_kept(o->watch)) return false;
  bool ok = sf_write_at(o->to, b, n, sf_at_pos);
  o->done += o->to->last_done;
  sf_progress_tick(o->to->last_done);
  if (ok && o->watch && (o->unstarted += n) >= writeback_step) {
    // Only a start: a failure here shows again in the flush before the rename.
    sync_file_range(o->to->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    o->unstarted = 0;
  }
  return ok;
}

bool sf_out_flush(sf_out *o) {
  uint32_t n = o->len;
  o->len = 0;
  return out_write(o, o->buf, n);
}

bool sf_out_put(sf_out *o, const unsigned char *p, uint32_t n) {
  while (n > 0) {
    uint32_t k = min_u32(n, sizeof o->buf - o->len);
    memcpy(o->buf + o->len, p, k);
    o->len += k;
    p += k;
    n -= k;
    if (o->len == sizeof o->buf && !sf_out_flush(o)) return false;
  }
  return true;
}

// Flushes the stream and goes on with it at `at` of its file.
bool sf_out_at(sf_out *o, uint64_t at) {
  if (!sf_out_flush(o)) return false;
  if (lseek(o->to->fd, static_cast<off_t>(at), SEEK_SET) < 0) {
    sf_fail(errno, "cannot seek in %s", o->to->name);
    return false;
  }
  sf_out_begin(o, o->to);
  return true;
}

// Reads the pass's next piece, never past the pass's end, into p->buf; *k is its length.
static bool pass_get(sf_pass *p, uint32_t *k) {
  *k = min_u32(sf_piece, p->left);
  if (!sf_read_at(p->from, p->buf, *k, p->off)) return false;
  if (p->off != sf_at_pos) p->off += *k;
  p->left -= *k;
  return true;
}

// Moves the pass's bytes to the output stream, after whatever o->buf has gathered: each piece
// goes from the buffer it was read into straight to the write, with no copy in memory. A read
// that fails part-way (a second file that shrank) still hands on the bytes it delivered, so
// what reaches the output does not depend on the piece size.
bool sf_pass_to(sf_pass *p, sf_io *from, uint64_t off, uint32_t n, sf_out *o) {
  p->from = from;
  p->off = off;
  p->left = n;
  if (o->len > 0 && !sf_out_flush(o)) return false;
  uint32_t k = 0;
  while (p->left > 0) {
    if (!pass_get(p, &k)) {
      if (from->last_done > 0) out_write(o, p->buf, from->last_done);
      return false;
    }
    if (!out_write(o, p->buf, k)) return false;
  }
  return true;
}

// Puts len bytes of src from `from` on into the stream's file at `at`, through the stream,
// which then goes on from there.
struct s_carried {
  sf_out *o;
  sf_pass *p;
  sf_io *src;
};
static bool pass_piece(void *ctx, uint64_t from, uint64_t at, uint64_t len) {
  s_carried *c = static_cast<s_carried *>(ctx);
  return sf_out_at(c->o, at) && sf_pass_to(c->p, c->src, from, static_cast<uint32_t>(len), c->o) &&
         sf_out_flush(c->o);
}

bool sf_carry_out(sf_pass *p, sf_io *src, uint64_t from, uint64_t len, sf_out *o) {
  s_carried c = {o, p, src};
  return sf_carry(src->fd, from, o->to->fd, 0, len, pass_piece, &c);
}

// Byte k of a run of filler is '0' + k % 10, so each write starts at the right digit of filler
// (sf_filler_len bytes reading 0123456789 0123...) and spans whole tens: whole chunks from the
// run's first byte.
bool sf_write_filler(sf_io *f, const unsigned char *filler, uint64_t off, uint64_t k, uint64_t n,
                     uint64_t *landed) {
  for (uint64_t i = 0, s = 0; i < n; i += s) {
    uint32_t d = static_cast<uint32_t>((k + i) % 10);
    s = min_u32(d == 0 ? sf_filler_len : sf_filler_len - 10, n - i);
    bool ok = sf_write_at(f, filler + d, static_cast<uint32_t>(s), off + i);
    if (landed) *landed += f->last_done;
    if (!ok) return false;
    sf_progress_tick(static_cast<uint32_t>(s));
  }
  return true;
}

// A shift of the file f moves its tail through the pass buffer, a piece of 256 KiB at a time,
// which a disk reads near its full speed; the chunks below are read ahead.
static bool shift_read(void *ctx, unsigned char *b, uint32_t n, uint64_t at) {
  return sf_read_at(static_cast<sf_io *>(ctx), b, n, at);
}

static bool shift_write(void *ctx, unsigned char *b, uint32_t n, uint64_t at) {
  sf_progress_tick(n);
  return sf_write_at(static_cast<sf_io *>(ctx), b, n, at);
}

// The kernel reads ahead at most its read-ahead window (128 KiB to a few MiB, as the device asks)
// of the range one WILLNEED names, so a longer range is asked for a piece at a time.
static const uint64_t advise_step = sf_piece;

static void shift_advise(void *ctx, uint64_t at, uint64_t len) {
  int fd = static_cast<sf_io *>(ctx)->fd;
  for (uint64_t o = at; o < at + len; o += advise_step) {
    uint64_t n = at + len - o < advise_step ? at + len - o : advise_step;
    posix_fadvise(fd, static_cast<off_t>(o), static_cast<off_t>(n), POSIX_FADV_WILLNEED);
  }
}

// What the edit wrote so far reaches the disk; a failure is a failed write, since that is
// what the flush reports.
bool sf_io_flush(sf_io *f) {
  if (sf_datasync(f->fd)) return true;
  if (!f->undoing) sf_fail(errno, "cannot write %s", f->name);
  return false;
}

static bool shift_flush(void *ctx) { return sf_io_flush(static_cast<sf_io *>(ctx)); }

sf_shift_io sf_shift_io_of(sf_io *f) {
  return {shift_read, shift_write, f, shift_advise, shift_flush};
}
