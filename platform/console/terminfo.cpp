#include "platform/console/terminfo.h"

#include <term.h>

#include <algorithm>
#include <cstring>

namespace console::terminfo {

namespace {

// A terminfo string without its padding marks ("$<5>", "$<2*/>").
std::string WithoutPadding(const char* s) {
  std::string out;
  for (const char* p = s; *p != '\0'; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      const char* end = std::strchr(p, '>');
      if (end != nullptr) {
        p = end;
        continue;
      }
    }
    out += *p;
  }
  return out;
}

// A capability string of the current terminfo entry; empty when absent.
std::string Capability(const char* name) {
  char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<char*>(-1)) return {};
  return WithoutPadding(s);
}

std::string Param(const std::string& cap, int a) {
  if (cap.empty()) return {};
  return WithoutPadding(tiparm(cap.c_str(), a));
}

std::string Param(const std::string& cap, int a, int b) {
  if (cap.empty()) return {};
  return WithoutPadding(tiparm(cap.c_str(), a, b));
}

// The sequences of the current terminfo entry, the absolute placements for a
// screen whose row 1 is the terminal row top.
Sequences TerminfoSequences(const std::string& cup, int top) {
  Sequences seq;
  for (int r = 0; r < Rows; ++r) {
    for (int c = 0; c < Columns; ++c) seq.cursor.push_back(Param(cup, top - 1 + r, c));
  }
  seq.save = Capability("sc");
  seq.restore = Capability("rc");
  const std::string cuu = Capability("cuu");
  const std::string cud = Capability("cud");
  const std::string cuf = Capability("cuf");
  seq.relative =
      !seq.save.empty() && !seq.restore.empty() && !cuu.empty() && !cud.empty() && !cuf.empty();
  if (seq.relative) {
    for (int n = 1; n < Rows; ++n) {
      seq.up[static_cast<std::size_t>(n)] = Param(cuu, n);
      seq.down[static_cast<std::size_t>(n)] = Param(cud, n);
    }
    for (int n = 1; n < Columns; ++n) seq.right[static_cast<std::size_t>(n)] = Param(cuf, n);
  }
  const std::string setaf = Capability("setaf");
  const std::string setab = Capability("setab");
  const std::string sgr0 = Capability("sgr0");
  const std::string bold = Capability("bold");
  const int colors = tigetnum("colors");
  // The PC's background: black, wherever the terminal can set it.
  const std::string black = Param(setab, 0);
  for (int n = 0; n < 16; ++n) {
    const int base = PcToAnsi[static_cast<std::size_t>(n & 7)];
    std::string& s = seq.color[static_cast<std::size_t>(n)];
    if (colors >= 16) {
      s = Param(setaf, n < 8 ? base : base + 8) + black;
    } else if (n < 8) {
      s = sgr0 + Param(setaf, base) + black;
    } else {
      s = sgr0 + bold + Param(setaf, base) + black;
    }
  }
  seq.reset = sgr0;
  std::string ind = Capability("ind");
  if (ind.empty()) ind = "\n";
  seq.lineFeed = ind;
  seq.deleteLine = Capability("dl1");
  seq.acsOn = Capability("smacs");
  seq.acsOff = Capability("rmacs");
  seq.acsEnable = Capability("enacs");
  const std::string acsc = Capability("acsc");
  if (!seq.acsOn.empty() && !seq.acsOff.empty()) {
    for (int b = 0; b < 256; ++b) {
      const char letter = AcsLetter(static_cast<unsigned char>(b));
      if (letter == 0) continue;
      for (std::size_t k = 0; k + 1 < acsc.size(); k += 2) {
        if (acsc[k] == letter) seq.acs[static_cast<std::size_t>(b)] = acsc[k + 1];
      }
    }
  }
  return seq;
}

}  // namespace

char AcsLetter(unsigned char cp437) {
  switch (cp437) {
    case 0xDA:
    case 0xC9:
    case 0xD5:
    case 0xD6:
      return 'l';  // top left
    case 0xBF:
    case 0xBB:
    case 0xB7:
    case 0xB8:
      return 'k';  // top right
    case 0xC0:
    case 0xC8:
    case 0xD3:
    case 0xD4:
      return 'm';  // bottom left
    case 0xD9:
    case 0xBC:
    case 0xBD:
    case 0xBE:
      return 'j';  // bottom right
    case 0xC4:
    case 0xCD:
      return 'q';  // horizontal
    case 0xB3:
    case 0xBA:
      return 'x';  // vertical
    case 0xC3:
    case 0xCC:
    case 0xC6:
    case 0xC7:
      return 't';  // tee pointing right
    case 0xB4:
    case 0xB9:
    case 0xB5:
    case 0xB6:
      return 'u';  // tee pointing left
    case 0xC2:
    case 0xCB:
    case 0xD1:
    case 0xD2:
      return 'w';  // tee pointing down
    case 0xC1:
    case 0xCA:
    case 0xCF:
    case 0xD0:
      return 'v';  // tee pointing up
    case 0xC5:
    case 0xCE:
    case 0xD7:
    case 0xD8:
      return 'n';  // cross
    case 0xB0:
    case 0xB1:
    case 0xB2:
      return 'a';  // shades: the checker board
    case 0x04:
      return '`';  // diamond
    case 0xF8:
      return 'f';  // degree
    case 0xF1:
      return 'g';  // plus or minus
    case 0xF3:
      return 'y';  // less or equal
    case 0xF2:
      return 'z';  // greater or equal
    case 0xE3:
      return '{';  // pi
    case 0x9C:
      return '}';  // pound
    case 0xF9:
    case 0xFA:
      return '~';  // bullet
    default:
      return 0;
  }
}

Lookup Read(const std::string& terminalName, int& terminalRows, int top, Sequences& seq) {
  // setupterm makes the entry current; everything needed is copied out of it
  // here and the entry is dropped again, so no terminfo state stays behind.
  TERMINAL* previous = cur_term;
  int status = 0;
  if (setupterm(terminalName.c_str(), -1, &status) != 0) {
    set_curterm(previous);
    return Lookup::NoEntry;
  }
  const std::string cup = Capability("cup");
  if (terminalRows <= 0) terminalRows = tigetnum("lines");
  if (terminalRows <= 0) terminalRows = Rows;
  if (top <= 0) top = std::max(1, terminalRows - Rows + 1);
  if (!cup.empty()) seq = TerminfoSequences(cup, top);
  del_curterm(set_curterm(previous));
  return cup.empty() ? Lookup::NoCursor : Lookup::Found;
}

}  // namespace console::terminfo
