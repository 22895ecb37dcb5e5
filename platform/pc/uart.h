// A model of the 8250/16450 UART as wired on a PC serial card, with an optional
// 16550A mode. It follows the chip, not any one driver: every register read or
// write ends in UpdateInterrupt(), which recomputes the interrupt
// identification and drives the card's IRQ output.
//
// Registers (offset from the base port; every offset and bit is named in
// platform/pc/ns8250.h):
//   +0 RBR (read) / THR (write); DLL while LCR bit 7 (DLAB) is set
//   +1 IER (bits 0-3: ERBFI, ETBEI, ELSI, EDSSI); DLM while DLAB is set
//   +2 IIR (read); FCR (write, 16550A only)
//   +3 LCR   +4 MCR (DTR, RTS, OUT1, OUT2, LOOP)   +5 LSR   +6 MSR   +7 SCR
//
// Modes the model does not have are reported (PortDevice::Unmodelled) rather
// than accepted in silence: sending a break (LCR bit 6), and on the 16550A the
// FIFOs beyond what IIR shows of them (they hold one byte here, with no
// trigger level and no DMA mode).
//
// Transmission is immediate: a byte written to THR goes through the shift
// register to the line side at once and THR is empty again (as QEMU models
// it), so the THRE interrupt comes back right after each write.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/pc/bus.h"
#include "platform/pc/ns8250.h"

namespace pc {

// What the UART puts on the line: the modem control outputs and the line
// settings. `format` is LCR bits 0-5 (word length, stop bits, parity).
struct LineState {
  bool dtr = false;
  bool rts = false;
  std::uint16_t divisor = 0;
  std::uint8_t format = 0;
  bool operator==(const LineState&) const = default;
};

// The modem status inputs as the line drives them (true = active).
struct ModemInputs {
  bool cts = false;
  bool dsr = false;
  bool ri = false;
  bool dcd = false;
};

class Uart;

// The far side of a UART: a real port, a log file or a test's recorder.
class LineBackend {
 public:
  virtual ~LineBackend() = default;
  // The state the line is in when the machine starts (what the UART's
  // registers hold before any program has written them).
  virtual LineState InitialState() { return LineState{false, false, 0x000C, 0x00}; }
  // The modem status inputs as the line drives them when the machine starts
  // (what MSR holds before anything has changed; no change is reported).
  virtual ModemInputs InitialInputs() { return {}; }
  // Called whenever the outputs or the settings change.
  virtual void LineChanged(const LineState& state) = 0;
  // A byte leaves the transmitter.
  virtual void Transmit(std::uint8_t byte) = 0;
  // Called at every millisecond of a pause on the virtual clock, and on the
  // real clock whenever the pause wakes (see Watch) and at its end: the line
  // may deliver bytes and modem status to the UART.
  virtual void Poll(Uart& uart) { (void)uart; }
  // What a pause on the real clock must wake for, so that the line is polled
  // as soon as it has something the UART would take now.
  struct Watch {
    int readable = -1;         // a descriptor that turns readable when bytes arrive; -1: none
    bool pending = false;      // Poll has something to deliver at once
    std::uint32_t pollMs = 0;  // the longest sleep before Poll must look again; 0: no limit
  };
  virtual Watch WatchFor(const Uart& uart) const {
    (void)uart;
    return {};
  }
};

class Uart : public PortDevice {
 public:
  enum class Kind { Uart16450, Uart16550A };

  // `irqOutput` receives the level of the card's IRQ line on every change.
  // `line` may be null (a UART with nothing attached); it must outlive the UART.
  Uart(Kind kind, LineBackend* line, std::function<void(bool)> irqOutput);

  std::uint8_t Read(std::uint16_t offset) override;
  void Write(std::uint16_t offset, std::uint8_t value) override;

  // Line side: a character arrives (with its error flags), a break is seen,
  // the modem status inputs change.
  void Receive(std::uint8_t byte, bool parityError = false, bool framingError = false);
  void ReceiveBreak();
  void SetModemInputs(const ModemInputs& inputs);

  bool irqLevel() const { return irqLevel_; }
  // LSR bit 0: a received byte waits in RBR.
  bool dataReady() const { return (r_.lsr & ns8250::LsrDataReady) != 0; }
  // IER bit 0: the program has asked for an interrupt on received data.
  bool receiveInterruptEnabled() const { return (r_.ier & ns8250::IerReceived) != 0; }
  bool modemStatusInterruptEnabled() const { return (r_.ier & ns8250::IerModemStatus) != 0; }
  const LineState& lineState() const { return lineState_; }
  // Every register as the chip holds it, in one line, without the side
  // effects of reading them: for a test that failed.
  std::string Dump() const;

 private:
  struct Registers {
    std::uint8_t rbr = 0;
    std::uint8_t ier = 0;
    std::uint8_t iir = ns8250::IirNone;
    std::uint8_t lcr = 0;
    std::uint8_t mcr = 0;
    // The transmitter is empty after reset.
    std::uint8_t lsr = ns8250::LsrThrEmpty | ns8250::LsrTransmitterEmpty;
    std::uint8_t msr = 0;
    std::uint8_t scr = 0;
    std::uint16_t divisor = 0x000C;
    bool thrInterrupt = false;  // the THRE interrupt is pending
    bool fifoEnabled = false;   // 16550A FCR bit 0 (FcrEnable)
  };

  void WriteTransmitter(std::uint8_t byte);
  void LatchReceived(std::uint8_t byte, bool parityError, bool framingError);
  void WriteModemControl(std::uint8_t value);
  void WriteLineControl(std::uint8_t value);
  void WriteFifoControl(std::uint8_t value);
  void LatchModemInputs(std::uint8_t levels);
  std::uint8_t ModemInputLevels() const;
  void UpdateLine();
  void UpdateInterrupt();

  Kind kind_;
  LineBackend* line_;
  std::function<void(bool)> irqOutput_;
  Registers r_;
  ModemInputs inputs_;
  LineState lineState_;
  bool irqLevel_ = false;
};

}  // namespace pc
