/*
 * Builds message texts from a RunState that earlier stages have filled; nothing here posts a
 * message or changes the run. SysopReportLines picks its sentences mainly by the outcome, the
 * option word and whether a template was found. ReadMessageTemplate returns the lines as they were
 * read, and ExpandMacros works on one line at a time, so replacing the macros is a separate step.
 */
#include "upgrade/rules/messages.h"

#include <algorithm>
#include <cstddef>

#include "upgrade/rules/text.h"

namespace upgrade {

namespace {

const std::string HorizontalLine(79, '\xC4');

bool OutcomeIs(const RunState& run, AnswerOutcome outcome) {
  // The outcome is optional. While it is unset it equals none of the three values, not even
  // OutcomeNone, so the report then leaves out every outcome sentence.
  return run.outcome == outcome;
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
  // The option is compared as a number, so "3" and "03" mean the same, while "2.5" selects no
  // option sentence.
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
  // These two sentences are tested separately: option 3 with OutcomeAll and a template gives both,
  // and without a template only the public one.
  if (templatePresent && (optionValue == 2 || optionValue == 3 || optionValue == 4))
    lines.push_back("A private message has been sent to " + run.firstName + " per your request.");
  if (optionValue == 3 && OutcomeIs(run, OutcomeAll))
    lines.push_back("A public message announcing " + run.firstName + "'s arrival has been sent.");
  lines.push_back(HorizontalLine);
  if (OutcomeIs(run, OutcomeAll)) {
    lines.push_back("Here is a copy of " + run.firstName + "'s responses to Questionnaire " + n +
                    ":");
    lines.emplace_back();
    // Leaves out the last kept line: of four lines, three are printed. Adding 1 to i instead of
    // subtracting it from size() keeps an empty list from wrapping to a huge count.
    for (std::size_t i = 0; i + 1 < run.answerLines.size(); ++i)
      lines.push_back("   " + run.answerLines[i]);
    lines.push_back(HorizontalLine);
  }
  std::string banner = BannerText;
  // The 28 characters of the banner give 39 - 14 = 25 blanks. A text of 80 or more would give a
  // negative column, and max stops that from becoming a huge count in the cast.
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

MessageTemplate ReadMessageTemplate(dos::TextReader& reader) {
  MessageTemplate result;
  // The two reads need this order, as the reader moves on line by line. A template of just two
  // lines gives an empty text.
  result.fromLine = reader.ReadLine();
  result.subjectLine = reader.ReadLine();
  std::string line;
  while (reader.Next(line)) result.textLines.push_back(line);
  return result;
}

}  // namespace upgrade
