// The run driver of quorvane: the command line, the start-up screen and the
// fixed order of the stages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "upgrade/rules/command_line.h"
#include "upgrade/rules/run_state.h"
#include "upgrade/run_context.h"
#include "upgrade/run_end.h"

namespace upgrade {

void ShowUsage(RunContext& context);
void DrawFrame(RunContext& context);
void ShowRunStatus(RunContext& context, const RunState& run);

// One whole run on the command tail; ends by throwing RunEnd.
void Run(RunContext& context, std::string_view tail);

}  // namespace upgrade
