#include "platform/console/terminfo.h"

#include <term.h>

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

// The sequences of the current terminfo entry.
TerminalOutput::Sequences TerminfoSequences(const std::string& cup, int terminalRows) {
  TerminalOutput::Sequences seq;
  for (int r = 0; r < Rows; ++r) {
    for (int c = 0; c < Columns; ++c) seq.cursor.push_back(Param(cup, r, c));
  }
  const std::string setaf = Capability("setaf");
  const std::string sgr0 = Capability("sgr0");
  const std::string bold = Capability("bold");
  const int colors = tigetnum("colors");
  for (int n = 0; n < 16; ++n) {
    const int base = kPcToAnsi[static_cast<std::size_t>(n & 7)];
    std::string& s = seq.color[static_cast<std::size_t>(n)];
    if (colors >= 16) {
      s = Param(setaf, n < 8 ? base : base + 8);
    } else if (n < 8) {
      s = sgr0 + Param(setaf, base);
    } else {
      s = sgr0 + bold + Param(setaf, base);
    }
  }
  if (terminalRows <= 0) terminalRows = tigetnum("lines");
  std::string ind = Capability("ind");
  if (ind.empty()) ind = "\n";
  const std::string csr = Capability("csr");
  const std::string bottom = seq.cursor[static_cast<std::size_t>((Rows - 1) * Columns)];
  if (terminalRows > Rows) {
    if (csr.empty()) {
      seq.redrawOnScroll = true;
    } else {
      seq.scroll = Param(csr, 0, Rows - 1) + bottom + ind + Param(csr, 0, terminalRows - 1);
    }
  } else {
    seq.scroll = bottom + ind;
  }
  return seq;
}

}  // namespace

Lookup Read(const std::string& terminalName, int terminalRows, TerminalOutput::Sequences& seq) {
  // setupterm makes the entry current; everything needed is copied out of it
  // here and the entry is dropped again, so no terminfo state stays behind.
  TERMINAL* previous = cur_term;
  int status = 0;
  if (setupterm(terminalName.c_str(), -1, &status) != 0) {
    set_curterm(previous);
    return Lookup::NoEntry;
  }
  const std::string cup = Capability("cup");
  if (!cup.empty()) seq = TerminfoSequences(cup, terminalRows);
  del_curterm(set_curterm(previous));
  return cup.empty() ? Lookup::NoCursor : Lookup::Found;
}

}  // namespace console::terminfo
