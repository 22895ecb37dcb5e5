#include "upgrade/run_end.h"

#include "upgrade/step.h"

namespace upgrade {

namespace {

constexpr int ThanksLocation = 8040;

}  // namespace

void FinishRun(Platform& p) {
  p.screen.Locate(14, 1);
  p.screen.SetColor(14);
  CenterPrint(p, "Thanks for using Quorvane", 14, ThanksLocation);
  throw RunEnd{};
}

}  // namespace upgrade
