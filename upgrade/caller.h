// The caller: the quick index from TRAK.BBS, the name from GTUSER.BBS, the
// record in USER.CTL, the caller on the screen, the level check and the one
// write this program makes to the user file, the new access level.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "upgrade/rules/caller.h"
#include "upgrade/rules/run_state.h"
#include "upgrade/run_context.h"

namespace upgrade {

// Reads the quick index from TRAK.BBS, by tested when its test kept it open.
void ReadQuickIndex(RunContext& context, RunState& run, dos::File& tested);
void ReadCallerName(RunContext& context, RunState& run);
// Opens the user file (left open) and finds the caller's record; stops the
// run when it is not there.
void FindUserRecord(RunContext& context, RunState& run);
void ShowCaller(RunContext& context, RunState& run);
// True when the stored level equals the starting level; otherwise shows
// "Request declined." on row 10.
bool LevelMatches(RunContext& context, RunState& run);
// Stores the first character of newLevel as the caller's access level and
// closes the user file; in LAN mode under a lock on the caller's record, which
// is read again under that lock so that another node's change survives. When
// the level read then is no longer the starting level, nothing is written and
// the request is declined as LevelMatches declines it: the run goes to its
// normal end from here.
void WriteAccessLevel(RunContext& context, RunState& run, std::string_view newLevel);

}  // namespace upgrade
