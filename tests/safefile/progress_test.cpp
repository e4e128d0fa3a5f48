// SPDX-License-Identifier: MIT
// The progress line's text: sizes, percent, time left, and its fit to the terminal's width.
#include <gtest/gtest.h>

#include <string>

#include "safefile/sf_internal.h"

namespace {

std::string line(const char *verb, const char *name, const char *what, uint64_t done,
                 uint64_t total, double seconds, unsigned cols) {
  char b[4096];
  size_t n = sf_progress_format(b, sizeof b, verb, name, what, done, total, seconds, cols, true);
  EXPECT_EQ(n, std::string(b).size());
  return std::string(b, n);
}

const uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;

TEST(SfProgress, FormatsSizesPercentAndTimeLeft) {
  struct Row {
    const char *name;
    uint64_t done, total;
    double seconds;
    const char *want;
  };
  const Row rows[] = {
      {"bytes, nothing done yet: no time left", 0, 1000, 1.0, "ins t.bin: 0 B of 1000 B moved, 0 %"},
      {"the edge of a KiB", 1023, 1024, 1.0, "ins t.bin: 1023 B of 1.0 KiB moved, 99 %, 1 s left"},
      {"one decimal cut, never 1024.0", MiB - 1, 3 * MiB, 2.0,
       "ins t.bin: 1023.9 KiB of 3.0 MiB moved, 33 %, 5 s left"},
      {"GiB, cut and not rounded", GiB + GiB / 4, 3 * GiB + GiB / 2, 31.0,
       "ins t.bin: 1.2 GiB of 3.5 GiB moved, 35 %, 56 s left"},
      {"minutes and seconds", GiB, 8 * GiB, 25.0, "ins t.bin: 1.0 GiB of 8.0 GiB moved, 12 %, 2 min 55 s left"},
      {"hours", MiB, 4 * GiB, 10.0, "ins t.bin: 1.0 MiB of 4.0 GiB moved, 0 %, 11 h 22 min left"},
      {"done", 5 * MiB, 5 * MiB, 3.0, "ins t.bin: 5.0 MiB of 5.0 MiB moved, 100 %, 0 s left"},
      {"more than the total counts as the total", 6 * MiB, 5 * MiB, 3.0,
       "ins t.bin: 5.0 MiB of 5.0 MiB moved, 100 %, 0 s left"},
      {"an empty edit is whole", 0, 0, 1.0, "ins t.bin: 0 B of 0 B moved, 100 %"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(line("ins", "t.bin", "moved", row.done, row.total, row.seconds, 80), row.want);
  }
}

// The line stays a column short of the width; a long name keeps its end behind "...", cut
// between characters; a terminal too narrow for the figures gets the line's start.
TEST(SfProgress, FitsTheTerminalWidth) {
  const std::string longname = std::string(100, 'd') + "/\xc3\xa9t\xc3\xa9.bin";  // été.bin
  std::string l = line("get", longname.c_str(), "copied", 512, 1024, 1.0, 60);
  EXPECT_EQ(l, "get ...ddd/\xc3\xa9t\xc3\xa9.bin: 512 B of 1.0 KiB copied, 50 %, 1 s left");
  size_t cols = 0;
  for (unsigned char c : l) cols += (c & 0xC0) != 0x80;
  EXPECT_EQ(cols, 59u);
  // Columns, not bytes: the two-byte é takes one.
  l = line("get", longname.c_str(), "copied", 512, 1024, 1.0, 56);
  EXPECT_EQ(l, "get ...\xc3\xa9t\xc3\xa9.bin: 512 B of 1.0 KiB copied, 50 %, 1 s left");
  EXPECT_EQ(line("get", "x.bin", "copied", 512, 1024, 1.0, 20), "get ...: 512 B of 1");
  EXPECT_EQ(line("get", "x.bin", "copied", 512, 1024, 1.0, 0), "");
}

// The name is escaped whole and measured in columns: a line end and every control byte as
// text, bytes that are no UTF-8 and C1 controls in octal, a wide character two columns and
// never cut in two; where the terminal takes no UTF-8, every byte past ASCII in octal.
TEST(SfProgress, EscapesTheNameWholeAndMeasuresItInColumns) {
  struct Row {
    const char *name;
    std::string file;
    unsigned cols;
    bool utf8;
    std::string want;
  };
  const std::string zhong = "\xe4\xb8\xad";  // two columns
  std::string wide;
  for (int k = 0; k < 20; k++) wide += zhong;
  const std::string figures = ": 512 B of 1.0 KiB copied, 50 %, 1 s left";  // 41 columns
  const Row rows[] = {
      {"line end, tab, escape", "a\nb\tc\x1b", 80, true, "get a\\nb\\tc\\033" + figures},
      {"no UTF-8: a stray continuation, a cut sequence, an overlong form",
       "\x80x\xe4\xb8y\xc0\xafz", 80, true, "get \\200x\\344\\270y\\300\\257z" + figures},
      {"a C1 control, DEL", "\xc2\x9b\x7f", 80, true, "get \\302\\233\\177" + figures},
      {"wide characters whole, an odd room", wide, 58, true,
       "get ..." + zhong + zhong + zhong + zhong + figures},
      {"no UTF-8 terminal", "\xc3\xa9" + zhong, 80, false,
       "get \\303\\251\\344\\270\\255" + figures},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    char b[4096];
    size_t n = sf_progress_format(b, sizeof b, "get", row.file.c_str(), "copied", 512, 1024, 1.0,
                                  row.cols, row.utf8);
    EXPECT_EQ(std::string(b, n), row.want);
  }
}

}  // namespace
