#include "platform/pc/pic.h"

#include <cstdio>

namespace pc {

// The bits of the words the 8259 takes, by their data sheet names.
using namespace i8259;

namespace {

// The lowest IRQ number among `bits`, IrqCount when none is set.
int HighestPriority(std::uint8_t bits) {
  for (int irq = 0; irq < IrqCount; ++irq) {
    if (bits & (1u << irq)) return irq;
  }
  return IrqCount;
}

}  // namespace

std::uint8_t Pic::Read(std::uint16_t offset) {
  if (offset == Data) return imr_;
  return readIsr_ ? isr_ : irr_;
}

void Pic::Write(std::uint16_t offset, std::uint8_t value) {
  if (offset == Command) {
    if (value & Icw1) {
      // ICW1 starts initialisation: mask, requests and in-service bits clear;
      // edge-triggered mode is the only mode modelled.
      if (value & Icw1LevelTriggered) Unmodelled(offset, value, "level-triggered inputs");
      imr_ = 0;
      isr_ = 0;
      irr_ = 0;
      readIsr_ = false;
      single_ = (value & Icw1Single) != 0;
      needIcw4_ = (value & Icw1Icw4Needed) != 0;
      initStep_ = 2;
    } else if (value & Ocw3) {
      // OCW3: RR RIS = 10 reads IRR, 11 reads ISR; 0x (no read command)
      // keeps the choice as it is.
      if (value & Ocw3Poll) Unmodelled(offset, value, "poll command");
      if ((value & Ocw3SpecialMask) == Ocw3SetSpecialMask) {
        Unmodelled(offset, value, "special mask mode");
      }
      if ((value & Ocw3Read) == Ocw3ReadIrr) readIsr_ = false;
      if ((value & Ocw3Read) == Ocw3ReadIsr) readIsr_ = true;
    } else {
      // OCW2: the non-specific EOI ends the highest-priority interrupt in
      // service; the specific EOI ends the IRQ of its level bits.
      const int command = value & Ocw2Command;
      if (command == Ocw2NonSpecificEoi) {
        const int irq = HighestPriority(isr_);
        if (irq < IrqCount) isr_ &= static_cast<std::uint8_t>(~(1u << irq));
      } else if (command == Ocw2SpecificEoi) {
        isr_ &= static_cast<std::uint8_t>(~(1u << (value & Ocw2Level)));
      } else if (command != Ocw2Nop) {
        Unmodelled(offset, value, "rotating priority");
      }
    }
    return;
  }
  switch (initStep_) {
    case 2:
      vectorBase_ = value & Icw2VectorBase;  // ICW2: the low three bits are the IRQ number
      initStep_ = single_ ? (needIcw4_ ? 4 : 0) : 3;
      break;
    case 3:
      initStep_ = needIcw4_ ? 4 : 0;  // ICW3: cascade wiring, no slaves modelled
      break;
    case 4:
      // ICW4: 8086 mode with normal EOI is the only mode modelled.
      if ((value & Icw4Mode8086) == 0) Unmodelled(offset, value, "8080 mode");
      if (value & Icw4AutoEoi) Unmodelled(offset, value, "automatic end of interrupt");
      if (value & (Icw4Buffered | Icw4SpecialFullyNested)) {
        Unmodelled(offset, value, "buffered or special fully nested mode");
      }
      initStep_ = 0;
      break;
    default:
      imr_ = value;  // OCW1
      break;
  }
}

void Pic::SetInput(int irq, int source, bool level) {
  std::uint32_t& s = sources_[static_cast<std::size_t>(irq)];
  const bool wasHigh = s != 0;
  if (level) {
    s |= 1u << source;
  } else {
    s &= ~(1u << source);
  }
  // Edge-triggered: a rising input latches a request in IRR. The request
  // stays latched when the input falls again, and IRR is set whatever the
  // mask says; the mask only keeps it from the CPU.
  if (!wasHigh && s != 0) irr_ |= static_cast<std::uint8_t>(1u << irq);
}

int Pic::PendingIrq() const {
  if (initStep_ != 0) return -1;
  const int request = HighestPriority(static_cast<std::uint8_t>(irr_ & ~imr_));
  // Only a request of higher priority than every interrupt in service gets
  // through: the in-service bit blocks its own and all lower levels.
  if (request >= HighestPriority(isr_)) return -1;
  return request;
}

std::string Pic::Dump() const {
  char text[96];
  std::snprintf(text, sizeof text, "IRR=0x%02x ISR=0x%02x IMR=0x%02x base=0x%02x read=%s init=%d",
                irr_, isr_, imr_, vectorBase_, readIsr_ ? "ISR" : "IRR", initStep_);
  return text;
}

bool Pic::HasPending() const {
  return PendingIrq() >= 0;
}

std::uint8_t Pic::Acknowledge() {
  const int irq = PendingIrq();
  // With nothing left to acknowledge (the request went away before the
  // acknowledge) the 8259 answers IRQ 7's vector: the spurious interrupt.
  if (irq < 0) return static_cast<std::uint8_t>(vectorBase_ + 7);
  const auto bit = static_cast<std::uint8_t>(1u << irq);
  irr_ &= static_cast<std::uint8_t>(~bit);
  isr_ |= bit;
  return static_cast<std::uint8_t>(vectorBase_ + irq);
}

}  // namespace pc
