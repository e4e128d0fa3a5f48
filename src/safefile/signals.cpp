// SPDX-License-Identifier: MIT
// Held signals: while an edit writes into its file, every signal whose default action ends the
// process waits until the result line is out; a temporary file is removed before such a signal
// acts; a SIGPIPE that a write raised is taken back.

#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "common/ending.h"
#include "sf_internal.h"

// ---- Held signals: the calls this file gives ----------------------------------------------------
// sf_signals_begin, once at start: SIGXFSZ is ignored (a file-size limit then shows as a failed
// write), and the signals whose default action ends the process are listed, with those the
// caller had ignored, which stay ignored. sf_hold_signals blocks them all while an edit writes,
// sf_release_signals lets them through again; sf_end_by_held_signal, at the very end, gives them
// their default action back and lets through any that came meanwhile, so it ends the program.
// sf_drop_on_signal has each of them remove the temporary file name in dir_fd (name must stay
// valid) before it acts, while sf_temp_made(true) says the file exists; sf_temp_is_made tells.
// sf_hold_pipe holds SIGPIPE around writes to a pipe, so a reader that quit shows as a failed
// write (EPIPE); sf_release_pipe takes a SIGPIPE raised meanwhile back when take_back, and
// restores the mask.

// Every signal whose default action ends the process (common/ending.h) is held while an edit
// writes into the target, and ends with the temporary file removed.
static int temp_dir = -1;                   // the temporary file's directory, for the handler
static const char *temp_name = nullptr;     // and its name there
static volatile sig_atomic_t temp_made = 0; // temp_name exists and is ours to remove

// Holds nest: the first blocks the ending signals and keeps the mask it found, the last
// release puts exactly that mask back, so an inner hold (making the temporary file) never ends
// an outer one, and a signal the parent had blocked stays blocked.
static int hold_depth = 0;
static sigset_t mask_before_hold;

void sf_signals_begin() {
  // A file-size limit then shows as a failed write, reported, instead of killing an edit;
  // listed as ignored below, it stays so.
  signal(SIGXFSZ, SIG_IGN);
  kit_end_list();
}

static void signal_set(sigset_t *set) {
  sigemptyset(set);
  for (int k = 0; k < kit_end_nsigs; k++)
    if (!kit_end_ignored[k]) sigaddset(set, kit_end_sigs[k]);
}

// While an edit writes into the target, an interrupt waits until the result line is out.
void sf_hold_signals() {
  if (hold_depth++ > 0) return;
  sigset_t set;
  signal_set(&set);
  sigprocmask(SIG_BLOCK, &set, &mask_before_hold);
}

void sf_release_signals() {
  if (hold_depth == 0 || --hold_depth > 0) return;
  sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

// The run is over: a signal held meanwhile now ends the program with its own default action,
// so the caller sees the real cause. Signals the caller had ignored stay ignored, and those it
// had blocked stay blocked.
void sf_end_by_held_signal() {
  kit_end_default();
  if (hold_depth > 0) {
    hold_depth = 1;
    sf_release_signals();
  }
}

// An interrupted replacement leaves nothing behind: the temporary file goes before the signal
// acts.
static void drop_temp() {
  if (temp_made) unlinkat(temp_dir, temp_name, 0);
}

void sf_drop_on_signal(int dir_fd, const char *name) {
  temp_dir = dir_fd;
  temp_name = name;
  kit_on_end(drop_temp);
}

void sf_temp_made(bool made) { temp_made = made ? 1 : 0; }

bool sf_temp_is_made() { return temp_made != 0; }

// A pipe or FIFO whose reader has gone refuses a write like a full disk: with SIGPIPE held the
// write fails with EPIPE and is reported, and the signal it raised is taken back instead of
// ending the run once it is let through.
void sf_hold_pipe(sf_pipe_hold *h) {
  sigset_t pipe_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipe_set, &h->old);
  h->was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
}

void sf_release_pipe(sf_pipe_hold *h, bool take_back) {
  sigset_t pipe_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  struct timespec none = {0, 0};
  if (take_back && !h->was_pending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE))
    sigtimedwait(&pipe_set, nullptr, &none);
  sigprocmask(SIG_SETMASK, &h->old, nullptr);
}
