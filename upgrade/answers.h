// The answer stage: the caller's block in ANSWER<N>.BBS is judged (no answers,
// only some, or all), the level is raised through the caller module, the
// answer file is moved into the master file ANSWER<N>.SAV, and the outcome,
// the message template and the activity-log line are settled.
#pragma once

#include "upgrade/run_state.h"
#include "upgrade/step.h"

namespace upgrade {

// Called with the user file still open, once the stored level equals the
// starting level. On return outcome and templatePath are set and the answer
// and master files are closed (the user file stays open only when there is no
// answer file at all).
void JudgeAnswers(Platform& p, RunState& run);

// Appends every line of the answer file, from its first line, to the end of
// the master file (created when missing) and keeps the first 100 of them in
// answerLines. The master file is flushed and synced before this returns.
// Every failure goes to the error trap with the given location number.
void ArchiveAnswers(Platform& p, RunState& run, int location);

}  // namespace upgrade
