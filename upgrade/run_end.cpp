/*
 * Prints a centered farewell, then leaves by exception, never returning.
 */
#include "upgrade/run_end.h"

#include "upgrade/locations.h"
#include "upgrade/step.h"

namespace upgrade {

// RunEnd is thrown outside CenterPrint's Step, whose catch-all would intercept it.
void FinishRun(Platform& p) {
  p.screen.Locate(layout::Thanks.row, 1);
  p.screen.SetColor(layout::Thanks.color);
  CenterPrint(p, "Thanks for using Quorvane", layout::Thanks.row, location::run_end::Thanks);
  throw RunEnd{};
}

}  // namespace upgrade
