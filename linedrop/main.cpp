// linedrop <port>: makes the modem on COM1 to COM4 hang up. The port is opened
// through the driver at 300 baud 8N1, DTR is held low for two seconds and
// raised again, and the port is closed. Nothing is written to the screen and
// the exit status is 0, with two exceptions that are not the DOS program's
// own: a setting of the Linux side that cannot be used (LINEDROP_CLOCK,
// LINEDROP_HEAP, the named port's LINEDROP_COM<n>) is one line on standard
// error and status 2, with no port touched; and a signal whose default action
// ends the process ends it the same way, once the ports are closed with DTR
// raised and every device is put back as it was.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "linedrop/argument.h"
#include "linedrop/serial.h"
#include "platform/pc/machine.h"
#include "platform/process/about.h"
#include "platform/process/printable.h"
#include "platform/process/privileges.h"
#include "platform/process/signals.h"

namespace {

constexpr std::uint32_t DropMs = 2000;
constexpr int SettingErrorStatus = 2;

std::string CommandTail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

constexpr const char* HelpText =
    "Usage: linedrop PORT\n"
    "Hang up the modem on COM port PORT (1 to 4): DTR is held low for two seconds\n"
    "through linedrop's own 8250 driver. Nothing is shown for any other command\n"
    "line; the exit status is 0, or 2 for a setting of LINEDROP_* that cannot be used.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "LINEDROP_COM<n> names the line of COM n (a device, none or log:FILE).\n"
    "Full documentation: linedrop(1) and /usr/share/doc/gt-quorvane/README.md\n";

// Root is given up as soon as the serial line is open, or before the
// program runs when no line needs it.
void GiveUpRootAfterTheLine(pc::MachineConfig& config, const process::RunAs& user) {
  auto giveUp = [user] {
    if (const std::string reason = process::BecomeUser(user); !reason.empty())
      throw pc::SettingError("linedrop", "root", reason);
  };
  bool line = false;
  for (pc::UartConfig& uart : config.uarts) {
    if (!uart.openLine) continue;
    line = true;
    uart.openLine = [open = std::move(uart.openLine), giveUp] {
      std::unique_ptr<pc::LineBackend> opened = open();
      if (process::StartedAsRoot()) giveUp();
      return opened;
    };
  }
  if (!line) giveUp();
}

}  // namespace

int main(int argc, char** argv) {
  // Only these two words, alone, print anything; every other line is silent.
  if (process::PrintedAbout(argc, argv, "linedrop", HelpText)) return 0;
  // Held from before the first device is opened until every device is put
  // back; the one that arrived then ends the program.
  process::HeldSignals held(process::EndingSignals());
  int status = 0;
  int endSignal = 0;
  std::shared_ptr<pc::Notices> notices;
  try {
    // Started as root, linedrop needs root only to open its serial line:
    // its diagnostic files are opened with the rights of the user who
    // started it, and root is given up once the line is open.
    const process::Environment env = pc::ProcessEnvironment();
    const bool root = process::StartedAsRoot();
    const process::Starter starter = process::StarterOf(env);
    pc::MachineConfig config = [&] {
      const process::ActingAs acting(starter.files);
      return pc::ConfigFromEnvironment(env);
    }();
    if (root) GiveUpRootAfterTheLine(config, starter.afterDevice);
    config.signals = &held;
    notices = config.notices;
    {
      pc::Machine machine(std::move(config));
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
      endSignal = machine.endSignal();
    }  // every device is put back as it was and closed here
  } catch (const pc::SettingError& error) {
    std::fputs(process::Printable("linedrop: " + std::string(error.what())).append("\n").c_str(),
               stderr);
    status = SettingErrorStatus;
  } catch (...) {
    // Nothing is ever shown; the end is the same.
  }
  // A diagnostic file that could not be written: the drop happened all the
  // same, and the status stays.
  if (notices)
    for (const std::string& notice : *notices)
      std::fputs(process::Printable("linedrop: " + notice).append("\n").c_str(), stderr);
  if (endSignal == 0) endSignal = held.TakePending();
  if (endSignal != 0) process::EndBySignal(endSignal);
  return status;
}
