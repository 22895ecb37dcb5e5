// quorvane: raises a caller's access level after questionnaire N and posts
// the report, the private message and the welcome into the host's bases.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/console.h"
#include "platform/console/image.h"
#include "platform/process/about.h"
#include "platform/process/printable.h"
#include "platform/process/privileges.h"
#include "platform/process/signals.h"
#include "platform/wallclock/wallclock.h"
#include "upgrade/error_trap.h"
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
  // A hangup or an interrupt never lands in the middle of a write: it ends the
  // run where the run waits for another node, the only place a run can stay.
  // A closed pipe or terminal on standard output no longer kills it either,
  // nor a write past the file-size limit: that write fails as a full disk
  // does (61), through the error trap.
  std::vector<int> ignored = process::BrokenOutputSignals();
  for (const int signal : process::FileSizeSignals()) ignored.push_back(signal);
  process::HeldSignals stops(process::EndRequestSignals(), ignored);
  // Run through the door (gtdoor), the screen also goes to an image file
  // that the DOS side copies into its video memory.
  const std::unique_ptr<console::ImageFile> image = console::ProcessImage();
  console::Screen screen(console::ProcessOutput());
  if (image) screen.Follow([&image](const console::Screen& s) { image->Update(s); });
  upgrade::Platform platform{screen, dos::ProcessEnvironment()};
  // A pause of a wait: it ends when waitMs is over, a key is pressed or, on
  // a lock, the other node lets go (readyFd); a held signal ends the run,
  // and a stop, a continue or a resize is acted on, within RetryMs, as
  // between the tries of a wait.
  platform.pause = [&stops, &screen](int waitMs, int readyFd) {
    const std::int64_t deadlineMs = wallclock::MonotonicMs() + waitMs;
    for (;;) {
      screen.Poll();
      if (stops.TakePending() != 0) throw upgrade::RunEnd{};
      const std::int64_t leftMs = deadlineMs - wallclock::MonotonicMs();
      if (leftMs <= 0) return false;
      const int sliceMs = static_cast<int>(std::min<std::int64_t>(leftMs, upgrade::RetryMs));
      const wallclock::WaitEnd end = wallclock::WaitOrKeyOrReady(sliceMs, readyFd);
      if (end == wallclock::WaitEnd::Key || end == wallclock::WaitEnd::Ready) {
        if (stops.TakePending() != 0) throw upgrade::RunEnd{};
        return end == wallclock::WaitEnd::Key;
      }
    }
  };
  // A failure that comes from this machine (a drive that is not mapped, a
  // directory missing on the way) is also named on standard error, once.
  bool explained = false;
  platform.explain = [&explained, &screen](std::string_view detail) {
    if (explained) return;
    explained = true;
    // The path may come from QUORVANE.CNF or the environment: the screen's
    // stderr line shows every byte of it as text (process::Printable).
    // A path of this machine with one kind of separator (process::OneSpelling).
    screen.ErrorLine("quorvane: " + process::OneSpelling(detail));  // below the screen
  };
  try {
    upgrade::Run(platform, tail);
  } catch (const upgrade::RunEnd&) {
  } catch (const process::Failure& f) {
    // Every step runs under the error trap; this only catches what escaped it.
    try {
      upgrade::ErrorTrap(platform, f.code(), upgrade::TrapLocation, f.detail());
    } catch (const upgrade::RunEnd&) {
    }
  }
  screen.Finish();
  if (image) {
    image->Finish(screen);
    // After Finish: the terminal, if any, is put back already.
    if (!image->failure().empty())
      std::fputs(("quorvane: screen image: " + process::Printable(image->failure()) + "\n").c_str(),
                 stderr);
  }
  return 0;
}
