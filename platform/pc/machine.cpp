#include "platform/pc/machine.h"

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/pc/backend.h"

namespace pc {

namespace {

// Carries Halt's exit status from wherever the program is to Run.
struct ProgramHalt {
  int status;
};

constexpr std::uint16_t UartPorts = 8;
constexpr int RunTimeAbortStatus = 255;
constexpr std::uint8_t FirstIrqVector = 0x08;

}  // namespace

MachineConfig ConfigFromEnvironment(const Environment& env) {
  MachineConfig config;
  config.signals = std::make_unique<process::HeldSignals>(process::EndRequestSignals());
  std::vector<LineChoice> choices;
  bool anyDevice = false;
  std::vector<std::unique_ptr<DeviceLine>> devices(4);
  for (int n = 1; n <= 4; ++n) {
    const auto value = env("LINEDROP_COM" + std::to_string(n));
    LineChoice choice;
    if (value) {
      choice = ParseLineChoice(*value);
    } else {
      const std::string probe = "/dev/ttyS" + std::to_string(n - 1);
      if (DeviceAnswers(probe)) choice = LineChoice{LineChoice::Kind::Device, probe};
    }
    if (choice.kind == LineChoice::Kind::Device) {
      devices[static_cast<std::size_t>(n - 1)] = DeviceLine::Open(choice.path);
      // A device that does not open is a port without a UART.
      if (!devices[static_cast<std::size_t>(n - 1)]) choice.kind = LineChoice::Kind::None;
      anyDevice = anyDevice || choice.kind == LineChoice::Kind::Device;
    }
    choices.push_back(choice);
  }

  const auto clockChoice = env("LINEDROP_CLOCK");
  const bool realClock = clockChoice ? *clockChoice == "real" : anyDevice;
  if (realClock) {
    config.clock = std::make_unique<RealClock>();
  } else {
    config.clock = std::make_unique<VirtualClock>();
  }

  for (std::size_t i = 0; i < 4; ++i) {
    const LineChoice& choice = choices[i];
    if (choice.kind == LineChoice::Kind::None) continue;
    UartConfig uart;
    uart.base = StandardComWiring[i].base;
    uart.irq = StandardComWiring[i].irq;
    if (choice.kind == LineChoice::Kind::Log) {
      uart.line = std::make_unique<LogLine>(choice.path, *config.clock);
    } else {
      uart.line = std::move(devices[i]);
    }
    config.uarts.push_back(std::move(uart));
  }

  if (const auto heap = env("LINEDROP_HEAP")) {
    config.heapBytes = static_cast<std::size_t>(std::strtoul(heap->c_str(), nullptr, 10));
  }
  if (const auto tracePath = env("LINEDROP_TRACE")) {
    auto file = std::make_shared<TraceFile>(*tracePath);
    config.trace = [file](const TraceEvent& event) { file->Write(event); };
  }
  return config;
}

Machine::Machine(MachineConfig config)
    : clock_(config.clock ? std::move(config.clock) : std::make_unique<VirtualClock>()),
      trace_(std::move(config.trace)),
      cpu_(pic_),
      heap_(config.heapBytes) {
  bus_.Attach(Pic::BasePort, 2, pic_);
  TraceUnmodelled(Pic::BasePort, pic_);
  int source = 0;
  for (UartConfig& u : config.uarts) {
    Card card{u.base, std::move(u.line), nullptr};
    const int irq = u.irq;
    card.uart = std::make_unique<Uart>(u.kind, card.line.get(), [this, irq, source](bool level) {
      pic_.SetInput(irq, source, level);
    });
    bus_.Attach(u.base, UartPorts, *card.uart);
    TraceUnmodelled(u.base, *card.uart);
    cards_.push_back(std::move(card));
    ++source;
  }
  // The BIOS's vectors: its handler of the hardware interrupts sends the PIC
  // a non-specific EOI; the others return at once.
  for (int v = 0; v < 256; ++v) {
    Handler bios{"bios", {}};
    if (v >= FirstIrqVector && v < FirstIrqVector + 8) bios.entry = [this] { Out(0x20, 0x20); };
    cpu_.SetVector(static_cast<std::uint8_t>(v), std::move(bios));
  }
  signals_ = std::move(config.signals);
}

void Machine::Trace(TraceEvent event) {
  if (!trace_) return;
  event.ms = clock_->NowMs();
  trace_(event);
}

void Machine::TraceUnmodelled(std::uint16_t base, PortDevice& device) {
  device.ReportUnmodelledTo(
      [this, base](std::uint16_t offset, std::uint8_t value, const std::string& what) {
        Trace({0, TraceEvent::Kind::Unmodelled, static_cast<std::uint16_t>(base + offset), value,
               what});
      });
}

std::string Machine::Dump() const {
  std::string text =
      std::string("IF=") + (cpu_.interruptsEnabled() ? "1" : "0") + "\nPIC " + pic_.Dump() + "\n";
  for (const Card& card : cards_) {
    char base[16];
    std::snprintf(base, sizeof base, "UART 0x%x ", card.base);
    text += base + card.uart->Dump() + "\n";
  }
  return text;
}

std::uint8_t Machine::In(std::uint16_t port) {
  const std::uint8_t value = bus_.In(port);
  Trace({0, TraceEvent::Kind::In, port, value, {}});
  cpu_.TakePendingInterrupts();
  return value;
}

void Machine::Out(std::uint16_t port, std::uint8_t value) {
  Trace({0, TraceEvent::Kind::Out, port, value, {}});
  bus_.Out(port, value);
  cpu_.TakePendingInterrupts();
}

void Machine::DisableInterrupts() {
  cpu_.DisableInterrupts();
}

void Machine::EnableInterrupts() {
  cpu_.EnableInterrupts();
  cpu_.TakePendingInterrupts();
}

Handler Machine::GetVector(std::uint8_t number) const {
  return cpu_.Vector(number);
}

void Machine::SetVector(std::uint8_t number, Handler handler) {
  Trace({0, TraceEvent::Kind::Vector, number, 0, handler.name});
  cpu_.SetVector(number, std::move(handler));
}

std::uint8_t* Machine::Allocate(std::size_t bytes) {
  return heap_.Allocate(bytes);
}

void Machine::Free(std::uint8_t* block) {
  heap_.Free(block);
}

std::size_t Machine::LargestFreeBlock() const {
  return heap_.LargestFreeBlock();
}

void Machine::PauseMs(std::uint32_t ms) {
  clock_->StartPause();
  for (std::uint32_t done = 0; done < ms;) {
    const std::uint32_t slice = std::min(clock_->SliceMs(), ms - done);
    clock_->Advance(slice);
    done += slice;
    for (Card& card : cards_) {
      if (card.line) card.line->Poll(*card.uart);
    }
    if (signals_ && !exiting_ && signals_->TakePending() != 0) Halt(0);
    cpu_.TakePendingInterrupts();
  }
}

void Machine::SetExitStep(ExitStep step) {
  exitChain_.Install(std::move(step));
}

void Machine::Halt(int status) {
  throw ProgramHalt{status};
}

int Machine::Run(const std::function<void()>& program) {
  int status = 0;
  try {
    program();
  } catch (const ProgramHalt& halt) {
    status = halt.status;
  } catch (...) {
    status = RunTimeAbortStatus;  // a run-time abort still runs the exit chain
  }
  exiting_ = true;
  for (;;) {
    try {
      exitChain_.Run();
      return status;
    } catch (const ProgramHalt& halt) {
      status = halt.status;  // a step that halts hands over to the next one
    }
  }
}

Uart* Machine::uart(std::uint16_t base) {
  for (Card& card : cards_) {
    if (card.base == base) return card.uart.get();
  }
  return nullptr;
}

}  // namespace pc
