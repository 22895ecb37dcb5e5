/*
 * Replaces the platform's clock and pause, so time stands still and waits return at once, then
 * runs the whole program on it.
 */
#include "fuzz/stages.h"

#include "upgrade/run.h"

namespace gtfuzz {

namespace {

constexpr int WaitLimit = 20;

}  // namespace

Machine::Machine(const Sandbox& sandbox) : platform_{screen_, sandbox.Env()} {
  platform_.now = [] {
    wallclock::DateTime t;
    t.year = 1994;
    t.month = 5;
    t.day = 2;
    t.hour = 9;
    t.minute = 7;
    t.weekday = 1;
    return t;
  };
  platform_.pause = [this](int, int) {
    // Waits add up over the Machine's life: 19 return false, the twentieth throws through the
    // stage to RunStage.
    if (++waits_ >= WaitLimit) throw EndlessWait{};
    return false;
  };
}

void WholeRun(Sandbox& sandbox, std::string_view tail) {
  Machine machine(sandbox);
  RunStage([&] { upgrade::Run(machine.platform(), tail); });
}

}  // namespace gtfuzz
