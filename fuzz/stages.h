// Fuzz support of the targets that run quorvane's stages or whole runs (and
// link gt_upgrade): a platform on a screen model with a fixed clock, a stage
// run whose normal end is the end of the run, and one whole run.
#pragma once

#include <exception>
#include <string_view>

#include "fuzz/support.h"
#include "platform/console/console.h"
#include "upgrade/run_context.h"

namespace gtfuzz {

// A platform on a fresh screen model, at 1994-05-02 09:07 (a Monday). A wait
// for a locked file can only be the run's own doing in a fuzzing process,
// where no other node holds anything: the twentieth wait is reported as an
// endless wait.
class Machine {
 public:
  explicit Machine(const Sandbox& sandbox);
  upgrade::RunContext& platform() { return platform_; }
  console::Screen& screen() { return screen_; }

 private:
  console::Screen screen_;
  int waits_ = 0;
  upgrade::RunContext platform_;
};

struct EndlessWait {};

// Runs a stage (or a whole run). Ending the run (upgrade::RunEnd) is a normal
// end; anything else that escapes is reported on stderr and aborts, which
// libFuzzer records as a crash with its input.
template <class F>
void RunStage(F&& stage) {
  try {
    stage();
  } catch (const upgrade::RunEnd&) {
  } catch (const EndlessWait&) {
    ReportEscape("a wait for a locked file that never ends (failure 70 again and again)");
  } catch (const std::exception& e) {
    ReportEscape(e.what());
  } catch (...) {
    ReportEscape("an exception of unknown type");
  }
}

// The tail every whole run uses: questionnaire 5, level A to B, option 1.
inline constexpr std::string_view StandardTail = "5 A B 1";

// One whole quorvane run on the sandbox's GT directory.
void WholeRun(Sandbox& sandbox, std::string_view tail = StandardTail);

}  // namespace gtfuzz
