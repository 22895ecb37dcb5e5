// The rules of the message stage, without the screen or the posts: the
// macros of a template, the texts of the report and of the built-in
// announcement, and the form of a message template.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/dos.h"
#include "upgrade/rules/run_state.h"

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
MessageTemplate ReadMessageTemplate(dos::TextReader& reader);

}  // namespace upgrade
