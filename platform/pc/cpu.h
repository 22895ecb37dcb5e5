// The CPU as far as interrupts go: the interrupt flag (IF) and the 256
// entries of the interrupt vector table. A vector holds a handler: a callable
// with a name, which the trace shows.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/pc/pic.h"

namespace pc {

struct Handler {
  std::string name;             // what the trace shows for this handler
  std::function<void()> entry;  // empty: the vector points at an IRET
};

class Cpu {
 public:
  explicit Cpu(Pic& pic);

  bool interruptsEnabled() const { return interruptFlag_; }
  void DisableInterrupts() { interruptFlag_ = false; }  // CLI
  void EnableInterrupts() { interruptFlag_ = true; }    // STI

  const Handler& Vector(std::uint8_t number) const { return vectors_[number]; }
  void SetVector(std::uint8_t number, Handler handler);

  // Takes every pending, unmasked request while IF is set. Taking one pushes
  // the flags and clears IF, acknowledges the PIC (the request goes in
  // service), calls the vector's handler, and pops the flags again on return
  // (IRET), so IF is back as it was whatever the handler did with it.
  void TakePendingInterrupts();

 private:
  Pic& pic_;
  bool interruptFlag_ = true;
  std::array<Handler, 256> vectors_;
};

}  // namespace pc
