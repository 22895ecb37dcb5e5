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

#include <cstddef>
#include <cstdint>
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

struct UartConfig {
  std::uint16_t base = 0x3F8;
  int irq = 4;
  Uart::Kind kind = Uart::Kind::Uart16450;
  std::unique_ptr<LineBackend> line;  // null: a UART with nothing attached
};

struct MachineConfig {
  std::vector<UartConfig> uarts;                 // addresses without one answer 0xFF
  std::size_t heapBytes = 256 * 1024;            // the heap arena
  std::unique_ptr<Clock> clock;                  // null: a virtual clock
  std::function<void(const TraceEvent&)> trace;  // receives every port access and vector change
  // When set, the signals it holds end the program through the exit chain.
  std::unique_ptr<process::HeldSignals> signals;
};

// A PC's four COM ports: base address and IRQ line.
struct ComWiring {
  std::uint16_t base;
  int irq;
};
inline constexpr ComWiring StandardComWiring[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};

using process::Environment;
using process::ProcessEnvironment;

// The machine the environment describes: LINEDROP_COM1 to LINEDROP_COM4 (a
// device path, "none" or "log:<file>"; unset: /dev/ttyS<n-1> when it answers
// TIOCMGET, else none), LINEDROP_TRACE=<file>, LINEDROP_CLOCK=real|virtual
// (default: real when a real device is attached, else virtual) and
// LINEDROP_HEAP=<bytes>. End signals are caught from before the first device
// is opened.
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
  // Lets `ms` milliseconds pass, one tick at a time; at each tick the lines
  // deliver what they have and pending interrupts are taken. An end signal
  // ends the program here.
  void PauseMs(std::uint32_t ms);
  const ExitStep& exitStep() const { return exitChain_.Current(); }
  void SetExitStep(ExitStep step);
  // Ends the program with `status`: unwinds to Run, which runs the exit chain.
  [[noreturn]] void Halt(int status);

  // Runs the program, then the exit chain (also after Halt, an end signal or
  // an exception out of the program, a run-time abort with status 255);
  // answers the exit status.
  int Run(const std::function<void()>& program);

  // --- the hardware, for tests
  // The UART at `base`, or null when none is there.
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
    std::unique_ptr<LineBackend> line;
    std::unique_ptr<Uart> uart;
  };
  void Trace(TraceEvent event);
  // Traces what the device at `base` reports it does not model.
  void TraceUnmodelled(std::uint16_t base, PortDevice& device);

  std::unique_ptr<Clock> clock_;
  std::function<void(const TraceEvent&)> trace_;
  PortBus bus_;
  Pic pic_;
  Cpu cpu_;
  Heap heap_;
  ExitChain exitChain_;
  std::vector<Card> cards_;
  std::unique_ptr<process::HeldSignals> signals_;
  bool exiting_ = false;
};

}  // namespace pc
