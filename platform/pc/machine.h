// The emulated PC that linedrop's driver runs on, and the interface the
// driver uses: port In/Out, disabling and enabling interrupts, getting and
// setting interrupt vectors, the heap with its largest free block, a
// millisecond pause, and the exit chain.
//
// Behind it: the port bus, the 8259 PIC at 0x20, one UART per configured COM
// port, the CPU's interrupt flag and vectors. A pending, unmasked IRQ is taken
// while IF is set after every port access, after interrupts are enabled, and
// at every millisecond of a pause.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pc/bus.h"
#include "platform/pc/clock.h"
#include "platform/pc/cpu.h"
#include "platform/pc/exit.h"
#include "platform/pc/heap.h"
#include "platform/pc/pic.h"
#include "platform/pc/trace.h"
#include "platform/pc/uart.h"
#include "platform/process/environment.h"
#include "platform/process/signals.h"

namespace pc {

// Opens the real serial line behind a UART, when the program first touches
// one of the UART's ports. Null: nothing answers there, and the address has
// no UART. A setting that cannot be used throws SettingError.
using LineOpener = std::function<std::unique_ptr<LineBackend>()>;

struct UartConfig {
  std::uint16_t base = 0x3F8;
  int irq = 4;
  Uart::Kind kind = Uart::Kind::Uart16450;
  std::unique_ptr<LineBackend> line;  // null: a UART with nothing attached
  // When set, `line` is not used: the UART and its line come into being at
  // the first access to one of its ports (before that access, which then
  // goes to them), and the machine's clock hears of a real line.
  LineOpener openLine;
};

struct MachineConfig {
  std::vector<UartConfig> uarts;                 // addresses without one answer 0xFF
  std::size_t heapBytes = 256 * 1024;            // the heap arena
  std::unique_ptr<Clock> clock;                  // null: a virtual clock
  std::function<void(const TraceEvent&)> trace;  // receives every port access and vector change
  // When set (it must outlive the machine), the signals it holds end the
  // program through the exit chain; endSignal() names the one that did.
  process::HeldSignals* signals = nullptr;
  // What the diagnostic files have to say, for standard error at the end
  // (read once the machine, which writes the trace out, is gone).
  std::shared_ptr<Notices> notices = std::make_shared<Notices>();
};

// A setting of the Linux side that the program cannot use: the variable, its
// value and what is wrong with it. what() is one line, the value quoted with
// every byte outside printable ASCII written as \xNN:
//   LINEDROP_CLOCK="REAL": not real or virtual
class SettingError : public std::exception {
 public:
  SettingError(const std::string& variable, const std::string& value, const std::string& problem);
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

// The bounds of LINEDROP_HEAP: a PC's conventional memory at most.
inline constexpr std::size_t MaxHeapBytes = 640 * 1024;

// A PC's four COM ports: base address and IRQ line; the one table of them,
// for the emulated machine and for linedrop's driver.
struct ComWiring {
  std::uint16_t base;
  int irq;
};
inline constexpr ComWiring StandardComWiring[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};

using process::Environment;
using process::ProcessEnvironment;

// The machine the environment describes: LINEDROP_COM1 to LINEDROP_COM4 (a
// device path, "none" or "log:<file>"; unset: /dev/ttyS<n-1> when it is a
// serial line, else none), LINEDROP_TRACE=<file>, LINEDROP_CLOCK=real|virtual
// (default: virtual until a real device is attached, real from then on) and
// LINEDROP_HEAP=<bytes> (0 to MaxHeapBytes, decimal digits only).
// A device is opened only when the program first touches its UART; a device
// path named by LINEDROP_COM<n> that does not open as a serial line is a
// SettingError then, thrown before that first access. LINEDROP_CLOCK and
// LINEDROP_HEAP are read here: a value that cannot be used is a SettingError
// at once. No device is opened here; the log files are created.
MachineConfig ConfigFromEnvironment(const Environment& env);

class Machine {
 public:
  explicit Machine(MachineConfig config);
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // --- the interface the driver uses
  std::uint8_t In(std::uint16_t port);
  void Out(std::uint16_t port, std::uint8_t value);
  void DisableInterrupts();
  void EnableInterrupts();
  Handler GetVector(std::uint8_t number) const;
  void SetVector(std::uint8_t number, Handler handler);
  std::uint8_t* Allocate(std::size_t bytes);
  void Free(std::uint8_t* block);
  std::size_t LargestFreeBlock() const;
  // Lets `ms` milliseconds pass. On the virtual clock they pass one tick at
  // a time, and at each tick the lines deliver what they have, a held signal
  // is taken and pending interrupts are taken. On the real clock the machine
  // sleeps until the pause ends, a held signal arrives, or a line has
  // something the UART would take (see LineBackend::WatchFor), and does the
  // same then. An end signal ends the program here.
  void PauseMs(std::uint32_t ms);
  const ExitStep& exitStep() const { return exitChain_.Current(); }
  void SetExitStep(ExitStep step);
  // Ends the program with `status`: unwinds to Run, which runs the exit chain.
  [[noreturn]] void Halt(int status);

  // Runs the program, then the exit chain (also after Halt, an end signal or
  // an exception out of the program, a run-time abort with status 255);
  // answers the exit status. A SettingError out of the program is thrown on
  // once the exit chain has run.
  int Run(const std::function<void()>& program);
  // The held signal that ended the program during a pause, 0 for none.
  int endSignal() const { return endSignal_; }

  // --- the hardware, for tests
  // The UART at `base`, or null when none is there (yet: a UART whose line
  // is opened at the first touch exists from then on).
  Uart* uart(std::uint16_t base);
  const Pic& pic() const { return pic_; }
  const Cpu& cpu() const { return cpu_; }
  std::uint64_t nowMs() const { return clock_->NowMs(); }
  // The CPU's interrupt flag, the PIC and every UART, one line each, for a
  // test that failed.
  std::string Dump() const;
  // What the CPU does after each port access: takes pending interrupts.
  void TakePendingInterrupts() { cpu_.TakePendingInterrupts(); }

 private:
  struct Card {
    std::uint16_t base;
    int irq;
    Uart::Kind kind;
    LineOpener openLine;  // set until the first touch
    std::unique_ptr<LineBackend> line;
    std::unique_ptr<Uart> uart;
  };
  void PauseInRealTime(std::uint32_t ms);
  // Sleeps `sleep` at most: less when a held signal comes (which ends the
  // program) or one of the `readable` descriptors can be read.
  void Sleep(std::chrono::nanoseconds sleep, const std::vector<int>& readable);
  // The lines poll, a held signal is taken, pending interrupts are taken.
  void DeliverPending();
  // Puts the card's UART on the bus, with its line attached.
  void Plug(Card& card, int source);
  // Opens the line of a card whose port range holds `port`, at the first
  // access to it.
  void OpenLineAt(std::uint16_t port);
  void Trace(TraceEvent event);
  // Traces what the device at `base` reports it does not model.
  void TraceUnmodelled(std::uint16_t base, PortDevice& device);

  process::HeldSignals* signals_;
  std::unique_ptr<Clock> clock_;
  std::function<void(const TraceEvent&)> trace_;
  PortBus bus_;
  Pic pic_;
  Cpu cpu_;
  Heap heap_;
  ExitChain exitChain_;
  std::vector<Card> cards_;
  bool exiting_ = false;
  int endSignal_ = 0;
};

}  // namespace pc
