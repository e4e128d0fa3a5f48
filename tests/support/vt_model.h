// SPDX-License-Identifier: MIT
// A strict model of a VT terminal, for checking the frames the terminal layer
// sends. It knows only the sequences a frame may use: a line feed in the
// bottom row (it would scroll) or while a wrap is pending, a glyph written
// while a wrap is pending (it would wrap, and in the last row scroll), a cell
// deleted or inserted there (terminals differ on where that acts), or any
// other sequence is recorded as an error. Its size may differ from 80x25.
// As a VT100 (vt100 = true) it has no delete or insert of cells and cannot
// hide the cursor: those sequences are errors too. A line feed moves down in
// the same column, as on a terminal whose output processing is off.
#pragma once

#include <string>
#include <vector>

#include "console.h"

struct VtModel {
  int cols = CON_COLS, rows = CON_ROWS;
  std::vector<std::vector<std::string>> grid;
  int x = 0, y = 0;  // 0-based
  bool pending_wrap = false;
  bool cursor_visible = true;
  bool vt100 = false;
  std::vector<std::string> errors;

  explicit VtModel(int c = CON_COLS, int r = CON_ROWS, bool as_vt100 = false)
      : cols(c), rows(r), vt100(as_vt100) {
    grid.assign(static_cast<size_t>(rows), std::vector<std::string>(static_cast<size_t>(cols), " "));
  }

  static int param(const std::vector<int> &p, size_t i, int dflt) {
    return i < p.size() && p[i] > 0 ? p[i] : dflt;
  }
  void clamp() {
    x = x < 0 ? 0 : x >= cols ? cols - 1 : x;
    y = y < 0 ? 0 : y >= rows ? rows - 1 : y;
    pending_wrap = false;
  }
  void play(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == 0x1B) {
        if (i + 1 >= s.size() || s[i + 1] != '[') {
          errors.push_back("escape without [");
          return;
        }
        size_t j = i + 2;
        bool priv = j < s.size() && s[j] == '?';
        if (priv) j++;
        std::vector<int> p;
        int num = -1;  // no digit yet
        while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) {
          if (s[j] == ';') {
            p.push_back(num < 0 ? 0 : num);
            num = -1;
          } else if (num < 100000) {
            num = (num < 0 ? 0 : num) * 10 + (s[j] - '0');
          } else {
            errors.push_back("number too large");
          }
          j++;
        }
        if (num >= 0) p.push_back(num);
        if (j >= s.size()) {
          errors.push_back("unfinished sequence");
          return;
        }
        char f = s[j];
        std::string seq = s.substr(i, j - i + 1);
        i = j + 1;
        if (priv) {
          if (p == std::vector<int>{25} && (f == 'h' || f == 'l') && !vt100) {
            cursor_visible = f == 'h';
          } else if (p == std::vector<int>{6} && f == 'l') {  // origin mode off: the cursor goes home
            x = y = 0;
            pending_wrap = false;
          } else
            errors.push_back("unknown " + seq);
          continue;
        }
        switch (f) {
          case 'H': y = param(p, 0, 1) - 1; x = param(p, 1, 1) - 1; clamp(); break;
          case 'A': y -= param(p, 0, 1); clamp(); break;
          case 'B': y += param(p, 0, 1); clamp(); break;
          case 'C': x += param(p, 0, 1); clamp(); break;
          case 'D': x -= param(p, 0, 1); clamp(); break;
          case 'J':
            if (p == std::vector<int>{2})
              for (auto &row : grid) row.assign(static_cast<size_t>(cols), " ");
            else
              errors.push_back("unknown " + seq);
            break;
          case 'm': break;
          case 'r':  // the scroll region, only ever reset to the whole screen: the cursor goes home
            if (p.empty()) {
              x = y = 0;
              pending_wrap = false;
            } else {
              errors.push_back("scroll region " + seq);
            }
            break;
          case 'P':  // delete n cells at the cursor: the rest of the line moves left, blanks come in
          case '@': {  // insert n blanks at the cursor: the rest moves right, cells fall off the end
            if (pending_wrap) {
              errors.push_back(seq + " while a wrap is pending");
              break;
            }
            if (vt100) {
              errors.push_back(seq + " on a terminal without it");
              break;
            }
            auto &line = grid[static_cast<size_t>(y)];
            size_t at = static_cast<size_t>(x);
            size_t n = static_cast<size_t>(param(p, 0, 1));
            if (n > line.size() - at) n = line.size() - at;
            if (f == 'P') {
              line.erase(line.begin() + static_cast<long>(at), line.begin() + static_cast<long>(at + n));
              line.insert(line.end(), n, " ");
            } else {
              line.insert(line.begin() + static_cast<long>(at), n, " ");
              line.resize(static_cast<size_t>(cols));
            }
            break;
          }
          default: errors.push_back("unknown " + seq);
        }
        continue;
      }
      if (c == '\r') {
        x = 0;
        pending_wrap = false;
        i++;
        continue;
      }
      if (c == '\n') {
        if (pending_wrap || y == rows - 1)
          errors.push_back(pending_wrap ? "line feed while a wrap is pending" : "line feed in the bottom row");
        else
          y++;
        i++;
        continue;
      }
      if (c < 0x20 || c == 0x7F) {
        errors.push_back("control byte " + std::to_string(c));
        i++;
        continue;
      }
      size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      std::string glyph = s.substr(i, len);
      i += len;
      if (pending_wrap) {
        errors.push_back("glyph written past the last column");
        continue;
      }
      grid[static_cast<size_t>(y)][static_cast<size_t>(x)] = glyph;
      if (x == cols - 1)
        pending_wrap = true;
      else
        x++;
    }
  }
};
