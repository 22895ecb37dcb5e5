#include "upgrade/config.h"

#include <algorithm>
#include <iterator>

#include "upgrade/display.h"
#include "upgrade/logs.h"
#include "upgrade/text.h"

namespace upgrade {

namespace {

// Location numbers of the steps, in run order.
namespace at {
constexpr int GtPathRead = 58;
constexpr int GtPathStop = 60;
constexpr int GtPathLog = 61;
constexpr int GtPathSlash = 65;
constexpr int FileNames = 67;
constexpr int ConfigRequired = 77;
constexpr int ConfigOpen = 78;
constexpr int ConfigFirstLine = FirstConfigurationRead;  // 79
constexpr int ConfigLine = 80;
constexpr int ConfigClose = LastConfigurationRead;  // 81
constexpr int HostVersion = 92;
constexpr int UserFile = 102;
constexpr int BasesStop = 104;
constexpr int BasesLog = 106;
constexpr int BasesShow = 107;
constexpr int BasesSlash = 110;
}  // namespace at
static_assert(at::ConfigFirstLine < at::ConfigLine && at::ConfigLine < at::ConfigClose);

constexpr int MessageRow = 22;
constexpr std::size_t ConfigBufferBytes = 4096;

}  // namespace

std::string WithBackslash(std::string text) {
  if (text.empty() || text.back() != '\\') text += '\\';
  return text;
}

bool IsFileNamePart(std::string_view word) {
  if (word.find("..") != std::string_view::npos) return false;
  return std::none_of(word.begin(), word.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\\' || c == '/' || c == ':' || byte < 0x20 || byte == 0x7F;
  });
}

std::string QuestionnaireFilePath(const std::string& gtPath, std::string_view questionnaire,
                                  QuestionnaireFile file) {
  struct Name {
    const char* stem;
    const char* extension;
  };
  static constexpr Name names[] = {
      {"ANSWER", ".BBS"}, {"ANSWER", ".SAV"}, {"ACCESS", ".ALL"},
      {"ACCESS", ".SOM"}, {"ACCESS", ".NON"}, {"ACCESS", ".PUB"},
      {"ANSWER", ".JNL"}, {"ANSWER", ".MOV"}, {"ANSWER", ".NEW"},
  };
  static_assert(std::size(names) ==
                static_cast<std::size_t>(QuestionnaireFile::RewrittenAnswers) + 1);
  const Name& name = names[static_cast<std::size_t>(file)];
  return gtPath + name.stem + std::string(questionnaire) + name.extension;
}

void BuildFileNames(Platform& p, RunState& run) {
  std::string value = Step(p, at::GtPathRead, [&] { return p.env("GTPATH").value_or(""); });
  if (value.empty()) {
    Step(p, at::GtPathStop, [&] { BeginStop(p); });
    LogError(p, NoGtPathMessage, at::GtPathLog);
    throw RunEnd{};
  }
  run.gtPath = Step(p, at::GtPathSlash, [&] { return WithBackslash(value); });
  Step(p, at::FileNames, [&] {
    // The word goes into the names of the answer, master and template files:
    // it must not lead them out of the GT directory.
    if (!IsFileNamePart(run.questionnaire)) throw Failure(process::code::BadFileName);
    FormFileNames(run, run.gtPath);
  });
}

void FormFileNames(RunState& run, std::string_view gtPathValue) {
  run.gtPath = WithBackslash(std::string(gtPathValue));
  run.configFile = run.gtPath + "QUORVANE.CNF";
  run.hostConfigFile = run.gtPath + "GT.CNF";
  run.dropFile = run.gtPath + "GTUSER.BBS";
  run.trackFile = run.gtPath + "TRAK.BBS";
  run.answerFile = QuestionnaireFilePath(run.gtPath, run.questionnaire, QuestionnaireFile::Answers);
  run.answerArchive =
      QuestionnaireFilePath(run.gtPath, run.questionnaire, QuestionnaireFile::AnswerArchive);
}

void TakeConfiguration(RunState& run, const ConfigurationText& lines) {
  run.publicBaseDir = lines[2];
  run.userBaseDir = lines[3];
  run.sysopBaseDir = lines[4];
  run.lanSwitch = lines[5];
  run.lanUserDir = lines[6];
  run.sysopName = lines[7];
  run.hostVersion = lines[8];
}

bool RefusedHostVersion(std::string_view v) {
  return v == "14" || v == "19" || v == "20";
}

void ChooseUserFile(RunState& run) {
  if (UpperCase(run.lanSwitch) == "LAN") {
    run.lanMode = true;
    run.lanUserDir = WithBackslash(run.lanUserDir);
    run.userFile = run.lanUserDir + "USER.CTL";
  } else {
    run.lanMode = false;
    run.userFile = run.gtPath + "USER.CTL";
  }
}

bool MessageBaseLineEmpty(const RunState& run) {
  return run.publicBaseDir.empty() || run.userBaseDir.empty() || run.sysopBaseDir.empty();
}

void AddBaseBackslashes(RunState& run) {
  run.publicBaseDir = WithBackslash(run.publicBaseDir);
  run.sysopBaseDir = WithBackslash(run.sysopBaseDir);
  run.userBaseDir = WithBackslash(run.userBaseDir);
}

void ReadConfiguration(Platform& p, RunState& run) {
  RequireFile(p, run.configFile, at::ConfigRequired);
  dos::File file = Step(p, at::ConfigOpen, [&] {
    return dos::File::Open(run.configFile, dos::Mode::Input, dos::Share::Compatibility, p.env);
  });
  dos::TextReader reader(file, ConfigBufferBytes);
  ConfigurationText lines;
  Step(p, at::ConfigFirstLine, [&] { lines[0] = reader.ReadLine(); });
  for (std::size_t i = 1; i < lines.size(); ++i)
    Step(p, at::ConfigLine, [&] { lines[i] = reader.ReadLine(); });
  Step(p, at::ConfigClose, [&] { file.Close(); });
  TakeConfiguration(run, lines);
}

void CheckHostVersion(Platform& p, RunState& run) {
  RequireFile(p, run.hostConfigFile, at::HostVersion);
  if (RefusedHostVersion(run.hostVersion)) {
    Step(p, at::HostVersion, [&] {
      BeginStop(p);
      p.screen.Print("Quorvane only supports GT 15.00-18.00.  Aborting...");
    });
    throw RunEnd{};
  }
}

void SelectUserFile(Platform& p, RunState& run) {
  Step(p, at::UserFile, [&] { ChooseUserFile(run); });
}

void CheckMessageBases(Platform& p, RunState& run) {
  if (MessageBaseLineEmpty(run)) {
    constexpr const char* message =
        "I couldn't locate the sysop and the user message bases in QUORVANE.CNF!";
    Step(p, at::BasesStop, [&] { BeginStop(p); });
    LogError(p, message, at::BasesLog);
    CenterPrint(p, message, MessageRow, at::BasesShow);
    throw RunEnd{};
  }
  Step(p, at::BasesSlash, [&] { AddBaseBackslashes(run); });
}

}  // namespace upgrade
