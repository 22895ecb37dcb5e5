// The message stage of a run: by the option and the outcome, the report to the
// sysop, the private message to the caller from the outcome template and the
// welcome announcement to "All", each posted through the message base writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "upgrade/rules/messages.h"
#include "upgrade/rules/run_state.h"
#include "upgrade/run_context.h"

namespace upgrade {

// The template at path (see MessageTemplate).
MessageTemplate ReadMessageTemplate(RunContext& context, const std::string& path);

// The stage itself; reads RunState and changes nothing in it.
void SendMessages(RunContext& context, const RunState& run);
void WriteSysopReport(RunContext& context, const RunState& run, bool templatePresent);
void SendPrivateMessage(RunContext& context, const RunState& run);
void SendAnnouncement(RunContext& context, const RunState& run);

}  // namespace upgrade
