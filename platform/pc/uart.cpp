#include "platform/pc/uart.h"

#include <cstdio>
#include <utility>

namespace pc {

// The registers and their bits, by their data sheet names.
using namespace ns8250;

Uart::Uart(Kind kind, LineBackend* line, std::function<void(bool)> irqOutput)
    : kind_(kind), line_(line), irqOutput_(std::move(irqOutput)) {
  if (line_ != nullptr) {
    lineState_ = line_->InitialState();
    inputs_ = line_->InitialInputs();
  }
  r_.mcr = static_cast<std::uint8_t>((lineState_.dtr ? McrDtr : 0) | (lineState_.rts ? McrRts : 0));
  r_.divisor = lineState_.divisor;
  r_.lcr = static_cast<std::uint8_t>(lineState_.format & LcrFormat);
  r_.msr = ModemInputLevels();  // the levels as they are, without a change to report
}

std::uint8_t Uart::Read(std::uint16_t offset) {
  const bool dlab = (r_.lcr & LcrDlab) != 0;
  std::uint8_t value = 0xFF;
  switch (offset) {
    case Rbr:  // Dll while DLAB is set
      if (dlab) return static_cast<std::uint8_t>(r_.divisor & 0xFF);
      // Reading RBR empties it: DR and the received-data interrupt go away.
      value = r_.rbr;
      r_.lsr &= static_cast<std::uint8_t>(~LsrDataReady);
      break;
    case Ier:  // Dlm while DLAB is set
      if (dlab) return static_cast<std::uint8_t>(r_.divisor >> 8);
      return r_.ier;
    case Iir:
      value = static_cast<std::uint8_t>(r_.iir | (r_.fifoEnabled ? IirFifosEnabled : 0));
      // Reading IIR while THRE is the reported source clears the THRE interrupt
      // (the only source that a read of IIR clears).
      if (r_.iir == IirTransmitEmpty) r_.thrInterrupt = false;
      break;
    case Lcr:
      return r_.lcr;
    case Mcr:
      return r_.mcr;
    case Lsr:
      // Reading LSR resets its error bits (OE, PE, FE, BI) and with them the
      // line-status interrupt.
      value = r_.lsr;
      r_.lsr &= static_cast<std::uint8_t>(~LsrErrors);
      break;
    case Msr:
      // Reading MSR resets the delta bits and the modem-status interrupt.
      value = r_.msr;
      r_.msr &= static_cast<std::uint8_t>(~MsrDeltas);
      break;
    case Scr:
      return r_.scr;
    default:
      return 0xFF;
  }
  UpdateInterrupt();
  return value;
}

void Uart::Write(std::uint16_t offset, std::uint8_t value) {
  const bool dlab = (r_.lcr & LcrDlab) != 0;
  switch (offset) {
    case Thr:
      // DLAB switches offsets 0 and 1 from THR and IER to the divisor latch
      // (DLL, DLM).
      if (dlab) {
        r_.divisor = static_cast<std::uint16_t>((r_.divisor & 0xFF00) | value);
      } else {
        WriteTransmitter(value);
      }
      break;
    case Ier:
      if (dlab) {
        r_.divisor = static_cast<std::uint16_t>((r_.divisor & 0x00FF) | (value << 8));
      } else {
        const bool wasEnabled = (r_.ier & IerTransmitEmpty) != 0;
        r_.ier = value & IerImplemented;  // bits 4-7 read 0
        // Enabling ETBEI while THR is empty raises the THRE interrupt at once.
        if (!wasEnabled && (r_.ier & IerTransmitEmpty) && (r_.lsr & LsrThrEmpty)) {
          r_.thrInterrupt = true;
        }
      }
      break;
    case Fcr:
      // FCR exists on the 16550A only; an 8250/16450 has nothing to write here.
      if (kind_ == Kind::Uart16550A) WriteFifoControl(value);
      break;
    case Lcr:
      WriteLineControl(value);
      break;
    case Mcr:
      WriteModemControl(value & McrImplemented);  // bits 5-7 read 0
      break;
    case Scr:
      r_.scr = value;
      break;
    case Lsr:
    case Msr:
    default:
      break;  // LSR and MSR are read-only
  }
  UpdateInterrupt();
}

void Uart::WriteTransmitter(std::uint8_t byte) {
  // A write to THR clears the THRE interrupt and THRE; the byte then moves
  // through the shift register at once, which sets THRE (and TEMT) again and
  // raises a new THRE interrupt.
  r_.thrInterrupt = false;
  r_.lsr &= static_cast<std::uint8_t>(~(LsrThrEmpty | LsrTransmitterEmpty));
  if (r_.mcr & McrLoop) {
    // Loopback: the serial output is looped to the receiver, the line sees nothing.
    LatchReceived(byte, false, false);
  } else if (line_ != nullptr) {
    line_->Transmit(byte);
  }
  r_.lsr |= LsrThrEmpty | LsrTransmitterEmpty;
  r_.thrInterrupt = true;
}

void Uart::WriteLineControl(std::uint8_t value) {
  // The line side has no break to send: the bit is kept, the line sees nothing.
  if (value & LcrSetBreak) Unmodelled(Lcr, value, "break");
  r_.lcr = value;
  UpdateLine();
}

void Uart::WriteFifoControl(std::uint8_t value) {
  const bool enable = (value & FcrEnable) != 0;
  // The model keeps one received byte, as the 16450 does; enabling the FIFOs
  // changes only what IIR shows.
  if (enable && !r_.fifoEnabled) Unmodelled(Fcr, value, "fifo of 16 bytes");
  if (enable && (value & FcrTriggerLevel) != 0) Unmodelled(Fcr, value, "fifo trigger level");
  if (enable && (value & FcrDmaMode) != 0) Unmodelled(Fcr, value, "dma mode");
  r_.fifoEnabled = enable;
  if (value & FcrResetReceiver) r_.lsr &= static_cast<std::uint8_t>(~LsrDataReady);
}

std::string Uart::Dump() const {
  char text[160];
  std::snprintf(text, sizeof text,
                "RBR=0x%02x IER=0x%02x IIR=0x%02x LCR=0x%02x MCR=0x%02x LSR=0x%02x MSR=0x%02x "
                "SCR=0x%02x DLL=0x%02x DLM=0x%02x thre-pending=%d fifo=%d irq=%d",
                r_.rbr, r_.ier, r_.iir | (r_.fifoEnabled ? IirFifosEnabled : 0), r_.lcr, r_.mcr,
                r_.lsr, r_.msr, r_.scr, r_.divisor & 0xFF, r_.divisor >> 8, r_.thrInterrupt ? 1 : 0,
                r_.fifoEnabled ? 1 : 0, irqLevel_ ? 1 : 0);
  return text;
}

void Uart::WriteModemControl(std::uint8_t value) {
  r_.mcr = value;
  LatchModemInputs(ModemInputLevels());
  UpdateLine();
}

std::uint8_t Uart::ModemInputLevels() const {
  if (r_.mcr & McrLoop) {
    // Loopback wires RTS to CTS, DTR to DSR, OUT1 to RI and OUT2 to DCD.
    return static_cast<std::uint8_t>(
        ((r_.mcr & McrRts) ? MsrCts : 0) | ((r_.mcr & McrDtr) ? MsrDsr : 0) |
        ((r_.mcr & McrOut1) ? MsrRi : 0) | ((r_.mcr & McrOut2) ? MsrDcd : 0));
  }
  return static_cast<std::uint8_t>((inputs_.cts ? MsrCts : 0) | (inputs_.dsr ? MsrDsr : 0) |
                                   (inputs_.ri ? MsrRi : 0) | (inputs_.dcd ? MsrDcd : 0));
}

void Uart::LatchModemInputs(std::uint8_t levels) {
  const std::uint8_t old = r_.msr;
  const std::uint8_t changed = static_cast<std::uint8_t>((old ^ levels) & MsrLevels);
  std::uint8_t deltas = old & MsrDeltas;
  if (changed & MsrCts) deltas |= MsrDeltaCts;
  if (changed & MsrDsr) deltas |= MsrDeltaDsr;
  if (changed & MsrDcd) deltas |= MsrDeltaDcd;
  // RI reports its trailing edge only: the ring indicator going off.
  if ((old & MsrRi) && !(levels & MsrRi)) deltas |= MsrTrailingRi;
  r_.msr = static_cast<std::uint8_t>(levels | deltas);
}

void Uart::Receive(std::uint8_t byte, bool parityError, bool framingError) {
  if (r_.mcr & McrLoop) return;  // in loopback the serial input is disconnected
  LatchReceived(byte, parityError, framingError);
  UpdateInterrupt();
}

void Uart::LatchReceived(std::uint8_t byte, bool parityError, bool framingError) {
  // A byte that finds the previous one unread overwrites it and sets OE.
  if (r_.lsr & LsrDataReady) r_.lsr |= LsrOverrun;
  r_.rbr = byte;
  r_.lsr |= LsrDataReady;
  if (parityError) r_.lsr |= LsrParity;
  if (framingError) r_.lsr |= LsrFraming;
}

void Uart::ReceiveBreak() {
  if (r_.mcr & McrLoop) return;
  // A break is received as a zero character; the missing stop bit makes the
  // chip report a framing error along with BI.
  if (r_.lsr & LsrDataReady) r_.lsr |= LsrOverrun;
  r_.rbr = 0;
  r_.lsr |= LsrDataReady | LsrBreak | LsrFraming;
  UpdateInterrupt();
}

void Uart::SetModemInputs(const ModemInputs& inputs) {
  inputs_ = inputs;
  // In loopback the modem inputs are disconnected from the pins.
  if (!(r_.mcr & McrLoop)) LatchModemInputs(ModemInputLevels());
  UpdateInterrupt();
}

void Uart::UpdateLine() {
  LineState state = lineState_;
  // In loopback the modem control outputs are held inactive.
  const bool loop = (r_.mcr & McrLoop) != 0;
  state.dtr = !loop && (r_.mcr & McrDtr);
  state.rts = !loop && (r_.mcr & McrRts);
  // The line is told about new settings once DLAB is closed again, so the half
  // written divisor of a reprogramming is never seen as a setting.
  if (!(r_.lcr & LcrDlab)) {
    state.divisor = r_.divisor;
    state.format = r_.lcr & LcrFormat;
  }
  if (state == lineState_) return;
  lineState_ = state;
  if (line_ != nullptr) line_->LineChanged(state);
}

void Uart::UpdateInterrupt() {
  // Priorities of the 8250: line status, received data, THR empty, modem status.
  std::uint8_t id = IirNone;
  if ((r_.ier & IerLineStatus) && (r_.lsr & LsrErrors)) {
    id = IirLineStatus;
  } else if ((r_.ier & IerReceived) && (r_.lsr & LsrDataReady)) {
    id = IirReceived;
  } else if ((r_.ier & IerTransmitEmpty) && r_.thrInterrupt) {
    id = IirTransmitEmpty;
  } else if ((r_.ier & IerModemStatus) && (r_.msr & MsrDeltas)) {
    id = IirModemStatus;
  }
  r_.iir = id;
  // On a PC card OUT2 enables the driver of the IRQ line; in loopback the OUT2
  // pin is held inactive, so the line stays off as well.
  const bool level = id != IirNone && (r_.mcr & McrOut2) && !(r_.mcr & McrLoop);
  if (level == irqLevel_) return;
  irqLevel_ = level;
  if (irqOutput_) irqOutput_(level);
}

}  // namespace pc
