// The run driver of quorvane: the command line, the start-up screen and the
// fixed order of the stages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "upgrade/run_state.h"
#include "upgrade/step.h"

namespace upgrade {

// Splits the command tail into words: leading blanks go, the text ends at the
// first CR or NUL, a to z become A to Z, and each run of blanks moves to the
// next word (a trailing blank makes an empty last word).
std::vector<std::string> SplitCommandTail(std::string_view tail);
// A level word that begins with "!" stands for its last character in lower case.
std::string ApplyLevelRule(std::string_view word);

void ShowUsage(Platform& p);
void DrawFrame(Platform& p);
void ShowRunStatus(Platform& p, const RunState& run);
void FinishRun(Platform& p);

// One whole run on the command tail; ends by throwing RunEnd.
void Run(Platform& p, std::string_view tail);

}  // namespace upgrade
