// quorvane: raises a caller's access level after questionnaire N and posts
// the report, the private message and the welcome into the host's bases.
#include <cstdio>
#include <optional>
#include <string>

#include "platform/dos/dos.h"
#include "platform/process/about.h"
#include "platform/process/failure.h"
#include "platform/process/printable.h"
#include "platform/process/privileges.h"
#include "upgrade/error_trap.h"
#include "upgrade/process_context.h"
#include "upgrade/run.h"

namespace {

constexpr const char* HelpText =
    "Usage: quorvane N START UPGRADE OPTION [REQUIRED]\n"
    "Raise the access level of the GT caller who has just answered questionnaire\n"
    "N, archive the answers and post the messages that OPTION asks for.\n"
    "\n"
    "  N          the questionnaire: its answers are in ANSWER<N>.BBS\n"
    "  START      the level the caller must hold (!a stands for a lower-case a)\n"
    "  UPGRADE    the level to give\n"
    "  OPTION     the messages to post, 0 to 6\n"
    "  REQUIRED   the number of answer lines that must be present\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "GTPATH names the GT directory; DOS_DRIVE_X is the directory of DOS drive X:.\n"
    "Check a GT directory before callers arrive with: gtview check N\n"
    "Full documentation: quorvane(1) and /usr/share/doc/gt-quorvane/README.md\n";

// Started as root, the run gives up root's rights before it opens any file
// of the board: it runs as GT_USER, else as the owner of the GT directory
// (process::GiveUpRoot). Answers the reason when it cannot.
std::string GiveUpRoot(const dos::Environment& env) {
  if (!process::StartedAsRoot()) return {};
  std::string gtDir;
  if (const std::optional<std::string> gtPath = env("GTPATH"); gtPath && !gtPath->empty()) {
    try {
      gtDir = dos::HostPath(*gtPath, env);
    } catch (const process::Failure&) {
      // Not to be found: the run, as nobody, reports it.
    }
  }
  return process::GiveUpRoot(gtDir, env, process::RootOwned::Refused);
}

constexpr int SettingErrorStatus = 2;

}  // namespace

int main(int argc, char** argv) {
  if (process::PrintedAbout(argc, argv, "quorvane", HelpText)) return 0;
  if (const std::string reason = GiveUpRoot(dos::ProcessEnvironment()); !reason.empty()) {
    std::fputs(process::Printable("quorvane: " + reason).append("\n").c_str(), stderr);
    return SettingErrorStatus;
  }
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  upgrade::ProcessContext process;
  upgrade::RunContext& context = process.context();
  try {
    upgrade::Run(context, tail);
  } catch (const upgrade::RunEnd&) {
  } catch (const process::Failure& f) {
    // Every step runs under the error trap; this only catches what escaped it.
    try {
      upgrade::ErrorTrap(context, f.code(), upgrade::TrapLocation, f.detail());
    } catch (const upgrade::RunEnd&) {
    }
  }
  process.Finish();
  return 0;
}
