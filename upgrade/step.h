// The step wrapper that runs every step of a quorvane run under its location
// number and sends a failed step to the error trap.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "upgrade/display.h"
#include "upgrade/error_trap.h"
#include "upgrade/run_context.h"

namespace upgrade {

// Runs one step of the run. A failure goes to ErrorTrap with the step's
// location number; a retry runs the step again from its start. Whatever the
// step holds is let go before it waits: its own files are closed as the
// failure leaves it.
template <class F>
auto Step(RunContext& context, int location, F&& step) -> std::invoke_result_t<F&> {
  LockWait wait;
  for (;;) {
    CaughtFailure f;
    try {
      return step();
    } catch (...) {
      f = CurrentFailure();
    }
    // Outside the handler: the step's files are closed by now, so nothing is
    // held while the trap waits.
    ErrorTrap(context, f.code, location, f.detail, &wait, f.conflict ? &*f.conflict : nullptr);
  }
}

// A part of a larger step that runs while that step holds a file another
// node may wait for (a share that denies others, a record lock). Code 70 is
// not waited for here: it goes up to the enclosing Step, whose own files are
// let go on the way, and which waits and starts over from its beginning.
// Every other failure goes to ErrorTrap with this part's location number.
template <class F>
auto Holding(RunContext& context, int location, F&& part) -> std::invoke_result_t<F&> {
  CaughtFailure f;
  try {
    return part();
  } catch (...) {
    f = CurrentFailure();
    if (f.code == process::code::PermissionDenied) throw;
  }
  ErrorTrap(context, f.code, location, f.detail);
  throw Failure(f.code);  // not reached: only code 70 returns from the trap
}

// PlaceCentered as a step.
inline void CenterPrint(RunContext& context, std::string_view text, int row, int location) {
  Step(context, location, [&] { PlaceCentered(context, text, row); });
}

}  // namespace upgrade
