#include "upgrade/messages.h"

#include <algorithm>

#include "upgrade/config.h"
#include "upgrade/display.h"
#include "upgrade/logs.h"
#include "upgrade/msgbase.h"
#include "upgrade/text.h"

namespace upgrade {

namespace {

// Location numbers of the steps, in run order.
namespace at {
constexpr int OptionNone = 3065;
constexpr int TemplateTest = 3066;
constexpr int OptionPrivateOnly = 3067;
constexpr int OptionTemplateOnly = 3068;
constexpr int ReportProgress = 3070;
constexpr int ReportLines = 3072;
constexpr int ReportPost = 3080;  // to 3085
constexpr int OptionReportOnly = 3125;
constexpr int PrivateTest = 3126;
constexpr int OptionNoAnnouncement = 3127;
constexpr int OutcomeTest = 3128;
constexpr int PrivateProgress = 3130;
constexpr int PrivateTemplate = 3132;
constexpr int PrivateLines = 3134;
constexpr int PrivatePost = 3140;  // to 3145
constexpr int AnnouncementProgress = 6000;
constexpr int AnnouncementTemplateTest = 6002;
constexpr int AnnouncementTemplate = 6004;
constexpr int AnnouncementLines = 6006;
constexpr int AnnouncementPost = 6010;  // to 6015
constexpr int BuiltInLines = 7000;
constexpr int BuiltInPost = 7010;  // to 7015
}  // namespace at

const std::string HorizontalLine(79, '\xC4');

void ShowProgress(Platform& p, int row, std::string_view text) {
  if (!p.screen.Locate(row, 42)) throw Failure(process::code::IllegalFunctionCall);
  p.screen.Print(text);
}

bool OutcomeIs(const RunState& run, AnswerOutcome outcome) {
  return run.outcome == outcome;
}

std::vector<std::string> ExpandAll(const std::vector<std::string>& lines, const RunState& run) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) out.push_back(ExpandMacros(line, run.firstName, run.city));
  return out;
}

}  // namespace

std::string ExpandMacros(std::string_view line, std::string_view first, std::string_view city) {
  std::string out(line);
  static constexpr std::string_view FirstMacro = "@FIRST@";
  static constexpr std::string_view CityMacro = "@CITY@";
  if (std::size_t p = out.find(FirstMacro); p != std::string::npos)
    out.replace(p, FirstMacro.size(), first);
  if (std::size_t p = out.find(CityMacro); p != std::string::npos)
    out.replace(p, CityMacro.size(), city);
  return out;
}

std::vector<std::string> SysopReportLines(const RunState& run, bool templatePresent) {
  const std::string& n = run.questionnaire;
  const double optionValue = LeadingValue(run.option);
  std::vector<std::string> lines;
  lines.push_back(std::string(ProgramName) + " - Questionnaire Activity Report:");
  lines.push_back(HorizontalLine);
  if (OutcomeIs(run, OutcomeAll)) {
    if (!run.requiredGiven)
      lines.push_back(run.fullName + " answered all of questionnaire " + n + ".");
    else
      lines.push_back("Only " + run.requiredAnswers +
                      " answer(s) were required for questionnaire " + n + ".");
    if (run.startLevel != run.upgradeLevel)
      lines.push_back(run.fullName + "'s access level was changed from " + run.startLevel + " to " +
                      run.upgradeLevel + ".");
  }
  if (OutcomeIs(run, OutcomeSome)) {
    lines.push_back(run.fullName + " did not answer all of questionnaire " + n + ".");
    lines.push_back(templatePresent
                        ? run.firstName +
                              " has been sent a request to fill out the questionnaire again."
                        : "No message has been sent to " + run.fullName);
    lines.push_back("No access level changes were made to " + run.fullName + "'s account.");
  }
  if (OutcomeIs(run, OutcomeNone)) {
    lines.push_back(run.fullName + " failed to answer questionnaire " + n + ".");
    lines.push_back(templatePresent ? "A message has been sent to " + run.firstName +
                                          " asking for it to be answered."
                                    : "No message has been sent to " + run.firstName);
    lines.push_back("No access level changes were made to " + run.fullName + "'s account.");
  }
  lines.emplace_back();
  if (templatePresent && (optionValue == 2 || optionValue == 3 || optionValue == 4))
    lines.push_back("A private message has been sent to " + run.firstName + " per your request.");
  if (optionValue == 3 && OutcomeIs(run, OutcomeAll))
    lines.push_back("A public message announcing " + run.firstName + "'s arrival has been sent.");
  lines.push_back(HorizontalLine);
  if (OutcomeIs(run, OutcomeAll)) {
    lines.push_back("Here is a copy of " + run.firstName + "'s responses to Questionnaire " + n +
                    ":");
    lines.emplace_back();
    for (std::size_t i = 0; i + 1 < run.answerLines.size(); ++i)
      lines.push_back("   " + run.answerLines[i]);
    lines.push_back(HorizontalLine);
  }
  std::string banner = BannerText;
  lines.push_back(
      std::string(static_cast<std::size_t>(std::max(0, CenterColumn(banner.size()))), ' ') +
      banner);
  return lines;
}

std::vector<std::string> BuiltInAnnouncementLines(const RunState& run) {
  return {"I'd like to welcome " + run.fullName + " from " + run.city,
          "",
          "I'm sure " + run.firstName + " will appreciate a friendly 'hello' from everyone.",
          "Look around " + run.firstName + ", and you'll see what a great group of people",
          "we have here!",
          ""};
}

MessageTemplate ReadMessageTemplate(Platform& p, const std::string& path) {
  dos::File file = dos::File::Open(path, dos::Mode::Input, dos::Share::Compatibility, p.env);
  dos::TextReader reader(file, 64 * 1024);
  MessageTemplate result = ReadMessageTemplate(reader);
  file.Close();
  return result;
}

MessageTemplate ReadMessageTemplate(dos::TextReader& reader) {
  MessageTemplate result;
  result.fromLine = reader.ReadLine();
  result.subjectLine = reader.ReadLine();
  std::string line;
  while (reader.Next(line)) result.textLines.push_back(line);
  return result;
}

void SendMessages(Platform& p, const RunState& run) {
  if (Step(p, at::OptionNone, [&] { return run.option == "0"; })) return;
  const bool templatePresent =
      Step(p, at::TemplateTest, [&] { return FileExists(p, run.templatePath); });
  if (Step(p, at::OptionPrivateOnly, [&] { return run.option == "6"; })) {
    if (templatePresent) SendPrivateMessage(p, run);
    return;
  }
  if (Step(p, at::OptionTemplateOnly, [&] { return run.option == "4" && !templatePresent; }))
    return;
  WriteSysopReport(p, run, templatePresent);
  if (Step(p, at::OptionReportOnly, [&] { return run.option == "1"; })) return;
  if (Step(p, at::PrivateTest, [&] { return templatePresent; })) SendPrivateMessage(p, run);
  if (Step(p, at::OptionNoAnnouncement, [&] { return run.option == "2" || run.option == "4"; }))
    return;
  if (!Step(p, at::OutcomeTest, [&] { return OutcomeIs(run, OutcomeAll); })) return;
  SendAnnouncement(p, run);
}

void WriteSysopReport(Platform& p, const RunState& run, bool templatePresent) {
  Step(p, at::ReportProgress, [&] { ShowProgress(p, 10, "Sending Message to Sysop"); });
  std::vector<std::string> lines =
      Step(p, at::ReportLines, [&] { return SysopReportLines(run, templatePresent); });
  MessageFields fields{ProgramName, run.sysopName, "Questionnaire Activity", true};
  PostMessage(p, run, run.sysopBaseDir, fields, lines, at::ReportPost);
}

void SendPrivateMessage(Platform& p, const RunState& run) {
  Step(p, at::PrivateProgress, [&] { ShowProgress(p, 11, "Sending Private Message to User"); });
  MessageTemplate text =
      Step(p, at::PrivateTemplate, [&] { return ReadMessageTemplate(p, run.templatePath); });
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
  Step(p, at::AnnouncementProgress, [&] { ShowProgress(p, 12, "Sending Announcement to All"); });
  const std::string path =
      QuestionnaireFilePath(run.gtPath, run.questionnaire, QuestionnaireFile::AnnouncementTemplate);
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
