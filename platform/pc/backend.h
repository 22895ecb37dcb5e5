// The line sides of the emulated COM ports, chosen per port by
// LINEDROP_COM<n>:
//   a device path (/dev/ttyS1, /dev/ttyUSB0): the real port (DeviceLine);
//   none: no UART at that address (nothing on the bus, every register 0xFF);
//   log:<file>: a UART whose line side records its changes (LogLine).
//
// The log file has one line at the start and one line per change of the
// modem control outputs or of the line settings:
//   <ms> dtr=<0|1> rts=<0|1> baud=<b> bits=<5-8> parity=<N|O|E|M|S> stop=<1|1.5|2>
// <ms> is the machine's clock in whole milliseconds since the start; baud is
// 115200 divided by the divisor latch (0 for a divisor of 0); parity M and S
// are mark and space. Each line is written out as it happens, so the file is
// current while the program runs. For example:
//   0 dtr=1 rts=1 baud=300 bits=8 parity=N stop=1
#pragma once

#include <termios.h>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/pc/clock.h"
#include "platform/pc/trace.h"
#include "platform/pc/uart.h"

namespace pc {

struct LineChoice {
  enum class Kind { None, Device, Log };
  Kind kind = Kind::None;
  std::string path;  // the device, or the log file
};

// Reads one LINEDROP_COM<n> value.
LineChoice ParseLineChoice(std::string_view value);

std::string FormatLogLine(std::uint64_t ms, const LineState& state);

class LogLine : public LineBackend {
 public:
  // Writes the first line, the UART's state after reset. setting names the
  // variable in a notice ("LINEDROP_COM2=log:", the path follows).
  LogLine(const std::string& setting, const std::string& path, const Clock& clock,
          std::shared_ptr<Notices> notices);
  void LineChanged(const LineState& state) override;
  void Transmit(std::uint8_t byte) override { (void)byte; }

 private:
  const Clock& clock_;
  DiagnosticFile out_;
};

// A real serial port. It is opened non-blocking and without becoming the
// controlling terminal, and switched to raw mode with the receiver on and
// modem status ignored for reading and writing (CLOCAL), so the open waits for
// no carrier. DTR and RTS go through TIOCMBIS/TIOCMBIC, one bit at a time
// (no other modem line is ever written); the divisor and line control become
// termios settings; modem status comes from TIOCMGET, read at the open, so
// the UART's MSR shows the line from the start, and at every poll. Bytes are
// read from the device only while the UART's received-data interrupt is
// enabled and its receive buffer is empty, so a line that the program did not
// open loses no byte to it. At the end the termios that the device had before
// the open are put back exactly (HUPCL included, so the close then does what
// the device's settings say), and the device is closed.
class DeviceLine : public LineBackend {
 public:
  // A change of a modem status line reaches the UART at most this long after
  // it happened on the device, while the program asks to hear of it.
  static constexpr std::uint32_t ModemPollMs = 10;

  // Null when the device cannot be opened or is not a serial line
  // (tcgetattr or TIOCMGET fails); `whyNot` then says which, with the
  // system's reason.
  static std::unique_ptr<DeviceLine> Open(const std::string& path, std::string& whyNot);
  ~DeviceLine() override;
  DeviceLine(const DeviceLine&) = delete;
  DeviceLine& operator=(const DeviceLine&) = delete;

  LineState InitialState() override;
  ModemInputs InitialInputs() override;
  void LineChanged(const LineState& state) override;
  void Transmit(std::uint8_t byte) override;
  void Poll(Uart& uart) override;
  // Received bytes wake a pause through the descriptor, while the UART would
  // take one; the modem status, which no descriptor shows, is read again
  // every ModemPollMs while the UART's modem status interrupt is enabled.
  Watch WatchFor(const Uart& uart) const override;

 private:
  DeviceLine(int fd, const termios& saved, int modemBits);
  void SetModemLine(int bit, bool on);

  int fd_;
  termios saved_;
  LineState state_;
  int modemBits_;  // the last TIOCMGET answer
  std::uint8_t input_[256] = {};
  std::size_t inputBytes_ = 0;
  std::size_t inputNext_ = 0;
};

// The line settings as termios: the speed nearest to 115200 / divisor, and
// LCR bits 0-5 (word length, two stop bits, parity enable, even, stick) as
// CSIZE, CSTOPB, PARENB, PARODD and CMSPAR (mark is CMSPAR with PARODD).
speed_t SpeedForDivisor(std::uint16_t divisor);
std::uint16_t DivisorForSpeed(speed_t speed);  // 12 (9600) for a speed it does not know
void LineFormatToTermios(std::uint8_t format, termios& t);
std::uint8_t LineFormatFromTermios(const termios& t);

}  // namespace pc
