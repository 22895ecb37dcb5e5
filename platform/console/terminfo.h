// A terminal's control sequences read from its terminfo entry. Kept apart
// from terminal_output.cpp because <term.h> defines every capability name as a macro.
#pragma once

#include <array>
#include <string>

#include "platform/console/sequences.h"

namespace console::terminfo {

// PC colour order (black, blue, green, cyan, red, magenta, brown, grey) to the
// ANSI order (black, red, green, yellow, blue, magenta, cyan, white).
inline constexpr std::array<int, 8> PcToAnsi = {0, 4, 2, 6, 1, 5, 3, 7};

enum class Lookup {
  Found,     // seq holds the entry's sequences
  NoEntry,   // no such entry (or no terminfo database)
  NoCursor,  // the entry cannot place the cursor
};

// The sequences of the entry terminalName for a terminal of terminalRows
// rows (0: as the entry says, which is set there; 25 when it says nothing),
// with absolute placements for the screen's row 1 on terminal row top (0:
// the screen on the terminal's bottom rows).
Lookup Read(const std::string& terminalName, int& terminalRows, int top, Sequences& seq);

// The vt100 line-drawing character that stands for a code page 437 glyph
// (box drawing, double lines as single ones, and a few symbols); 0 for none.
char AcsLetter(unsigned char cp437);

}  // namespace console::terminfo
