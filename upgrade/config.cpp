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

void BuildFileNames(RunContext& context, RunState& run) {
  std::string value =
      Step(context, at::GtPathRead, [&] { return context.env("GTPATH").value_or(""); });
  if (value.empty()) {
    Step(context, at::GtPathStop, [&] { BeginStop(context); });
    LogError(context, NoGtPathMessage, at::GtPathLog);
    throw RunEnd{};
  }
  run.gtPath = Step(context, at::GtPathSlash, [&] { return WithBackslash(value); });
  Step(context, at::FileNames, [&] {
    // The word goes into the names of the answer, master and template files:
    // it must not lead them out of the GT directory.
    if (!IsFileNamePart(run.questionnaire)) throw Failure(process::code::BadFileName);
    FormFileNames(run, run.gtPath);
  });
}

void ReadConfiguration(RunContext& context, RunState& run) {
  // A GT directory without its configuration is named on standard error
  // with the directory beside it that holds one: the screen's stop may not
  // even fit its line (error 5 of the centred message).
  dos::File tested = RequireFile(context, run.configFile, at::ConfigRequired,
                                 [&] { return MissingConfigurationCause(run, context.env); });
  dos::File file =
      Step(context, at::ConfigOpen, [&] { return OpenTested(context, tested, run.configFile); });
  dos::TextReader reader(file, ConfigBufferBytes);
  ConfigurationText lines;
  Step(context, at::ConfigFirstLine, [&] { lines[0] = reader.ReadLine(); });
  for (std::size_t i = 1; i < lines.size(); ++i)
    Step(context, at::ConfigLine, [&] { lines[i] = reader.ReadLine(); });
  Step(context, at::ConfigClose, [&] { file.Close(); });
  TakeConfiguration(run, lines);
}

void CheckHostVersion(RunContext& context, RunState& run) {
  RequirePresent(context, run.hostConfigFile, at::HostConfigRequired);
  if (RefusedHostVersion(run.hostVersion)) {
    Step(context, at::HostVersionStop, [&] {
      BeginStop(context);
      context.screen.Print("Quorvane only supports GT 15.00-18.00.  Aborting...");
    });
    throw RunEnd{};
  }
}

void SelectUserFile(RunContext& context, RunState& run) {
  Step(context, at::UserFile, [&] { ChooseUserFile(run); });
}

void CheckMessageBases(RunContext& context, RunState& run) {
  if (MessageBaseLineEmpty(run)) {
    constexpr const char* message =
        "I couldn't locate the sysop and the user message bases in QUORVANE.CNF!";
    Step(context, at::BasesStop, [&] { BeginStop(context); });
    LogError(context, message, at::BasesLog);
    CenterPrint(context, message, MessageRow, at::BasesShow);
    throw RunEnd{};
  }
  Step(context, at::BasesSlash, [&] {
    AddBaseBackslashes(run);
    // A directory that QUORVANE.CNF names is judged against the trees that
    // the environment sets, never added to them: one that lies outside (a
    // line naming it, or a link in its place) ends the run with 75.
    for (const std::string& dir : ConfiguredDirectories(run))
      if (std::string refusal = dos::TreeRefusal(dir, context.env); !refusal.empty())
        throw Failure(process::code::PathFileAccessError, "QUORVANE.CNF names " + refusal);
  });
}

}  // namespace upgrade
