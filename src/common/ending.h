// SPDX-License-Identifier: MIT
// The signals whose default action ends a process, for every program of the
// kit that must do something first: the terminal layer gives the terminal
// back, snipr holds them while an edit writes, cuts its progress line and
// removes a temporary file. One table and one handler, so the programs and
// the parts of one program cannot drift apart or undo each other's handlers.
#pragma once

#include <signal.h>
#include <string.h>

// The fixed ones, the faults included (a handler can still give the terminal
// back before the fault ends the program as it would have). SIGKILL is not
// here: nothing can catch it. Signals that not every platform has are named
// only where they exist. The real-time signals end a process too; their
// numbers are known only at run time (SIGRTMIN is a call in the C library),
// so kit_ending_signals adds them.
static const int kit_fixed_ending_signals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGSEGV, SIGUSR1,
    SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

enum {
  KIT_FIXED_ENDING = sizeof kit_fixed_ending_signals / sizeof kit_fixed_ending_signals[0],
  // Room for the whole list: Linux has 33 real-time signals at most.
  KIT_ENDING_MAX = KIT_FIXED_ENDING + 64
};

// Every signal whose default action ends the process: the fixed table, then
// SIGRTMIN to SIGRTMAX. Writes at most room numbers to out and returns how
// many it wrote; KIT_ENDING_MAX is always room enough.
static inline int kit_ending_signals(int *out, int room) {
  int n = 0;
  for (int k = 0; k < KIT_FIXED_ENDING && n < room; k++) out[n++] = kit_fixed_ending_signals[k];
  for (int sig = SIGRTMIN; sig <= SIGRTMAX && n < room; sig++) out[n++] = sig;
  return n;
}

// ---- What runs before an ending signal acts --------------------------------
// One handler serves every ending signal. kit_on_end adds an action to the
// ones it runs (at most KIT_END_ACTIONS, each added once); the first call
// gives the handler to every ending signal that was not ignored at start (one
// ignored by whoever started the program stays ignored). An action must be
// async-signal-safe and harmless when it has nothing to do, since it runs for
// any ending signal from then on. The handler runs the actions, the last added
// first, then gives the signal its default action back and raises it again,
// unblocked, so the parent sees the real cause of the end. kit_end_default
// gives every signal the handler has its default action back, for a program
// that is done tidying up; kit_end_was_ignored tells whether sig was ignored
// at start. Everything here is one copy per program (inline variables).
typedef void (*kit_end_fn)(void);
enum { KIT_END_ACTIONS = 4 };

inline kit_end_fn kit_end_actions[KIT_END_ACTIONS];
inline volatile sig_atomic_t kit_end_count = 0;
inline int kit_end_sigs[KIT_ENDING_MAX];
inline bool kit_end_ignored[KIT_ENDING_MAX];
inline int kit_end_nsigs = 0;  // 0 until the handler is given out

// Gives sig its default action and raises it, unblocked: an ending signal ends the process
// here; a stop stops it here, and the call returns once it is continued (or at once where the
// kernel does not stop the process), with sig still unblocked. Async-signal-safe.
inline void kit_raise_default(int sig) {
  signal(sig, SIG_DFL);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, sig);
  sigprocmask(SIG_UNBLOCK, &just, nullptr);
  raise(sig);
}

inline void kit_end_handler(int sig) {
  for (sig_atomic_t k = kit_end_count; k > 0; k--) kit_end_actions[k - 1]();
  kit_raise_default(sig);
}

// Lists the ending signals and which of them were ignored at start; once.
inline void kit_end_list(void) {
  if (kit_end_nsigs > 0) return;
  int n = kit_ending_signals(kit_end_sigs, KIT_ENDING_MAX);
  for (int k = 0; k < n; k++) {
    struct sigaction old;
    memset(&old, 0, sizeof old);
    kit_end_ignored[k] = sigaction(kit_end_sigs[k], nullptr, &old) == 0 &&
                         old.sa_handler == SIG_IGN;
  }
  kit_end_nsigs = n;
}

inline bool kit_end_was_ignored(int sig) {
  kit_end_list();
  for (int k = 0; k < kit_end_nsigs; k++)
    if (kit_end_sigs[k] == sig) return kit_end_ignored[k];
  return false;
}

inline bool kit_on_end(kit_end_fn fn) {
  bool first = kit_end_count == 0;
  for (sig_atomic_t k = 0; k < kit_end_count; k++)
    if (kit_end_actions[k] == fn) return true;
  if (kit_end_count == KIT_END_ACTIONS) return false;
  // Stored before it counts, so a signal in between never runs an empty slot.
  kit_end_actions[kit_end_count] = fn;
  kit_end_count = kit_end_count + 1;
  if (!first) return true;
  kit_end_list();
  // SA_RESTART: a handler that returns (it never does here, but a signal
  // held meanwhile is delivered on unblocking) must not fail a read or write.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = kit_end_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int k = 0; k < kit_end_nsigs; k++)
    if (!kit_end_ignored[k]) sigaction(kit_end_sigs[k], &sa, nullptr);
  return true;
}

inline void kit_end_default(void) {
  kit_end_list();
  for (int k = 0; k < kit_end_nsigs; k++)
    if (!kit_end_ignored[k]) signal(kit_end_sigs[k], SIG_DFL);
}
