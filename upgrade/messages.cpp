/*
 * Decides which messages a finished run sends and posts each one through PostMessage. SendMessages
 * walks a fixed chain of option and outcome tests, leaving at the first that ends the stage. Each
 * sender shows its progress text, builds the header fields and body lines, then posts to the base
 * directory meant for its reader. RunState is only read, so the senders share nothing but the
 * screen and the message bases on disk.
 */
#include "upgrade/messages.h"

#include <algorithm>

#include "upgrade/display.h"
#include "upgrade/locations.h"
#include "upgrade/logs.h"
#include "upgrade/msgbase.h"
#include "upgrade/rules/config.h"
#include "upgrade/rules/text.h"
#include "upgrade/step.h"

namespace upgrade {

namespace {

namespace at = location::messages;

void ShowProgress(RunContext& context, const Place& place, std::string_view text) {
  // A position the screen refuses ends in a Failure before anything is printed.
  if (!context.screen.Locate(place.row, place.column))
    throw Failure(process::code::IllegalFunctionCall);
  context.screen.Print(text);
}

// Line count and order are kept: a template line that is empty still yields its own entry.
std::vector<std::string> ExpandAll(const std::vector<std::string>& lines, const RunState& run) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) out.push_back(ExpandMacros(line, run.firstName, run.city));
  return out;
}

}  // namespace

MessageTemplate ReadMessageTemplate(RunContext& context, const std::string& path) {
  dos::File file = dos::File::Open(path, dos::Mode::Input, dos::Share::Compatibility, context.env);
  dos::TextReader reader(file, 64 * 1024);
  // This picks the overload that takes a reader, so it is no recursion.
  MessageTemplate result = ReadMessageTemplate(reader);
  file.Close();
  return result;
}

void SendMessages(RunContext& context, const RunState& run) {
  if (Step(context, at::OptionNone, [&] { return run.option == "0"; })) return;
  // Tested once, after option "0" has left, and reused below, so the report and the private
  // message go by the same answer.
  const bool templatePresent =
      Step(context, at::TemplateTest, [&] { return FileExists(context, run.templatePath); });
  // Must come before the report: option "6" sends the private message or, without a template,
  // nothing at all.
  if (Step(context, at::OptionPrivateOnly, [&] { return run.option == "6"; })) {
    if (templatePresent) SendPrivateMessage(context, run);
    return;
  }
  // With a template, option "4" goes on to the report and the private message and stops before the
  // announcement; without one it sends nothing.
  if (Step(context, at::OptionTemplateOnly, [&] { return run.option == "4" && !templatePresent; }))
    return;
  WriteSysopReport(context, run, templatePresent);
  if (Step(context, at::OptionReportOnly, [&] { return run.option == "1"; })) return;
  if (Step(context, at::PrivateTest, [&] { return templatePresent; }))
    SendPrivateMessage(context, run);
  if (Step(context, at::OptionNoAnnouncement,
           [&] { return run.option == "2" || run.option == "4"; }))
    return;
  // Reached by options such as "3": report, private message if there is a template, and the
  // announcement only for this outcome.
  if (!Step(context, at::OutcomeTest, [&] { return run.outcome == OutcomeAll; })) return;
  SendAnnouncement(context, run);
}

void WriteSysopReport(RunContext& context, const RunState& run, bool templatePresent) {
  Step(context, at::ReportProgress,
       [&] { ShowProgress(context, layout::ReportSent, "Sending Message to Sysop"); });
  std::vector<std::string> lines =
      Step(context, at::ReportLines, [&] { return SysopReportLines(run, templatePresent); });
  MessageFields fields{ProgramName, run.sysopName, "Questionnaire Activity", true};
  // PostMessage numbers its steps from ReportPost to ReportPost + 5, so that range must not
  // overlap another step's.
  PostMessage(context, run, run.sysopBaseDir, fields, lines, at::ReportPost);
}

void SendPrivateMessage(RunContext& context, const RunState& run) {
  Step(context, at::PrivateProgress,
       [&] { ShowProgress(context, layout::PrivateSent, "Sending Private Message to User"); });
  MessageTemplate text = Step(context, at::PrivateTemplate,
                              [&] { return ReadMessageTemplate(context, run.templatePath); });
  // Declared outside the step because the lambda returns only the lines and fills these fields by
  // reference; PostMessage needs both.
  MessageFields fields;
  std::vector<std::string> lines = Step(context, at::PrivateLines, [&] {
    fields.fromText = text.fromLine.empty() ? run.sysopName : text.fromLine;
    fields.toText = run.fullName;
    // An empty subject for questionnaire "ABC" becomes "Questionnaire ABC". Macros are expanded in
    // the text lines only, not in the sender or subject.
    fields.subjectText =
        text.subjectLine.empty() ? "Questionnaire " + run.questionnaire : text.subjectLine;
    fields.addressed = true;
    return ExpandAll(text.textLines, run);
  });
  PostMessage(context, run, run.userBaseDir, fields, lines, at::PrivatePost);
}

void SendAnnouncement(RunContext& context, const RunState& run) {
  Step(context, at::AnnouncementProgress,
       [&] { ShowProgress(context, layout::AnnouncementSent, "Sending Announcement to All"); });
  const std::string path =
      QuestionnaireFilePath(run.gtPath, run.questionnaire, QuestionnaireFile::AnnouncementTemplate);
  if (Step(context, at::AnnouncementTemplateTest, [&] { return FileExists(context, path); })) {
    MessageTemplate text =
        Step(context, at::AnnouncementTemplate, [&] { return ReadMessageTemplate(context, path); });
    // Unlike the private message, an empty sender or subject gets no fallback here.
    MessageFields fields{text.fromLine, "All", text.subjectLine, false};
    std::vector<std::string> lines =
        Step(context, at::AnnouncementLines, [&] { return ExpandAll(text.textLines, run); });
    PostMessage(context, run, run.publicBaseDir, fields, lines, at::AnnouncementPost);
    // Without this return the built-in announcement would be posted as well.
    return;
  }
  MessageFields fields{ProgramName, "All", "Hello & Welcome!", false};
  std::vector<std::string> lines =
      Step(context, at::BuiltInLines, [&] { return BuiltInAnnouncementLines(run); });
  PostMessage(context, run, run.publicBaseDir, fields, lines, at::BuiltInPost);
}

}  // namespace upgrade
