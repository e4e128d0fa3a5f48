// SPDX-License-Identifier: MIT
// Terminal input bytes -> the key bytes the programs are written for.
//
// A terminal sends a key without a character as an escape sequence. The
// decoder reads every sequence by its grammar rather than from a list of known
// keys, so a sequence it has never seen is still consumed whole:
//   ESC [ params(0x30-0x3F)* intermediates(0x20-0x2F)* final(0x40-0x7E)   CSI
//   ESC O params(0x30-0x3F)* final(0x40-0x7E)                            SS3
//   ESC [ [ one byte                              the Linux console's F1-F5
//   ESC and one character (a UTF-8 character whole)            Alt+character
// The arrows are told by the final byte A, B, C or D whatever the parameters,
// so ESC[A, ESC O A and ESC[1;5A are all Up; Home and End likewise by H and F
// (ESC[H, ESC O H, ESC[1;5H). The keys of the editing pad are told by the
// first parameter before the final byte ~ (or rxvt's ^, @ and $ with Ctrl,
// Ctrl+Shift and Shift; its $ ends the sequence behind one number):
// 1 and 7 Home, 4 and 8 End, 5 Page Up, 6 Page Down, whatever modifiers
// follow a ';'. In viewer mode these keys become the lead byte 0 and their
// scan code; every other sequence gives nothing. In converter mode every
// sequence gives nothing.
//
// ESC alone cannot be told from the start of a sequence until nothing more
// arrives for a while; the caller then calls keys_pause, which turns the
// pending ESC into the key 1Bh. An ESC that meets a second ESC is the Escape
// key at once: a user who taps Escape twice means Escape, so there is no
// Alt+Escape. The NUL byte (Ctrl+Space) types no character and is dropped,
// so a 0 byte out of the decoder always leads a scan code.
//
// Pasted text: in viewer mode everything between the terminal's paste markers
// ESC [ 200 ~ and ESC [ 201 ~ is dropped, so a paste never moves the viewer
// (its capitals would act as arrows). In converter mode the markers are
// dropped like any sequence and the pasted characters count as typed.
#include "console.h"

namespace {

enum {
  GROUND,     // between keys
  ESCAPE,     // ESC seen: a lone Escape, Alt+key or a sequence
  CSI,        // inside ESC [ ... ; len counts the bytes after the '[', num
              // holds the parameter while it is one decimal number, else -1;
              // first holds the number before the first ';' once one came
  SS3,        // inside ESC O ... ; len counts the bytes after the 'O'
  CSI_BRACKET,// ESC [ [ seen: one more byte ends it
  UTF8_TAIL,  // dropping the continuation bytes of an Alt+character; len left
  PASTE,      // inside a paste (viewer mode); len bytes of the end marker matched
};

const char paste_end[] = "\x1b[201~";
const int paste_end_len = sizeof paste_end - 1;

// The scan codes of the keys the viewer gets, as a PC keyboard numbers them.
enum { SC_HOME = 0x47, SC_UP = 0x48, SC_PGUP = 0x49, SC_LEFT = 0x4B, SC_RIGHT = 0x4D,
       SC_END = 0x4F, SC_DOWN = 0x50, SC_PGDN = 0x51 };

// A final byte that names its key by itself -> the scan code, else 0.
unsigned char final_code(unsigned char final) {
  switch (final) {
    case 'A': return SC_UP;
    case 'B': return SC_DOWN;
    case 'C': return SC_RIGHT;
    case 'D': return SC_LEFT;
    case 'H': return SC_HOME;
    case 'F': return SC_END;
    default: return 0;
  }
}

// An editing-pad key, ESC [ n ~ with n its number -> the scan code, else 0.
unsigned char pad_code(int n) {
  switch (n) {
    case 1: case 7: return SC_HOME;
    case 4: case 8: return SC_END;
    case 5: return SC_PGUP;
    case 6: return SC_PGDN;
    default: return 0;
  }
}

// A complete sequence ended with this final byte.
int finish(KeyState *ks, unsigned char final, unsigned char out[2]) {
  const bool csi = ks->state == CSI;
  ks->state = GROUND;
  ks->len = 0;
  if (final == '~' && ks->num == 200 && ks->mode == KEYS_VIEWER) {
    ks->state = PASTE;
    return 0;
  }
  unsigned char code = final_code(final);
  if (csi && (final == '~' || final == '^' || final == '@' || final == '$'))
    code = pad_code(ks->num >= 0 ? ks->num : ks->first);
  if (code == 0 || ks->mode != KEYS_VIEWER) return 0;
  out[0] = 0;
  out[1] = code;
  return 2;
}

// Number of continuation bytes that follow a UTF-8 lead byte.
int utf8_tail(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 1;
  if (b >= 0xE0 && b <= 0xEF) return 2;
  if (b >= 0xF0 && b <= 0xF4) return 3;
  return 0;
}

int ground(KeyState *ks, unsigned char b, unsigned char out[2]) {
  ks->len = 0;
  if (b == 0x1B) {
    ks->state = ESCAPE;
    return 0;
  }
  ks->state = GROUND;
  if (b == 0) return 0;
  out[0] = b;
  return 1;
}

}  // namespace

void keys_init(KeyState *ks, int mode) {
  ks->mode = mode;
  ks->state = GROUND;
  ks->len = 0;
  ks->num = 0;
  ks->first = -1;
}

int keys_feed(KeyState *ks, unsigned char b, unsigned char out[2]) {
  switch (ks->state) {
    case ESCAPE:
      if (b == '[') {
        ks->state = CSI;
        ks->len = 0;
        ks->num = 0;
        ks->first = -1;
        return 0;
      }
      if (b == 'O') {
        // No parameter of an SS3 sequence is a paste marker's, whatever an
        // earlier CSI left in num.
        ks->state = SS3;
        ks->len = 0;
        ks->num = -1;
        return 0;
      }
      if (b == 0x1B) {
        // Escape tapped twice: the first is the Escape key, the second waits
        // for its own pause or for what follows it.
        out[0] = 0x1B;
        return 1;
      }
      // Alt with a character: dropped, a UTF-8 character whole.
      ks->len = utf8_tail(b);
      ks->state = ks->len > 0 ? UTF8_TAIL : GROUND;
      return 0;

    case CSI:
      if (b == '[' && ks->len == 0) {
        ks->state = CSI_BRACKET;
        return 0;
      }
      // rxvt ends a key with Shift held by '$' behind its one number
      // (ESC [ 7 $ is Shift+Home), where the grammar would wait for a final
      // byte and take the next key for it.
      if (b == '$' && ks->len > 0 && ks->num >= 0) return finish(ks, b, out);
      if (b >= 0x20 && b <= 0x3F) {
        if (ks->len < 1000) ks->len++;
        // The number before the first ';' names an editing-pad key; what
        // follows it is the modifiers.
        if (b == ';' && ks->num >= 0 && ks->first < 0) ks->first = ks->num;
        if (b >= '0' && b <= '9' && ks->num >= 0 && ks->num < 100000)
          ks->num = ks->num * 10 + (b - '0');
        else
          ks->num = -1;
        return 0;
      }
      if (b >= 0x40 && b <= 0x7E) return finish(ks, b, out);
      // Not part of any sequence: the broken one is dropped and the byte
      // counts on its own, so a key typed after it is not lost.
      return ground(ks, b, out);

    case SS3:
      if (b >= 0x30 && b <= 0x3F) {
        if (ks->len < 1000) ks->len++;
        return 0;
      }
      if (b >= 0x40 && b <= 0x7E) return finish(ks, b, out);
      return ground(ks, b, out);

    case CSI_BRACKET:
      if (b >= 0x20 && b <= 0x7E) {
        ks->state = GROUND;
        return 0;
      }
      return ground(ks, b, out);

    case UTF8_TAIL:
      if (b >= 0x80 && b <= 0xBF) {
        if (--ks->len == 0) ks->state = GROUND;
        return 0;
      }
      return ground(ks, b, out);

    case PASTE:
      // Everything is dropped; only the end marker is looked for.
      if (b == static_cast<unsigned char>(paste_end[ks->len])) {
        if (++ks->len == paste_end_len) {
          ks->state = GROUND;
          ks->len = 0;
        }
      } else {
        ks->len = b == 0x1B ? 1 : 0;
      }
      return 0;

    default:
      return ground(ks, b, out);
  }
}

int keys_pause(KeyState *ks, unsigned char out[2]) {
  int was = ks->state;
  // A sequence with bytes after its introducer is still coming (a terminal
  // sends it in one go, a person cannot type it this fast): keep waiting, so
  // its tail never arrives as typed keys. Everything else ends here.
  // A paste whose end marker never came is over once nothing more arrives.
  if ((was == CSI || was == SS3) && ks->len > 0) return 0;
  ks->state = GROUND;
  ks->len = 0;
  if (was != ESCAPE) return 0;
  out[0] = 0x1B;
  return 1;
}

int keys_waiting(const KeyState *ks) {
  if (ks->state == PASTE) return 2;
  return ks->state != GROUND;
}
