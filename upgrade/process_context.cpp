#include "upgrade/process_context.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/monotonic.h"
#include "platform/process/printable.h"
#include "platform/wallclock/wallclock.h"
#include "upgrade/error_trap.h"

namespace upgrade {

namespace {

// A hangup or an interrupt never lands in the middle of a write: it ends the
// run where the run waits for another node, the only place a run can stay.
// A closed pipe or terminal on standard output no longer kills it either,
// nor a write past the file-size limit: that write fails as a full disk
// does (61), through the error trap.
std::vector<int> IgnoredSignals() {
  std::vector<int> ignored = process::BrokenOutputSignals();
  for (const int signal : process::FileSizeSignals()) ignored.push_back(signal);
  return ignored;
}

}  // namespace

ProcessContext::ProcessContext()
    : stops_(process::EndRequestSignals(), IgnoredSignals()),
      // Run through the door (gtdoor), the screen also goes to an image file
      // that the DOS side copies into its video memory.
      image_(console::ProcessImage()),
      screen_(console::ProcessOutput()),
      context_{screen_, dos::RunEnvironment(dos::ProcessEnvironment())} {
  if (image_) screen_.Follow([this](const console::Screen& s) { image_->Update(s); });
  // A pause of a wait: it ends when waitMs is over, a key is pressed or, on
  // a lock, the other node lets go (readyFd); a held signal ends the run,
  // and a stop, a continue or a resize is acted on, within RetryMs, as
  // between the tries of a wait.
  context_.pause = [this](int waitMs, int readyFd) {
    const std::int64_t deadlineMs = process::MonotonicMs() + waitMs;
    for (;;) {
      screen_.Poll();
      if (stops_.TakePending() != 0) throw RunEnd{};
      const std::int64_t leftMs = deadlineMs - process::MonotonicMs();
      if (leftMs <= 0) return false;
      const int sliceMs = static_cast<int>(std::min<std::int64_t>(leftMs, RetryMs));
      const wallclock::WaitEnd end = wallclock::WaitOrKeyOrReady(sliceMs, readyFd);
      if (end == wallclock::WaitEnd::Key || end == wallclock::WaitEnd::Ready) {
        if (stops_.TakePending() != 0) throw RunEnd{};
        return end == wallclock::WaitEnd::Key;
      }
    }
  };
  // A failure that comes from this machine (a drive that is not mapped, a
  // directory missing on the way) is also named on standard error, once.
  context_.explain = [this](std::string_view detail) {
    if (explained_) return;
    explained_ = true;
    // The path may come from QUORVANE.CNF or the environment: the screen's
    // stderr line shows every byte of it as text (process::Printable), a
    // path of this machine with one kind of separator (process::OneSpelling).
    screen_.ErrorLine("quorvane: " + process::OneSpelling(detail));  // below the screen
  };
}

void ProcessContext::Finish() {
  screen_.Finish();
  if (!image_) return;
  image_->Finish(screen_);
  // After the screen's Finish: the terminal, if any, is put back already.
  if (!image_->failure().empty())
    std::fputs(("quorvane: screen image: " + process::Printable(image_->failure()) + "\n").c_str(),
               stderr);
}

}  // namespace upgrade
