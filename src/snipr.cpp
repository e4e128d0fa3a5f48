// SPDX-License-Identifier: MIT
// snipr: one target file, one command per run. It grows the file by filler bytes, inserts
// filler at a position, removes a range, copies a range out to a new file, overwrites the file
// from a position on with another file, or counts one byte value. Every line it prints goes to
// standard output; the exit status says whether an operation ran at all. The machinery that
// keeps the files safe (checked output, paths, opens and locks, space, held signals, the checked
// data path, replacing a file) lives in src/safefile/, which knows no command.

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/streams.h"
#include "safefile/safefile.h"

// ---- Command table and working state ----------------------------------------------------------

struct s_cmdi {
  char str[10];       // the command word
  int8_t params;      // how many parameters must follow it
  bool edits;         // it changes the target, so it takes the exclusive lock: two runs never
                      // edit one file at once, while reading alongside each other is fine
};

enum e_cmds : int16_t {
  cmd_grow = 0,
  cmd_ins = 1,
  cmd_rem = 2,
  cmd_get = 3,
  cmd_chc = 4,
  cmd_sef = 5,
  cmd_count = 6,  // the table's length
  cmd_none = -1   // no command word matched
};

static const s_cmdi cmdi[cmd_count] = {{"grow", 1, true}, {"ins", 2, true}, {"rem", 2, true},
                                       {"get", 3, false}, {"chc", 1, false}, {"sef", 2, true}};

// The five names the program has always used stay plain globals, on purpose: every operation
// reads them as it always has. The rest of the working state is grouped by what it serves.
static int file = -1;                       // the target: open for reading, and for writing
                                            // too once an edit writes into it
static uint32_t filesize = 0;               // its size as measured by Init, never again
static char *file_name = nullptr;           // the target path exactly as typed
static unsigned char *Buf = nullptr;        // work buffer: the zeros a reservation writes
static unsigned char *EmptyBuf = nullptr;   // filler: byte k holds '0' + k % 10

// The target beyond those names: where the file its path leads to lives, and how Init found it.
struct s_target {
  bool exclusive;          // the command edits the target: no one else may
  struct stat st;          // the target as Init found it
  int read_fd;             // the target as opened for reading, which holds the lock, once
                           // file is the one opened for writing; else -1
  bool writable;           // file is open for writing already (a lock that needed it)
  int unlocked;            // why the target could not be locked at all, or 0
  sf_replace replacing;    // rem, and ins or sef through a new file: the target, its place and
                           // the temporary file
};
static s_target target = {false, {}, -1, false, 0,
                           {-1, nullptr, AT_FDCWD, nullptr, {}, "", -1, false, false}};

// An in-place edit (grow, ins, sef) under way.
struct s_edit {
  sf_edit check;           // the length it has given the target so far, and whether another
                           // program changed it meanwhile
  sf_io io;                // the target as the edit writes it: every transfer checked by check
  sf_reservation reserved; // what this edit reserved in the target
};
static s_edit edit = {};

// The stream that gathers the chunks written to a file, and the pass that moves a range into
// it; the pass's buffer serves the commands as their piece buffer too.
static sf_out out = {};
static sf_pass in = {};

// ---- Standard output --------------------------------------------------------------------------

// Before anything is opened, fds 0, 1 and 2 are made to exist, so no file this run opens can
// become a standard stream and take the output meant for it.
static bool std_fds_open() { return kit_std_fds_open(); }

// ---- Messages and numbers ---------------------------------------------------------------------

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

// ---- The target, for an edit ------------------------------------------------------------------

// A target that could not be locked at all is said once the command's own line is out.
static void say_unlocked() { sf_say_unlocked(file_name, target.unlocked); }

// Before an edit writes into the target itself: no other program has it open for writing (a
// lease could be had, where one can be had at all), and then it is opened for writing. The
// lease cannot be kept while this run writes the file, since its own descriptor counts as a
// writer: a program that opens the file for writing after this check is not seen by it.
static bool open_for_writing() {
  if (target.writable) return true;
  int w = -1;
  if (!sf_lease_check(file, file_name) || !sf_open_for_writing(file, file_name, &w)) return false;
  target.read_fd = file;
  file = w;
  target.writable = true;
  return true;
}

// Back to the descriptor opened for reading, after an edit in place that did not take place:
// the lease a copy then asks for must not find this run's own descriptor for writing.
static void drop_writing() {
  if (target.read_fd < 0) return;
  close(file);
  file = target.read_fd;
  target.read_fd = -1;
  target.writable = false;
}

// ---- Checks shared by the size-changing operations --------------------------------------------

static bool pos_in_file(uint32_t pos) {
  if (pos <= filesize) return true;
  sf_printf("pos %lu is past end of file (size %lu)\n", ul(pos), ul(filesize));
  return false;
}

static bool result_fits(uint32_t size) {
  if (static_cast<uint64_t>(filesize) + size <= 0xFFFFFFFFu) return true;
  sf_printf("file would grow past 4294967295 bytes\n");
  return false;
}

// An in-place edit begins: signals wait until its result line is out, and every write into the
// target from here on is checked against the length the edit gives it.
static void begin_edit() {
  sf_hold_signals();
  edit.check = {file, file_name, filesize, filesize, false};
  edit.io = {file, file_name, &edit.check, false, 0};
}

// Before the first byte of an in-place edit moves, makes sure that it can write every byte
// from off to end (the part past the old end is new): the file-size limit allows the last
// write, the holes of the range get blocks, and the new part is reserved past the end
// without changing the file's length, so a run killed outright leaves no zeros there.
static bool reserve(uint64_t off, uint64_t end, bool by_writing) {
  return sf_reserve_edit(&edit.io, &edit.reserved, off, end, by_writing, Buf, EmptyBuf);
}

// ---- Size-changing operations -----------------------------------------------------------------

// size filler bytes into the output stream (ctx: a uint32_t size): grow's new end, and the gap
// of an ins that builds a new file.
static bool put_filler(void *ctx) {
  uint32_t size = *static_cast<uint32_t *>(ctx);
  for (uint32_t i = 0; i < size / 10000; i++)
    if (!sf_out_put(&out, EmptyBuf, 10000)) return false;
  return sf_out_put(&out, EmptyBuf, size % 10000);
}

static int16_t GrowFile(uint32_t size) {
  sf_printf("Grow %lu\n", ul(size));
  say_unlocked();
  if (!result_fits(size)) return 0;
  if (size == 0) return 1;
  if (!open_for_writing()) return 0;
  begin_edit();
  uint64_t end = static_cast<uint64_t>(filesize) + size;
  bool tail_data = sf_edit_tail_is_data(&edit.check);
  if (!reserve(filesize, end, false)) return 0;
  sf_progress_begin("grow", file_name, "written", size);
  // The filler goes out through the gathering buffer from the old end on.
  bool ok = lseek(file, static_cast<off_t>(filesize), SEEK_SET) >= 0;
  if (!ok) sf_fail(errno, "cannot seek in %s", file_name);
  sf_out_begin(&out, &edit.io);
  ok = ok && put_filler(&size) && sf_out_flush(&out);
  if (!ok) {
    sf_undo_edit(&edit.io, &edit.reserved);
    return 0;
  }
  return sf_edit_done(&edit.check, end, tail_data) ? 1 : 0;
}

// Builds the edited file beside the target and renames it in: bytes 0 to pos - 1 of the
// target, then what fill writes (put bytes), then the target's bytes from pos + cut on.
static bool replace_target(uint32_t pos, uint64_t cut, uint64_t put, sf_put_fn fill, void *ctx) {
  target.replacing = {file, file_name, AT_FDCWD, nullptr, target.st, "", -1, false, false};
  return sf_rebuild(&target.replacing, target.writable, pos, cut, put, fill, ctx, &out, &in);
}

// From this gap on, the move waits for a flush each time a chunk would land on old bytes whose
// copy is not yet on disk, so that a power cut loses no byte: one flush per 4 MiB moved costs
// about half as much again as the move alone, in cache; one per MiB three times as much, one
// per piece four. Below it a power cut can leave the moved range mixed.
static const uint32_t ordered_gap = 16 * sf_piece;

// In place, where the file system shifts whole blocks itself, only the new blocks and the one
// pos lies in are written; elsewhere the tail moves on through the pass buffer, the part past
// the old end first, and should a transfer fail, the chunks already moved go back.
static int16_t InsertNothingIntoFile(uint32_t pos, uint32_t size) {
  sf_printf("Insert nothing %lu %lu\n", ul(pos), ul(size));
  say_unlocked();
  if (!pos_in_file(pos) || !result_fits(size)) return 0;
  if (size == 0) return 1;  // every byte would be rewritten in its own place
  uint64_t end = static_cast<uint64_t>(filesize) + size;
  if (!sf_overwrites_in_place(file, pos, filesize)) {
    sf_progress_begin("ins", file_name, "copied", end);
    return replace_target(pos, 0, size, put_filler, &size) ? 1 : 0;
  }
  if (!open_for_writing()) return 0;
  begin_edit();
  int by_blocks = sf_insert_blocks(&edit.io, in.buf, EmptyBuf, pos, size);
  if (by_blocks >= 0) return static_cast<int16_t>(by_blocks);
  if (!reserve(pos, end, true)) return 0;
  sf_progress_begin("ins", file_name, "moved", filesize - pos + static_cast<uint64_t>(size));
  if (pos < filesize && !sf_fill_new_end(&edit.io, in.buf, EmptyBuf, pos, size)) {
    sf_undo_edit(&edit.io, &edit.reserved);
    return 0;
  }
  // The fill has put the tail's top (from filesize - size on) past the old end already, so only
  // the bytes below it still move; a gap that reaches past the old end had the whole tail
  // moved by the fill.
  uint64_t gap_end = static_cast<uint64_t>(pos) + size;
  bool moved = gap_end >= filesize;
  uint64_t top = moved ? pos : filesize - size;
  sf_shift shift = {pos, filesize, size, sf_piece, size >= ordered_gap, top};
  sf_shift_io io = sf_shift_io_of(&edit.io);
  uint64_t failed = 0;
  bool held = false;
  if (!moved && !sf_shift_up(&shift, &io, in.buf, &failed, &held)) {
    sf_shift_undo(&edit.io, &shift, in.buf, failed + 1, held, &edit.reserved);
    return 0;
  }
  // The filler past the old end is in place since the fill: only the gap's part inside the old
  // length is written now (at the very end there was no fill, and the filler is all of it).
  uint32_t inside = pos < filesize ? min_u32(size, filesize - pos) : size;
  if ((shift.ordered && !sf_io_flush(&edit.io)) ||
      !sf_write_filler(&edit.io, EmptyBuf, pos, 0, inside, nullptr)) {
    sf_shift_undo(&edit.io, &shift, in.buf, 0, false, &edit.reserved);
    return 0;
  }
  return sf_edit_done(&edit.check, end, false) ? 1 : 0;
}

// rem of whole blocks where the file system takes them out of the file itself, in one change a
// crash leaves whole or not at all: the same file keeps its name, and no byte moves. 1 done,
// 0 failed (said), -1 when the copy is to take the edit (nothing changed).
static int RemoveBlocksFromFile(uint32_t pos, uint32_t size) {
  if (!sf_collapse_fits(file, pos, size, filesize)) return -1;
  // An edit in place: a file another program holds open for writing is refused here, before
  // it changes under that program.
  if (!open_for_writing()) return 0;
  begin_edit();
  sf_collapse_result got = sf_collapse(&edit.check, pos, size);
  if (got == sf_collapse_untaken) {
    sf_release_signals();
    drop_writing();
    return -1;
  }
  if (got != sf_collapse_done) return 0;
  return sf_edit_done(&edit.check, static_cast<uint64_t>(filesize) - size, false) ? 1 : 0;
}

static int16_t RemovePartFromFile(uint32_t pos, uint32_t size) {
  sf_printf("Remove part pos %lu size %lu\n", ul(pos), ul(size));
  say_unlocked();
  if (!pos_in_file(pos)) return 0;
  if (size == 0 || pos == filesize) return 1;  // nothing to take out
  // A range that reaches past the end, also past 32 bits, cuts the file at pos.
  uint64_t end = static_cast<uint64_t>(pos) + size;
  uint64_t len = end >= filesize ? pos : filesize - size;
  int by_blocks = end < filesize ? RemoveBlocksFromFile(pos, size) : -1;
  if (by_blocks >= 0) return static_cast<int16_t>(by_blocks);
  sf_progress_begin("rem", file_name, "copied", len);
  return replace_target(pos, size, 0, nullptr, nullptr) ? 1 : 0;
}

// ---- Range transfers and byte count -----------------------------------------------------------

static int16_t ExtractPartToOtherFile(uint32_t pos, uint32_t size, const char *file2name) {
  sf_printf("Get part of file1 pos %lu size %lu to file [%s]\n", ul(pos), ul(size), file2name);
  say_unlocked();
  if (static_cast<uint64_t>(pos) + size > filesize) {
    sf_printf("selection is out of file\n");
    return 0;
  }
  struct stat st;
  bool made = false;
  int file2 = sf_open_copy(file2name, &target.st, &st, &made);
  if (file2 < 0) return 0;
  // A pipe or FIFO whose reader has gone refuses the write like a full disk: SIGPIPE is held
  // meanwhile, so the write fails with EPIPE and is reported, and the signal the write raised
  // is taken back instead of ending the run once it is let through.
  sf_pipe_hold held_pipe;
  sf_hold_pipe(&held_pipe);
  sf_io from = {file, file_name, nullptr, false, 0}, to = {file2, file2name, nullptr, false, 0};
  sf_out_begin(&out, &to);
  // Bytes that go to a terminal would land in the middle of a progress line there.
  if (isatty(file2) != 1) sf_progress_begin("get", file_name, "copied", size);
  bool ok = S_ISREG(st.st_mode) ? sf_carry_out(&in, &from, pos, size, &out)
                                : sf_pass_to(&in, &from, pos, size, &out);
  sf_release_pipe(&held_pipe, !ok);
  // The copy reaches the disk before Ok, and with it the name when this run created the file.
  ok = ok && sf_flush_copy(file2, file2name, made);
  if (!sf_close(file2) && ok) {
    sf_fail(errno, "cannot write %s", file2name);
    ok = false;
  }
  return ok ? 1 : 0;
}

// What a sef that failed part-way has done: the bytes that reached the target, exactly, so
// that the patch can be finished or undone.
static void say_what_sef_wrote(uint32_t pos, const char *file2name) {
  if (out.done == 0) {
    sf_printf("no byte of %s was overwritten\n", file_name);
    return;
  }
  sf_printf(
      "bytes %llu to %llu of %s now hold bytes 0 to %llu of %s; the rest of %s is unchanged\n",
      static_cast<unsigned long long>(pos), static_cast<unsigned long long>(pos + out.done - 1),
      file_name, static_cast<unsigned long long>(out.done - 1), file2name, file_name);
}

// sef where the target's bytes are not rewritten in place: the second file's bytes go into the
// new file. A second file that shrank meanwhile fails the read, and the target stays as it was.
struct s_file2 {
  sf_io io;
  uint32_t size;
};
static bool put_file2(void *ctx) {
  s_file2 *f = static_cast<s_file2 *>(ctx);
  return sf_pass_to(&in, &f->io, sf_at_pos, f->size, &out);
}

static int16_t SetDataFromFile(uint32_t pos, const char *file2name) {
  sf_printf("Set data at pos %lu from file[%s]\n", ul(pos), file2name);
  say_unlocked();
  struct stat st;
  int file2 = sf_open_source(file2name, &target.st, &st);
  if (file2 < 0) return 0;
  uint64_t f2s = static_cast<uint64_t>(st.st_size);
  if (pos + f2s > filesize) {
    sf_printf("File would not fit. Grow it first\n");
    close(file2);
    return 0;
  }
  if (f2s > 0 && !sf_overwrites_in_place(file, pos, pos + f2s)) {
    s_file2 f = {{file2, file2name, nullptr, false, 0}, static_cast<uint32_t>(f2s)};
    sf_progress_begin("sef", file_name, "copied", filesize);
    bool ok = replace_target(pos, f2s, f2s, put_file2, &f);
    close(file2);
    return ok ? 1 : 0;
  }
  if (!open_for_writing()) {
    close(file2);
    return 0;
  }
  begin_edit();
  // Holes of a sparse target get their blocks before the first byte changes.
  if (f2s > 0 && !reserve(pos, pos + f2s, true)) {
    close(file2);
    return 0;
  }
  bool ok = true;
  if (lseek(file, static_cast<off_t>(pos), SEEK_SET) < 0) {
    sf_fail(errno, "cannot seek in %s", file_name);
    ok = false;
  }
  // The bytes land in one run from pos on, a stream like a new file's, piece by piece.
  sf_out_begin(&out, &edit.io);
  sf_progress_begin("sef", file_name, "copied", f2s);
  sf_io from = {file2, file2name, nullptr, false, 0};
  ok = ok && sf_pass_to(&in, &from, sf_at_pos, static_cast<uint32_t>(f2s), &out);
  close(file2);
  if (!ok) {
    // Nothing foreseeable is left to fail here (the second file shrank or could not be read,
    // the disk failed): there is no copy to go back to, so say exactly what changed. A target
    // that another program cut meanwhile is left as that program made it.
    if (edit.check.changed) return 0;
    say_what_sef_wrote(pos, file2name);
    sf_give_back(file, &edit.reserved, filesize, pos + out.done);
    return 0;
  }
  return sf_edit_done(&edit.check, filesize, false) ? 1 : 0;
}

// Counts ch over n bytes of b, n a multiple of 16. Sixteen byte-wide counters, one per lane,
// so the compiler turns the inner loop into one vector compare and add at -O2; a block of
// 255 steps cannot take a counter past 255, and only then are the lanes summed.
static uint32_t count_blocks(const unsigned char *b, uint32_t n, unsigned char ch) {
  uint32_t c = 0;
  for (uint32_t i = 0; i < n;) {
    unsigned char k[16] = {};
    uint32_t stop = i + min_u32(255 * 16, n - i);
    for (; i < stop; i += 16)
      for (uint32_t j = 0; j < 16; j++) k[j] = static_cast<unsigned char>(k[j] + (b[i + j] == ch));
    for (uint32_t j = 0; j < 16; j++) c += k[j];
  }
  return c;
}

// The file is read into the pass's buffer in pieces of 128 KiB, at offsets that are multiples of
// that: reads of 10000 bytes cost more than the counting, and a piece of half the buffer is
// still in the processor's cache when it is counted (256 KiB pieces take a tenth longer). The
// kernel is told the reads go forward, so a cold file is read ahead in larger steps. The last
// piece is padded with a byte that is not ch up to a whole step of the count.
static const uint32_t count_piece = sf_piece / 2;

static int16_t CountCharsInFile(unsigned char ch) {
  say_unlocked();  // chc has no line of its own before its count
  static_assert(count_piece % 16 == 0, "the count takes whole steps of 16 bytes");
  posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
  sf_io src = {file, file_name, nullptr, false, 0};
  uint32_t c = 0;
  for (uint32_t p = 0, s = 0; p < filesize; p += s) {
    s = min_u32(count_piece, filesize - p);
    if (!sf_read_at(&src, in.buf, s, p)) return 0;
    uint32_t whole = (s + 15) / 16 * 16;
    memset(in.buf + s, ch ^ 1, whole - s);
    c += count_blocks(in.buf, whole, ch);
  }
  sf_printf("Found %lu occurences of char 0x%X\n", ul(c), static_cast<unsigned>(ch));
  return 1;
}

// ---- Set-up and tear-down ---------------------------------------------------------------------

static int16_t Init(const char *filename) {
  file_name = strdup(filename);
  Buf = static_cast<unsigned char *>(malloc(10000));
  EmptyBuf = static_cast<unsigned char *>(malloc(10000));
  if (!file_name || !Buf || !EmptyBuf) {
    sf_printf("Not enough memory\n");
    return 0;
  }
  for (int k = 0; k < 10000; k++) EmptyBuf[k] = static_cast<unsigned char>('0' + k % 10);

  if (!sf_open_locked(filename, target.exclusive, &file, &target.st, &target.unlocked,
                      &target.writable))
    return 0;
  // Positions and sizes are 32-bit numbers: a larger file could not be described.
  if (static_cast<uint64_t>(target.st.st_size) > 0xFFFFFFFFu) {
    sf_printf("File [%s] is too large: 4294967296 bytes or more\n", filename);
    return 0;
  }
  filesize = static_cast<uint32_t>(target.st.st_size);
  return 1;
}

// Closes the target after an edit wrote into it: a file system may report a failed write only
// here. An interrupted close has closed the file all the same.
static bool close_written() {
  int fd = file;
  file = -1;
  if (fd < 0 || sf_close(fd)) return true;
  sf_fail(errno, "cannot write %s", file_name);
  return false;
}

static int16_t DeInit() {
  if (file >= 0) close(file);
  if (target.read_fd >= 0) close(target.read_fd);
  target.read_fd = -1;
  free(Buf);
  free(EmptyBuf);
  sf_close_dir(target.replacing.dir_fd);
  free(target.replacing.base_name);
  free(file_name);
  file = -1;
  Buf = EmptyBuf = nullptr;
  target.replacing.dir_fd = AT_FDCWD;
  target.replacing.base_name = file_name = nullptr;
  return 1;
}

// ---- main -------------------------------------------------------------------------------------

static void usage() {
  sf_printf("SnipKit (by snipkit-dev@example.org)\n");
  sf_printf("Usage:\n");
  sf_printf(" snipr [filename] grow [size] - adds trash to eof\n");
  sf_printf(" snipr [filename] ins [pos] [size] - adds trash to (pos)\n");
  sf_printf(" snipr [filename] rem [pos] [size] - removes data\n");
  sf_printf(" snipr [filename] get [pos] [size] [filename2] - gets data into file2\n");
  sf_printf(" snipr [filename] chc [ch(number)] - counts occurences of char in file\n");
  sf_printf(" snipr [filename] sef [pos] [filename2] - set data at pos from file\n");
}

// The end of every run: a result the caller could not be shown is a failure (status 1), and a
// signal held meanwhile then ends the program by its own default action.
static int finish(int status) {
  if (!sf_stdout_end()) status = 1;
  sf_end_by_held_signal();
  return status;
}

int main(int argc, char **argv) {
  e_cmds cmd = cmd_none;
  int16_t res = 0;

  if (!std_fds_open()) return 1;
  sf_stdout_begin();
  sf_signals_begin();

  // Asked for, the usage text is a success; a target of that name is ./--help.
  if (argc >= 2 && strcmp(argv[1], "--help") == 0) {
    usage();
    return finish(0);
  }
  if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
    sf_printf("SnipKit %s\n", SNIPKIT_VERSION);
    return finish(0);
  }
  if (argc < 3) {
    usage();
    return finish(1);
  }
  for (int16_t i = 0; i < cmd_count; i++) {
    if (strcmp(cmdi[i].str, argv[2]) == 0) {
      cmd = static_cast<e_cmds>(i);
      break;
    }
  }
  // The target is opened first: an unknown command word is told only for a target that opens.
  target.exclusive = cmd != cmd_none && cmdi[cmd].edits;
  if (!Init(argv[1])) {
    sf_printf("Error initing\n");
    DeInit();
    return finish(1);
  }
  if (cmd == cmd_none) {
    sf_printf("unknown command!\n");
    DeInit();
    return finish(1);
  }
  if (argc < cmdi[cmd].params + 3) {
    sf_printf("%i more params required\n", cmdi[cmd].params + 3 - argc);
    DeInit();
    return finish(1);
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
  // A target opened for writing may have been written: its close is checked.
  if (target.writable && !close_written()) res = 0;
  sf_progress_end();
  sf_printf(res == 1 ? "Ok\n" : "Error\n");
  DeInit();
  return finish(0);
}
