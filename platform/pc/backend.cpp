/*
 * Carries the line side of an emulated serial port to a log file or to a real device, translating
 * between UART register values (divisor latch, line control) and termios settings. An open reads
 * the device's termios and modem bits before it changes anything; the constructor turns them into
 * the UART's starting state. After that, each line change is compared with the last state stored,
 * and only what differs goes to the device. Input runs the other way, through a small buffer that
 * polling empties into the UART one byte at a time. The wait conditions are worked out from that
 * same buffer, so they must agree with what polling would do next.
 */
#include "platform/pc/backend.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pc {

namespace {

struct Speed {
  std::uint32_t baud;
  speed_t code;
};
// Kept in ascending order, because SpeedForDivisor settles a tie in favour of the earlier entry.
// B0 is not listed, as termios takes it for a hang-up rather than a rate.
constexpr std::array<Speed, 17> Speeds{{{50, B50},
                                        {75, B75},
                                        {110, B110},
                                        {134, B134},
                                        {150, B150},
                                        {200, B200},
                                        {300, B300},
                                        {600, B600},
                                        {1200, B1200},
                                        {1800, B1800},
                                        {2400, B2400},
                                        {4800, B4800},
                                        {9600, B9600},
                                        {19200, B19200},
                                        {38400, B38400},
                                        {57600, B57600},
                                        {115200, B115200}}};

// The modem status inputs in a TIOCMGET answer.
ModemInputs InputsOf(int modemBits) {
  return ModemInputs{(modemBits & TIOCM_CTS) != 0, (modemBits & TIOCM_DSR) != 0,
                     (modemBits & TIOCM_RNG) != 0, (modemBits & TIOCM_CAR) != 0};
}

// Whole-number division, with 0 standing for a divisor of 0 instead of a division by zero: 12
// gives 9600, and 7 gives 16457.
std::uint32_t BaudOf(std::uint16_t divisor) {
  return divisor == 0 ? 0 : ns8250::DivisorOneBaud / divisor;
}

}  // namespace

// Nearest by absolute difference. Divisor 5 is 23040 baud, 3840 from 19200 and 15360 from 38400,
// so B19200. Divisor 944 is 122 baud, 12 from both 110 and 134, and the strict comparison keeps
// B110. A divisor of 0 ends at B50.
speed_t SpeedForDivisor(std::uint16_t divisor) {
  const std::uint32_t baud = BaudOf(divisor);
  const Speed* best = &Speeds[0];
  for (const Speed& s : Speeds) {
    // The values are unsigned, so the smaller is always taken from the larger; a plain difference
    // would wrap round.
    const auto distance = [baud](std::uint32_t b) { return b > baud ? b - baud : baud - b; };
    if (distance(s.baud) < distance(best->baud)) best = &s;
  }
  return best->code;
}

std::uint16_t DivisorForSpeed(speed_t code) {
  for (const Speed& s : Speeds) {
    // The quotient is cut to a whole number: 110 baud gives 1047, which SpeedForDivisor still
    // takes back to B110. The largest, 2304 for 50 baud, fits the 16 bits.
    if (s.code == code) return static_cast<std::uint16_t>(ns8250::DivisorOneBaud / s.baud);
  }
  return 0x000C;
}

void LineFormatToTermios(std::uint8_t format, termios& t) {
  // Only the fields set below are cleared, so flags such as CLOCAL and CREAD survive a change of
  // format.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
  static constexpr std::array<tcflag_t, 4> Sizes{CS5, CS6, CS7, CS8};
  t.c_cflag |= Sizes[format & ns8250::LcrWordLength];
  if (format & ns8250::LcrTwoStopBits) t.c_cflag |= CSTOPB;
  if (format & ns8250::LcrParityEnable) {
    t.c_cflag |= PARENB;
    // odd, or mark when sticky
    if (!(format & ns8250::LcrEvenParity)) t.c_cflag |= PARODD;
    if (format & ns8250::LcrStickParity) t.c_cflag |= CMSPAR;
  }
}

// The even and stick bits are set only along with parity enable, so a format with parity off comes
// back without them: 0x13 written to termios reads back as 0x03.
std::uint8_t LineFormatFromTermios(const termios& t) {
  std::uint8_t format = ns8250::LcrWordLength5;
  switch (t.c_cflag & CSIZE) {
    case CS6:
      format = ns8250::LcrWordLength6;
      break;
    case CS7:
      format = ns8250::LcrWordLength7;
      break;
    case CS8:
      format = ns8250::LcrWordLength8;
      break;
    default:
      break;
  }
  if (t.c_cflag & CSTOPB) format |= ns8250::LcrTwoStopBits;
  if (t.c_cflag & PARENB) {
    format |= ns8250::LcrParityEnable;
    if (!(t.c_cflag & PARODD)) format |= ns8250::LcrEvenParity;
    if (t.c_cflag & CMSPAR) format |= ns8250::LcrStickParity;
  }
  return format;
}

LineChoice ParseLineChoice(std::string_view value) {
  if (value == "none") return {LineChoice::Kind::None, {}};
  if (value.substr(0, 4) == "log:") return {LineChoice::Kind::Log, std::string(value.substr(4))};
  return {LineChoice::Kind::Device, std::string(value)};
}

std::string FormatLogLine(std::uint64_t ms, const LineState& state) {
  // Indexed by format bits 3 to 5 (enable, even, stick). Even indexes have parity off, hence N.
  // Format 0x1B gives index 3, E; 0x2B gives index 5, M.
  static constexpr std::array<char, 8> Parity{'N', 'O', 'N', 'E', 'N', 'M', 'N', 'S'};
  const char* stop = "1";
  if (state.format & ns8250::LcrTwoStopBits) {
    // With five-bit words the same stop bit setting means one and a half stop bits.
    stop = (state.format & ns8250::LcrWordLength) == ns8250::LcrWordLength5 ? "1.5" : "2";
  }
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%llu dtr=%d rts=%d baud=%u bits=%d parity=%c stop=%s",
                static_cast<unsigned long long>(ms), state.dtr ? 1 : 0, state.rts ? 1 : 0,
                BaudOf(state.divisor), 5 + (state.format & ns8250::LcrWordLength),
                Parity[(state.format >> 3) & 7], stop);
  return buffer;
}

// The clock is kept by reference and read at every change, so it must outlive this object.
LogLine::LogLine(const std::string& setting, const std::string& path, const Clock& clock,
                 std::shared_ptr<Notices> notices)
    : clock_(clock), out_(setting, path, std::move(notices)) {
  out_.Write(FormatLogLine(clock_.NowMs(), InitialState()) + "\n");
}

void LogLine::LineChanged(const LineState& state) {
  out_.Write(FormatLogLine(clock_.NowMs(), state) + "\n");
}

std::unique_ptr<DeviceLine> DeviceLine::Open(const std::string& path, std::string& whyNot) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    whyNot = std::string("cannot be opened: ") + std::strerror(errno);
    return nullptr;
  }
  termios saved{};
  int bits = 0;
  if (tcgetattr(fd, &saved) != 0 || ioctl(fd, TIOCMGET, &bits) != 0) {
    // The error text is built before the close, which could overwrite errno.
    whyNot = std::string("not a serial line: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  termios raw = saved;
  cfmakeraw(&raw);
  raw.c_cflag |= CLOCAL | CREAD;
  tcsetattr(fd, TCSANOW, &raw);
  // From here the object owns the descriptor; the failure paths above close it themselves.
  return std::unique_ptr<DeviceLine>(new DeviceLine(fd, saved, bits));
}

DeviceLine::DeviceLine(int fd, const termios& saved, int modemBits)
    : fd_(fd), saved_(saved), modemBits_(modemBits) {
  // The UART has one divisor for both directions, so the output speed alone decides it.
  state_.divisor = DivisorForSpeed(cfgetospeed(&saved_));
  state_.format = LineFormatFromTermios(saved_);
  state_.dtr = (modemBits_ & TIOCM_DTR) != 0;
  state_.rts = (modemBits_ & TIOCM_RTS) != 0;
}

DeviceLine::~DeviceLine() {
  tcsetattr(fd_, TCSANOW, &saved_);
  ::close(fd_);
}

LineState DeviceLine::InitialState() {
  return state_;
}

ModemInputs DeviceLine::InitialInputs() {
  return InputsOf(modemBits_);
}

// The argument is a mask such as TIOCM_DTR, not a bit number.
void DeviceLine::SetModemLine(int bit, bool on) {
  ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit);
}

void DeviceLine::LineChanged(const LineState& state) {
  if (state.dtr != state_.dtr) SetModemLine(TIOCM_DTR, state.dtr);
  if (state.rts != state_.rts) SetModemLine(TIOCM_RTS, state.rts);
  if (state.divisor != state_.divisor || state.format != state_.format) {
    termios t{};
    // Starting from the device's current settings keeps raw mode and the other flags; only speed
    // and format are replaced.
    if (tcgetattr(fd_, &t) == 0) {
      cfsetispeed(&t, SpeedForDivisor(state.divisor));
      cfsetospeed(&t, SpeedForDivisor(state.divisor));
      LineFormatToTermios(state.format, t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  // Stored last, since the comparisons above need the previous state.
  state_ = state;
}

void DeviceLine::Transmit(std::uint8_t byte) {
  // Non-blocking: a byte the driver cannot take now is lost, as on a line
  // without flow control.
  [[maybe_unused]] const ssize_t written = ::write(fd_, &byte, 1);
}

// Modem status comes first, ahead of the early return, so a change reaches the UART even while it
// takes no input. At most one byte is delivered per call: if a read brings three, this call and
// the next two hand them over, and the fourth reads again.
void DeviceLine::Poll(Uart& uart) {
  int bits = 0;
  if (ioctl(fd_, TIOCMGET, &bits) == 0 && bits != modemBits_) {
    modemBits_ = bits;
    uart.SetModemInputs(InputsOf(bits));
  }
  // The host's driver buffers what arrives; the UART takes one byte whenever
  // its receive buffer is empty, and only while the program wants it.
  if (!uart.receiveInterruptEnabled() || uart.dataReady()) return;
  if (inputNext_ == inputBytes_) {
    const ssize_t got = ::read(fd_, input_, sizeof input_);
    inputNext_ = 0;
    // End of input, an error or nothing waiting all leave the buffer empty, so a later poll simply
    // tries again.
    inputBytes_ = got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  if (inputNext_ < inputBytes_) uart.Receive(input_[inputNext_++]);
}

LineBackend::Watch DeviceLine::WatchFor(const Uart& uart) const {
  Watch watch;
  if (uart.modemStatusInterruptEnabled()) watch.pollMs = ModemPollMs;
  if (uart.receiveInterruptEnabled() && !uart.dataReady()) {
    if (inputNext_ < inputBytes_) {
      // These bytes have already left the driver, so the descriptor may never turn readable for
      // them; waiting on it would leave them lying in the buffer.
      watch.pending = true;
    } else {
      watch.readable = fd_;
    }
  }
  return watch;
}

}  // namespace pc
