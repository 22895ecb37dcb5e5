// A model of the master 8259A interrupt controller of a PC at ports 0x20/0x21:
// edge-triggered inputs, the interrupt mask (IMR), request (IRR) and in-service
// (ISR) registers, fixed priority (IRQ 0 highest), non-specific and specific
// EOI, and the initialisation sequence ICW1 to ICW4. It starts as a PC BIOS
// leaves it: vector base 0x08, mask 0xB8 (IRQs 3, 4, 5 and 7 masked).
// Modes the model does not have are reported (PortDevice::Unmodelled), not
// accepted in silence: level-triggered inputs, automatic EOI, 8080 mode,
// buffered and special fully nested mode, rotating priorities, the poll
// command and the special mask mode. The register bits are named in
// platform/pc/i8259.h.
//
// The PIC has no interrupt output of its own to update: every question the
// CPU asks (HasPending, Acknowledge) is answered by PendingIrq() from IRR,
// IMR and ISR as they stand, so no write can leave a stale request behind.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/pc/bus.h"
#include "platform/pc/i8259.h"

namespace pc {

class Pic : public PortDevice {
 public:
  // Port offset i8259::Command: ICW1, OCW2, OCW3 (write), IRR or ISR (read);
  // offset i8259::Data: ICW2-ICW4 during initialisation, else IMR.
  std::uint8_t Read(std::uint16_t offset) override;
  void Write(std::uint16_t offset, std::uint8_t value) override;

  // The level that device `source` (0 to 31) drives onto input `irq`; an
  // input is the wired OR of the devices on it.
  void SetInput(int irq, int source, bool level);

  // An unmasked request of higher priority than everything in service.
  bool HasPending() const;
  // The CPU's interrupt acknowledge: moves the request from IRR to ISR and
  // answers its vector. Only when HasPending().
  std::uint8_t Acknowledge();

  std::uint8_t irr() const { return irr_; }
  std::uint8_t isr() const { return isr_; }
  std::uint8_t imr() const { return imr_; }
  std::uint8_t vectorBase() const { return vectorBase_; }
  // Every register in one line, for a test that failed.
  std::string Dump() const;

 private:
  int PendingIrq() const;  // -1 when none

  std::array<std::uint32_t, 8> sources_{};  // the devices driving each input high
  std::uint8_t irr_ = 0;
  std::uint8_t isr_ = 0;
  std::uint8_t imr_ = i8259::BiosMask;
  std::uint8_t vectorBase_ = i8259::BiosVectorBase;
  bool readIsr_ = false;  // OCW3 chose ISR for reads of port 0x20
  int initStep_ = 0;      // 0: running; 2, 3, 4: the ICW expected next
  bool single_ = false;   // ICW1 SNGL: no ICW3
  bool needIcw4_ = false;
};

}  // namespace pc
