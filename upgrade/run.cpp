/*
 * Drives one run from the command tail to the thrown RunEnd, passing a single RunState through
 * stages that fill it and read what earlier ones left. The short steps here go through Step, so a
 * failure reaches the error trap under its own location number and a retry repeats just that step.
 * The order matters: words and file names come before the configuration, the frame before the
 * status texts, and the caller's record before the level test that decides whether answers are
 * judged.
 */
#include "upgrade/run.h"

#include "upgrade/answers.h"
#include "upgrade/caller.h"
#include "upgrade/config.h"
#include "upgrade/display.h"
#include "upgrade/locations.h"
#include "upgrade/logs.h"
#include "upgrade/messages.h"
#include "upgrade/msgbase.h"
#include "upgrade/rules/text.h"
#include "upgrade/step.h"

namespace upgrade {

namespace {

namespace at = location::run;

}  // namespace

// Throws RunEnd itself, without the thanks line of FinishRun, so with fewer than four words Run
// never gets as far as reading words[0] to words[3].
void ShowUsage(RunContext& context) {
  context.screen.Beep();
  context.screen.Print(std::string("Quorvane ") + VersionText);
  context.screen.Print("---------------");
  context.screen.Print("Invalid # of command line arguments.  At least 4 are required.");
  context.screen.Print("QUORVANE (Ques #) (Starting level) (Upgrade level) (Option)");
  context.screen.Print("Please refer to the documention for details.");
  throw RunEnd{};
}

// The top edge prints wherever the cursor stands, so Run places it at layout::FrameTop beforehand.
void DrawFrame(RunContext& context) {
  // Each line is 1 + 38 + 1 + 38 + 1 = 79 characters, one short of the 80-column screen.
  auto line = [](char left, char fill, char middle, char right) {
    std::string s(1, left);
    s.append(38, fill);
    s += middle;
    s.append(38, fill);
    s += right;
    return s;
  };
  const char h = '\xC4', v = '\xB3';
  context.screen.SetColor(layout::FrameTop.color);
  context.screen.Print(line('\xDA', h, '\xC2', '\xBF'));
  for (int row = layout::FrameTop.row + 1; row < layout::FrameBottomRow; ++row)
    context.screen.Print(line(v, ' ', v, v));
  context.screen.Print(line('\xC0', h, '\xC1', '\xD9'));
  // The divider goes over a row the loop has already drawn, replacing its plain bars with the
  // joining pieces.
  context.screen.Locate(layout::FrameDividerRow, layout::FrameTop.column);
  context.screen.Print(line('\xC3', h, '\xC5', '\xB4'));
}

void ShowRunStatus(RunContext& context, const RunState& run) {
  if (run.lanMode) {
    context.screen.SetColor(layout::LanOn.color);
    context.screen.Locate(layout::LanOn.row, layout::LanOn.column);
    context.screen.Print("LAN Locking ON!");
  } else {
    context.screen.SetColor(layout::NoLan.color);
    context.screen.Locate(layout::NoLan.row, layout::NoLan.column);
    context.screen.Print("No LAN Present");
  }
  if (run.quickIndexActive) {
    context.screen.Locate(layout::QuickIndexOn.row, layout::QuickIndexOn.column);
    context.screen.SetColor(layout::QuickIndexOn.color);
    context.screen.Print("[Quick Index]");
  } else {
    context.screen.Locate(layout::QuickIndexOff.row, layout::QuickIndexOff.column);
    context.screen.SetColor(layout::QuickIndexOff.color);
    context.screen.Print("[Quick Index Inact]");
  }
  context.screen.SetColor(layout::Questionnaire.color);
  context.screen.Locate(layout::Questionnaire.row, layout::Questionnaire.column);
  context.screen.Print("Questionnaire " + run.questionnaire);
  context.screen.SetColor(layout::Request.color);
  context.screen.Locate(layout::Request.row, layout::Request.column);
  // When a number of required answers was given, the levels are not shown, though both are still
  // on the command line.
  if (!run.requiredGiven)
    context.screen.Print("Requesting an upgrade from '" + run.startLevel + "' to '" +
                         run.upgradeLevel + "'");
  else
    context.screen.Print("No access adjustments requested.");
}

void Run(RunContext& context, std::string_view tail) {
  RunState run;
  Step(context, at::FirstLine, [&] { context.screen.Print(""); });

  std::vector<std::string> words =
      Step(context, at::CommandTail, [&] { return SplitCommandTail(tail); });
  run.wordCount = static_cast<int>(words.size());
  if (run.wordCount < LeastWords) Step(context, at::Usage, [&] { ShowUsage(context); });

  Step(context, at::Words, [&] {
    run.questionnaire = words[0];
    run.startLevel = words[1];
    run.upgradeLevel = words[2];
    run.option = words[3];
    // Exactly five words set the flag; with six, requiredGiven stays false and words[4] is not
    // read.
    if (run.wordCount == RequiredWords) {
      run.requiredGiven = true;
      run.requiredAnswers = words[4];
    }
  });
  Step(context, at::LevelRule, [&] {
    run.startLevel = ApplyLevelRule(run.startLevel);
    run.upgradeLevel = ApplyLevelRule(run.upgradeLevel);
  });
  run.weekdayCode = Step(context, at::Weekday, [&] { return ComputeWeekdayCode(context); });

  BuildFileNames(context, run);
  ReadConfiguration(context, run);
  // Declared outside the step so that whatever FileExists stores in it outlives the test and can
  // be handed to ReadQuickIndex.
  dos::File trackTested;
  if (Step(context, at::QuickIndexTest,
           [&] { return FileExists(context, run.trackFile, &trackTested); }))
    ReadQuickIndex(context, run, trackTested);

  Step(context, at::BannerColor, [&] { context.screen.SetColor(layout::Banner.color); });
  CenterPrint(context, BannerText, layout::Banner.row, at::BannerShow);
  Step(context, at::BannerEnd,
       [&] { context.screen.Locate(layout::FrameTop.row, layout::FrameTop.column); });

  CheckHostVersion(context, run);
  Step(context, at::Frame, [&] { DrawFrame(context); });
  SelectUserFile(context, run);
  Step(context, at::RunStatus, [&] { ShowRunStatus(context, run); });
  CheckMessageBases(context, run);

  ReadCallerName(context, run);
  FindUserRecord(context, run);
  ShowCaller(context, run);
  // On a mismatch the user file is closed before the answer files are settled, and FinishRun
  // throws, so judging and messages are skipped.
  if (!LevelMatches(context, run)) {
    run.CloseAllFiles();
    SettleAnswerFiles(context, run);
    FinishRun(context);
  }
  JudgeAnswers(context, run);
  SendMessages(context, run);

  run.CloseAllFiles();
  FinishRun(context);
}

}  // namespace upgrade
