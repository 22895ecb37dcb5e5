// The answer stage: the caller's block in ANSWER<N>.BBS is judged (no answers,
// only some, or all), the level is raised through the caller module, the
// answer file is moved into the master file ANSWER<N>.SAV, and the outcome,
// the message template and the activity-log line are settled.
#pragma once

#include "upgrade/archive.h"
#include "upgrade/rules/run_state.h"
#include "upgrade/run_context.h"

namespace upgrade {

// Called with the user file still open, once the stored level equals the
// starting level. On return outcome and templatePath are set and the answer
// and master files are closed (the user file stays open only when there is no
// answer file at all).
void JudgeAnswers(RunContext& context, RunState& run);

// Finishes an archive that a stop cut short (see archive.h), at the location
// of the answer-file test. JudgeAnswers does it first; the run driver does it
// for a caller that the level check declined, so that every run that gets so
// far leaves the answer and master files whole.
void SettleAnswerFiles(RunContext& context, RunState& run);

}  // namespace upgrade
