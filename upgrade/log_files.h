// The two logs of a run, QUORVANE.LOG and QUORVANE.ERR in the GT directory,
// as files: a line appended to each. The steps that write them are in logs.h;
// the error trap writes QUORVANE.ERR through AppendErrorLog.
#pragma once

#include <string>
#include <string_view>

#include "upgrade/run_context.h"

namespace upgrade {

inline constexpr const char* NoGtPathMessage = "The GTPATH must be SET. Ex: SET GTPATH=D:\\GT";

// Appends the line to QUORVANE.ERR; a failure goes to the caller. Without
// GTPATH it shows NoGtPathMessage on row 22 and ends the run.
void AppendErrorLog(RunContext& context, std::string_view text);
// Appends the line to QUORVANE.LOG; a failure goes to the caller. Without
// GTPATH it begins a stop and ends the run as AppendErrorLog does.
void AppendActivityLog(RunContext& context, std::string_view text);

// One line of QUORVANE.LOG or QUORVANE.ERR, without its line end.
std::string LogLine(const wallclock::DateTime& t, std::string_view text);

}  // namespace upgrade
