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
MessageTemplate ReadMessageTemplate(Platform& p, const std::string& path);

// The stage itself; reads RunState and changes nothing in it.
void SendMessages(Platform& p, const RunState& run);
void WriteSysopReport(Platform& p, const RunState& run, bool templatePresent);
void SendPrivateMessage(Platform& p, const RunState& run);
void SendAnnouncement(Platform& p, const RunState& run);

}  // namespace upgrade
