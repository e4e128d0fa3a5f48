// SPDX-License-Identifier: MIT
// Small helpers the snipr tests share: the filler snipr writes, file sizes,
// directory listings, and a monotonic clock for spreading signals over a run.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The bytes snipr writes as filler: a run of n bytes reading 0123456789 0123...
std::string filler(size_t n);
// The size of the file at path, -1 when it cannot be measured.
off_t file_size(const std::string &path);
// Names in a directory, without "." and "..", sorted bytewise.
std::vector<std::string> dir_entries(const std::string &dir);
// Seconds on the monotonic clock, and a sleep of that many (nothing for s <= 0).
double now_seconds();
void sleep_seconds(double s);
