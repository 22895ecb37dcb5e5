/*
 * Builds the emulated PC from its settings and runs a program on it. A port access first opens the
 * line behind the port if that is still to be done, then goes over the bus, and afterwards the CPU
 * takes pending interrupts. UARTs raise their requests in the PIC through the callback they get
 * when plugged in, and a pause polls the lines so that input can raise them too. The program ends
 * early by an exception, which Run catches before it works through the exit chain.
 */
#include "platform/pc/machine.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/pc/backend.h"
#include "platform/pc/i8259.h"
#include "platform/pc/ns8250.h"

namespace pc {

namespace {

// Carries Halt's exit status from wherever the program is to Run.
struct ProgramHalt {
  // Has no base class, so a handler for std::exception in the program lets it pass on its way to
  // Run.
  int status;
};

constexpr int RunTimeAbortStatus = 255;

}  // namespace

namespace {

std::string Quoted(const std::string& value) {
  std::string text = "\"";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // The quote and the backslash are escaped too, so that the value's end stays clear: a"b
    // becomes "a\x22b". The cast above keeps bytes over 0x7F from being negative.
    if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      text += escape;
    } else {
      text += c;
    }
  }
  return text + "\"";
}

std::unique_ptr<Clock> ClockFromSetting(const std::optional<std::string>& value) {
  if (!value) return std::make_unique<ChoosingClock>();
  if (*value == "real") return std::make_unique<RealClock>();
  if (*value == "virtual") return std::make_unique<VirtualClock>();
  throw SettingError("LINEDROP_CLOCK", *value, "not real or virtual");
}

std::size_t HeapFromSetting(const std::string& value) {
  std::size_t bytes = 0;
  bool valid = !value.empty();
  for (const char c : value) {
    if (c < '0' || c > '9') valid = false;
    if (!valid) break;
    bytes = bytes * 10 + static_cast<std::size_t>(c - '0');
    // Tested after every digit, so the number is at most 655360 before the next multiplication and
    // a value of any length cannot overflow.
    if (bytes > MaxHeapBytes) valid = false;
  }
  if (!valid) {
    throw SettingError("LINEDROP_HEAP", value,
                       "not a number of bytes from 0 to " + std::to_string(MaxHeapBytes));
  }
  return bytes;
}

}  // namespace

SettingError::SettingError(const std::string& variable, const std::string& value,
                           const std::string& problem)
    : what_(variable + "=" + Quoted(value) + ": " + problem) {}

MachineConfig ConfigFromEnvironment(const Environment& env) {
  MachineConfig config;
  // Comes before the ports, because a log line is given a reference to this clock. The clock stays
  // at its address when the config is moved, since only the pointer to it moves.
  config.clock = ClockFromSetting(env("LINEDROP_CLOCK"));
  if (const auto heap = env("LINEDROP_HEAP")) config.heapBytes = HeapFromSetting(*heap);

  for (std::size_t i = 0; i < 4; ++i) {
    const std::string variable = "LINEDROP_COM" + std::to_string(i + 1);
    const auto value = env(variable);
    UartConfig uart;
    uart.base = StandardComWiring[i].base;
    uart.irq = StandardComWiring[i].irq;
    if (!value) {
      // The PC's own port when it is a serial line, else no UART.
      const std::string probe = "/dev/ttyS" + std::to_string(i);
      // The reason for a failure is dropped: a probed port that does not open means no UART, not
      // an error.
      uart.openLine = [probe]() -> std::unique_ptr<LineBackend> {
        std::string whyNot;
        return DeviceLine::Open(probe, whyNot);
      };
      config.uarts.push_back(std::move(uart));
      continue;
    }
    const LineChoice choice = ParseLineChoice(*value);
    if (choice.kind == LineChoice::Kind::None) continue;
    if (choice.kind == LineChoice::Kind::Log) {
      uart.line =
          std::make_unique<LogLine>(variable + "=log:", choice.path, *config.clock, config.notices);
    } else {
      // Captures copies, because the opener runs long after this function has returned.
      uart.openLine = [variable, value = *value, path = choice.path] {
        std::string whyNot;
        std::unique_ptr<LineBackend> line = DeviceLine::Open(path, whyNot);
        if (!line) throw SettingError(variable, value, whyNot);
        return line;
      };
    }
    config.uarts.push_back(std::move(uart));
  }

  if (const auto tracePath = env("LINEDROP_TRACE")) {
    // Shared because a std::function must be copyable; the trace callback is what keeps the file
    // alive.
    auto file = std::make_shared<TraceFile>(*tracePath, config.notices);
    config.trace = [file](const TraceEvent& event) { file->Write(event); };
  }
  return config;
}

Machine::Machine(MachineConfig config)
    : signals_(config.signals),
      clock_(config.clock ? std::move(config.clock) : std::make_unique<VirtualClock>()),
      trace_(std::move(config.trace)),
      cpu_(pic_),
      heap_(config.heapBytes) {
  bus_.Attach(i8259::MasterCommandPort, 2, pic_);
  TraceUnmodelled(i8259::MasterCommandPort, pic_);
  for (UartConfig& u : config.uarts) {
    cards_.push_back(
        Card{u.base, u.irq, u.kind, std::move(u.openLine), std::move(u.line), nullptr});
  }
  // A card with an opener waits for its first access. The index serves as the source number, so
  // two cards on one IRQ, such as 0x3F8 and 0x3E8 on IRQ 4, drive that input as separate sources.
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    if (!cards_[i].openLine) Plug(cards_[i], static_cast<int>(i));
  }
  // The BIOS's vectors: its handler of the hardware interrupts sends the PIC
  // a non-specific EOI; the others return at once.
  for (int v = 0; v < 256; ++v) {
    Handler bios{"bios", {}};
    if (v >= i8259::BiosVectorBase && v < i8259::BiosVectorBase + i8259::IrqCount) {
      // The CPU calls a handler with IF clear, so the check for interrupts at the end of Out takes
      // nothing here and handlers do not nest.
      bios.entry = [this] { Out(i8259::MasterCommandPort, i8259::Ocw2NonSpecificEoi); };
    }
    cpu_.SetVector(static_cast<std::uint8_t>(v), std::move(bios));
  }
}

void Machine::Plug(Card& card, int source) {
  const int irq = card.irq;
  // The line must be in the card by now, as the UART gets a plain pointer to it. The callback
  // holds copies of the IRQ and source, not a reference to the card.
  card.uart = std::make_unique<Uart>(card.kind, card.line.get(), [this, irq, source](bool level) {
    pic_.SetInput(irq, source, level);
  });
  bus_.Attach(card.base, ns8250::RegisterCount, *card.uart);
  TraceUnmodelled(card.base, *card.uart);
}

void Machine::OpenLineAt(std::uint16_t port) {
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    Card& card = cards_[i];
    if (!card.openLine || port < card.base || port - card.base >= ns8250::RegisterCount) continue;
    // The opener is taken out before the call, so it runs once even if it throws or finds nothing;
    // later accesses then see a port without a device.
    const LineOpener open = std::move(card.openLine);
    card.openLine = nullptr;
    card.line = open();
    if (!card.line) return;  // nothing answers: no UART at this address
    clock_->RealLineAttached();
    Plug(card, static_cast<int>(i));
    return;
  }
}

void Machine::Trace(TraceEvent event) {
  if (!trace_) return;
  // The callers leave the time at 0 and it is filled in here.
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
    // No UART yet, or none found when the line was opened.
    if (!card.uart) continue;
    char base[16];
    std::snprintf(base, sizeof base, "UART 0x%x ", card.base);
    text += base + card.uart->Dump() + "\n";
  }
  return text;
}

std::uint8_t Machine::In(std::uint16_t port) {
  OpenLineAt(port);
  const std::uint8_t value = bus_.In(port);
  // Traced after the read, which yields the value, but before interrupts are taken, so that a
  // handler's own accesses follow this one in the trace.
  Trace({0, TraceEvent::Kind::In, port, value, {}});
  cpu_.TakePendingInterrupts();
  return value;
}

void Machine::Out(std::uint16_t port, std::uint8_t value) {
  OpenLineAt(port);
  // Traced before the write, so that a report of an unmodelled mode comes after the write that
  // caused it.
  Trace({0, TraceEvent::Kind::Out, port, value, {}});
  bus_.Out(port, value);
  cpu_.TakePendingInterrupts();
}

void Machine::DisableInterrupts() {
  cpu_.DisableInterrupts();
}

void Machine::EnableInterrupts() {
  cpu_.EnableInterrupts();
  // A request that came while IF was clear is taken now, not at the next port access.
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
  if (ms == 0) return;
  // Having an answer at all marks a real-time clock; even zero time left counts.
  if (clock_->RealTimeLeft(ms)) {
    PauseInRealTime(ms);
    return;
  }
  for (std::uint32_t done = 0; done < ms; ++done) {
    clock_->Tick();
    DeliverPending();
  }
}

void Machine::PauseInRealTime(std::uint32_t ms) {
  std::vector<int> readable;
  for (;;) {
    // Worked out afresh from the start of the pause on each round, so time spent in handlers
    // counts towards it.
    std::chrono::nanoseconds sleep = *clock_->RealTimeLeft(ms);
    if (sleep.count() > 0) {
      readable.clear();
      for (const Card& card : cards_) {
        if (!card.line || !card.uart) continue;
        const LineBackend::Watch watch = card.line->WatchFor(*card.uart);
        // Something is waiting already, so the sleep is skipped; the minimum below keeps the zero.
        // Otherwise the shortest interval wins: with 20 ms left and a line to be polled every 5
        // ms, the sleep is 5 ms.
        if (watch.pending) sleep = std::chrono::nanoseconds(0);
        if (watch.pollMs != 0)
          sleep =
              std::min<std::chrono::nanoseconds>(sleep, std::chrono::milliseconds(watch.pollMs));
        if (watch.readable >= 0) readable.push_back(watch.readable);
      }
      Sleep(sleep, readable);
    }
    DeliverPending();
    // Tested after the delivery, so what arrived during the last sleep is still handed over before
    // the pause ends.
    if (clock_->RealTimeLeft(ms)->count() == 0) return;
  }
}

void Machine::Sleep(std::chrono::nanoseconds sleep, const std::vector<int>& readable) {
  if (sleep.count() == 0) return;
  // While the exit chain runs, signals no longer cut a pause short, or a step that pauses could be
  // stopped halfway.
  if (signals_ != nullptr && !exiting_) {
    // A held signal that arrives meanwhile ends the sleep at once.
    endSignal_ = signals_->WaitPending(sleep, readable);
    if (endSignal_ != 0) Halt(0);
    return;
  }
  if (readable.empty()) {
    std::this_thread::sleep_for(sleep);
    return;
  }
  std::vector<pollfd> watched;
  for (const int fd : readable) watched.push_back({fd, POLLIN, 0});
  // A timespec wants whole seconds and the rest in nanoseconds: 2250 ms become 2 and 250000000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sleep);
  const timespec wait{static_cast<time_t>(seconds.count()),
                      static_cast<long>((sleep - seconds).count())};
  // The result is not needed: after an early return the pause loop polls every line and works out
  // the time left again.
  ppoll(watched.data(), watched.size(), &wait, nullptr);
}

void Machine::DeliverPending() {
  for (Card& card : cards_) {
    // Lines come first, so that an interrupt raised by their input is taken in this same round.
    if (card.line && card.uart) card.line->Poll(*card.uart);
  }
  if (signals_ != nullptr && !exiting_) {
    endSignal_ = signals_->TakePending();
    // Halt throws, so interrupts still pending are not taken once a signal ends the program.
    if (endSignal_ != 0) Halt(0);
  }
  cpu_.TakePendingInterrupts();
}

void Machine::SetExitStep(ExitStep step) {
  exitChain_.Install(std::move(step));
}

void Machine::Halt(int status) {
  throw ProgramHalt{status};
}

int Machine::Run(const std::function<void()>& program) {
  int status = 0;
  std::exception_ptr setting;
  try {
    program();
  } catch (const ProgramHalt& halt) {
    status = halt.status;
  } catch (const SettingError&) {
    // Kept until the exit chain has run, so that a bad setting does not skip the program's
    // cleanup.
    setting = std::current_exception();
  } catch (...) {
    status = RunTimeAbortStatus;  // a run-time abort still runs the exit chain
  }
  // Set before the first step, as it turns off the signal checks in pauses.
  exiting_ = true;
  // A halting step is already out of the chain, so starting again goes on with whatever it had
  // installed. The last status given wins: a program that ends with 0 and a step that halts with 3
  // answer 3.
  for (;;) {
    try {
      exitChain_.Run();
      break;
    } catch (const ProgramHalt& halt) {
      status = halt.status;  // a step that halts hands over to the next one
    }
  }
  if (setting) std::rethrow_exception(setting);
  return status;
}

Uart* Machine::uart(std::uint16_t base) {
  for (Card& card : cards_) {
    if (card.base == base) return card.uart.get();
  }
  return nullptr;
}

}  // namespace pc
