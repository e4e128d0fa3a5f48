// SPDX-License-Identifier: MIT
// Held signals: while an edit writes into its file, every signal whose default action ends the
// process waits until the result line is out; a temporary file is removed before such a signal
// acts; a SIGPIPE that a write raised is taken back.

#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "common/signals.h"
#include "safefile.h"

// Every signal whose default action ends the process (common/signals.h): held while an edit
// writes into the target, and the end of a temporary file. Listed at start, since the
// real-time signals' numbers are known only then.
static int held_sigs[KIT_ENDING_MAX];
static int held_count = 0;
static bool sig_ignored[KIT_ENDING_MAX];    // ignored by whoever started us: they stay ignored

static int temp_dir = -1;                   // the temporary file's directory, for the handler
static const char *temp_name = nullptr;     // and its name there
static volatile sig_atomic_t temp_made = 0; // temp_name exists and is ours to remove

void sf_signals_begin() {
  // A file-size limit then shows as a failed write, reported, instead of killing an edit;
  // recorded as ignored below, it stays so.
  signal(SIGXFSZ, SIG_IGN);
  held_count = kit_ending_signals(held_sigs, KIT_ENDING_MAX);
  for (int k = 0; k < held_count; k++) {
    struct sigaction old;
    sig_ignored[k] = sigaction(held_sigs[k], nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
  }
}

static void signal_set(sigset_t *set) {
  sigemptyset(set);
  for (int k = 0; k < held_count; k++) sigaddset(set, held_sigs[k]);
}

// While an edit writes into the target, an interrupt waits until the result line is out.
void sf_hold_signals() {
  sigset_t set;
  signal_set(&set);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void sf_release_signals() {
  sigset_t set;
  signal_set(&set);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// The run is over: a signal held meanwhile now ends the program with its own default action,
// so the caller sees the real cause. Signals the caller had ignored stay ignored.
void sf_end_by_held_signal() {
  for (int k = 0; k < held_count; k++)
    if (!sig_ignored[k]) signal(held_sigs[k], SIG_DFL);
  sf_release_signals();
}

// An interrupted replacement leaves nothing behind: its progress line and its temporary file
// go, then the signal acts.
static void drop_temp_and_die(int sig) {
  sf_progress_cut();
  if (temp_made) unlinkat(temp_dir, temp_name, 0);
  signal(sig, SIG_DFL);
  raise(sig);
}

void sf_drop_on_signal(int dir_fd, const char *name) {
  temp_dir = dir_fd;
  temp_name = name;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = drop_temp_and_die;
  sigemptyset(&sa.sa_mask);
  for (int k = 0; k < held_count; k++)
    if (!sig_ignored[k]) sigaction(held_sigs[k], &sa, nullptr);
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
