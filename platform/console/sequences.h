// The size of the PC text screen and the control sequences that show it on a
// terminal: what the terminfo reader (terminfo.h) fills in and the terminal
// output (console.h) writes. Below both, so that neither includes the other's
// header for it.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace console {

inline constexpr int Rows = 25;
inline constexpr int Columns = 80;

// A terminal's sequences for the screen.
struct Sequences {
  // Relative placement: save and restore the cursor, n rows up, n rows
  // down, n columns right (index n; index 0 is empty).
  bool relative = false;
  std::string save;
  std::string restore;
  std::array<std::string, Rows> up;
  std::array<std::string, Rows> down;
  std::array<std::string, Columns> right;
  // Absolute placement: Rows * Columns placements of the screen's cells.
  std::vector<std::string> cursor;
  std::array<std::string, 16> color;  // a whole change to PC colour n on black
  std::string deleteLine;             // dl1: the rows below move up by one
  std::string reset;                  // sgr0: every attribute off
  std::string lineFeed = "\n";        // from the bottom row: the line below it
  // The line-drawing set: enable once (enacs), on (smacs), off (rmacs), and
  // the character that shows each code page 437 glyph in it (0: none).
  std::string acsEnable;
  std::string acsOn;
  std::string acsOff;
  std::array<char, 256> acs{};
};

}  // namespace console
