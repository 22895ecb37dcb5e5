#include "upgrade/config.h"

namespace upgrade {

std::string WithBackslash(std::string text) {
  if (text.empty() || text.back() != '\\') text += '\\';
  return text;
}

void BuildFileNames(Platform& p, RunState& run) {
  std::string value = Step(p, 58, [&] { return p.env("GTPATH").value_or(""); });
  if (value.empty()) {
    Step(p, 60, [&] { BeginStop(p); });
    LogError(p, "The GTPATH must be SET. Ex: SET GTPATH=D:\\GT", 61);
    throw RunEnd{};
  }
  run.gtPath = Step(p, 65, [&] { return WithBackslash(value); });
  Step(p, 67, [&] {
    run.configFile = run.gtPath + "QUORVANE.CNF";
    run.hostConfigFile = run.gtPath + "GT.CNF";
    run.dropFile = run.gtPath + "GTUSER.BBS";
    run.trackFile = run.gtPath + "TRAK.BBS";
    run.answerFile = run.gtPath + "ANSWER" + run.questionnaire + ".BBS";
    run.answerArchive = run.gtPath + "ANSWER" + run.questionnaire + ".SAV";
  });
}

void ReadConfiguration(Platform& p, RunState& run) {
  RequireFile(p, run.configFile, 77);
  dos::File file = Step(p, 78, [&] {
    return dos::File::Open(run.configFile, dos::Mode::Input, dos::Share::Compatibility, p.env);
  });
  dos::TextReader reader(file, 4096);
  std::string lines[9];
  Step(p, 79, [&] { lines[0] = reader.ReadLine(); });
  for (int i = 1; i < 9; ++i) Step(p, 80, [&] { lines[i] = reader.ReadLine(); });
  Step(p, 81, [&] { file.Close(); });
  run.publicBaseDir = lines[2];
  run.userBaseDir = lines[3];
  run.sysopBaseDir = lines[4];
  run.lanSwitch = lines[5];
  run.lanUserDir = lines[6];
  run.sysopName = lines[7];
  run.hostVersion = lines[8];
}

void CheckHostVersion(Platform& p, RunState& run) {
  RequireFile(p, run.hostConfigFile, 92);
  const std::string& v = run.hostVersion;
  if (v == "14" || v == "19" || v == "20") {
    Step(p, 92, [&] {
      BeginStop(p);
      p.screen.Print("Quorvane only supports GT 15.00-18.00.  Aborting...");
    });
    throw RunEnd{};
  }
}

void SelectUserFile(Platform& p, RunState& run) {
  Step(p, 102, [&] {
    if (UpperCase(run.lanSwitch) == "LAN") {
      run.lanMode = true;
      run.lanUserDir = WithBackslash(run.lanUserDir);
      run.userFile = run.lanUserDir + "USER.CTL";
    } else {
      run.lanMode = false;
      run.userFile = run.gtPath + "USER.CTL";
    }
  });
}

void CheckMessageBases(Platform& p, RunState& run) {
  if (run.publicBaseDir.empty() || run.userBaseDir.empty() || run.sysopBaseDir.empty()) {
    constexpr const char* message =
        "I couldn't locate the sysop and the user message bases in QUORVANE.CNF!";
    Step(p, 104, [&] { BeginStop(p); });
    LogError(p, message, 106);
    CenterPrint(p, message, 22, 107);
    throw RunEnd{};
  }
  Step(p, 110, [&] {
    run.publicBaseDir = WithBackslash(run.publicBaseDir);
    run.sysopBaseDir = WithBackslash(run.sysopBaseDir);
    run.userBaseDir = WithBackslash(run.userBaseDir);
  });
}

}  // namespace upgrade
