// linedrop <port>: makes the modem on COM1 to COM4 hang up. The port is opened
// through the driver at 300 baud 8N1, DTR is held low for two seconds and
// raised again, and the port is closed. Nothing is written to the screen and
// the exit status is always 0.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "linedrop/serial.h"
#include "platform/pc/machine.h"

namespace {

constexpr std::uint32_t kDropMs = 2000;

// The first word of the command tail; words are separated by characters with
// codes up to 32.
std::string_view FirstWord(std::string_view tail) {
  const auto isSeparator = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  std::size_t start = 0;
  while (start < tail.size() && isSeparator(tail[start])) ++start;
  std::size_t end = start;
  while (end < tail.size() && !isSeparator(tail[end])) ++end;
  return tail.substr(start, end - start);
}

int DigitValue(char c, int base) {
  int value = 99;
  if (c >= '0' && c <= '9') value = c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

// The word as a signed whole number: an optional sign, then decimal digits or
// "$" and hexadecimal digits. A decimal magnitude above 2^31 - 1 or more than
// eight significant hexadecimal digits is invalid; a hexadecimal value of
// eight digits is taken as 32-bit two's complement ($FFFFFFFF is -1).
std::optional<std::int32_t> ReadNumber(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  int base = 10;
  if (!word.empty() && word[0] == '$') {
    base = 16;
    word.remove_prefix(1);
  }
  if (word.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  int significantHexDigits = 0;
  for (const char c : word) {
    const int digit = DigitValue(c, base);
    if (digit < 0) return std::nullopt;
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (base == 16 && (magnitude != 0)) ++significantHexDigits;
    if (base == 16 && significantHexDigits > 8) return std::nullopt;
    if (base == 10 && magnitude > 0x7FFFFFFF) return std::nullopt;
  }
  auto value = static_cast<std::uint32_t>(magnitude);
  if (negative) value = ~value + 1u;
  return static_cast<std::int32_t>(value);
}

std::string CommandTail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    pc::Machine machine(pc::ConfigFromEnvironment(pc::ProcessEnvironment()));
    linedrop::SerialDriver serial(machine);
    machine.Run([&] {
      serial.InitPorts();
      const auto number = ReadNumber(FirstWord(CommandTail(argc, argv)));
      if (!number) return;
      const auto port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(*number) & 0xFFFF);
      if (port == 0) return;
      serial.OpenPort(port, 300, 8, 1, 'N');  // a failed open still raised DTR
      serial.SetDtr(port, false);
      machine.PauseMs(kDropMs);
      serial.SetDtr(port, true);
      serial.ClosePort(port);
    });
  } catch (...) {
    // Nothing is ever shown; the end is the same.
  }
  return 0;
}
