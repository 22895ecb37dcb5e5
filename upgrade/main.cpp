// quorvane: raises a caller's access level after questionnaire N and posts
// the report, the private message and the welcome into the host's bases.
#include <string>

#include "platform/console/console.h"
#include "platform/process/signals.h"
#include "platform/wallclock/wallclock.h"
#include "upgrade/run.h"

int main(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  // A hangup or an interrupt never lands in the middle of a write: it ends the
  // run where the run waits for another node, the only place a run can stay.
  // A closed pipe or terminal on standard output no longer kills it either.
  process::HeldSignals stops(process::EndRequestSignals(), process::BrokenOutputSignals());
  console::Screen screen(console::ProcessOutput());
  upgrade::Platform platform{screen, dos::ProcessEnvironment()};
  platform.pause = [&stops](int waitMs) {
    bool stop = stops.TakePending() != 0;
    bool key = false;
    if (!stop) {
      key = wallclock::WaitOrKey(waitMs);
      stop = stops.TakePending() != 0;
    }
    if (stop) throw upgrade::RunEnd{};
    return key;
  };
  try {
    upgrade::Run(platform, tail);
  } catch (const upgrade::RunEnd&) {
  } catch (const process::Failure& f) {
    // Every step runs under the error trap; this only catches what escaped it.
    try {
      upgrade::ErrorTrap(platform, f.code(), upgrade::TrapLocation);
    } catch (const upgrade::RunEnd&) {
    }
  }
  screen.Finish();
  return 0;
}
