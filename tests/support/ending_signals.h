// SPDX-License-Identifier: MIT
// The signals the tests send to show that a program copes with every signal
// whose default ends it: the programs' own table (whose completeness a unit
// test proves against the kernel), with the real-time range cut down to its
// two ends and one signal between them, since each row costs a program run.
#pragma once

#include <string>
#include <vector>

struct SigRow {
  int sig;
  std::string name;  // "HUP", "RTMIN+5", "RTMAX"
};
std::vector<SigRow> ending_signals_to_send();
