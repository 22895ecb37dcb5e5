/*
 * Decides from the option, the presence of the outcome template and the outcome which messages a
 * run posts, then builds and posts them one after another. SendMessages makes the choice and hands
 * RunState on unchanged. Each sender shows its progress line, makes its text lines and fields, and
 * ends in PostMessage with the directory of its own base. Work that can fail runs inside a Step
 * under its own location number, so the order of steps is also the order of the reported
 * locations.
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

// A position that the screen refuses becomes failure 5 before anything is printed.
void ShowProgress(Platform& p, const Place& place, std::string_view text) {
  if (!p.screen.Locate(place.row, place.column)) throw Failure(process::code::IllegalFunctionCall);
  p.screen.Print(text);
}

std::vector<std::string> ExpandAll(const std::vector<std::string>& lines, const RunState& run) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) out.push_back(ExpandMacros(line, run.firstName, run.city));
  return out;
}

}  // namespace

// Has no Step of its own: the caller wraps it, so a failure to open or read carries the caller's
// location.
MessageTemplate ReadMessageTemplate(Platform& p, const std::string& path) {
  dos::File file = dos::File::Open(path, dos::Mode::Input, dos::Share::Compatibility, p.env);
  dos::TextReader reader(file, 64 * 1024);
  MessageTemplate result = ReadMessageTemplate(reader);
  file.Close();
  return result;
}

void SendMessages(Platform& p, const RunState& run) {
  if (Step(p, at::OptionNone, [&] { return run.option == "0"; })) return;
  // Tested once for the whole stage, so the report and the choice to send the private message rest
  // on the same answer.
  const bool templatePresent =
      Step(p, at::TemplateTest, [&] { return FileExists(p, run.templatePath); });
  if (Step(p, at::OptionPrivateOnly, [&] { return run.option == "6"; })) {
    if (templatePresent) SendPrivateMessage(p, run);
    return;
  }
  // Option 4 without a template posts nothing, not even the report. With one it posts the report
  // and the private message, then stops before the outcome test.
  if (Step(p, at::OptionTemplateOnly, [&] { return run.option == "4" && !templatePresent; }))
    return;
  WriteSysopReport(p, run, templatePresent);
  if (Step(p, at::OptionReportOnly, [&] { return run.option == "1"; })) return;
  if (Step(p, at::PrivateTest, [&] { return templatePresent; })) SendPrivateMessage(p, run);
  if (Step(p, at::OptionNoAnnouncement, [&] { return run.option == "2" || run.option == "4"; }))
    return;
  if (!Step(p, at::OutcomeTest, [&] { return run.outcome == OutcomeAll; })) return;
  SendAnnouncement(p, run);
}

void WriteSysopReport(Platform& p, const RunState& run, bool templatePresent) {
  Step(p, at::ReportProgress,
       [&] { ShowProgress(p, layout::ReportSent, "Sending Message to Sysop"); });
  std::vector<std::string> lines =
      Step(p, at::ReportLines, [&] { return SysopReportLines(run, templatePresent); });
  MessageFields fields{ProgramName, run.sysopName, "Questionnaire Activity", true};
  // PostMessage numbers its steps from this location up to five above it, so those numbers must
  // stay free for it.
  PostMessage(p, run, run.sysopBaseDir, fields, lines, at::ReportPost);
}

void SendPrivateMessage(Platform& p, const RunState& run) {
  Step(p, at::PrivateProgress,
       [&] { ShowProgress(p, layout::PrivateSent, "Sending Private Message to User"); });
  MessageTemplate text =
      Step(p, at::PrivateTemplate, [&] { return ReadMessageTemplate(p, run.templatePath); });
  // Declared outside the step because the step fills it by reference while returning the lines.
  MessageFields fields;
  std::vector<std::string> lines = Step(p, at::PrivateLines, [&] {
    fields.fromText = text.fromLine.empty() ? run.sysopName : text.fromLine;
    fields.toText = run.fullName;
    fields.subjectText =
        text.subjectLine.empty() ? "Questionnaire " + run.questionnaire : text.subjectLine;
    fields.addressed = true;
    return ExpandAll(text.textLines, run);
  });
  PostMessage(p, run, run.userBaseDir, fields, lines, at::PrivatePost);
}

void SendAnnouncement(Platform& p, const RunState& run) {
  Step(p, at::AnnouncementProgress,
       [&] { ShowProgress(p, layout::AnnouncementSent, "Sending Announcement to All"); });
  const std::string path =
      QuestionnaireFilePath(run.gtPath, run.questionnaire, QuestionnaireFile::AnnouncementTemplate);
  // Without an announcement template the built-in welcome below is posted instead, under its own
  // locations.
  if (Step(p, at::AnnouncementTemplateTest, [&] { return FileExists(p, path); })) {
    MessageTemplate text =
        Step(p, at::AnnouncementTemplate, [&] { return ReadMessageTemplate(p, path); });
    MessageFields fields{text.fromLine, "All", text.subjectLine, false};
    std::vector<std::string> lines =
        Step(p, at::AnnouncementLines, [&] { return ExpandAll(text.textLines, run); });
    PostMessage(p, run, run.publicBaseDir, fields, lines, at::AnnouncementPost);
    return;
  }
  MessageFields fields{ProgramName, "All", "Hello & Welcome!", false};
  std::vector<std::string> lines =
      Step(p, at::BuiltInLines, [&] { return BuiltInAnnouncementLines(run); });
  PostMessage(p, run, run.publicBaseDir, fields, lines, at::BuiltInPost);
}

}  // namespace upgrade
