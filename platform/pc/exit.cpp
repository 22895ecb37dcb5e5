/*
 * Takes each exit step out before calling it, so that a step can install its successor and one
 * that throws is not run again.
 */
#include "platform/pc/exit.h"

#include <utility>

namespace pc {

void ExitChain::Install(ExitStep step) {
  current_ = std::move(step);
}

void ExitChain::Run() {
  while (current_) {
    ExitStep step = std::move(current_);
    current_ = nullptr;
    step();
  }
}

}  // namespace pc
