// The message stage of a run: by the option and the outcome, the report to the
// sysop, the private message to the caller from the outcome template and the
// welcome announcement to "All", each posted through the message base writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "upgrade/run_state.h"
#include "upgrade/step.h"

namespace upgrade {

// Replaces the first "@FIRST@" by first, then the first "@CITY@" of the line
// as it then stands by city; exact case, a second occurrence stays.
std::string ExpandMacros(std::string_view line, std::string_view first, std::string_view city);

// The body lines of the sysop report, the lines whose condition holds.
std::vector<std::string> SysopReportLines(const RunState& run, bool templatePresent);
// The six lines of the announcement when there is no ".PUB" template.
std::vector<std::string> BuiltInAnnouncementLines(const RunState& run);

// A message template: line 1 the sender, line 2 the subject, the rest the
// text. Fewer than two lines: failure 62.
struct MessageTemplate {
  std::string fromLine;
  std::string subjectLine;
  std::vector<std::string> textLines;
};
MessageTemplate ReadMessageTemplate(Platform& p, const std::string& path);
MessageTemplate ReadMessageTemplate(dos::TextReader& reader);

// The stage itself; reads RunState and changes nothing in it.
void SendMessages(Platform& p, const RunState& run);
void WriteSysopReport(Platform& p, const RunState& run, bool templatePresent);
void SendPrivateMessage(Platform& p, const RunState& run);
void SendAnnouncement(Platform& p, const RunState& run);

}  // namespace upgrade
