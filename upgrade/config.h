// The GT home directory, the file paths formed in it, QUORVANE.CNF, the host
// version gate, LAN mode and the three message-base directories.
#pragma once

#include <string>
#include <string_view>

#include "upgrade/rules/config.h"
#include "upgrade/rules/run_state.h"
#include "upgrade/run_context.h"

namespace upgrade {

// Reads GTPATH and forms every path but the user file's; stops the run when
// GTPATH is missing or empty, and with failure 64 (bad file name) when the
// questionnaire word cannot be part of a file name.
void BuildFileNames(RunContext& context, RunState& run);
// Requires QUORVANE.CNF and reads its nine lines.
void ReadConfiguration(RunContext& context, RunState& run);
// Requires GT.CNF; stops on host version "14", "19" or "20".
void CheckHostVersion(RunContext& context, RunState& run);
// LAN mode from configuration line 6, and the user file's path.
void SelectUserFile(RunContext& context, RunState& run);
// Stops when a message-base line is empty; gives each a trailing "\".
void CheckMessageBases(RunContext& context, RunState& run);

}  // namespace upgrade
