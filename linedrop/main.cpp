// linedrop <port>: makes the modem on COM1 to COM4 hang up. The port is opened
// through the driver at 300 baud 8N1, DTR is held low for two seconds and
// raised again, and the port is closed. Nothing is written to the screen and
// the exit status is always 0.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "linedrop/argument.h"
#include "linedrop/serial.h"
#include "platform/pc/machine.h"

namespace {

constexpr std::uint32_t DropMs = 2000;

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
      const auto read = linedrop::PortFromTail(CommandTail(argc, argv));
      if (!read || *read == 0) return;
      const std::uint16_t port = *read;
      serial.OpenPort(port, 300, 8, 1, 'N');  // a failed open still raised DTR
      serial.SetDtr(port, false);
      machine.PauseMs(DropMs);
      serial.SetDtr(port, true);
      serial.ClosePort(port);
    });
  } catch (...) {
    // Nothing is ever shown; the end is the same.
  }
  return 0;
}
