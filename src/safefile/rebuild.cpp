// SPDX-License-Identifier: MIT
// An edit through a new file: the edited file is built beside the target and renamed in, so
// that the target is either as it was or as the edit makes it. A full disk or a quota then
// fails in the new file, and the target keeps every byte.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "sf_internal.h"

// While a replacement copies: no other program has changed the target, nor begun to open it
// for writing where a lease is held; checked before each write of the copy, so that such a
// program is seen at once, and is kept waiting no longer than one piece. Said once.
bool sf_replace_kept(sf_replace *rp) {
  if (rp->changed) return false;
  if (!sf_target_changed(rp)) return true;
  sf_printf("%s was changed by another program meanwhile\n", rp->name);
  rp->changed = true;
  return false;
}

// What a rebuild copies with: the target, the stream into the new file, and the pass.
struct s_rebuild {
  sf_io *src;
  sf_out *o;
  sf_pass *p;
  uint64_t at;  // the target's next byte not yet copied or skipped
};

// Copies n bytes of the target from off on into the new file, leaving its holes as holes:
// the data ranges go through the output stream, a hole moves the new file's position on, so
// those blocks are never written. Only the range itself is searched for holes.
static bool copy_up_to_hole(void *ctx, uint64_t hole, uint64_t len) {
  s_rebuild *r = static_cast<s_rebuild *>(ctx);
  if (hole > r->at && !sf_pass_to(r->p, r->src, r->at, static_cast<uint32_t>(hole - r->at), r->o))
    return false;
  if (!sf_out_flush(r->o)) return false;
  if (lseek(r->o->to->fd, static_cast<off_t>(len), SEEK_CUR) < 0) {
    sf_fail(errno, "cannot seek in %s", r->o->to->name);
    return false;
  }
  sf_out_begin(r->o, r->o->to);
  sf_progress_tick(len);
  r->at = hole + len;
  return true;
}

static bool copy_kept(s_rebuild *r, uint64_t off, uint32_t n) {
  r->at = off;
  uint64_t end = off + n;
  if (!sf_walk_holes(r->src->fd, off, end, copy_up_to_hole, r)) return false;
  return r->at >= end || sf_pass_to(r->p, r->src, r->at, static_cast<uint32_t>(end - r->at), r->o);
}

// Puts len bytes of the target from `from` on into the new file at `at`, through the output
// stream, which then goes on from there.
static bool copy_piece(void *ctx, uint64_t from, uint64_t at, uint64_t len) {
  s_rebuild *r = static_cast<s_rebuild *>(ctx);
  return sf_out_at(r->o, at) && copy_kept(r, from, static_cast<uint32_t>(len)) &&
         sf_out_flush(r->o);
}

// Carries len bytes of the target from `from` on into the new file at `at`: the blocks the
// file system can share between the two are cloned, the rest copied with its holes kept.
static bool carry_kept(s_rebuild *r, uint64_t from, uint64_t at, uint64_t len) {
  return sf_carry(r->src->fd, from, r->o->to->fd, at, len, copy_piece, r);
}

// The file to replace is the very one the kernel opened, found in its own directory: rp->dir_fd
// and rp->base_name (for the caller to close and free).
static bool found_in_place(sf_replace *rp) {
  errno = 0;
  if (!sf_find_file(rp->name, &rp->dir_fd, &rp->base_name)) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
      sf_fail(errno, "cannot open the directory of %s", rp->name);
    else
      sf_printf("%s was replaced by another program meanwhile\n", rp->name);
    return false;
  }
  return sf_still_in_place(rp);
}

// Bytes 0 to pos - 1 of the target, then what fill writes (put bytes), then the target's bytes
// from pos + cut on: the new file's length is known before the first byte is written.
bool sf_rebuild(sf_replace *rp, bool writing, uint64_t pos, uint64_t cut, uint64_t put,
                sf_put_fn fill, void *ctx, sf_out *o, sf_pass *p) {
  uint64_t filesize = static_cast<uint64_t>(rp->st.st_size), rest = pos + cut;
  uint64_t len = pos + put + (rest < filesize ? filesize - rest : 0);
  if (!found_in_place(rp) || !sf_dir_takes_rename(rp)) return false;
  // A program that holds the target open for writing would go on writing into the old file
  // once it is replaced: the lease is granted only where there is none, and it is held until
  // after the rename, so that one that opens the target for writing meanwhile is seen.
  if (!writing) {
    sf_lease_result got = sf_lease_take(rp->fd, rp->name);
    if (got == sf_lease_refused) return false;
    rp->leased = got == sf_lease_held;
  }
  sf_watch(rp);
  int t = sf_make_temp(rp);
  if (t < 0) {
    sf_unwatch(rp);
    if (rp->leased) sf_lease_drop(rp->fd);
    return false;
  }
  // A file system takes the no-copy-on-write flag only on an empty file: it goes on first.
  // Then the new file gets its whole length before any byte is written, so that no write
  // extends it: a file system that reserves room past the end of a file at each extending
  // write (xfs) would otherwise fill every hole that follows with such room, and a sparse file
  // of many holes would run the disk full.
  bool ok = sf_carry_early_flags(rp, t);
  if (ok && ftruncate(t, static_cast<off_t>(len)) != 0) {
    sf_fail(errno, "cannot write %s", rp->temp_name);
    ok = false;
  }
  sf_io src = {rp->fd, rp->name, nullptr, false, 0};
  sf_io made = {t, rp->temp_name, nullptr, false, 0};
  sf_out_begin(o, &made);
  o->watch = rp;
  o->unstarted = 0;
  s_rebuild r = {&src, o, p, 0};
  ok = ok && carry_kept(&r, 0, 0, pos) && sf_replace_kept(rp) &&
       (put == 0 || (sf_out_at(o, pos) && fill(ctx))) &&
       (rest >= filesize || carry_kept(&r, rest, pos + put, filesize - rest)) && sf_out_flush(o);
  o->watch = nullptr;
  o->to = nullptr;
  if (!ok) {
    sf_drop_temp(rp, t);
  } else if (!sf_replace_target(rp, t)) {
    if (sf_temp_is_made()) sf_drop_temp(rp, -1);
    ok = false;
  }
  // Let go only now: a program that began to open the target meanwhile goes on, and finds the
  // target as it was when the edit failed.
  if (rp->leased) sf_lease_drop(rp->fd);
  rp->leased = false;
  sf_unwatch(rp);
  return ok;
}
