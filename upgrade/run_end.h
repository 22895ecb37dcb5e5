// The normal end of a run: the thanks line, then RunEnd. Any stage may end the
// run here.
#pragma once

#include "upgrade/run_context.h"

namespace upgrade {

[[noreturn]] void FinishRun(RunContext& context);

}  // namespace upgrade
