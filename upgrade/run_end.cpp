/*
 * Prints the centred thanks line and then throws RunEnd, so no code after a FinishRun call is
 * reached.
 */
#include "upgrade/run_end.h"

#include "upgrade/locations.h"
#include "upgrade/step.h"

namespace upgrade {

void FinishRun(RunContext& context) {
  context.screen.Locate(layout::Thanks.row, 1);
  context.screen.SetColor(layout::Thanks.color);
  CenterPrint(context, "Thanks for using Quorvane", layout::Thanks.row, location::run_end::Thanks);
  throw RunEnd{};
}

}  // namespace upgrade
