#include "platform/pc/cpu.h"

#include <utility>

namespace pc {

Cpu::Cpu(Pic& pic) : pic_(pic) {}

void Cpu::SetVector(std::uint8_t number, Handler handler) {
  vectors_[number] = std::move(handler);
}

void Cpu::TakePendingInterrupts() {
  while (interruptFlag_ && pic_.HasPending()) {
    const std::uint8_t vector = pic_.Acknowledge();
    const bool savedFlag = interruptFlag_;
    interruptFlag_ = false;
    // A copy: the handler may point its own vector elsewhere while it runs.
    const Handler handler = vectors_[vector];
    if (handler.entry) handler.entry();
    interruptFlag_ = savedFlag;
  }
}

}  // namespace pc
