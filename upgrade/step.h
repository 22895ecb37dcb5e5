// The step wrapper that runs every step of a quorvane run under its location
// number, and the error trap that a failed step goes to.
#pragma once

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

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
  std::function<void()> waitSecond = wallclock::WaitSecondOrKey;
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

// Handles a failure of a step. Returns when the step is to be tried again
// (code 70, another node holds the file); every other case ends the run, and
// a failure's detail goes to Platform::explain.
void ErrorTrap(Platform& p, int code, int location, std::string_view detail = {});

// Runs one step of the run. A failure goes to ErrorTrap with the step's
// location number; a retry runs the step again from its start.
template <class F>
auto Step(Platform& p, int location, F&& step) -> std::invoke_result_t<F&> {
  for (;;) {
    int code = 0;
    std::string detail;
    try {
      return step();
    } catch (const Failure& f) {
      code = f.code();
      detail = f.detail();
    } catch (const std::bad_alloc&) {
      code = process::code::OutOfMemory;
    } catch (const std::length_error&) {
      code = OutOfStringSpace;
    }
    ErrorTrap(p, code, location, detail);
  }
}

// The text of a failure code in the fatal report ("Path/File access error").
std::string FailureText(int code);

}  // namespace upgrade
