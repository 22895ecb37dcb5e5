#include "upgrade/config.h"

#include <algorithm>
#include <iterator>

#include "upgrade/display.h"
#include "upgrade/locations.h"
#include "upgrade/logs.h"
#include "upgrade/rules/text.h"
#include "upgrade/step.h"

namespace upgrade {

namespace {

namespace at = location::config;

constexpr int MessageRow = layout::StopMessage.row;
constexpr std::size_t ConfigBufferBytes = 4096;

}  // namespace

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

void ReadConfiguration(Platform& p, RunState& run) {
  // A GT directory without its configuration is named on standard error
  // with the directory beside it that holds one: the screen's stop may not
  // even fit its line (error 5 of the centred message).
  dos::File tested = RequireFile(p, run.configFile, at::ConfigRequired,
                                 [&] { return MissingConfigurationCause(run, p.env); });
  dos::File file = Step(p, at::ConfigOpen, [&] { return OpenTested(p, tested, run.configFile); });
  dos::TextReader reader(file, ConfigBufferBytes);
  ConfigurationText lines;
  Step(p, at::ConfigFirstLine, [&] { lines[0] = reader.ReadLine(); });
  for (std::size_t i = 1; i < lines.size(); ++i)
    Step(p, at::ConfigLine, [&] { lines[i] = reader.ReadLine(); });
  Step(p, at::ConfigClose, [&] { file.Close(); });
  TakeConfiguration(run, lines);
}

void CheckHostVersion(Platform& p, RunState& run) {
  RequireFile(p, run.hostConfigFile, at::HostConfigRequired);
  if (RefusedHostVersion(run.hostVersion)) {
    Step(p, at::HostVersionStop, [&] {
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
  Step(p, at::BasesSlash, [&] {
    AddBaseBackslashes(run);
    // A directory that QUORVANE.CNF names is judged against the trees that
    // the environment sets, never added to them: one that lies outside (a
    // line naming it, or a link in its place) ends the run with 75.
    for (const std::string& dir : ConfiguredDirectories(run))
      if (std::string refusal = dos::TreeRefusal(dir, p.env); !refusal.empty())
        throw Failure(process::code::PathFileAccessError, "QUORVANE.CNF names " + refusal);
  });
}

}  // namespace upgrade
