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

void ShowUsage(Platform& p) {
  p.screen.Beep();
  p.screen.Print(std::string("Quorvane ") + VersionText);
  p.screen.Print("---------------");
  p.screen.Print("Invalid # of command line arguments.  At least 4 are required.");
  p.screen.Print("QUORVANE (Ques #) (Starting level) (Upgrade level) (Option)");
  p.screen.Print("Please refer to the documention for details.");
  throw RunEnd{};
}

void DrawFrame(Platform& p) {
  auto line = [](char left, char fill, char middle, char right) {
    std::string s(1, left);
    s.append(38, fill);
    s += middle;
    s.append(38, fill);
    s += right;
    return s;
  };
  const char h = '\xC4', v = '\xB3';
  p.screen.SetColor(layout::FrameTop.color);
  p.screen.Print(line('\xDA', h, '\xC2', '\xBF'));
  for (int row = layout::FrameTop.row + 1; row < layout::FrameBottomRow; ++row)
    p.screen.Print(line(v, ' ', v, v));
  p.screen.Print(line('\xC0', h, '\xC1', '\xD9'));
  p.screen.Locate(layout::FrameDividerRow, layout::FrameTop.column);
  p.screen.Print(line('\xC3', h, '\xC5', '\xB4'));
}

void ShowRunStatus(Platform& p, const RunState& run) {
  if (run.lanMode) {
    p.screen.SetColor(layout::LanOn.color);
    p.screen.Locate(layout::LanOn.row, layout::LanOn.column);
    p.screen.Print("LAN Locking ON!");
  } else {
    p.screen.SetColor(layout::NoLan.color);
    p.screen.Locate(layout::NoLan.row, layout::NoLan.column);
    p.screen.Print("No LAN Present");
  }
  if (run.quickIndexActive) {
    p.screen.Locate(layout::QuickIndexOn.row, layout::QuickIndexOn.column);
    p.screen.SetColor(layout::QuickIndexOn.color);
    p.screen.Print("[Quick Index]");
  } else {
    p.screen.Locate(layout::QuickIndexOff.row, layout::QuickIndexOff.column);
    p.screen.SetColor(layout::QuickIndexOff.color);
    p.screen.Print("[Quick Index Inact]");
  }
  p.screen.SetColor(layout::Questionnaire.color);
  p.screen.Locate(layout::Questionnaire.row, layout::Questionnaire.column);
  p.screen.Print("Questionnaire " + run.questionnaire);
  p.screen.SetColor(layout::Request.color);
  p.screen.Locate(layout::Request.row, layout::Request.column);
  if (!run.requiredGiven)
    p.screen.Print("Requesting an upgrade from '" + run.startLevel + "' to '" + run.upgradeLevel +
                   "'");
  else
    p.screen.Print("No access adjustments requested.");
}

void Run(Platform& p, std::string_view tail) {
  RunState run;
  Step(p, at::FirstLine, [&] { p.screen.Print(""); });

  std::vector<std::string> words = Step(p, at::CommandTail, [&] { return SplitCommandTail(tail); });
  run.wordCount = static_cast<int>(words.size());
  if (run.wordCount < LeastWords) Step(p, at::Usage, [&] { ShowUsage(p); });

  Step(p, at::Words, [&] {
    run.questionnaire = words[0];
    run.startLevel = words[1];
    run.upgradeLevel = words[2];
    run.option = words[3];
    if (run.wordCount == RequiredWords) {
      run.requiredGiven = true;
      run.requiredAnswers = words[4];
    }
  });
  Step(p, at::LevelRule, [&] {
    run.startLevel = ApplyLevelRule(run.startLevel);
    run.upgradeLevel = ApplyLevelRule(run.upgradeLevel);
  });
  run.weekdayCode = Step(p, at::Weekday, [&] { return ComputeWeekdayCode(p); });

  BuildFileNames(p, run);
  ReadConfiguration(p, run);
  dos::File trackTested;
  if (Step(p, at::QuickIndexTest, [&] { return FileExists(p, run.trackFile, &trackTested); }))
    ReadQuickIndex(p, run, trackTested);

  Step(p, at::BannerColor, [&] { p.screen.SetColor(layout::Banner.color); });
  CenterPrint(p, BannerText, layout::Banner.row, at::BannerShow);
  Step(p, at::BannerEnd, [&] { p.screen.Locate(layout::FrameTop.row, layout::FrameTop.column); });

  CheckHostVersion(p, run);
  Step(p, at::Frame, [&] { DrawFrame(p); });
  SelectUserFile(p, run);
  Step(p, at::RunStatus, [&] { ShowRunStatus(p, run); });
  CheckMessageBases(p, run);

  ReadCallerName(p, run);
  FindUserRecord(p, run);
  ShowCaller(p, run);
  if (!LevelMatches(p, run)) {
    run.CloseAllFiles();
    SettleAnswerFiles(p, run);
    FinishRun(p);
  }
  JudgeAnswers(p, run);
  SendMessages(p, run);

  run.CloseAllFiles();
  FinishRun(p);
}

}  // namespace upgrade
