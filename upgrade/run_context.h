// What a run gets from the machine: the screen, the DOS view of the
// environment, the clocks and the pauses of a wait, and the sysop's channel
// beside the screen. The run ends by throwing RunEnd.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/console/console.h"
#include "platform/dos/dos.h"
#include "platform/process/failure.h"
#include "platform/process/monotonic.h"
#include "platform/wallclock/wallclock.h"

namespace upgrade {

using process::Failure;

// What a run uses of the machine; tests build their own.
struct RunContext {
  console::Screen& screen;
  dos::Environment env;
  std::function<wallclock::DateTime()> now = wallclock::Now;
  // One pause of a wait for another node, of up to waitMs, that also ends as
  // soon as readyFd can be read (the other node has let go:
  // dos::ReleaseWatch); readyFd -1 watches nothing. True when a key press
  // ended it.
  std::function<bool(int waitMs, int readyFd)> pause = [](int waitMs, int readyFd) {
    return wallclock::WaitOrKeyOrReady(waitMs, readyFd) == wallclock::WaitEnd::Key;
  };
  // The clock that measures the seconds of a wait.
  std::function<std::int64_t()> clockMs = process::MonotonicMs;
  // Tells the sysop, beside the screen, the cause and the fix of a failure
  // that comes from this machine rather than from the files (a failure's
  // detail). main writes the first of a run to standard error.
  std::function<void(std::string_view detail)> explain = [](std::string_view) {};
};

// Thrown to end the run; main catches it and exits with status 0.
struct RunEnd {};

}  // namespace upgrade
