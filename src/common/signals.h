// SPDX-License-Identifier: MIT
// The signals whose default action ends a process, for every program of the
// kit that must do something first: the terminal layer gives the terminal
// back, snipr holds them while an edit writes and removes rem's temporary
// file. One table, so the programs cannot drift apart.
#pragma once

#include <signal.h>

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
