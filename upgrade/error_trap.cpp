/*
 * Decides what follows a failed step: a return means try again, a thrown RunEnd means the run is
 * over. Only code 70 returns, after one pause whose timing LockWait carries from try to try. Other
 * codes are reported on the screen and, except for a short configuration, appended to
 * QUORVANE.ERR.
 */
#include "upgrade/error_trap.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "upgrade/display.h"
#include "upgrade/log_files.h"
#include "upgrade/rules/text.h"

namespace upgrade {

namespace {

constexpr const char* WaitingText = "Network has file locked... waiting to unlock";
constexpr const char* ShortConfigurationText[] = {
    "Your Configuration file is too short.  Please check the documentation and",
    "compare it with your QUORVANE.CNF file."};
constexpr const char* InformAuthorText = "Please inform author.";
constexpr const char* FatalModuleName = "QUORVANE";

// The one-line report of a failure met while the trap handles another.
[[noreturn]] void FatalReport(RunContext& context, int code) {
  char address[16];
  // TrapLocation 20000 is 4E20 in hexadecimal, so the address reads 0000:4E20.
  std::snprintf(address, sizeof address, "0000:%04X", static_cast<unsigned>(TrapLocation));
  context.screen.Print("");
  context.screen.Print(process::FailureText(code) + " in line " + std::to_string(TrapLocation) +
                       " of module " + FatalModuleName + " at address " + address);
  throw RunEnd{};
}

}  // namespace

void LockWait::Pause(RunContext& context, const dos::Conflict* conflict) {
  const std::int64_t nowMs = context.clockMs();
  if (!waiting_ || nowMs >= nextLineMs_) {
    context.screen.Print(WaitingText);
    // Counting from the due time keeps the lines from drifting: due at 6000 and reached at 6010,
    // the next is due at 7000, not 7010.
    nextLineMs_ = waiting_ ? nextLineMs_ + WaitLineMs : nowMs + WaitLineMs;
    // A step that took longer than a second itself gets one line for it.
    if (nextLineMs_ <= nowMs) nextLineMs_ = nowMs + WaitLineMs;
    waiting_ = true;
  }
  // Above zero here, because a due time that has passed was moved beyond nowMs above.
  const std::int64_t leftMs = nextLineMs_ - nowMs;
  bool key = false;
  std::optional<dos::ReleaseWatch> watch;
  if (conflict) watch.emplace(*conflict);
  if (watch && watch->ReadyFd() >= 0) {
    key = context.pause(static_cast<int>(leftMs), watch->ReadyFd());
  } else {
    key = context.pause(static_cast<int>(std::min<std::int64_t>(RetryMs, leftMs)), -1);
  }
  if (key) waiting_ = false;  // a key ends the wait
}

void ErrorTrap(RunContext& context, int code, int location, std::string_view detail, LockWait* wait,
               const dos::Conflict* conflict) {
  if (code == process::code::PermissionDenied) {
    // A fresh wait has waiting_ false, so without the caller's wait each call prints the waiting
    // line again.
    LockWait own;
    (wait ? *wait : own).Pause(context, conflict);
    return;
  }
  if (!detail.empty()) context.explain(detail);
  context.screen.Beep();
  context.screen.SetColor(StopColor);
  context.screen.Print("");
  // Running out of input at locations 79 to 81 ends the run without a line in QUORVANE.ERR.
  if (code == process::code::InputPastEnd && location >= FirstConfigurationRead &&
      location <= LastConfigurationRead) {
    for (const char* line : ShortConfigurationText) context.screen.Print(line);
    throw RunEnd{};
  }
  std::string message =
      "Error #" + SignedText(code) + " has occured on line " + SignedText(location) + ".";
  context.screen.Print(message);
  context.screen.Print(InformAuthorText);
  // A failure of this append, even code 70, is not tried again but ends in FatalReport. The RunEnd
  // thrown when GTPATH is missing passes both handlers.
  try {
    AppendErrorLog(context, message);
  } catch (const Failure& f) {
    if (!f.detail().empty()) context.explain(f.detail());
    FatalReport(context, f.code());
  } catch (const std::bad_alloc&) {
    FatalReport(context, process::code::OutOfMemory);
  }
  throw RunEnd{};
}

}  // namespace upgrade
