/*
 * Begins stops and prints centred lines.
 */
#include "upgrade/display.h"

namespace upgrade {

void BeginStop(Platform& p) {
  p.screen.Beep();
  p.screen.Beep();
  p.screen.Print("");
  p.screen.SetColor(StopColor);
}

void PlaceCentered(Platform& p, std::string_view text, int row) {
  int column = CenterColumn(text.size());
  // A text of 76 characters starts at 39 - 38 = 1; at 77 the column falls to 0 and fails before
  // Locate.
  if (column < 1 || !p.screen.Locate(row, column))
    throw Failure(process::code::IllegalFunctionCall);
  p.screen.Print(text);
}

}  // namespace upgrade
