#include "linedrop/serial.h"

#include <string>
#include <string_view>

#include "platform/pc/i8259.h"
#include "platform/pc/ns8250.h"

namespace linedrop {

namespace {

namespace ns8250 = pc::ns8250;
namespace i8259 = pc::i8259;

constexpr int DrainPauses = 1000;
// OUT2 lets the UART's interrupt onto the IRQ line of a PC card.
constexpr std::uint8_t ModemControlAtOpen = ns8250::McrDtr | ns8250::McrRts | ns8250::McrOut2;
// ServicePort has a case for each of these four sources; a source enabled here without a case
// there would end its loop with the event still pending.
constexpr std::uint8_t InterruptsAtOpen =
    ns8250::IerReceived | ns8250::IerTransmitEmpty | ns8250::IerLineStatus | ns8250::IerModemStatus;
// Driver events left in lineStatus in place of a line status read.
constexpr std::uint8_t LineStatusRingOverflow = 2;
constexpr std::uint8_t LineStatusDrainTimedOut = 0x80;

std::uint16_t Register(const SerialPort& p, std::uint16_t offset) {
  return static_cast<std::uint16_t>(p.baseAddress + offset);
}

// Ring positions wrap by comparison with the size, so any size works.
std::uint16_t Advance(std::uint16_t position, std::uint16_t size) {
  const auto next = static_cast<std::uint16_t>(position + 1);
  return next == size ? 0 : next;
}

// Equal positions mean empty, never full. With size 2048, head 10 and tail 2040 the data wraps,
// giving 2048 - 2040 + 10 = 18 bytes.
std::uint16_t RingBytes(std::uint16_t head, std::uint16_t tail, std::uint16_t size) {
  if (head >= tail) return static_cast<std::uint16_t>(head - tail);
  return static_cast<std::uint16_t>(size - tail + head);
}

// Three quarters of the ring, rounded up: 2048 gives 1536, so the 1537th waiting byte triggers the
// throttle and the rest absorbs what the remote still sends.
std::uint16_t HighWaterMark(std::uint16_t size) {
  return static_cast<std::uint16_t>(size - size / 4);
}

}  // namespace

SerialDriver::SerialDriver(pc::Machine& machine) : machine_(machine) {}

void SerialDriver::InitPorts() {
  for (std::size_t i = 0; i < 4; ++i) {
    ports_[i] = SerialPort{};
    // COM1 to COM4 where a PC wires them, each IRQ on the vector the BIOS
    // gives it.
    const pc::ComWiring& wiring = pc::StandardComWiring[i];
    ports_[i].baseAddress = wiring.base;
    ports_[i].irq = static_cast<std::uint8_t>(wiring.irq);
    ports_[i].vector = static_cast<std::uint8_t>(i8259::BiosVectorBase + wiring.irq);
    slots_[i] = IrqSlot{};
  }
  portError_ = PortErrorNone;
  savedExitStep_ = machine_.exitStep();
  machine_.SetExitStep([this] { CloseAllPorts(); });
}

void SerialDriver::SetDtr(std::uint16_t port, bool on) {
  SetModemControlBit(port, ns8250::McrDtr, on);
}

void SerialDriver::SetRts(std::uint16_t port, bool on) {
  SetModemControlBit(port, ns8250::McrRts, on);
}

// Reads the register back and changes one bit, so that DTR, RTS and OUT2 can be switched
// independently of each other.
void SerialDriver::SetModemControlBit(std::uint16_t port, std::uint8_t bit, bool on) {
  if (!ValidPort(port)) return;
  const SerialPort& p = Port(port);
  std::uint8_t mcr = machine_.In(Register(p, ns8250::Mcr));
  mcr = on ? static_cast<std::uint8_t>(mcr | bit) : static_cast<std::uint8_t>(mcr & ~bit);
  machine_.Out(Register(p, ns8250::Mcr), mcr);
}

std::uint8_t SerialDriver::TestParameters(const SerialPort& p, std::int32_t baud,
                                          std::uint16_t dataBits, std::uint16_t stopBits,
                                          char parity) const {
  if (baud < 50 || baud > 115200) return PortErrorBaud;
  if (dataBits < 5 || dataBits > 8) return PortErrorDataBits;
  if (stopBits != 1 && stopBits != 2) return PortErrorStopBits;
  // Only upper case matches here; OpenPort folds the letter before the call.
  if (std::string_view("NOE10").find(parity) == std::string_view::npos) return PortErrorParity;
  // One ring position always stays free, so a ring of size 1 could hold nothing; 2 is the least
  // that stores a byte.
  const auto ringSizeOk = [](std::uint16_t size) { return size >= 2 && size <= 32767; };
  if (!ringSizeOk(p.rxSize) || !ringSizeOk(p.txSize)) return PortErrorRingSize;
  return PortErrorNone;
}

// A null buffer means the driver allocates the ring and owns it; a buffer already set belongs to
// the caller and is never freed here. Both ring pointers leave as they came, and OpenPort does the
// real allocation. If the only free block has 3000 bytes and both rings need 2048, the trial
// leaves too little for the second and the result is PortErrorHeap.
std::uint8_t SerialDriver::TestHeap(SerialPort& p) {
  // The receive ring is taken on trial, so that the test for the transmit
  // ring sees the heap as it will be.
  std::uint8_t code = PortErrorNone;
  bool trial = false;
  p.rxOwned = false;
  p.txOwned = false;
  if (p.rxBuffer == nullptr) {
    if (machine_.LargestFreeBlock() < p.rxSize) {
      code = PortErrorHeap;
    } else {
      p.rxBuffer = machine_.Allocate(p.rxSize);
      p.rxOwned = true;
      trial = true;
    }
  }
  if (code == PortErrorNone && p.txBuffer == nullptr) {
    if (machine_.LargestFreeBlock() < p.txSize) {
      code = PortErrorHeap;
    } else {
      p.txOwned = true;
    }
  }
  if (trial) {
    machine_.Free(p.rxBuffer);
    p.rxBuffer = nullptr;
  }
  return code;
}

bool SerialDriver::OpenPort(std::uint16_t port, std::int32_t baud, std::uint16_t dataBits,
                            std::uint16_t stopBits, char parity) {
  if (!ValidPort(port)) {
    portError_ = PortErrorPortNumber;
    return false;
  }
  SerialPort& p = Port(port);
  if (p.isOpen) {
    ClosePort(port);
  } else {
    // Silences the UART before it is probed and programmed, since the port has no slot or rings
    // yet to serve an interrupt.
    machine_.Out(Register(p, ns8250::Ier), 0);
    SetDtr(port, true);
  }
  portError_ = PortErrorNone;
  if (parity >= 'a' && parity <= 'z') parity = static_cast<char>(parity - 'a' + 'A');

  std::uint8_t code = TestParameters(p, baud, dataBits, stopBits, parity);
  if (code == PortErrorNone) code = TestHeap(p);
  // Bits 3 to 7 of IIR are 0 on an 8250/16450; 0xFF is an empty address, 0xC0
  // set is a 16550 with its FIFOs on.
  if (code == PortErrorNone &&
      (machine_.In(Register(p, ns8250::Iir)) & ns8250::IirZeroOn16450) != 0) {
    code = PortErrorNoUart;
  }
  if (code != PortErrorNone) {
    portError_ = code;
    return false;
  }

  if (p.rxBuffer == nullptr) p.rxBuffer = machine_.Allocate(p.rxSize);
  if (p.txBuffer == nullptr) p.txBuffer = machine_.Allocate(p.txSize);
  p.rxHead = p.rxTail = p.txHead = p.txTail = 0;

  const auto divisor =
      static_cast<std::uint16_t>(ns8250::DivisorOneBaud / static_cast<std::uint32_t>(baud));
  // While DLAB is set, the divisor bytes take the addresses of the data and interrupt enable
  // registers. The later write of the format clears it, and must come before RBR or IER is used. A
  // divisor of 384 goes out as 1 and 128.
  machine_.Out(Register(p, ns8250::Lcr), ns8250::LcrDlab);
  machine_.Out(Register(p, ns8250::Dlm), static_cast<std::uint8_t>(divisor >> 8));
  machine_.Out(Register(p, ns8250::Dll), static_cast<std::uint8_t>(divisor & 0xFF));

  // 5 to 8 data bits are word lengths 0 to 3.
  std::uint8_t format = static_cast<std::uint8_t>(dataBits - 5);
  // With 5 data bits the UART takes this bit as 1.5 stop bits.
  if (stopBits == 2) format |= ns8250::LcrTwoStopBits;
  switch (parity) {
    case 'O':
      format |= ns8250::LcrParityOdd;
      break;
    case 'E':
      format |= ns8250::LcrParityEven;
      break;
    case '1':
      format |= ns8250::LcrParityMark;
      break;
    case '0':
      format |= ns8250::LcrParitySpace;
      break;
    default:
      break;
  }
  machine_.Out(Register(p, ns8250::Lcr), format);

  // Reading these three registers also clears old events in the UART, so that they do not
  // interrupt as soon as IER is written.
  p.lineStatus = machine_.In(Register(p, ns8250::Lsr));
  p.modemStatus = machine_.In(Register(p, ns8250::Msr));
  machine_.In(Register(p, ns8250::Rbr));
  p.xoffReceived = false;
  p.txIdle = true;
  p.rxFlowOn = true;

  if (!AttachToSlot(port)) {
    FreeRings(p);
    portError_ = PortErrorNoSlot;
    return false;
  }

  // The handler and rings are in place before OUT2 and IER let the first interrupt through.
  p.isOpen = true;
  machine_.Out(Register(p, ns8250::Mcr), ModemControlAtOpen);
  machine_.Out(Register(p, ns8250::Ier), InterruptsAtOpen);
  machine_.EnableInterrupts();

  ComputeGates(p);
  // If a required line is low, sending waits until a modem status interrupt reports it high and
  // ServicePort calls StartTransmit.
  p.txEnabled = !p.ctsBlocked && !p.dsrBlocked && !p.cdBlocked;
  return true;
}

// First looks for a slot already on the port's vector, and only then takes a free one. Hooking the
// vector twice would save the driver's own handler as the one to restore.
bool SerialDriver::AttachToSlot(std::uint16_t port) {
  SerialPort& p = Port(port);
  for (int s = 1; s <= 4; ++s) {
    IrqSlot& slot = Slot(s);
    if (slot.portCount > 0 && slot.vector == p.vector) {
      // Interrupts stay off from here until the UART is programmed.
      machine_.DisableInterrupts();
      ++slot.portCount;
      slot.ports[slot.portCount - 1u] = port;
      p.slot = static_cast<std::uint8_t>(s);
      return true;
    }
  }
  for (int s = 1; s <= 4; ++s) {
    IrqSlot& slot = Slot(s);
    if (slot.portCount != 0) continue;
    slot.portCount = 1;
    slot.ports[0] = port;
    slot.vector = p.vector;
    slot.savedHandler = machine_.GetVector(p.vector);
    machine_.SetVector(p.vector, pc::Handler{"linedrop slot " + std::to_string(s),
                                             [this, s] { ServiceInterrupt(s); }});
    // OCW1: a clear mask bit lets the IRQ through.
    const std::uint8_t mask = machine_.In(i8259::MasterDataPort);
    // The handler is installed before the mask bit is cleared. For IRQ 4 the bit is 0x10; the
    // other IRQs keep their state.
    machine_.Out(i8259::MasterDataPort, static_cast<std::uint8_t>(mask & ~(1u << p.irq)));
    p.slot = static_cast<std::uint8_t>(s);
    return true;
  }
  return false;
}

void SerialDriver::ComputeGates(SerialPort& p) {
  p.ctsBlocked = p.ctsFlow && !(p.modemStatus & ns8250::MsrCts);
  p.dsrBlocked = p.dsrFlow && !(p.modemStatus & ns8250::MsrDsr);
  p.cdBlocked = p.cdFlow && !(p.modemStatus & ns8250::MsrDcd);
}

// Waits while the interrupt side empties the transmit ring, which it shows by moving txTail. If
// flow control holds sending off, the wait times out, onError is called and the remaining bytes
// are discarded.
void SerialDriver::ClosePort(std::uint16_t port) {
  if (!ValidPort(port)) return;
  SerialPort& p = Port(port);
  if (!p.isOpen) return;

  // The drain ends when the ring is empty or when a second passes without a
  // byte leaving it.
  int countdown = DrainPauses;
  std::uint16_t lastTail = p.txTail;
  while (p.txHead != p.txTail && countdown > 0) {
    --countdown;
    machine_.PauseMs(1);
    if (p.txTail != lastTail) {
      lastTail = p.txTail;
      countdown = DrainPauses;
    }
  }
  if (countdown == 0) {
    p.lineStatus = LineStatusDrainTimedOut;
    Report(p.onError, port);
  }

  machine_.Out(Register(p, ns8250::Ier), 0);
  SetDtr(port, true);
  DetachFromSlot(port);
  FreeRings(p);
  p.isOpen = false;
}

void SerialDriver::DetachFromSlot(std::uint16_t port) {
  SerialPort& p = Port(port);
  if (p.slot == 0) return;
  IrqSlot& slot = Slot(p.slot);
  for (std::size_t i = 0; i < slot.portCount; ++i) {
    if (slot.ports[i] == port) {
      // The last entry fills the gap, so positions 1 to portCount stay in use: removing port 1
      // from {1, 3} leaves port 3 at position 1.
      slot.ports[i] = slot.ports[slot.portCount - 1u];
      --slot.portCount;
      break;
    }
  }
  // Only the last port to leave masks the IRQ and restores the vector; until then the others still
  // need both.
  if (slot.portCount == 0) {
    const std::uint8_t mask = machine_.In(i8259::MasterDataPort);
    machine_.Out(i8259::MasterDataPort, static_cast<std::uint8_t>(mask | (1u << p.irq)));
    machine_.SetVector(slot.vector, slot.savedHandler);
    slot.savedHandler = pc::Handler{};
  }
  p.slot = 0;
}

// Clearing the pointer makes the next OpenPort allocate again, while a caller's buffer stays in
// the record for reuse.
void SerialDriver::FreeRings(SerialPort& p) {
  if (p.rxOwned) {
    machine_.Free(p.rxBuffer);
    p.rxBuffer = nullptr;
  }
  if (p.txOwned) {
    machine_.Free(p.txBuffer);
    p.txBuffer = nullptr;
  }
}

void SerialDriver::CloseAllPorts() {
  for (std::uint16_t port = 1; port <= 4; ++port) ClosePort(port);
  machine_.SetExitStep(savedExitStep_);
}

void SerialDriver::Report(const PortCallback& callback, std::uint16_t port) {
  if (callback) callback(port);
}

void SerialDriver::ServiceInterrupt(int s) {
  machine_.EnableInterrupts();
  IrqSlot& slot = Slot(s);
  // A request latched for a slot that has just been freed finds no port.
  if (slot.portCount > 0) {
    // With two ports, nextIndex goes from 1 to 2 and the pass serves positions 2 and 1; the next
    // time 3 wraps to 1. The wrap also corrects an index left too high after a port was detached.
    ++slot.nextIndex;
    if (slot.nextIndex > slot.portCount) slot.nextIndex = 1;
    // Each interrupt starts its pass with another port of the slot.
    const std::uint16_t start = slot.nextIndex;
    std::uint16_t position = start;
    do {
      ServicePort(slot.ports[position - 1u]);
      position = position >= slot.portCount ? 1 : static_cast<std::uint16_t>(position + 1);
    } while (position != start);
  }
  // The controller holds back this IRQ until the EOI. With interrupts off first, a waiting request
  // cannot nest inside this handler.
  machine_.DisableInterrupts();
  machine_.Out(i8259::MasterCommandPort, i8259::Ocw2NonSpecificEoi);
}

void SerialDriver::ServicePort(std::uint16_t port) {
  SerialPort& p = Port(port);
  // One interrupt serves every event the UART has: IIR is read until it
  // reports nothing pending.
  for (;;) {
    switch (machine_.In(Register(p, ns8250::Iir))) {
      case ns8250::IirLineStatus:
        p.lineStatus = machine_.In(Register(p, ns8250::Lsr));
        // A break comes with a framing error and a zero byte in RBR: only the
        // break is reported, and the byte is dropped.
        if (p.lineStatus & ns8250::LsrBreak) {
          p.lineStatus &= static_cast<std::uint8_t>(~ns8250::LsrFraming);
          machine_.In(Register(p, ns8250::Rbr));
        }
        Report(p.onError, port);
        break;
      case ns8250::IirReceived:
        ReceiveByte(port);
        break;
      case ns8250::IirTransmitEmpty:
        // A flow character goes ahead of the ring and ignores txEnabled, so the remote can be told
        // to stop even while it has stopped us.
        if (p.pendingFlowChar != 0) {
          WriteTransmitter(p, p.pendingFlowChar);
          p.pendingFlowChar = 0;
        } else if (p.txHead != p.txTail && p.txEnabled) {
          SendFromRing(p);
        } else {
          p.txIdle = true;
        }
        break;
      case ns8250::IirModemStatus:
        p.modemStatus = machine_.In(Register(p, ns8250::Msr));
        ComputeGates(p);
        // A received XOFF keeps sending off even when the modem lines allow it; only XON or a new
        // open clears it.
        if (p.ctsBlocked || p.dsrBlocked || p.cdBlocked || p.xoffReceived) {
          p.txEnabled = false;
        } else if (!p.txEnabled) {
          StartTransmit(port);
        }
        Report(p.onModemStatus, port);
        break;
      default:
        return;  // IirNone: nothing pending
    }
  }
}

void SerialDriver::ReceiveByte(std::uint16_t port) {
  SerialPort& p = Port(port);
  const std::uint8_t byte = machine_.In(Register(p, ns8250::Rbr));
  const bool flowChar = byte == Xon || byte == Xoff;
  if (p.keepFlowChars || !flowChar) {
    const std::uint16_t next = Advance(p.rxHead, p.rxSize);
    // Full is when head would meet tail, so 2048 positions hold 2047 bytes. The new byte is
    // dropped and the stored ones stay.
    if (next == p.rxTail) {
      p.lineStatus = LineStatusRingOverflow;  // the byte is lost
      Report(p.onError, port);
    } else {
      p.rxBuffer[p.rxHead] = byte;
      p.rxHead = next;
    }
    if ((p.xoffIn || p.rtsFlow || p.dtrFlow) && p.rxFlowOn &&
        RingBytes(p.rxHead, p.rxTail, p.rxSize) > HighWaterMark(p.rxSize)) {
      ThrottleReceive(port);
    }
  }
  // Independent of the storing above: with keepFlowChars set, an XOFF is both put in the ring and
  // obeyed.
  if (p.xonXoffOut && byte == Xoff) {
    p.txEnabled = false;
    p.xoffReceived = true;
  } else if (p.xonXoffOut && byte == Xon) {
    p.xoffReceived = false;
    if (!p.ctsBlocked && !p.dsrBlocked && !p.cdBlocked) StartTransmit(port);
  }
}

void SerialDriver::WriteTransmitter(SerialPort& p, std::uint8_t byte) {
  p.txIdle = false;  // a THRE interrupt is awaited from now on
  machine_.Out(Register(p, ns8250::Thr), byte);
}

// Needs a byte in the ring and an empty transmitter. Each byte sent causes the THRE interrupt that
// fetches the next one.
void SerialDriver::SendFromRing(SerialPort& p) {
  WriteTransmitter(p, p.txBuffer[p.txTail]);
  p.txTail = Advance(p.txTail, p.txSize);
}

// Starts the chain of THRE interrupts after an idle spell. It does not test the gates itself;
// ServicePort and ReceiveByte do so before calling. Interrupts are enabled on return, whatever
// they were before.
void SerialDriver::StartTransmit(std::uint16_t port) {
  if (!ValidPort(port)) return;
  SerialPort& p = Port(port);
  p.txEnabled = true;
  machine_.DisableInterrupts();
  // With interrupts on, a THRE interrupt between test and write could send from the same tail
  // position.
  if (p.txHead != p.txTail && p.txIdle) SendFromRing(p);
  machine_.EnableInterrupts();
}

void SerialDriver::ThrottleReceive(std::uint16_t port) {
  if (!ValidPort(port)) return;
  SerialPort& p = Port(port);
  if (!p.rxFlowOn) return;
  if (p.xoffIn) {
    // Were THRE served between the test and the store, txIdle would turn true and the stored XOFF
    // would wait with no interrupt coming to send it.
    machine_.DisableInterrupts();
    if (p.txIdle) {
      WriteTransmitter(p, Xoff);
    } else {
      p.pendingFlowChar = Xoff;
    }
    machine_.EnableInterrupts();
  }
  if (p.dtrFlow) SetDtr(port, false);
  if (p.rtsFlow) SetRts(port, false);
  p.rxFlowOn = false;
}

}  // namespace linedrop
