#include "upgrade/run_end.h"

#include "upgrade/locations.h"
#include "upgrade/step.h"

namespace upgrade {

void FinishRun(Platform& p) {
  p.screen.Locate(14, 1);
  p.screen.SetColor(14);
  CenterPrint(p, "Thanks for using Quorvane", 14, location::run_end::Thanks);
  throw RunEnd{};
}

}  // namespace upgrade
