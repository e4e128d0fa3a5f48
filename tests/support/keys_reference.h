// SPDX-License-Identifier: MIT
// A second key decoder, written plainly and in another shape than the terminal
// layer's, to compare it against: instead of a state machine it keeps the bytes
// of the sequence being read and asks after each byte whether they form a
// prefix of a sequence, a whole one, or none (then the last byte was no part
// of it and counts on its own). The grammar is the same:
//   ESC [ (0x20-0x3F)* final(0x40-0x7E)      CSI
//   ESC [ digits $                           rxvt's keys with Shift (at most
//                                            six digits besides leading zeros)
//   ESC O (0x30-0x3F)* final(0x40-0x7E)      SS3
//   ESC [ [ one byte 0x20-0x7E               the Linux console's F1-F5
//   ESC and one character, UTF-8 whole       Alt+character, dropped
// An arrow (final A-D of CSI or SS3), Home (final H) and End (final F) give 0
// and its scan code in viewer mode, and so does a CSI ending in ~, ^, @ or $ whose
// parameters up to the first ';' read 1 or 7 (Home), 4 or 8 (End), 5 (Page Up)
// or 6 (Page Down); every other sequence gives nothing. A lone ESC is a key after a pause, or at
// once when a second ESC follows it; a pause inside a sequence's parameters
// keeps waiting. NUL types nothing. In viewer mode ESC [ 200 ~ (the parameter
// read as a decimal number) starts a paste: everything up to ESC [ 201 ~, or
// up to a pause, is dropped.
#pragma once

#include <string>
#include <vector>

#include "console.h"

struct RefKeys {
  int mode = KEYS_VIEWER;
  std::string held;   // the sequence read so far, from its ESC on
  bool in_paste = false;
  std::string paste;  // the bytes of a paste so far
};

enum RefShape { REF_PREFIX, REF_WHOLE, REF_NONE };

inline bool ref_in(unsigned char c, int lo, int hi) { return c >= lo && c <= hi; }

// What `held` (ESC and at least one other byte) is.
inline RefShape ref_shape(const std::string &held) {
  std::string body = held.substr(1);
  unsigned char first = static_cast<unsigned char>(body[0]);
  if (first == '[' && body.size() >= 2 && body[1] == '[') {
    if (body.size() == 2) return REF_PREFIX;
    return ref_in(static_cast<unsigned char>(body[2]), 0x20, 0x7E) ? REF_WHOLE : REF_NONE;
  }
  if (first == '[' || first == 'O') {
    int lo = first == '[' ? 0x20 : 0x30;
    for (size_t k = 1; k < body.size(); k++) {
      unsigned char c = static_cast<unsigned char>(body[k]);
      if (first == '[' && c == '$' && k > 1) {
        std::string digits = body.substr(1, k - 1);
        size_t nz = digits.find_first_not_of('0');
        bool all_digits = digits.find_first_not_of("0123456789") == std::string::npos;
        if (all_digits && (nz == std::string::npos || digits.size() - nz <= 6)) return REF_WHOLE;
      }
      if (ref_in(c, lo, 0x3F)) continue;
      return ref_in(c, 0x40, 0x7E) ? REF_WHOLE : REF_NONE;
    }
    return REF_PREFIX;
  }
  size_t tail = ref_in(first, 0xC2, 0xDF) ? 1 : ref_in(first, 0xE0, 0xEF) ? 2 : ref_in(first, 0xF0, 0xF4) ? 3 : 0;
  for (size_t k = 1; k < body.size(); k++)
    if (!ref_in(static_cast<unsigned char>(body[k]), 0x80, 0xBF)) return REF_NONE;
  return body.size() - 1 < tail ? REF_PREFIX : REF_WHOLE;
}

// A whole CSI "ESC [ digits ~" whose digits read 200 as a number.
inline bool ref_paste_start(const std::string &whole) {
  if (whole.size() < 4 || whole[1] != '[' || whole.back() != '~') return false;
  std::string digits = whole.substr(2, whole.size() - 3);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  size_t nz = digits.find_first_not_of('0');
  return nz != std::string::npos && digits.substr(nz) == "200";
}

// The scan code of the editing-pad key a whole CSI names, 0 for none.
inline int ref_pad_key(const std::string &whole) {
  char final = whole.back();
  if (whole[1] != '[' || (final != '~' && final != '^' && final != '@' && final != '$')) return 0;
  std::string params = whole.substr(2, whole.size() - 3);
  std::string field = params.substr(0, params.find(';'));
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return 0;
  size_t nz = field.find_first_not_of('0');
  std::string n = nz == std::string::npos ? "0" : field.substr(nz);
  if (n == "1" || n == "7") return 0x47;
  if (n == "4" || n == "8") return 0x4F;
  if (n == "5") return 0x49;
  if (n == "6") return 0x51;
  return 0;
}

// A byte outside any sequence.
inline std::vector<int> ref_plain(RefKeys *rk, unsigned char b) {
  if (b == 0x1B) rk->held = "\x1b";
  if (b == 0x1B || b == 0) return {};
  return {b};
}

inline std::vector<int> ref_feed(RefKeys *rk, unsigned char b) {
  if (rk->in_paste) {
    rk->paste += static_cast<char>(b);
    const std::string end = "\x1b[201~";
    if (rk->paste.size() >= end.size() && rk->paste.compare(rk->paste.size() - end.size(), end.size(), end) == 0) {
      rk->in_paste = false;
      rk->paste.clear();
    }
    return {};
  }
  if (rk->held.empty()) return ref_plain(rk, b);
  if (b == 0x1B) {
    // ESC ESC: the first is the Escape key; an ESC inside a sequence drops it.
    bool lone = rk->held == "\x1b";
    rk->held = "\x1b";
    if (lone) return {0x1B};
    return {};
  }
  std::string held = rk->held + static_cast<char>(b);
  RefShape shape = ref_shape(held);
  if (shape == REF_PREFIX) {
    rk->held = held;
    return {};
  }
  rk->held.clear();
  if (shape == REF_NONE) return ref_plain(rk, b);
  if (rk->mode == KEYS_VIEWER && ref_paste_start(held)) {
    rk->in_paste = true;
    return {};
  }
  bool csi_or_ss3 = (held[1] == '[' && held[2] != '[') || held[1] == 'O';
  if (!csi_or_ss3 || rk->mode != KEYS_VIEWER) return {};
  if (int pad = ref_pad_key(held)) return {0, pad};
  switch (b) {
    case 'A': return {0, 0x48};
    case 'B': return {0, 0x50};
    case 'C': return {0, 0x4D};
    case 'D': return {0, 0x4B};
    case 'H': return {0, 0x47};
    case 'F': return {0, 0x4F};
    default: return {};
  }
}

inline std::vector<int> ref_pause(RefKeys *rk) {
  if (rk->in_paste) {
    rk->in_paste = false;
    rk->paste.clear();
    return {};
  }
  const std::string &h = rk->held;
  bool in_params = h.size() > 2 && (h[1] == 'O' || (h[1] == '[' && h[2] != '['));
  if (in_params) return {};
  bool lone = h == "\x1b";
  rk->held.clear();
  if (lone) return {0x1B};
  return {};
}
