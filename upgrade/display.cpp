/*
 * Writes directly to the run's screen; neither function opens a step.
 */
#include "upgrade/display.h"

namespace upgrade {

void BeginStop(RunContext& context) {
  context.screen.Beep();
  context.screen.Beep();
  context.screen.Print("");
  context.screen.SetColor(StopColor);
}

void PlaceCentered(RunContext& context, std::string_view text, int row) {
  int column = CenterColumn(text.size());
  // Both tests come before Print, so a refused text is never shown.
  if (column < 1 || !context.screen.Locate(row, column))
    throw Failure(process::code::IllegalFunctionCall);
  context.screen.Print(text);
}

}  // namespace upgrade
