// SPDX-License-Identifier: MIT
// Screen memory, printing at the cursor, the glyphs, and the frames that put
// the memory on a terminal, checked by playing them on a strict model of one.
#include <gtest/gtest.h>
#include <iconv.h>

#include <stdio.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "con_internal.h"
#include "console.h"
#include "vt_model.h"

namespace {

using Vt = VtModel;

// Runs con_present with standard output going to a file and returns its bytes.
std::string present() {
  fflush(stdout);
  int saved = dup(1);
  FILE *f = tmpfile();
  dup2(fileno(f), 1);
  con_present();
  dup2(saved, 1);
  close(saved);
  std::string out;
  rewind(f);
  int c;
  while ((c = fgetc(f)) != EOF) out += static_cast<char>(c);
  fclose(f);
  return out;
}

unsigned char char_at(int col, int row) { return con_screen[(row - 1) * CON_ROW_BYTES + (col - 1) * 2]; }
unsigned char attr_at(int col, int row) { return con_screen[(row - 1) * CON_ROW_BYTES + (col - 1) * 2 + 1]; }

// The character bytes of a row, trailing blanks removed.
std::string row_text(int row) {
  std::string s;
  for (int c = 1; c <= CON_COLS; c++) s += static_cast<char>(char_at(c, row));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Starts from a clear screen that the terminal (model) already shows.
struct ScreenTest : ::testing::Test {
  Vt vt;
  void SetUp() override {
    con_clear();
    use_terminal(CON_COLS, CON_ROWS);
  }
  void TearDown() override {
    screen_fix_size(0, 0);
    screen_read_caps();
  }
  // A terminal of cols x rows, showing the memory as it is: one of the full
  // set, or a VT100 (no delete or insert of cells, no hidden cursor).
  void use_terminal(int cols, int rows, bool vt100 = false) {
    screen_fix_size(cols, rows);
    screen_fix_caps(!vt100, !vt100, 1);
    con_redraw_all = 1;
    vt = Vt(cols, rows, vt100);
    vt.play(present());
  }
  // The model shows the memory cell for cell where it fits, blanks past the
  // 80x25 screen in a larger terminal, and the cursor hidden, or on a VT100
  // where the console's is.
  void expect_in_step(int col, int row) {
    ASSERT_TRUE(vt.errors.empty()) << vt.errors[0];
    for (int r = 1; r <= vt.rows; r++)
      for (int c = 1; c <= vt.cols; c++)
        ASSERT_EQ(vt.grid[static_cast<size_t>(r - 1)][static_cast<size_t>(c - 1)],
                  r <= CON_ROWS && c <= CON_COLS ? con_glyph(char_at(c, r)) : " ")
            << "col " << c << " row " << r;
    EXPECT_EQ(vt.cursor_visible, vt.vt100);
    if (vt.vt100) {
      EXPECT_EQ(vt.x + 1, col);
      EXPECT_EQ(vt.y + 1, row);
    }
  }
};

// ---- Printing into the memory ------------------------------------------------

TEST_F(ScreenTest, PrintingFollowsTheCursorAndNeverWrapsOrScrolls) {
  struct Case {
    const char *name;
    int col, row;
    const char *text;
    std::vector<std::pair<int, std::string>> rows;  // row number, its text
    int end_col, end_row;                            // cursor as the terminal shows it
  } cases[] = {
      {"text at the cursor", 5, 3, "abc", {{3, "    abc"}}, 8, 3},
      {"newline goes to column 1 of the next row", 10, 2, "ab\ncd", {{2, "         ab"}, {3, "cd"}}, 3, 3},
      {"text past column 80 is dropped", 78, 4, "12345", {{4, std::string(77, ' ') + "123"}, {5, ""}}, 80, 4},
      {"newline in row 25 scrolls nothing", 1, 25, "last\nmore", {{25, "last"}, {1, ""}, {24, ""}}, 5, 25},
      {"carriage return goes to column 1", 4, 6, "xyz\rA", {{6, "A  xyz"}}, 2, 6},
      {"control bytes are stored as bytes", 1, 7, "\x07\x1b\x08", {{7, "\x07\x1b\x08"}}, 4, 7},
  };
  for (bool vt100 : {false, true}) {
    use_terminal(CON_COLS, CON_ROWS, vt100);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (vt100 ? " on a VT100" : ""));
      con_clear();
      con_goto(c.col, c.row);
      EXPECT_EQ(con_printf("%s", c.text), static_cast<int>(strlen(c.text)));
      for (const auto &r : c.rows) EXPECT_EQ(row_text(r.first), r.second) << "row " << r.first;
      vt.play(present());
      expect_in_step(c.end_col, c.end_row);
    }
  }
}

TEST_F(ScreenTest, PrintReturnsTheFormattedCountAlsoForLongText) {
  EXPECT_EQ(con_printf("%5d|", 42), 6);
  std::string longer(1000, 'q');
  con_goto(1, 2);
  EXPECT_EQ(con_printf("%s!", longer.c_str()), 1001);
  EXPECT_EQ(row_text(2), std::string(80, 'q'));
  EXPECT_EQ(row_text(3), "");
}

TEST_F(ScreenTest, PutStoresOnlyTheCharacterByteAndIgnoresCellsOffTheScreen) {
  con_put(0, 1, 'x');
  con_put(81, 1, 'x');
  con_put(1, 0, 'x');
  con_put(1, 26, 'x');
  for (int r = 1; r <= CON_ROWS; r++) EXPECT_EQ(row_text(r), "") << r;
  con_put(80, 25, 0xFF);
  con_put(1, 1, 0x00);
  EXPECT_EQ(char_at(80, 25), 0xFF);
  EXPECT_EQ(attr_at(80, 25), 0x07);
  EXPECT_EQ(char_at(1, 1), 0x00);
  EXPECT_EQ(attr_at(1, 1), 0x07);
}

// ---- Frames ----------------------------------------------------------------------

TEST_F(ScreenTest, FirstFrameErasesAndSendsOnlyCellsThatAreNotBlank) {
  con_goto(1, 1);
  con_printf("%11u%11u", 0u, 4294967295u);
  con_put(80, 25, 'Z');
  con_goto(27, 23);
  con_redraw_all = 1;
  std::string frame = present();
  EXPECT_EQ(frame.rfind("\x1b[?25l\x1b[r\x1b[?6l\x1b[m\x1b[H\x1b[2J", 0), 0u);
  EXPECT_LT(frame.size(), 60u) << frame;
  vt.play(frame);
  expect_in_step(27, 23);
}

// The cursor is hidden once by the first frame, so a moved cursor sends
// nothing; on a terminal that cannot hide it, the move alone.
TEST_F(ScreenTest, UnchangedFrameSendsNothingAndCursorMoveOnlyTheMove) {
  for (bool vt100 : {false, true}) {
    SCOPED_TRACE(vt100 ? "VT100" : "full set");
    con_goto(1, 1);
    use_terminal(CON_COLS, CON_ROWS, vt100);
    EXPECT_EQ(present(), "");
    con_goto(27, 23);
    std::string frame = present();
    EXPECT_EQ(frame, vt100 ? "\x1b[23;27H" : "");
    vt.play(frame);
    expect_in_step(27, 23);
    EXPECT_EQ(present(), "");
  }
}

// Other output between two frames (a message, a background job's echo)
// moves the terminal's cursor: the next frame still lands in place, since it
// starts from an absolute address.
TEST_F(ScreenTest, FrameAfterTheCursorWasMovedElsewhereLandsInPlace) {
  con_goto(1, 23);
  con_printf("ps: %10u (%8Xh)", 0u, 0u);
  con_goto(27, 23);
  vt.play(present());
  for (unsigned pos = 1; pos <= 12; pos++) {
    SCOPED_TRACE(pos);
    vt.play(pos % 2 ? "\x1b[24H" : "\x1b[3;40H");  // where a stray line leaves it
    con_goto(1, 23);
    con_printf("ps: %10u (%8Xh)", pos, pos);
    con_goto(27, 23);
    vt.play(present());
    expect_in_step(27, 23);
    if (HasFatalFailure()) return;
  }
}

TEST_F(ScreenTest, ChangedCellsTravelWithTheCheapestMoves) {
  struct Case {
    const char *name;
    std::vector<std::pair<int, int>> cells;  // col, row changed
    int cursor_col, cursor_row;
    size_t most;  // bytes the frame may take
  } cases[] = {
      // address (8) + glyph
      {"one cell", {{40, 12}}, 1, 1, 9},
      // The two changed digits of the position line after a one-byte move.
      {"two cells of a row", {{14, 23}, {24, 23}}, 27, 23, 40},
      {"cells a few apart are written through", {{10, 5}, {12, 5}, {13, 5}}, 1, 1, 30},
      {"bottom right cell", {{80, 25}}, 80, 25, 32},
      {"last column then the next row", {{80, 3}, {1, 4}}, 2, 4, 36},
      // A line feed goes down a row in the same column.
      {"one cell above the other", {{14, 5}, {14, 6}}, 1, 1, 14},
  };
  unsigned char next = 'A';
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &cell : c.cells) con_put(cell.first, cell.second, next++);
    con_goto(c.cursor_col, c.cursor_row);
    std::string frame = present();
    EXPECT_LE(frame.size(), c.most) << frame;
    vt.play(frame);
    expect_in_step(c.cursor_col, c.cursor_row);
  }
}

TEST_F(ScreenTest, RandomChangesKeepTheTerminalInStep) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 800; round++) {
    SCOPED_TRACE(round);
    if (round == 400) use_terminal(CON_COLS, CON_ROWS, true);  // the rest on a VT100
    switch (rng() % 4) {
      case 0:  // a few cells anywhere
        for (int k = rng() % 6; k >= 0; k--)
          con_put(1 + static_cast<int>(rng() % 80), 1 + static_cast<int>(rng() % 25),
                  static_cast<unsigned char>(rng()));
        break;
      case 1:  // whole rows of any bytes
        for (int k = rng() % 4; k >= 0; k--) {
          int row = 1 + static_cast<int>(rng() % 25);
          for (int col = 1; col <= 80; col++) con_put(col, row, static_cast<unsigned char>(rng()));
        }
        break;
      case 2:  // text through the cursor, with blanks in it
        con_goto(1 + static_cast<int>(rng() % 80), 1 + static_cast<int>(rng() % 25));
        con_printf("%11u%7d  %c", static_cast<unsigned>(rng()), static_cast<int>(rng() % 2000) - 1000,
                   static_cast<char>('a' + rng() % 26));
        break;
      default:
        if (rng() % 8 == 0) con_clear();
        if (rng() % 8 == 0) con_redraw_all = 1;
        if (rng() % 8 == 0) vt.play("\x1b[" + std::to_string(1 + rng() % 25) + "H");  // moved by others
    }
    // The cursor may stand one past the edge after printing; it shows at the edge.
    int col = 1 + static_cast<int>(rng() % 81), row = 1 + static_cast<int>(rng() % 25);
    con_goto(col, row);
    vt.play(present());
    expect_in_step(col > 80 ? 80 : col, row);
    if (HasFatalFailure()) return;
  }
}

// ---- Rows shifted by the terminal --------------------------------------------

TEST(ConsoleVtModel, DeletesAndInsertsCellsAsATerminalDoes) {
  struct Case {
    const char *name;
    std::string bytes;
    const char *row;  // row 1 afterwards, on a terminal 8 columns wide
    int col;          // cursor column afterwards
  } cases[] = {
      {"delete one", "abcdefgh\x1b[1;3H\x1b[P", "abdefgh ", 3},
      {"delete three", "abcdefgh\x1b[1;2H\x1b[3P", "aefgh   ", 2},
      {"delete past the end", "abcdefgh\x1b[1;7H\x1b[9P", "abcdef  ", 7},
      {"insert one", "abcdefgh\x1b[1;3H\x1b[@", "ab cdefg", 3},
      {"insert two", "abcdefgh\x1b[H\x1b[2@", "  abcdef", 1},
      {"insert past the end", "abcdefgh\x1b[1;8H\x1b[5@", "abcdefg ", 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Vt vt(8, 2);
    vt.play(c.bytes);
    ASSERT_TRUE(vt.errors.empty()) << vt.errors[0];
    std::string row;
    for (const std::string &g : vt.grid[0]) row += g;
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(vt.x + 1, c.col);
  }
  // After a glyph in the last column terminals differ on where a delete acts.
  Vt vt(8, 2);
  vt.play("abcdefgh\x1b[P");
  EXPECT_FALSE(vt.errors.empty());
}

// The rows of a table of fixed-width cells, moved by one cell as after a
// one-byte move, and rows of glyphs moved by one and by 16: the terminal
// shifts them and only the cells that come in are written, at every width.
TEST_F(ScreenTest, RowsMovedSidewaysAreShiftedByTheTerminal) {
  std::mt19937 rng(7);
  unsigned char bytes[200];
  for (unsigned char &b : bytes) b = static_cast<unsigned char>(rng());
  // Row 3: 19 bytes at `from` as %4u with a letter in column 80; rows 5 and
  // 6: 160 bytes at `from` as glyphs.
  auto draw = [&](int from) {
    con_goto(1, 3);
    for (int k = 0; k < 19; k++) con_printf("%4u", bytes[from + k]);
    con_put(80, 3, 'B');
    for (int j = 0; j < 160; j++) con_put(1 + j % 80, 5 + j / 80, bytes[from + j]);
    con_goto(27, 23);
  };
  struct Case {
    const char *name;
    int from, to;
    std::vector<std::string> sequences;  // the shifts the frame must use
    size_t most;                         // bytes the frame may take at 80 columns
  } cases[] = {
      // Without shifts each of these takes more than 400 bytes.
      {"one byte on", 20, 21, {"\x1b[4P", "\x1b[P"}, 75},
      {"one byte back", 21, 20, {"\x1b[4@", "\x1b[@"}, 75},
      {"16 bytes on: the glyph rows", 4, 20, {"\x1b[16P"}, 210},
      {"16 bytes back: the glyph rows", 20, 4, {"\x1b[16@"}, 210},
  };
  for (int cols : {80, 120, 60, -80}) {  // -80: a VT100 of 80 columns, without shifts
    const bool vt100 = cols < 0;
    cols = cols < 0 ? -cols : cols;
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(cols) + " columns" + (vt100 ? ", VT100" : ""));
      con_clear();
      use_terminal(cols, 25, vt100);
      draw(c.from);
      vt.play(present());
      draw(c.to);
      std::string frame = present();
      if (!vt100) {
        for (const std::string &seq : c.sequences) EXPECT_NE(frame.find(seq), std::string::npos) << seq;
      }
      if (cols == 80 && !vt100) {
        EXPECT_LE(frame.size(), c.most);
      }
      vt.play(frame);
      expect_in_step(cols < 27 ? cols : 27, 23);
      if (HasFatalFailure()) return;
    }
  }
}

// A row that is mostly blank with a few glyphs moved by one (the glyph rows
// of a header full of NULs), and a table row moved by four of its cells of
// 11 columns (the longs after Right or Left): shifted too, whatever the
// width. On a VT100 the same frames come without shifts and still show the
// new rows.
TEST_F(ScreenTest, RowsOfBlanksAndWideMovesAreShiftedToo) {
  auto sparse = [](int first) {
    std::string r(80, '\0');
    for (int c = first; c <= 80; c += 20) r[size_t(c - 1)] = '\x01';
    return r;
  };
  auto longs = [](unsigned from) {
    char r[96];
    int n = 0;
    for (unsigned k = from; k < from + 7; k++) n += snprintf(r + n, sizeof r - size_t(n), "%11u", k * 2654435761u);
    return std::string(r);
  };
  struct Case {
    const char *name;
    std::string before, after;
    const char *sequence;  // the shift the frame must use
    size_t most;           // bytes the frame may take
  } cases[] = {
      {"few glyphs among NULs, one on", sparse(10), sparse(9), "\x1b[P", 12},
      {"few glyphs among NULs, one back", sparse(9), sparse(10), "\x1b[@", 12},
      {"four cells of 11 on", longs(0), longs(4), "\x1b[44P", 60},
      {"four cells of 11 back", longs(4), longs(0), "\x1b[44@", 60},
  };
  auto draw = [](const std::string &row) {
    for (size_t c = 0; c < row.size(); c++) con_put(int(c) + 1, 12, static_cast<unsigned char>(row[c]));
  };
  for (bool vt100 : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (vt100 ? " on a VT100" : ""));
      con_clear();
      use_terminal(CON_COLS, CON_ROWS, vt100);
      draw(c.before);
      vt.play(present());
      draw(c.after);
      std::string frame = present();
      if (!vt100) {
        EXPECT_NE(frame.find(c.sequence), std::string::npos) << frame;
        EXPECT_LE(frame.size(), c.most) << frame;
      }
      vt.play(frame);
      expect_in_step(1, 1);
      if (HasFatalFailure()) return;
    }
  }
}

// ---- Glyphs ------------------------------------------------------------------------

// Decodes one UTF-8 character; -1 unless s is exactly one well-formed character.
long one_code_point(const std::string &s) {
  if (s.empty()) return -1;
  unsigned char b = static_cast<unsigned char>(s[0]);
  size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || s.size() != len) return -1;
  long cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t i = 1; i < len; i++) {
    unsigned char t = static_cast<unsigned char>(s[i]);
    if ((t & 0xC0) != 0x80) return -1;
    cp = cp << 6 | (t & 0x3F);
  }
  const long least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return -1;
  return cp;
}

// The UTF-8 bytes of a code point below 10000h.
std::string utf8_of(long cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(ConsoleGlyphs, EveryByteIsOneCharacterOfItsCodePage) {
  std::set<long> seen;
  for (int b = 0; b < 256; b++) {
    SCOPED_TRACE(b);
    long cp = one_code_point(con_glyph(static_cast<unsigned char>(b)));
    ASSERT_GE(cp, 0x20);  // never a control character that would act on the terminal
    ASSERT_FALSE(cp >= 0x7F && cp < 0xA0);
    if (b >= 0x20 && b < 0x7F) {
      EXPECT_EQ(cp, b);
    }
    seen.insert(cp);
  }
  // All distinct, but for 00h which shows blank like the space.
  EXPECT_EQ(seen.size(), 255u);
  struct Known {
    unsigned char byte;
    long cp;
  } known[] = {{0x00, 0x20},   {0x01, 0x263A}, {0x07, 0x2022}, {0x0A, 0x25D9}, {0x0D, 0x266A},
               {0x1B, 0x2190}, {0x7F, 0x2302}, {0x80, 0x00C7}, {0x9E, 0x20A7}, {0xB0, 0x2591},
               {0xC5, 0x253C}, {0xDB, 0x2588}, {0xE1, 0x00DF}, {0xE6, 0x00B5}, {0xFE, 0x25A0},
               {0xFF, 0x00A0}};
  for (const Known &k : known) {
    SCOPED_TRACE(k.byte);
    EXPECT_EQ(one_code_point(con_glyph(k.byte)), k.cp);
  }
}

// Every entry against sources of its own: the C library's converter from code
// page 437 for 80h-FFh, ASCII for 20h-7Eh, and for the 33 control bytes the
// symbols the PC's text screen draws, listed here (00h shows blank).
TEST(ConsoleGlyphs, AllBytesMatchTheCodePageFromIndependentSources) {
  const long controls[33] = {
      0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00-07
      0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08-0F
      0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10-17
      0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18-1F
      0x2302};                                                         // 7F
  iconv_t cd = iconv_open("UTF-8", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1))
    GTEST_SKIP() << "the C library has no CP437 converter to compare with";
  for (int b = 0; b < 256; b++) {
    SCOPED_TRACE(b);
    std::string want;
    if (b < 0x20) {
      want = utf8_of(controls[b]);
    } else if (b == 0x7F) {
      want = utf8_of(controls[32]);
    } else if (b < 0x7F) {
      want = std::string(1, static_cast<char>(b));
    } else {
      char in[1] = {static_cast<char>(b)}, out[8];
      char *ip = in, *op = out;
      size_t il = 1, ol = sizeof out;
      ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
      want.assign(out, static_cast<size_t>(op - out));
    }
    EXPECT_EQ(con_glyph(static_cast<unsigned char>(b)), want);
  }
  iconv_close(cd);
}

}  // namespace
