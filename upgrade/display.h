// How a run places its text on the screen: a line centred on a row, and the
// beginning of every stop.
#pragma once

#include <cstddef>
#include <string_view>

#include "upgrade/step.h"

namespace upgrade {

// The colour of stops and error reports (light red).
inline constexpr int StopColor = 12;

// How every stop begins: two beeps, an empty line and StopColor.
void BeginStop(Platform& p);

// The column at which CenterPrint starts a text: 39 - length / 2, a half going
// to the even neighbour.
int CenterColumn(std::size_t length);
// Places the text centred on the row and prints it as a line in the current
// colour. A text of 77 characters or more, or a row off the screen, is
// failure 5.
void CenterPrint(Platform& p, std::string_view text, int row, int location);

}  // namespace upgrade
