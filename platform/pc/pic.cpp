#include "platform/pc/pic.h"

#include <cstdio>

namespace pc {

namespace {

int HighestPriority(std::uint8_t bits) {
  for (int irq = 0; irq < 8; ++irq) {
    if (bits & (1u << irq)) return irq;
  }
  return 8;
}

}  // namespace

std::uint8_t Pic::Read(std::uint16_t offset) {
  if (offset == 1) return imr_;
  return readIsr_ ? isr_ : irr_;
}

void Pic::Write(std::uint16_t offset, std::uint8_t value) {
  if (offset == 0) {
    if (value & 0x10) {
      // ICW1 starts initialisation: mask, requests and in-service bits clear;
      // edge-triggered mode is the only mode modelled.
      if (value & 0x08) Unmodelled(offset, value, "level-triggered inputs");
      imr_ = 0;
      isr_ = 0;
      irr_ = 0;
      readIsr_ = false;
      single_ = (value & 0x02) != 0;
      needIcw4_ = (value & 0x01) != 0;
      initStep_ = 2;
    } else if (value & 0x08) {
      // OCW3: bits 1-0 = 10 read IRR, 11 read ISR.
      if (value & 0x04) Unmodelled(offset, value, "poll command");
      if ((value & 0x60) == 0x60) Unmodelled(offset, value, "special mask mode");
      if ((value & 0x03) == 0x02) readIsr_ = false;
      if ((value & 0x03) == 0x03) readIsr_ = true;
    } else {
      // OCW2: 0x20 non-specific EOI ends the highest-priority interrupt in
      // service; 0x60 + n, the specific EOI, ends IRQ n.
      const int command = value & 0xE0;
      if (command == 0x20) {
        const int irq = HighestPriority(isr_);
        if (irq < 8) isr_ &= static_cast<std::uint8_t>(~(1u << irq));
      } else if (command == 0x60) {
        isr_ &= static_cast<std::uint8_t>(~(1u << (value & 0x07)));
      } else if (command != 0x40) {  // 0x40 is the no-operation command
        Unmodelled(offset, value, "rotating priority");
      }
    }
    return;
  }
  switch (initStep_) {
    case 2:
      vectorBase_ = value & 0xF8;  // ICW2: the low three bits are the IRQ number
      initStep_ = single_ ? (needIcw4_ ? 4 : 0) : 3;
      break;
    case 3:
      initStep_ = needIcw4_ ? 4 : 0;  // ICW3: cascade wiring, no slaves modelled
      break;
    case 4:
      // ICW4: 8086 mode with normal EOI is the only mode modelled.
      if ((value & 0x01) == 0) Unmodelled(offset, value, "8080 mode");
      if (value & 0x02) Unmodelled(offset, value, "automatic end of interrupt");
      if (value & 0x18) Unmodelled(offset, value, "buffered or special fully nested mode");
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
  if (irq < 0) return static_cast<std::uint8_t>(vectorBase_ + 7);  // spurious IRQ 7
  const auto bit = static_cast<std::uint8_t>(1u << irq);
  irr_ &= static_cast<std::uint8_t>(~bit);
  isr_ |= bit;
  return static_cast<std::uint8_t>(vectorBase_ + irq);
}

}  // namespace pc
