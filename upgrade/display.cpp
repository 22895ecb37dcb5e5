#include "upgrade/display.h"

#include <cmath>

namespace upgrade {

void BeginStop(Platform& p) {
  p.screen.Beep();
  p.screen.Beep();
  p.screen.Print("");
  p.screen.SetColor(StopColor);
}

int CenterColumn(std::size_t length) {
  return static_cast<int>(std::nearbyint(39.0 - static_cast<double>(length) / 2.0));
}

void CenterPrint(Platform& p, std::string_view text, int row, int location) {
  Step(p, location, [&] {
    int column = CenterColumn(text.size());
    if (column < 1 || !p.screen.Locate(row, column))
      throw Failure(process::code::IllegalFunctionCall);
    p.screen.Print(text);
  });
}

}  // namespace upgrade
