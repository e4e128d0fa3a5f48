// SPDX-License-Identifier: MIT
// The code-page-437 glyph of every byte as UTF-8, the way the PC's text screen
// draws it: control bytes as their symbols (01h the smiling face, 0Ah the
// inverse circle), 00h as a blank, 7Fh the house, FFh a no-break space.
// Each glyph is one character of width one, so a byte always fills one cell.
// Where the locale's character set is not UTF-8 (LANG=C, an 8-bit terminal),
// those bytes would take two or three cells each and some of them (9Bh, 9Dh)
// act as C1 controls: there printable ASCII shows as itself and every other
// byte as '.', still one byte per cell.
#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include "con_internal.h"

namespace {

int ascii_only = 0;  // the locale's character set is not UTF-8

constexpr const char *glyphs[256] = {
    /* 00 */ " ", "☺", "☻", "♥", "♦", "♣", "♠", "•",
    /* 08 */ "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
    /* 10 */ "►", "◄", "↕", "‼", "¶", "§", "▬", "↨",
    /* 18 */ "↑", "↓", "→", "←", "∟", "↔", "▲", "▼",
    /* 20 */ " ", "!", "\"", "#", "$", "%", "&", "'",
    /* 28 */ "(", ")", "*", "+", ",", "-", ".", "/",
    /* 30 */ "0", "1", "2", "3", "4", "5", "6", "7",
    /* 38 */ "8", "9", ":", ";", "<", "=", ">", "?",
    /* 40 */ "@", "A", "B", "C", "D", "E", "F", "G",
    /* 48 */ "H", "I", "J", "K", "L", "M", "N", "O",
    /* 50 */ "P", "Q", "R", "S", "T", "U", "V", "W",
    /* 58 */ "X", "Y", "Z", "[", "\\", "]", "^", "_",
    /* 60 */ "`", "a", "b", "c", "d", "e", "f", "g",
    /* 68 */ "h", "i", "j", "k", "l", "m", "n", "o",
    /* 70 */ "p", "q", "r", "s", "t", "u", "v", "w",
    /* 78 */ "x", "y", "z", "{", "|", "}", "~", "⌂",
    /* 80 */ "Ç", "ü", "é", "â", "ä", "à", "å", "ç",
    /* 88 */ "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    /* 90 */ "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù",
    /* 98 */ "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    /* A0 */ "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º",
    /* A8 */ "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    /* B0 */ "░", "▒", "▓", "│", "┤", "╡", "╢", "╖",
    /* B8 */ "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    /* C0 */ "└", "┴", "┬", "├", "─", "┼", "╞", "╟",
    /* C8 */ "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    /* D0 */ "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫",
    /* D8 */ "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    /* E0 */ "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ",
    /* E8 */ "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    /* F0 */ "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈",
    /* F8 */ "°", "∙", "·", "√", "ⁿ", "²", "■", "\xC2\xA0",
};

constexpr size_t longest_glyph() {
  size_t most = 0;
  for (const char *g : glyphs) {
    size_t n = 0;
    while (g[n] != 0) n++;
    if (n > most) most = n;
  }
  return most;
}
static_assert(longest_glyph() <= CON_GLYPH_MAX, "frames are sized for glyphs of CON_GLYPH_MAX bytes");

}  // namespace

void glyphs_by_locale(void) {
  setlocale(LC_CTYPE, "");
  const char *set = nl_langinfo(CODESET);
  ascii_only = !(strcasecmp(set, "UTF-8") == 0 || strcasecmp(set, "UTF8") == 0);
}

const char *con_glyph(unsigned char byte) {
  if (ascii_only && (byte < 0x20 || byte > 0x7E)) return ".";
  return glyphs[byte];
}
