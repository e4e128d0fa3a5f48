// SPDX-License-Identifier: MIT
// Moving the bytes from a position to the end of a file further towards the end, in place,
// chunk by chunk, and putting the moved chunks back when a transfer fails part-way.

#include "safefile.h"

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
// Each range is asked for once: *low is where the ranges asked for so far begin.
static const uint32_t ahead_chunks = 16;

static void read_ahead(const sf_shift *s, const sf_shift_io *io, uint64_t at, uint64_t *low) {
  uint64_t span = static_cast<uint64_t>(ahead_chunks) * s->chunk;
  uint64_t from = at - s->pos > span ? at - span : s->pos;
  if (!io->advise || from >= *low) return;
  io->advise(io->ctx, from, *low - from);
  *low = from;
}

// From the last chunk to the first: each chunk is read whole into buf before it is written, so
// nothing is overwritten before it has moved, whatever the distance. Ordered, a chunk about to
// land on old bytes whose copies are not yet on disk waits for a flush of what moved so far
// (low is then the lowest source on disk).
bool sf_shift_up(const sf_shift *s, const sf_shift_io *io, unsigned char *buf, uint64_t *failed,
                 bool *held) {
  uint64_t low = s->top, moved_low = s->top, asked = s->top;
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
    bool got = io->read(io->ctx, buf, n, at);
    if (asked > at) asked = at;  // this chunk has been read
    read_ahead(s, io, at, &asked);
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
