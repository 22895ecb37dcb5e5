// The step wrapper that runs every step of a quorvane run under its location
// number, and the error trap that a failed step goes to.
#pragma once

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/console/console.h"
#include "platform/dos/dos.h"
#include "platform/process/failure.h"
#include "platform/wallclock/wallclock.h"

namespace upgrade {

using process::Failure;

// What a run uses of the machine; tests build their own.
struct Platform {
  console::Screen& screen;
  dos::Environment env;
  std::function<wallclock::DateTime()> now = wallclock::Now;
  // One pause of a wait for another node, of up to waitMs; true when a key
  // press ended it.
  std::function<bool(int waitMs)> pause = wallclock::WaitOrKey;
  // The clock that measures the seconds of a wait.
  std::function<std::int64_t()> clockMs = wallclock::MonotonicMs;
  // Tells the sysop, beside the screen, the cause and the fix of a failure
  // that comes from this machine rather than from the files (a failure's
  // detail). main writes the first of a run to standard error.
  std::function<void(std::string_view detail)> explain = [](std::string_view) {};
};

// Thrown to end the run; main catches it and exits with status 0.
struct RunEnd {};

// The failure code of a text that outgrew its storage.
inline constexpr int OutOfStringSpace = 14;
// The location of the error trap itself, and of a failure that escaped every
// step.
inline constexpr int TrapLocation = 20000;
// The locations of the steps that read QUORVANE.CNF: a file that ends there is
// reported as too short.
inline constexpr int FirstConfigurationRead = 79;
inline constexpr int LastConfigurationRead = 81;

// The pause between two tries of a step that another node holds up.
inline constexpr int RetryMs = 20;
// The waiting line is shown once per second of a wait.
inline constexpr int WaitLineMs = 1000;

// The wait of one step for another node. The line "Network has file locked...
// waiting to unlock" is printed when the wait begins and once more for each
// further full second it lasts; in between the step is tried again quietly
// every RetryMs, so the run goes on soon after the other node lets go. A key
// press ends the wait: a step that still fails begins a new one.
class LockWait {
 public:
  // After a failure with code 70: the line when one is due, then one pause.
  void Pause(Platform& p);

 private:
  bool waiting_ = false;
  std::int64_t nextLineMs_ = 0;  // when the next line is due
};

// Handles a failure of a step. Returns when the step is to be tried again
// (code 70, another node holds the file: after one pause of wait, or of a
// wait of its own when none is given); every other case ends the run, and a
// failure's detail goes to Platform::explain.
void ErrorTrap(Platform& p, int code, int location, std::string_view detail = {},
               LockWait* wait = nullptr);

// The exception being handled, as a failure: a platform failure with its
// code and detail, an allocation failure (7) or a string overflow (14).
// Anything else (the run's end) goes on up.
struct CaughtFailure {
  int code;
  std::string detail;
};
inline CaughtFailure CurrentFailure() {
  try {
    throw;
  } catch (const Failure& f) {
    return {f.code(), f.detail()};
  } catch (const std::bad_alloc&) {
    return {process::code::OutOfMemory, {}};
  } catch (const std::length_error&) {
    return {OutOfStringSpace, {}};
  }
}

// Runs one step of the run. A failure goes to ErrorTrap with the step's
// location number; a retry runs the step again from its start. Whatever the
// step holds is let go before it waits: its own files are closed as the
// failure leaves it.
template <class F>
auto Step(Platform& p, int location, F&& step) -> std::invoke_result_t<F&> {
  LockWait wait;
  for (;;) {
    int code = 0;
    std::string detail;
    try {
      return step();
    } catch (...) {
      CaughtFailure f = CurrentFailure();
      code = f.code;
      detail = std::move(f.detail);
    }
    ErrorTrap(p, code, location, detail, &wait);
  }
}

// A part of a larger step that runs while that step holds a file another
// node may wait for (a share that denies others, a record lock). Code 70 is
// not waited for here: it goes up to the enclosing Step, whose own files are
// let go on the way, and which waits and starts over from its beginning.
// Every other failure goes to ErrorTrap with this part's location number.
template <class F>
auto Holding(Platform& p, int location, F&& part) -> std::invoke_result_t<F&> {
  CaughtFailure f;
  try {
    return part();
  } catch (...) {
    f = CurrentFailure();
    if (f.code == process::code::PermissionDenied) throw;
  }
  ErrorTrap(p, f.code, location, f.detail);
  throw Failure(f.code);  // not reached: only code 70 returns from the trap
}

// The text of a failure code in the fatal report ("Path/File access error").
std::string FailureText(int code);

}  // namespace upgrade
