// SPDX-License-Identifier: MIT
// Moving the bytes from a position to the end of a file further towards the end, in place,
// chunk by chunk, and putting the moved chunks back when a transfer fails part-way.

#include <time.h>

#include "sf_internal.h"

// ---- Moving the end of a file further on: the calls this file gives -----------------------------
// An sf_shift moves bytes pos to end - 1 of a file `by` bytes towards its end, in chunks of
// `chunk` bytes: chunk j starts at pos + j * chunk; the last, sf_shift_last, holds the rest and
// may be empty (sf_shift_chunk gives where a chunk starts and how long it is). The bytes move
// through io (read and write n bytes at an offset, true when all moved) and a buffer of one chunk.
// sf_shift_up moves the chunks from the last to the first, each read whole before it is written,
// so nothing is overwritten before it has moved. On a failure it stops: *failed is the chunk
// whose move failed, *held whether buf holds its bytes (the read worked, so the write may have
// overwritten some of them). sf_shift_back puts the moved chunks back: chunk from - 1 from buf
// when held, then chunks from to the last, each from its new place to its old. After a failure
// at chunk j that is from = j + 1; after all have moved, from = 0 and held false.
// Since the move goes backwards, after each read io->advise (when set) is told the chunks below
// it, each range once, in batches of half a window of 16 chunks that doubles up to 256 while
// reads wait for the disk, so they can be read ahead. Ordered (which needs by >= chunk,
// so no chunk lands on its own bytes), a chunk never lands on old bytes whose copy is not yet on
// disk: before such a chunk io->flush runs, so a crash at any moment loses no byte, whatever
// order the disk wrote in; a flush every `by` bytes moved. A failed flush stops the move as a
// failed transfer does, with held false. The caller flushes once more before it overwrites the
// sources of the lowest chunks (with ins's filler).
// The bytes from top to end (top <= end) are at their new place already, and on disk (ins has
// copied them past the old end before the move): sf_shift_up moves only the bytes below top,
// the chunk that holds top cut there, and counts those from top on as moved and flushed;
// sf_shift_back puts back every chunk from `from` on, those above top too.

uint64_t sf_shift_last(const sf_shift *s) { return (s->end - s->pos) / s->chunk; }

void sf_shift_chunk(const sf_shift *s, uint64_t j, uint64_t *at, uint32_t *len) {
  *at = s->pos + j * s->chunk;
  *len = j == sf_shift_last(s) ? static_cast<uint32_t>((s->end - s->pos) % s->chunk) : s->chunk;
}

// The part of chunk j that the move itself must still move: none of it from top on.
static void part_to_move(const sf_shift *s, uint64_t j, uint64_t *at, uint32_t *len) {
  sf_shift_chunk(s, j, at, len);
  if (*at >= s->top) *len = 0;
  else if (*at + *len > s->top) *len = static_cast<uint32_t>(s->top - *at);
}

// The move goes backwards, which the kernel's own readahead does not follow: the chunks below
// the one about to be read are asked for first, so the disk reads them while this one moves.
// Each range is asked for once, in batches of half the window (whole megabytes for pieces of
// 256 KiB), so the disk gets long requests. The window starts at 16 chunks (4 MiB) and doubles,
// up to 256 (64 MiB), each time a read has to wait for the disk: a disk shared with other
// programs answers late, and the window then reaches further so it never runs dry; a file in
// the page cache never widens it.
static const uint32_t ahead_first = 16, ahead_most = 256;
static const int64_t slow_read_ns = 2000000;

struct s_ahead {
  uint64_t low;     // where the ranges asked for so far begin
  uint32_t chunks;  // the window
};

static void read_ahead(const sf_shift *s, const sf_shift_io *io, uint64_t at, s_ahead *a) {
  if (!io->advise || at <= s->pos) return;
  uint64_t span = static_cast<uint64_t>(a->chunks) * s->chunk;
  if (a->low > at) a->low = at;  // this chunk has been read
  if (a->low <= s->pos || at - a->low >= span / 2) return;
  uint64_t from = at - s->pos > span ? at - span : s->pos;
  io->advise(io->ctx, from, a->low - from);
  a->low = from;
}

static int64_t now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// From the last chunk to the first: each chunk is read whole into buf before it is written, so
// nothing is overwritten before it has moved, whatever the distance. Ordered, a chunk about to
// land on old bytes whose copies are not yet on disk waits for a flush of what moved so far
// (low is then the lowest source on disk).
bool sf_shift_up(const sf_shift *s, const sf_shift_io *io, unsigned char *buf, uint64_t *failed,
                 bool *held) {
  uint64_t low = s->top, moved_low = s->top;
  s_ahead ahead = {s->top, ahead_first};
  for (uint64_t j = sf_shift_last(s) + 1; j-- > 0;) {
    uint64_t at;
    uint32_t n;
    part_to_move(s, j, &at, &n);
    if (n == 0) continue;
    if (s->ordered && at + s->by < low) {
      if (!io->flush(io->ctx)) {
        *failed = j;
        *held = false;
        return false;
      }
      low = moved_low;
    }
    int64_t t0 = io->advise ? now_ns() : 0;
    bool got = io->read(io->ctx, buf, n, at);
    if (io->advise && now_ns() - t0 > slow_read_ns && ahead.chunks < ahead_most)
      ahead.chunks *= 2;
    read_ahead(s, io, at, &ahead);
    if (!got || !io->write(io->ctx, buf, n, at + s->by)) {
      *failed = j;
      // A failed write may have reached into this chunk's own bytes; buf still holds them.
      *held = got;
      return false;
    }
    moved_low = at;
  }
  return true;
}

// Chunk from - 1 goes back first from buf when it holds it; then chunks from..last, from the
// first to the last, so that each lands on bytes whose own chunk has already gone back.
bool sf_shift_back(const sf_shift *s, const sf_shift_io *io, unsigned char *buf, uint64_t from,
                   bool held) {
  uint64_t at;
  uint32_t n;
  if (held) {
    part_to_move(s, from - 1, &at, &n);
    if (!io->write(io->ctx, buf, n, at)) return false;
  }
  for (uint64_t j = from; j <= sf_shift_last(s); j++) {
    sf_shift_chunk(s, j, &at, &n);
    if (!io->read(io->ctx, buf, n, at + s->by) || !io->write(io->ctx, buf, n, at)) return false;
  }
  return true;
}

// Gives the part past the old end its final bytes before any old byte is overwritten, from the
// old end upwards (filler where the gap reaches past the old end, then the last `size` bytes of
// the tail), and flushes them with the new length: a crash or a kill from here on finds the new
// length and no zeros past the old end.
bool sf_fill_new_end(sf_io *f, unsigned char *buf, const unsigned char *filler, uint64_t pos,
                     uint64_t size) {
  uint64_t filesize = f->edit->old_len;
  uint64_t gap_end = pos + size;
  uint64_t end = filesize + size, o = filesize;
  if (o < gap_end) {
    if (!sf_write_filler(f, filler, o, filesize - pos, gap_end - o, nullptr)) return false;
    o = gap_end;
  }
  sf_shift_io io = sf_shift_io_of(f);
  for (; o < end;) {
    uint32_t s = static_cast<uint32_t>(end - o < sf_piece ? end - o : sf_piece);
    if (!sf_read_at(f, buf, s, o - size) || !io.write(f, buf, s, o)) return false;
    o += s;
  }
  return sf_io_flush(f);
}

// Undoes a failed ins whose chunks from `from` on have moved (and chunk from - 1 too, half,
// when the buffer still holds it: own_chunk). Its transfers say nothing of their own: one line
// tells when the file could not be put back. Then the length the edit added goes, and the blocks it
// reserved; while moved bytes are not all back, the file keeps its length, since past the
// old end they may be the only copy.
void sf_shift_undo(sf_io *f, const sf_shift *shift, unsigned char *buf, uint64_t from,
                   bool own_chunk, sf_reservation *r) {
  f->undoing = true;
  sf_shift_io io = sf_shift_io_of(f);
  bool back = sf_edit_kept(f->edit) && sf_shift_back(shift, &io, buf, from, own_chunk);
  if (!back) {
    sf_edit_not_put_back(f->edit);
    return;
  }
  sf_undo_edit(f, r);
}
