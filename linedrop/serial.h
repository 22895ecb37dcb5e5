// linedrop's serial port driver: up to four COM ports driven straight through
// the registers of their 8250-family UARTs and the first 8259 interrupt
// controller. Ports on the same interrupt vector share one IrqSlot and its
// interrupt entry, which serves all of them. Received bytes go into a receive
// ring, bytes to send come from a transmit ring; the driver can throttle the
// remote side (XOFF, RTS, DTR) and obeys XON/XOFF, CTS, DSR and CD.
//
// The driver answers true or false and leaves a result code in portError; it
// raises nothing and prints nothing. It reaches the hardware only through the
// machine interface.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "platform/pc/machine.h"

namespace linedrop {

// A notification for one port number, run inside the interrupt service (or
// inside ClosePort) with interrupts enabled.
using PortCallback = std::function<void(std::uint16_t port)>;

struct SerialPort {
  bool isOpen = false;
  std::uint8_t slot = 0;  // the IrqSlot (1 to 4) that serves the port
  std::uint8_t irq = 0;
  std::uint8_t vector = 0;
  std::uint16_t baseAddress = 0;
  // The last line status read from the UART, or a driver event: 2 receive
  // ring overflow, 0x80 transmit drain timed out at close.
  std::uint8_t lineStatus = 0;
  std::uint8_t modemStatus = 0;
  bool xonXoffOut = false;  // obey XON/XOFF from the line
  bool ctsFlow = false;     // transmit only while CTS is high
  bool dsrFlow = false;
  bool cdFlow = false;
  bool xoffIn = false;        // send XOFF when the receive ring passes its high-water mark
  bool rtsFlow = true;        // drop RTS then
  bool dtrFlow = false;       // drop DTR then
  bool keepFlowChars = true;  // store received XON and XOFF in the ring
  bool txEnabled = true;
  bool rxFlowOn = true;  // the receive side has not been throttled yet
  bool xoffReceived = false;
  bool ctsBlocked = false;
  bool dsrBlocked = false;
  bool cdBlocked = false;
  bool txIdle = true;                // THR empty and no THRE interrupt awaited
  std::uint8_t pendingFlowChar = 0;  // sent at the next THRE interrupt; 0 none
  PortCallback onError;
  PortCallback onModemStatus;
  std::uint8_t* rxBuffer = nullptr;
  std::uint16_t rxSize = 2048;
  std::uint16_t rxHead = 0;
  std::uint16_t rxTail = 0;
  std::uint8_t* txBuffer = nullptr;
  std::uint16_t txSize = 2048;
  std::uint16_t txHead = 0;
  std::uint16_t txTail = 0;
  bool rxOwned = true;  // allocated by OpenPort, freed by ClosePort
  bool txOwned = true;
};

struct IrqSlot {
  std::uint8_t portCount = 0;  // 0: the slot is free
  std::uint8_t vector = 0;
  pc::Handler savedHandler;              // the vector's handler before the slot took it
  std::uint16_t nextIndex = 1;           // position in ports where the next pass starts
  std::array<std::uint16_t, 4> ports{};  // positions 1 to portCount
};

// The result codes that OpenPort leaves in portError.
inline constexpr std::uint8_t PortErrorNone = 0;
inline constexpr std::uint8_t PortErrorPortNumber = 1;  // not from 1 to 4
inline constexpr std::uint8_t PortErrorBaud = 2;        // not from 50 to 115200
inline constexpr std::uint8_t PortErrorDataBits = 3;    // not from 5 to 8
inline constexpr std::uint8_t PortErrorStopBits = 4;    // not 1 or 2
inline constexpr std::uint8_t PortErrorParity = 5;      // not N, O, E, 1 or 0
inline constexpr std::uint8_t PortErrorRingSize = 6;    // a ring not from 2 to 32767 bytes
inline constexpr std::uint8_t PortErrorHeap = 7;        // not enough heap for the rings
inline constexpr std::uint8_t PortErrorNoUart = 8;      // nothing answers, or FIFOs are on
inline constexpr std::uint8_t PortErrorNoSlot = 9;      // no free interrupt slot

class SerialDriver {
 public:
  static constexpr std::uint8_t Xon = 0x11;
  static constexpr std::uint8_t Xoff = 0x13;

  explicit SerialDriver(pc::Machine& machine);

  // Start-up values for every record; installs CloseAllPorts as the exit step
  // and keeps the one it replaces. Writes nothing to the hardware.
  void InitPorts();
  bool OpenPort(std::uint16_t port, std::int32_t baud, std::uint16_t dataBits,
                std::uint16_t stopBits, char parity);
  void ClosePort(std::uint16_t port);
  void CloseAllPorts();
  void SetDtr(std::uint16_t port, bool on);
  void SetRts(std::uint16_t port, bool on);
  void StartTransmit(std::uint16_t port);
  void ThrottleReceive(std::uint16_t port);

  std::uint8_t portError() const { return portError_; }
  // The records of ports and slots 1 to 4.
  SerialPort& Port(std::uint16_t port) { return ports_[static_cast<std::size_t>(port - 1)]; }
  IrqSlot& Slot(int slot) { return slots_[static_cast<std::size_t>(slot - 1)]; }

 private:
  static bool ValidPort(std::uint16_t port) { return port >= 1 && port <= 4; }
  void ServiceInterrupt(int slot);
  void ServicePort(std::uint16_t port);
  void ReceiveByte(std::uint16_t port);
  void SetModemControlBit(std::uint16_t port, std::uint8_t bit, bool on);
  void WriteTransmitter(SerialPort& p, std::uint8_t byte);
  void SendFromRing(SerialPort& p);
  void ComputeGates(SerialPort& p);
  std::uint8_t TestParameters(const SerialPort& p, std::int32_t baud, std::uint16_t dataBits,
                              std::uint16_t stopBits, char parity) const;
  std::uint8_t TestHeap(SerialPort& p);
  bool AttachToSlot(std::uint16_t port);
  void DetachFromSlot(std::uint16_t port);
  void FreeRings(SerialPort& p);
  void Report(const PortCallback& callback, std::uint16_t port);

  pc::Machine& machine_;
  std::array<SerialPort, 4> ports_;
  std::array<IrqSlot, 4> slots_;
  std::uint8_t portError_ = 0;
  pc::ExitStep savedExitStep_;
};

}  // namespace linedrop
