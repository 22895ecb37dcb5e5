// How a run places its text on the screen: the beginning of every stop and a
// line centred on a row.
#pragma once

#include <string_view>

#include "upgrade/rules/text.h"
#include "upgrade/run_context.h"

namespace upgrade {

// The colour of stops and error reports (light red).
inline constexpr int StopColor = 12;

// How every stop begins: two beeps, an empty line and StopColor.
void BeginStop(Platform& p);

// Places the text centred on the row (see CenterColumn) and prints it as a
// line in the current colour. A text of 77 characters or more, or a row off
// the screen, is failure 5. CenterPrint (step.h) does it as a step.
void PlaceCentered(Platform& p, std::string_view text, int row);

}  // namespace upgrade
