// SPDX-License-Identifier: MIT
// What the room's files tell each other, and the pure planning functions the unit tests call;
// snipr never includes it. Grouped by the file that defines each; the contract stands there.
#pragma once

#include "safefile.h"

// ---- output.cpp -------------------------------------------------------------------------------
int sf_names_std_stream(const char *name);  // 1: standard output, 2: standard error, else 0
int sf_is_std_stream(const struct stat *st);

// ---- paths.cpp --------------------------------------------------------------------------------
int sf_lookup_at(const char *name, char **path, char **base);
void sf_lookup_done(int dir, char *path);
bool sf_find_file(const char *name, int *dir_fd, char **base_name);
int sf_open_other(const char *name, int flags, struct stat *before, const struct stat *target);
bool sf_same_file(const struct stat *a, const struct stat *b);
bool sf_path_leads_to(const char *name, const struct stat *st);
int sf_open_target(const char *name, bool writing, int *fd, struct stat *st);
bool sf_lock(int fd, bool exclusive, const char *name);
bool sf_lock_target(int fd, bool exclusive, const char *name, int *unlocked, bool *reopened);
bool sf_claim_output(int fd, const char *name, struct stat *st);

// ---- lease.cpp --------------------------------------------------------------------------------
enum sf_lease_result { sf_lease_held = 1, sf_lease_refused, sf_lease_none };
sf_lease_result sf_lease_take(int fd, const char *name);
bool sf_lease_broken(int fd);
void sf_lease_drop(int fd);

// ---- signals.cpp ------------------------------------------------------------------------------
void sf_drop_on_signal(int dir_fd, const char *name);
// The ending-signal handler reads only this flag before it unlinks the name, so the name must have
// been given through sf_drop_on_signal first.
void sf_temp_made(bool made);
bool sf_temp_is_made();

// ---- progress.cpp -----------------------------------------------------------------------------
void sf_progress_tick(uint64_t n);
void sf_progress_cut();  // safe in a signal handler
size_t sf_progress_format(char *out, size_t cap, const char *verb, const char *name,
                          const char *what, uint64_t done, uint64_t total, double seconds,
                          unsigned cols, bool utf8);  // pure

// ---- space.cpp --------------------------------------------------------------------------------
enum sf_reserve_result {
  // sf_reserve_edit undoes the edit after failed, but not after refused, where nothing was taken;
  // unsupported falls back to plain writes when the caller asked for that.
  sf_reserve_done = 1,
  sf_reserve_refused,
  sf_reserve_failed,
  sf_reserve_unsupported
};
// Returning false ends the walk and makes sf_walk_holes return false. A callback may fill the hole
// it is given, since the walk goes on from that hole's end.
typedef bool (*sf_hole_fn)(void *ctx, uint64_t at, uint64_t len);
// With past_end set, punch_range first truncates the file to at, then punches; noted holes are
// only punched.
typedef void (*sf_range_fn)(void *ctx, uint64_t at, uint64_t len, bool past_end);
// The limit is checked before anything is noted or allocated. r->tail is set before its own
// fallocate, so a call that fails half-way is still given back.
sf_reserve_result sf_reserve(sf_reservation *r, int fd, const char *name, uint64_t off,
                             uint64_t end, uint64_t filesize);
// 1048576 new bytes need 1052672; below 256 the division adds nothing.
uint64_t sf_space_need(uint64_t new_bytes);                              // pure
// With 4096-byte blocks, growing from 5000 to 9000 takes 12288 - 8192 = 4096 bytes; growing to
// 8000 stays in the last block and takes 0.
uint64_t sf_tail_bytes(uint64_t end, uint64_t filesize, uint64_t block);  // pure
// avail is 0 when fstatfs failed, which would refuse any new byte, so sf_reserve_edit asks only
// when r->measured is set.
bool sf_room_for(const sf_reservation *r, const char *name, uint64_t new_bytes);
// A hole noted at 4096 for 8192 bytes, with from 8192, is given as 8192 for 4096; one that ends at
// or below from is skipped. The tail ignores from.
void sf_give_back_ranges(const sf_reservation *r, uint64_t filesize, uint64_t from,
                         sf_range_fn fn, void *ctx);  // pure
// The errno of 0 keeps sf_reserve_edit's caller from a second message, and when realloc fails the
// ranges noted so far stay valid for the undo.
bool sf_note_reserved(sf_reservation *r, uint64_t at, uint64_t len);
// An empty range returns true without a call. True does not prove that every hole was found: where
// seeking fails, the rest counts as data. The tmpfs walk shares one static page table, so walks
// must not overlap or nest.
bool sf_walk_holes(int fd, uint64_t from, uint64_t to, sf_hole_fn fn, void *ctx);
// Mode 0 also lengthens a file when the range passes its end; FALLOC_FL_KEEP_SIZE prevents that.
bool sf_allocate(int fd, int mode, uint64_t at, uint64_t len);
bool sf_datasync(int fd);
// In a hole SEEK_DATA answers a later offset or fails, and past the end it fails, so both give
// false.
bool sf_is_data(int fd, uint64_t at);
// Compares the present size with e->len, so a lengthening write not passed to sf_edit_wrote would
// look like another program's change.
bool sf_edit_kept(sf_edit *e);
// Only raises len: with len 100, a write ending at 80 leaves it at 100.
void sf_edit_wrote(sf_edit *e, uint64_t end);
bool sf_edit_restore_length(sf_edit *e);
void sf_edit_not_put_back(const sf_edit *e);  // the one "could not be put back" line

// ---- stream.cpp -------------------------------------------------------------------------------
bool sf_write_at(sf_io *f, const unsigned char *b, uint32_t n, uint64_t off);
bool sf_out_at(sf_out *o, uint64_t at);

// ---- shift.cpp --------------------------------------------------------------------------------
uint64_t sf_shift_last(const sf_shift *s);
// With pos 100, end 1100 and chunk 400, chunk 2 is the last, at 900 with 200 bytes; with end 900
// it is empty.
void sf_shift_chunk(const sf_shift *s, uint64_t j, uint64_t *at, uint32_t *len);  // pure
// The held chunk is written first because the loop reuses buf. With from 0, held must be false, as
// there is no chunk before it.
bool sf_shift_back(const sf_shift *s, const sf_shift_io *io, unsigned char *buf, uint64_t from,
                   bool held);

// ---- insert.cpp -------------------------------------------------------------------------------
struct sf_insert {
  uint64_t at;    // pos rounded down to the block: where the new blocks go in
  uint64_t head;  // bytes from at to pos
  uint64_t size;  // bytes inserted, a whole number of blocks
};
enum sf_insert_result { sf_insert_opened = 1, sf_insert_untaken, sf_insert_failed };
const uint64_t sf_insert_max_block = 65536;
bool sf_insert_plan(uint64_t pos, uint64_t size, uint64_t filesize, uint64_t block,
                    sf_insert *p);  // pure
bool sf_insert_fits(int fd, uint64_t pos, uint64_t size, uint64_t filesize, sf_insert *p);
sf_insert_result sf_insert_open(sf_edit *e, const sf_insert *p);
bool sf_insert_flush(sf_edit *e);
bool sf_insert_close(sf_edit *e, const sf_insert *p);

// ---- collapse.cpp -----------------------------------------------------------------------------
uint32_t sf_collapse_most_extents(uint64_t block);                                // pure
bool sf_collapse_plan(uint64_t pos, uint64_t size, uint64_t filesize, uint64_t block);  // pure

// ---- carry.cpp --------------------------------------------------------------------------------
typedef bool (*sf_copy_fn)(void *ctx, uint64_t from, uint64_t at, uint64_t len);
bool sf_carry(int src, uint64_t from, int dst, uint64_t at, uint64_t len, sf_copy_fn copy,
              void *ctx);

// ---- replace.cpp ------------------------------------------------------------------------------
bool sf_dir_takes_rename(const sf_replace *rp);
void sf_watch(sf_replace *rp);
void sf_unwatch(sf_replace *rp);
bool sf_target_changed(const sf_replace *rp);
int sf_make_temp(sf_replace *rp);
bool sf_carry_early_flags(const sf_replace *rp, int t);
void sf_drop_temp(sf_replace *rp, int t);
bool sf_replace_target(sf_replace *rp, int t);
bool sf_still_in_place(const sf_replace *rp);

// ---- rebuild.cpp ------------------------------------------------------------------------------
bool sf_replace_kept(sf_replace *rp);
