// SPDX-License-Identifier: MIT
// The key decoder: terminal bytes in, the key bytes a program loop expects out.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "console.h"
#include "keys_reference.h"

namespace {

// "|" in a row's input stands for a pause: nothing came for a while. It is not
// a byte any row needs to type.
std::vector<int> decode(int mode, const std::string &input) {
  // A new state for each call, so nothing a row leaves open, such as a half-read sequence or a
  // paste without its end, leaks into the next row or the other mode.
  KeyState ks;
  keys_init(&ks, mode);
  std::vector<int> keys;
  // Room for the longest answer, a 0 and the code behind it. The random test below holds both
  // calls to that bound.
  unsigned char out[2];
  for (char c : input) {
    // The count is 0 while a sequence is still being read. For "\x1b[A" the viewer's decoder
    // answers 0, 0 and then 2, which puts 0 and 0x48 into the list.
    int n = c == '|' ? keys_pause(&ks, out) : keys_feed(&ks, static_cast<unsigned char>(c), out);
    for (int i = 0; i < n; i++) keys.push_back(out[i]);
  }
  // No pause is added at the end, so an ESC still held then is missing from the result. A row that
  // wants to see it must end in "|": "\x1b" gives nothing, "\x1b|" gives ESC.
  return keys;
}

// One input with the keys expected from it in each mode. Both the decoder and the reference
// decoder are run over these rows.
struct Row {
  const char *name;
  // A std::string and not a plain pointer, because one row carries a NUL in its middle and needs
  // its length given.
  std::string input;
  // An arrow, home, end or page key takes two entries here, the 0 and its code.
  std::vector<int> viewer;     // keys in viewer mode
  // Those keys give nothing here, while pasted text, which the viewer drops, is kept.
  std::vector<int> converter;  // keys in converter mode
};

// Except for ESC, these are the second bytes behind a 0. Alone they are letters: 0x48 is H, 0x4B
// is K, 0x4D is M and 0x50 is P, so only the leading 0 tells an arrow from typed text. That is why
// several rows type or paste those letters.
const int UP = 0x48, DOWN = 0x50, LEFT = 0x4B, RIGHT = 0x4D, ESC = 0x1B;
const int HOME = 0x47, END = 0x4F, PGUP = 0x49, PGDN = 0x51;

// Where a digit follows an escape such as "\x1b", the literal is split in two, since a hex escape
// takes in every hex digit behind it. A pause ends a sequence that has only got as far as ESC, ESC
// [ or ESC O, but not one already in its parameters: "\x1b[|A" types A, while "\x1b[1;|5A" is
// still up.
const Row rows[] = {
    {"up, csi", "\x1b[A", {0, UP}, {}},
    {"down, csi", "\x1b[B", {0, DOWN}, {}},
    {"right, csi", "\x1b[C", {0, RIGHT}, {}},
    {"left, csi", "\x1b[D", {0, LEFT}, {}},
    {"up, ss3", "\x1bOA", {0, UP}, {}},
    {"left, ss3", "\x1bOD", {0, LEFT}, {}},
    {"ctrl+up", "\x1b[1;5A", {0, UP}, {}},
    {"shift+down", "\x1b[1;2B", {0, DOWN}, {}},
    {"ctrl+right, old ss3 form", "\x1bO5C", {0, RIGHT}, {}},
    {"escape, then left at once", "\x1b\x1b[D", {ESC, 0, LEFT}, {ESC}},
    {"arrows back to back", "\x1b[A\x1bOB\x1b[1;3C", {0, UP, 0, DOWN, 0, RIGHT}, {}},
    {"f1, ss3", "\x1bOP", {}, {}},
    {"f1 with ctrl, ss3", "\x1bO5P", {}, {}},
    {"f5", "\x1b[15~", {}, {}},
    {"f7 (its final byte is no digit)", "\x1b[18~", {}, {}},
    {"home, vt220 and linux console", "\x1b[1~", {0, HOME}, {}},
    {"end, vt220 and linux console", "\x1b[4~", {0, END}, {}},
    {"home and end, rxvt", "\x1b[7~\x1b[8~", {0, HOME, 0, END}, {}},
    {"home and end, csi", "\x1b[H\x1b[F", {0, HOME, 0, END}, {}},
    {"home and end, ss3", "\x1bOH\x1bOF", {0, HOME, 0, END}, {}},
    {"ctrl+home, shift+end", "\x1b[1;5H\x1b[1;2F", {0, HOME, 0, END}, {}},
    {"home and end with modifiers, ~ form", "\x1b[1;5~\x1b[4;3~", {0, HOME, 0, END}, {}},
    {"page up and down", "\x1b[5~\x1b[6~", {0, PGUP, 0, PGDN}, {}},
    {"page up and down with modifiers", "\x1b[5;5~\x1b[6;2~", {0, PGUP, 0, PGDN}, {}},
    {"ctrl+page up and down, rxvt", "\x1b[5^\x1b[6^\x1b[7@", {0, PGUP, 0, PGDN, 0, HOME}, {}},
    {"shift+home and end, rxvt: $ ends them, the digits behind are typed", "\x1b[7$12\x1b[8$3",
     {0, HOME, '1', '2', 0, END, '3'}, {'1', '2', '3'}},
    {"shift+insert and shift+f12, rxvt, are none of them", "\x1b[2$\x1b[24$5", {'5'}, {'5'}},
    {"$ behind anything but one number is no end", "\x1b[1;2$A\x1b[?5$A", {0, UP, 0, UP}, {}},
    {"leading zeros still name the key", "\x1b[005~", {0, PGUP}, {}},
    {"insert, delete and keys past 8 are none of them", "\x1b[2~\x1b[3~\x1b[9~\x1b[16~\x1b[;5~",
     {}, {}},
    {"a private marker names no key", "\x1b[?5~\x1b[>1~", {}, {}},
    {"an intermediate before the final names no key", "\x1b[5 ~", {}, {}},
    {"linux console f1", "\x1b[[A", {}, {}},
    {"shift+tab", "\x1b[Z", {}, {}},
    {"mouse report", "\x1b[<0;10;5M", {}, {}},
    {"paste dropped by the viewer, typed for the converter", "\x1b[200~HKMP a1\x1b[201~x",
     {'x'}, {'H', 'K', 'M', 'P', ' ', 'a', '1', 'x'}},
    {"paste holding escapes and arrows", "\x1b[200~\x1b\x1b[A\x1b[201\x1b[201~\x1b[B",
     {0, DOWN}, {ESC}},
    {"paste without its end is over after the quiet", "\x1b[200~MM|P", {'P'}, {'M', 'M', 'P'}},
    {"other csi ~ keys are no paste", "\x1b[2000~\x1b[3;200~\x1b[20~M", {'M'}, {'M'}},
    {"ss3 ending in ~ is no paste, whatever csi came before", "\x1b[200\r\x1bO1~\x1b[200A\x1bO~M",
     {'\r', 0, UP, 'M'}, {'\r', 'M'}},
    {"alt+x", "\x1bx", {}, {}},
    {"alt+H is no arrow", "\x1bH", {}, {}},
    {"alt+] is no escape", "\x1b]", {}, {}},
    {"alt+7 is no digit", "\x1b" "7", {}, {}},
    {"alt with a utf-8 character", "\x1b\xc3\xa9" "5", {'5'}, {'5'}},
    {"escape tapped twice is escape at once", "\x1b\x1b", {ESC}, {ESC}},
    {"escape tapped three times", "\x1b\x1b\x1b|", {ESC, ESC, ESC}, {ESC, ESC, ESC}},
    {"lone escape after a pause", "\x1b|", {ESC}, {ESC}},
    {"escape without a pause yet", "\x1b", {}, {}},
    {"escape twice, paused", "\x1b|\x1b|", {ESC, ESC}, {ESC, ESC}},
    {"pause with nothing held", "|a|", {'a'}, {'a'}},
    {"plain bytes as typed", "HKMPx0F\r\t\x7f\x03", {'H', 'K', 'M', 'P', 'x', '0', 'F', '\r', '\t', 0x7f, 3},
     {'H', 'K', 'M', 'P', 'x', '0', 'F', '\r', '\t', 0x7f, 3}},
    {"utf-8 typed", "\xc3\xa9", {0xc3, 0xa9}, {0xc3, 0xa9}},
    {"nul types nothing", std::string("a\0b", 3), {'a', 'b'}, {'a', 'b'}},
    {"sequence paused in its parameters goes on", "\x1b[1;|5A", {0, UP}, {}},
    {"esc [ then a pause was alt+[", "\x1b[|A", {'A'}, {'A'}},
    {"esc O then a pause was alt+O", "\x1bO|B", {'B'}, {'B'}},
    {"sequence cut by a new escape", "\x1b[12\x1b[A", {0, UP}, {}},
    {"sequence cut by a control byte", "\x1b[12\r", {'\r'}, {'\r'}},
    {"key after a sequence", "\x1b[15~1\x1b[A2", {'1', 0, UP, '2'}, {'1', '2'}},
    {"page key split by a pause in its parameters", "\x1b[6;|5~", {0, PGDN}, {}},
};

TEST(ConsoleKeys, DecodesEveryFormInBothModes) {
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode(KEYS_VIEWER, row.input), row.viewer);
    EXPECT_EQ(decode(KEYS_CONVERTER, row.input), row.converter);
  }
}

TEST(ConsoleKeys, LongParameterRunStaysInsideTheSequence) {
  // Far more digits than a number or a small buffer can hold. The A must still end the sequence,
  // and the 7 shows that plain typing works again after it.
  std::string input = "\x1b[" + std::string(5000, '1') + "A7";
  // The parentheses keep the macro from taking the commas inside the braces as argument
  // separators.
  EXPECT_EQ(decode(KEYS_VIEWER, input), (std::vector<int>{0, UP, '7'}));
  EXPECT_EQ(decode(KEYS_CONVERTER, input), (std::vector<int>{'7'}));
}

// Random streams made of the bytes sequences are built from: whatever comes,
// the viewer sees a 0 only as the lead of an arrow, the converter never a 0
// nor any byte of a sequence it started, and after every byte and pause both
// give exactly what the plainly written reference decoder gives.
TEST(ConsoleKeys, NoStreamYieldsBytesOutsideThePromisedCodes) {
  // Bytes listed more than once are drawn more often, ESC most of all, so that sequences start
  // often enough. The NUL is added apart because it would end the literal. "|" is absent, so in
  // the trace it can only mean a pause.
  const std::string alphabet =
      std::string("\x1b\x1b\x1b[[OO;;125~~ABCDPHMKa00\r\x7f\xc3\xa9\x90\xe2\x82 !<F4678^@?$$") + '\0';
  // The fixed seed makes a failure repeat on the next run. The generator is not reset between the
  // modes, so each gets its own stream.
  std::mt19937 rng(12345);
  for (int mode : {KEYS_VIEWER, KEYS_CONVERTER}) {
    SCOPED_TRACE(mode == KEYS_VIEWER ? "viewer" : "converter");
    // Set up once per mode and kept for the whole stream, so a wrong state left by one sequence
    // can show up in a later one.
    KeyState ks;
    keys_init(&ks, mode);
    RefKeys ref;
    ref.mode = mode;
    std::string recent;  // the last bytes fed, shown on a mismatch ("|" a pause)
    unsigned char out[2];
    for (int i = 0; i < 200000; i++) {
      int n;
      bool pause = rng() % 16 == 0;
      // Drawn on a pause too, where it goes unused.
      unsigned char b = static_cast<unsigned char>(alphabet[rng() % alphabet.size()]);
      n = pause ? keys_pause(&ks, out) : keys_feed(&ks, b, out);
      // Keeps the last 16: the size is read before the assignment, so with 16 held the 17th is
      // added and the first dropped.
      recent = (recent + (pause ? '|' : static_cast<char>(b))).substr(recent.size() >= 16 ? 1 : 0);
      // Must come before the next check, which reads n bytes from a buffer of two.
      ASSERT_LE(n, 2);
      // The reference has a state of its own and must get the same byte or pause exactly once per
      // step, or the two drift apart.
      ASSERT_EQ(std::vector<int>(out, out + n), pause ? ref_pause(&ref) : ref_feed(&ref, b))
          << "after the bytes " << ::testing::PrintToString(recent);
      if (n == 2) {
        ASSERT_EQ(mode, KEYS_VIEWER);
        ASSERT_EQ(out[0], 0);
        ASSERT_TRUE(out[1] == UP || out[1] == DOWN || out[1] == LEFT || out[1] == RIGHT ||
                    out[1] == HOME || out[1] == END || out[1] == PGUP || out[1] == PGDN)
            << int(out[1]);
      } else if (n == 1) {
        // A lone 0 would make the viewer's caller take the next key for the second half of an
        // arrow, so a NUL typed is dropped.
        ASSERT_NE(out[0], 0);
        // An ESC is the one thing a pause can release.
        if (pause) ASSERT_EQ(out[0], ESC);
        else ASSERT_EQ(out[0], b);  // a plain byte comes out as it went in, an ESC
                                    // only when a second ESC follows it
      }
    }
  }
}

// The reference decoder itself reads the table above as the layer does, so
// the comparison stands on a checked footing.
TEST(ConsoleKeys, ReferenceDecoderReadsTheTableAlike) {
  // Without this, a mistake in the reference would show up in the random test as a fault of the
  // decoder, and one shared by both would not show there at all.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    for (int mode : {KEYS_VIEWER, KEYS_CONVERTER}) {
      RefKeys ref;
      ref.mode = mode;
      std::vector<int> keys;
      for (char c : row.input) {
        // The same meaning of "|" and the same lack of a closing pause as in decode(), so the
        // expected lists serve both decoders.
        std::vector<int> k = c == '|' ? ref_pause(&ref) : ref_feed(&ref, static_cast<unsigned char>(c));
        keys.insert(keys.end(), k.begin(), k.end());
      }
      EXPECT_EQ(keys, mode == KEYS_VIEWER ? row.viewer : row.converter);
    }
  }
}

}  // namespace
