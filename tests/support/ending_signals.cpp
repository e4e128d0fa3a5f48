// SPDX-License-Identifier: MIT
#include "ending_signals.h"

#include <signal.h>
#include <string.h>

#include "common/ending.h"

// Turns the table of fixed signals into number-and-name rows, using the number as the name where
// sigabbrev_np returns null, then appends three real-time signals.
std::vector<SigRow> ending_signals_to_send() {
  std::vector<SigRow> rows;
  for (int sig : kit_fixed_ending_signals) {
    const char *abbrev = sigabbrev_np(sig);
    rows.push_back({sig, abbrev ? abbrev : std::to_string(sig)});
  }
  rows.push_back({SIGRTMIN, "RTMIN"});
  rows.push_back({SIGRTMIN + 5, "RTMIN+5"});
  rows.push_back({SIGRTMAX, "RTMAX"});
  return rows;
}
