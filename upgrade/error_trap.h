// The error trap that a failed step goes to: the wait for another node (code
// 70), the error report on the screen and in QUORVANE.ERR, and the end of the
// run.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "upgrade/locations.h"
#include "upgrade/run_context.h"

namespace upgrade {

// The failure code of a text that outgrew its storage.
inline constexpr int OutOfStringSpace = process::code::OutOfStringSpace;
// The location of the error trap itself, and of a failure that escaped every
// step.
inline constexpr int TrapLocation = location::Trap;
using location::FirstConfigurationRead;
using location::LastConfigurationRead;

// The pause between two tries of a step that another node holds up, when the
// lock it met cannot be waited on itself.
inline constexpr int RetryMs = 20;
// The waiting line is shown once per second of a wait.
inline constexpr int WaitLineMs = 1000;

// The wait of one step for another node. The line "Network has file locked...
// waiting to unlock" is printed when the wait begins and once more for each
// further full second it lasts. In between the wait blocks on the lock that
// the step met (dos::ReleaseWatch), so the step is tried again the moment the
// other node lets go, or when the next line is due; a lock that cannot be
// waited on so is tried again quietly every RetryMs. A key press ends the
// wait: a step that still fails begins a new one.
class LockWait {
 public:
  // After a failure with code 70: the line when one is due, then one pause,
  // on the conflict that the failure names when it names one.
  void Pause(RunContext& context, const dos::Conflict* conflict = nullptr);

 private:
  bool waiting_ = false;
  std::int64_t nextLineMs_ = 0;  // when the next line is due
};

// Handles a failure of a step. Returns when the step is to be tried again
// (code 70, another node holds the file: after one pause of wait, or of a
// wait of its own when none is given); every other case ends the run, and a
// failure's detail goes to RunContext::explain.
void ErrorTrap(RunContext& context, int code, int location, std::string_view detail = {},
               LockWait* wait = nullptr, const dos::Conflict* conflict = nullptr);

// The exception being handled, as a failure: a platform failure with its
// code and detail (and the conflict of a code 70 that names one), an
// allocation failure (7) or a string overflow (14). Anything else (the run's
// end) goes on up.
struct CaughtFailure {
  int code;
  std::string detail;
  std::optional<dos::Conflict> conflict;
};
inline CaughtFailure CurrentFailure() {
  try {
    throw;
  } catch (const dos::ConflictFailure& f) {
    return {f.code(), f.detail(), f.conflict()};
  } catch (const Failure& f) {
    return {f.code(), f.detail(), std::nullopt};
  } catch (const std::bad_alloc&) {
    return {process::code::OutOfMemory, {}, std::nullopt};
  } catch (const std::length_error&) {
    return {OutOfStringSpace, {}, std::nullopt};
  }
}

}  // namespace upgrade
