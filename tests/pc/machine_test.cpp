// The machine around the chips: the bus, the CPU's interrupt delivery, the
// heap, the exit chain and end signals, the trace and the line backends.
#include "platform/pc/machine.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/pc/backend.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a fresh machine with two serial ports, COM1 on IRQ 4 and COM2 on IRQ 3, and a
// small heap. No clock is set, so time is virtual and moves only through PauseMs.
class MachineTest : public ::testing::Test {
 protected:
  MachineTest() {
    pc::MachineConfig config;
    // Base port, IRQ, chip model, then an attached line and a function to open one. Both are left
    // empty here, so nothing is connected to these ports.
    config.uarts.push_back({0x3F8, 4, pc::Uart::Kind::Uart16450, nullptr, {}});
    config.uarts.push_back({0x2F8, 3, pc::Uart::Kind::Uart16450, nullptr, {}});
    config.heapBytes = 1000;
    config.trace = [this](const pc::TraceEvent& e) { trace_.push_back(pc::FormatTraceLine(e)); };
    machine_ = std::make_unique<pc::Machine>(std::move(config));
  }

  // Makes the UART at `base` raise its IRQ: OUT2 on and the THRE interrupt enabled.
  void RaiseThre(std::uint16_t base) {
    // On a PC the OUT2 output gates the UART's interrupt line, so it is set first. The transmitter
    // is empty at the start, so enabling its interrupt raises the request at once.
    m().Out(static_cast<std::uint16_t>(base + 4), 0x08);
    m().Out(static_cast<std::uint16_t>(base + 1), 0x02);
  }
  // What a handler does to end it: read IIR (clears THRE), EOI.
  void Acknowledge(std::uint16_t base) {
    // Reading IIR withdraws the UART's request; the EOI written to port 0x20 then clears the
    // in-service bit, which would otherwise hold back this IRQ and all lower ones.
    m().In(static_cast<std::uint16_t>(base + 2));
    m().Out(0x20, 0x20);
  }

  void TearDown() override {
    if (HasFailure()) std::cout << "the machine at the end:\n" << m().Dump();
  }

  pc::Machine& m() { return *machine_; }
  // Declared before machine_, so it is destroyed after it: the trace function writes here for as
  // long as the machine lives.
  std::vector<std::string> trace_;
  std::unique_ptr<pc::Machine> machine_;
};

// No UART sits at 0x3E8, so reads there give 0xFF and writes go nowhere. 0xB8 is the start-up
// interrupt mask, with IRQs 3, 4, 5 and 7 off. A pause writes no trace line of its own but shows
// in the time of the next one.
TEST_F(MachineTest, EmptyPortReadsFfAndEveryAccessIsTraced) {
  EXPECT_EQ(m().In(0x3E8), 0xFF);
  m().Out(0x3EC, 0x01);
  EXPECT_EQ(m().In(0x21), 0xB8);
  m().PauseMs(12);
  m().SetVector(0x0B, {"test entry", {}});
  EXPECT_EQ(trace_, (std::vector<std::string>{"0 in 0x3e8 0xff", "0 out 0x3ec 0x01",
                                              "0 in 0x21 0xb8", "12 vector 0x0b test entry"}));
  EXPECT_EQ(m().GetVector(0x0B).name, "test entry");
  EXPECT_EQ(m().GetVector(0x0C).name, "bios");
}

TEST_F(MachineTest, InterruptIsTakenAfterThePortAccessWithIfClearedInside) {
  std::vector<std::string> seen;
  // IRQ n arrives at vector 8 + n, so IRQ 4 is 0x0C and IRQ 3 is 0x0B.
  m().SetVector(0x0C, {"irq4", [&] {
                         seen.push_back(m().cpu().interruptsEnabled() ? "IF=1" : "IF=0");
                         seen.push_back("isr=" + std::to_string(m().pic().isr()));
                         Acknowledge(0x3F8);
                       }});
  // 0xB8 with bit 4 cleared: unmasks IRQ 4 and leaves the rest as they were.
  m().Out(0x21, 0xA8);
  RaiseThre(0x3F8);
  // The in-service value 16 is bit 4, set while the handler of IRQ 4 runs.
  EXPECT_EQ(seen, (std::vector<std::string>{"IF=0", "isr=16"}));
  EXPECT_TRUE(m().cpu().interruptsEnabled());
  EXPECT_EQ(m().pic().isr(), 0);
}

// A request passes two gates, the mask in the PIC and the CPU's interrupt flag. It is not lost at
// either: it is taken once, at the moment the second gate opens.
TEST_F(MachineTest, MaskedOrDisabledRequestWaitsUntilAllowed) {
  int taken = 0;
  m().SetVector(0x0C, {"irq4", [&] {
                         ++taken;
                         Acknowledge(0x3F8);
                       }});
  RaiseThre(0x3F8);
  EXPECT_EQ(taken, 0);  // IRQ 4 masked by the BIOS
  m().DisableInterrupts();
  m().Out(0x21, 0xA8);
  EXPECT_EQ(taken, 0);
  m().EnableInterrupts();
  EXPECT_EQ(taken, 1);
}

TEST_F(MachineTest, PauseTicksTakeRequestsFromTheLineSide) {
  int taken = 0;
  m().SetVector(0x0C, {"irq4", [&] {
                         ++taken;
                         // Reading the received byte is what withdraws this request, where the
                         // transmit interrupt needs a read of IIR.
                         m().In(0x3F8);
                         m().Out(0x20, 0x20);
                       }});
  m().Out(0x21, 0xA8);
  m().Out(0x3FC, 0x08);
  m().Out(0x3F9, 0x01);
  // The byte comes from the line, not through a port access, so the CPU has no point at which to
  // take the interrupt until the next pause tick.
  m().uart(0x3F8)->Receive('r');
  EXPECT_EQ(taken, 0);
  m().PauseMs(1);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(m().nowMs(), 1u);
}

TEST_F(MachineTest, HigherPriorityInterruptNestsInAHandlerThatEnablesInterrupts) {
  std::vector<std::string> order;
  m().SetVector(0x0B, {"irq3", [&] {
                         order.push_back("irq3");
                         Acknowledge(0x2F8);
                       }});
  m().SetVector(0x0C, {"irq4", [&] {
                         order.push_back("irq4 in");
                         // Without this the flag stays clear for the whole handler and IRQ 3 would
                         // wait until it returns, despite its higher priority.
                         m().EnableInterrupts();
                         // Taken right after the port write, before the next line of this handler
                         // runs.
                         RaiseThre(0x2F8);
                         order.push_back("irq4 out");
                         // Off again before the EOI, so that no further interrupt can enter in the
                         // short stretch before the return.
                         m().DisableInterrupts();
                         Acknowledge(0x3F8);
                       }});
  // 0xB8 with bits 3 and 4 cleared, for both serial ports.
  m().Out(0x21, 0xA0);
  RaiseThre(0x3F8);
  EXPECT_EQ(order, (std::vector<std::string>{"irq4 in", "irq3", "irq4 out"}));
  EXPECT_TRUE(m().cpu().interruptsEnabled());  // IRET put IF back
}

// No handler is installed. The default one must still send the EOI, since an IRQ 4 left in service
// would block itself and every lower priority from then on.
TEST_F(MachineTest, BiosHandlerOfAHardwareIrqSendsEoi) {
  m().Out(0x21, 0xA8);
  RaiseThre(0x3F8);
  EXPECT_EQ(m().pic().isr(), 0);
  EXPECT_EQ(trace_.back(), "0 out 0x20 0x20");
}

// Only the first UART is written to, so the two lines of the dump differ in LCR alone. IIR 0x01
// means that no interrupt is pending, LSR 0x60 that the transmitter is empty.
TEST_F(MachineTest, DumpShowsTheInterruptFlagThePicAndEachUart) {
  m().Out(0x3FB, 0x03);
  m().DisableInterrupts();
  EXPECT_EQ(m().Dump(),
            "IF=0\n"
            "PIC IRR=0x00 ISR=0x00 IMR=0xb8 base=0x08 read=IRR init=0\n"
            "UART 0x3f8 RBR=0x00 IER=0x00 IIR=0x01 LCR=0x03 MCR=0x00 LSR=0x60 MSR=0x00 SCR=0x00 "
            "DLL=0x00 DLM=0x00 thre-pending=0 fifo=0 irq=0\n"
            "UART 0x2f8 RBR=0x00 IER=0x00 IIR=0x01 LCR=0x00 MCR=0x00 LSR=0x60 MSR=0x00 SCR=0x00 "
            "DLL=0x00 DLM=0x00 thre-pending=0 fifo=0 irq=0\n");
}

// A mode that a model does not have is a trace line after the write that
// asked for it; the modes it has are not.
TEST(MachineUnmodelled, ModesTheModelsLackAreTracedAndNoOthers) {
  // The port writes are made in order on a new machine, and the trace lines they must cause are
  // listed in full; an empty list means the mode is modelled or has no effect.
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
    std::vector<std::string> unmodelled;
  };
  // 0x3F8 is a 16550A and 0x2F8 a 16450, which has no FIFO control register to complain about.
  // 0xC9 asks for trigger level, DMA and FIFO at once and gives three lines; 0xC8 lacks the enable
  // bit, so the rest is ignored. A repeated FIFO enable is reported once. For the PIC, 0x11
  // announces a cascade, so three more bytes follow at 0x21, while 0x13 says single chip and only
  // two follow, the second being the mode byte.
  const Case cases[] = {
      {"line format", {{0x3FB, 0x1B}}, {}},
      {"break", {{0x3FB, 0x43}}, {"0 unmodelled 0x3fb 0x43 break"}},
      {"loopback is modelled", {{0x3FC, 0x1F}}, {}},
      {"fifo enable", {{0x3FA, 0x01}, {0x3FA, 0x01}}, {"0 unmodelled 0x3fa 0x01 fifo of 16 bytes"}},
      {"fifo trigger and dma",
       {{0x3FA, 0xC9}},
       {"0 unmodelled 0x3fa 0xc9 fifo of 16 bytes", "0 unmodelled 0x3fa 0xc9 fifo trigger level",
        "0 unmodelled 0x3fa 0xc9 dma mode"}},
      {"fifo off", {{0x3FA, 0xC8}}, {}},
      {"no fcr on a 16450", {{0x2FA, 0xC9}}, {}},
      {"edge-triggered init, 8086 mode",
       {{0x20, 0x11}, {0x21, 0x08}, {0x21, 0x04}, {0x21, 0x01}},
       {}},
      {"level-triggered", {{0x20, 0x19}}, {"0 unmodelled 0x20 0x19 level-triggered inputs"}},
      {"automatic eoi",
       {{0x20, 0x13}, {0x21, 0x08}, {0x21, 0x03}},
       {"0 unmodelled 0x21 0x03 automatic end of interrupt"}},
      {"8080 mode, buffered",
       {{0x20, 0x13}, {0x21, 0x08}, {0x21, 0x08}},
       {"0 unmodelled 0x21 0x08 8080 mode",
        "0 unmodelled 0x21 0x08 buffered or special fully nested mode"}},
      {"eoi and specific eoi", {{0x20, 0x20}, {0x20, 0x63}, {0x20, 0x40}}, {}},
      {"rotate on eoi", {{0x20, 0xA0}}, {"0 unmodelled 0x20 0xa0 rotating priority"}},
      {"read isr", {{0x20, 0x0B}}, {}},
      {"poll", {{0x20, 0x0C}}, {"0 unmodelled 0x20 0x0c poll command"}},
      {"special mask", {{0x20, 0x68}}, {"0 unmodelled 0x20 0x68 special mask mode"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> unmodelled;
    pc::MachineConfig config;
    config.uarts.push_back({0x3F8, 4, pc::Uart::Kind::Uart16550A, nullptr, {}});
    config.uarts.push_back({0x2F8, 3, pc::Uart::Kind::Uart16450, nullptr, {}});
    // Keeps this one kind of event, so the cases need not list their own port writes.
    config.trace = [&unmodelled](const pc::TraceEvent& e) {
      if (e.kind == pc::TraceEvent::Kind::Unmodelled) unmodelled.push_back(pc::FormatTraceLine(e));
    };
    pc::Machine machine(std::move(config));
    for (const auto& [port, value] : c.writes) machine.Out(port, value);
    EXPECT_EQ(unmodelled, c.unmodelled);
  }
}

TEST_F(MachineTest, UnmodelledLineFollowsTheWriteThatAskedForIt) {
  m().Out(0x3FB, 0x43);
  m().Out(0x3FB, 0x03);
  EXPECT_EQ(trace_, (std::vector<std::string>{"0 out 0x3fb 0x43", "0 unmodelled 0x3fb 0x43 break",
                                              "0 out 0x3fb 0x03"}));
}

// The sizes add up exactly: 1000 - 100 - 200 - 300 = 400, so blocks cost the heap nothing beyond
// their own bytes.
TEST_F(MachineTest, HeapReportsItsLargestFreeBlock) {
  std::uint8_t* a = m().Allocate(100);
  std::uint8_t* b = m().Allocate(200);
  std::uint8_t* c = m().Allocate(300);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(m().LargestFreeBlock(), 400u);
  m().Free(b);
  EXPECT_EQ(m().LargestFreeBlock(), 400u);
  // 600 bytes are free in total, but in pieces of 200 and 400; a block needs one piece, and
  // failure is a null pointer.
  EXPECT_EQ(m().Allocate(401), nullptr);
  std::uint8_t* d = m().Allocate(400);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(m().LargestFreeBlock(), 200u);
  EXPECT_EQ(m().Allocate(200), b);  // first fit: the gap that b left
  EXPECT_EQ(m().LargestFreeBlock(), 0u);
  m().Free(a);
  m().Free(c);
  // The freed 100 and 300 bytes are separated by the block in b's old place, so they cannot merge.
  EXPECT_EQ(m().LargestFreeBlock(), 300u);
}

TEST_F(MachineTest, ExitChainRunsAfterTheProgramAndAfterHalt) {
  std::vector<std::string> order;
  m().SetExitStep([&] { order.push_back("first"); });
  // The machine holds a single exit step. A chain is made by hand: save the current step, install
  // a new one, and have that put the saved one back.
  pc::ExitStep earlier = m().exitStep();
  m().SetExitStep([&, earlier] {
    order.push_back("second");
    // Puts the earlier step back while the chain is running, so it is run next. Without this line
    // "first" would be dropped.
    m().SetExitStep(earlier);
  });
  const int status = m().Run([&] {
    order.push_back("program");
    // Does not return: it leaves the program for Run, which hands back the 3 as its status after
    // the exit chain.
    m().Halt(3);
    order.push_back("not reached");
  });
  EXPECT_EQ(status, 3);
  EXPECT_EQ(order, (std::vector<std::string>{"program", "second", "first"}));
  // Steps are taken out as they are run, so a step that installs nothing ends the chain.
  EXPECT_FALSE(m().exitStep());
}

TEST_F(MachineTest, RunTimeAbortStillRunsTheExitChain) {
  bool ran = false;
  m().SetExitStep([&ran] { ran = true; });
  // An exception that escapes the program becomes status 255, but only after the exit step has had
  // its turn to clean up.
  EXPECT_EQ(m().Run([] { throw std::runtime_error("abort"); }), 255);
  EXPECT_TRUE(ran);
}

TEST(MachineSignals, EndSignalDuringAPauseEndsTheProgramThroughTheExitChain) {
  // Must exist before the raise: it keeps the signal pending, where it would otherwise kill the
  // test process.
  process::HeldSignals held(process::EndRequestSignals());
  pc::MachineConfig config;
  config.signals = &held;
  pc::Machine machine(std::move(config));
  bool closed = false;
  machine.SetExitStep([&] {
    closed = true;
    machine.PauseMs(5);  // a pause in the exit chain is not cut short
  });
  const int status = machine.Run([&] {
    raise(SIGTERM);
    machine.PauseMs(2000);
    ADD_FAILURE() << "the pause went on";
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(machine.endSignal(), SIGTERM);
  EXPECT_TRUE(closed);
  // The 2000 ms pause is given up after its first millisecond, and the exit step's 5 ms run in
  // full: 1 + 5 = 6.
  EXPECT_EQ(machine.nowMs(), 6u);
}

// On the real clock a pause sleeps until something must be delivered: it
// wakes for its end, for a held signal, and for a line's bytes, not on a tick.
std::uint64_t VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<std::uint64_t>(usage.ru_nvcsw);
}

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(MachineRealClock, PauseSleepsThroughInOneWakeAndNeverEndsEarly) {
  process::HeldSignals held(process::EndRequestSignals());
  pc::MachineConfig config;
  config.clock = std::make_unique<pc::RealClock>();
  config.signals = &held;
  pc::Machine machine(std::move(config));
  const std::uint64_t before = VoluntarySwitches();
  const auto start = steady_clock::now();
  machine.PauseMs(300);
  const auto took = steady_clock::now() - start;
  // Only the lower bound is checked: a busy host may make the pause longer, but it must never be
  // shorter.
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LE(VoluntarySwitches() - before, 3u) << "a tick-based pause wakes about 30 times";
  EXPECT_GE(machine.nowMs(), 300u);
}

TEST(MachineRealClock, HeldSignalThatArrivesDuringThePauseEndsItAtOnce) {
  process::HeldSignals held(process::EndRequestSignals());
  pc::MachineConfig config;
  config.clock = std::make_unique<pc::RealClock>();
  config.signals = &held;
  pc::Machine machine(std::move(config));
  const pthread_t self = pthread_self();
  std::thread sender([self] {
    std::this_thread::sleep_for(milliseconds(50));
    pthread_kill(self, SIGTERM);  // held by this thread only: it stays pending here
  });
  const auto start = steady_clock::now();
  const int status = machine.Run([&] { machine.PauseMs(10000); });
  const auto took = steady_clock::now() - start;
  sender.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(machine.endSignal(), SIGTERM);
  EXPECT_GE(took, milliseconds(50));
  // Far above the 50 ms of the sender and far below the 10000 ms pause, so a slow host does not
  // upset the result.
  EXPECT_LT(took, milliseconds(2000)) << "the signal waited for the pause to end";
}

// A line whose bytes come through a pipe, watched as a device line is.
struct PipeLine : pc::LineBackend {
  explicit PipeLine(int readEnd) : fd(readEnd) {}
  void LineChanged(const pc::LineState&) override {}
  void Transmit(std::uint8_t) override {}
  void Poll(pc::Uart& uart) override {
    // A byte is taken only when the UART wants one and has room. Until then it stays in the pipe
    // instead of overrunning the one before.
    if (!uart.receiveInterruptEnabled() || uart.dataReady()) return;
    std::uint8_t byte = 0;
    if (::read(fd, &byte, 1) == 1) uart.Receive(byte);
  }
  Watch WatchFor(const pc::Uart& uart) const override {
    Watch watch;
    // Must be the same condition as in Poll. If the pipe were watched while Poll refuses to read
    // it, waiting bytes would wake the pause again and again without being taken.
    if (uart.receiveInterruptEnabled() && !uart.dataReady()) watch.readable = fd;
    return watch;
  }
  // Borrowed: the test opens and closes it, because two machines in turn read from the same pipe.
  int fd;
};

TEST(MachineRealClock, ByteOnTheLineWakesThePauseAndIsTakenAtOnce) {
  int ends[2];
  // Non-blocking, so that a Poll with nothing to read returns at once instead of stopping the
  // machine.
  ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  // The wait is tried with and without signals to watch beside the line, since the pause must wake
  // for bytes in both.
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "with held signals" : "without held signals");
    process::HeldSignals signals(process::EndRequestSignals());
    pc::MachineConfig config;
    config.uarts.push_back(
        {0x3F8, 4, pc::Uart::Kind::Uart16450, std::make_unique<PipeLine>(ends[0]), {}});
    config.clock = std::make_unique<pc::RealClock>();
    if (held) config.signals = &signals;
    pc::Machine machine(std::move(config));
    std::vector<std::uint64_t> receivedAtMs;
    machine.SetVector(0x0C, {"receiver", [&] {
                               // Reading the first byte frees the receiver, which lets the second
                               // one in from the pipe; each causes an interrupt of its own.
                               machine.In(0x3F8);
                               receivedAtMs.push_back(machine.nowMs());
                               machine.Out(0x20, 0x20);
                             }});
    machine.Out(0x21, 0xA8);   // IRQ 4 unmasked
    machine.Out(0x3FC, 0x08);  // OUT2
    machine.Out(0x3F9, 0x01);  // the received-data interrupt
    std::thread writer([&] {
      std::this_thread::sleep_for(milliseconds(50));
      [[maybe_unused]] const ssize_t n = ::write(ends[1], "ab", 2);
    });
    machine.PauseMs(600);
    writer.join();
    ASSERT_EQ(receivedAtMs.size(), 2u);
    // The bytes are sent at about 50 ms and the pause lasts 600, so 400 tells an early wake from a
    // late one with room for delay.
    EXPECT_LT(receivedAtMs[1], 400u) << "the bytes waited for the pause to end";
    EXPECT_GE(machine.nowMs(), 600u);
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

// A line that answers with CTS and DSR up.
struct ModemUpLine : pc::LineBackend {
  pc::ModemInputs InitialInputs() override { return {true, true, false, false}; }
  void LineChanged(const pc::LineState&) override {}
  void Transmit(std::uint8_t) override {}
};

// Each UART is given a function instead of a line. Until one of its ports is touched it does not
// exist for uart(), and neither PIC access nor a pause counts as a touch.
TEST(MachineLines, LineIsOpenedAtTheFirstTouchOfItsUartAndOnlyOnce) {
  int comOneOpens = 0;
  int comTwoOpens = 0;
  pc::MachineConfig config;
  config.uarts.push_back({0x3F8, 4, pc::Uart::Kind::Uart16450, nullptr, [&comOneOpens] {
                            ++comOneOpens;
                            return std::make_unique<ModemUpLine>();
                          }});
  config.uarts.push_back({0x2F8, 3, pc::Uart::Kind::Uart16450, nullptr,
                          [&comTwoOpens]() -> std::unique_ptr<pc::LineBackend> {
                            ++comTwoOpens;
                            return nullptr;  // nothing answers there
                          }});
  pc::Machine machine(std::move(config));
  EXPECT_EQ(machine.uart(0x3F8), nullptr);
  machine.Out(0x21, 0xB8);
  machine.PauseMs(3);
  EXPECT_EQ(comOneOpens + comTwoOpens, 0);

  // The access that opens the line goes to the UART, which shows the
  // line's modem status without a change to report.
  EXPECT_EQ(machine.In(0x3FE), 0x30);
  EXPECT_EQ(machine.In(0x3FA), 0x01);
  EXPECT_NE(machine.uart(0x3F8), nullptr);
  EXPECT_EQ(comOneOpens, 1);

  EXPECT_EQ(machine.In(0x2FA), 0xFF);
  // The second access gets 0xFF as well, without another attempt to open the line.
  EXPECT_EQ(machine.In(0x2FA), 0xFF);
  EXPECT_EQ(machine.uart(0x2F8), nullptr);
  EXPECT_EQ(comTwoOpens, 1);
}

// A SettingError is not turned into status 255 as other exceptions are: it comes out of Run to the
// caller, though still after the exit chain.
TEST(MachineLines, SettingErrorOfALineEndsTheRunAfterTheExitChain) {
  pc::MachineConfig config;
  config.uarts.push_back(
      {0x3F8, 4, pc::Uart::Kind::Uart16450, nullptr, []() -> std::unique_ptr<pc::LineBackend> {
         throw pc::SettingError("LINEDROP_COM1", "/dev/nothing\t", "cannot be opened");
       }});
  pc::Machine machine(std::move(config));
  bool chainRan = false;
  machine.SetExitStep([&chainRan] { chainRan = true; });
  try {
    // The line is opened by this first touch, so the error arises in the middle of the program.
    machine.Run([&machine] { machine.Out(0x3F9, 0x00); });
    ADD_FAILURE() << "no setting error";
  } catch (const pc::SettingError& error) {
    // The tab in the value is written as \x09, so that a stray character in a setting can be seen.
    EXPECT_STREQ(error.what(), "LINEDROP_COM1=\"/dev/nothing\\x09\": cannot be opened");
  }
  EXPECT_TRUE(chainRan);
}

TEST(LogLine, FormatShowsOutputsAndSettings) {
  struct Case {
    pc::LineState state;
    const char* text;
  };
  // The rate is 115200 / divisor, so 384 gives 300; divisor 0 is shown as 0 and never divided by.
  // The stop bit flag means 2 stop bits, but 1.5 with 5 data bits, as in 0x2C.
  const Case cases[] = {
      {{true, false, 384, 0x03}, "7 dtr=1 rts=0 baud=300 bits=8 parity=N stop=1"},
      {{false, true, 1, 0x1A}, "7 dtr=0 rts=1 baud=115200 bits=7 parity=E stop=1"},
      {{true, true, 2304, 0x0F}, "7 dtr=1 rts=1 baud=50 bits=8 parity=O stop=2"},
      {{false, false, 12, 0x2C}, "7 dtr=0 rts=0 baud=9600 bits=5 parity=M stop=1.5"},
      {{false, false, 0, 0x3B}, "7 dtr=0 rts=0 baud=0 bits=8 parity=S stop=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(pc::FormatLogLine(7, c.state), c.text);
}

TEST(LineChoice, NamesNoneALogOrADevice) {
  EXPECT_EQ(pc::ParseLineChoice("none").kind, pc::LineChoice::Kind::None);
  const pc::LineChoice log = pc::ParseLineChoice("log:/tmp/a b.log");
  EXPECT_EQ(log.kind, pc::LineChoice::Kind::Log);
  EXPECT_EQ(log.path, "/tmp/a b.log");
  const pc::LineChoice device = pc::ParseLineChoice("/dev/ttyUSB0");
  EXPECT_EQ(device.kind, pc::LineChoice::Kind::Device);
  EXPECT_EQ(device.path, "/dev/ttyUSB0");
}

TEST(DeviceLine, LineSettingsBecomeTermiosAndBack) {
  // Runs through every value of the six format bits: data bits, stop bits and parity. Each must
  // survive the way to termios and back unchanged.
  for (int format = 0; format < 0x40; ++format) {
    // Stick parity without parity enable means nothing on the line.
    if ((format & 0x08) == 0 && (format & 0x30) != 0) continue;
    termios t{};
    pc::LineFormatToTermios(static_cast<std::uint8_t>(format), t);
    EXPECT_EQ(pc::LineFormatFromTermios(t), format) << format;
  }
  termios t{};
  pc::LineFormatToTermios(0x2B, t);  // 8 bits, mark parity
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR), CS8 | PARENB | PARODD | CMSPAR);
  // t still holds the settings of the call before, so this also shows that old size and parity
  // bits are cleared and not just added to.
  pc::LineFormatToTermios(0x3A, t);  // 7 bits, space parity
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR), CS7 | PARENB | CMSPAR);
  pc::LineFormatToTermios(0x1F, t);  // 8 bits, even, two stop bits
  EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CMSPAR), CS8 | CSTOPB | PARENB);

  EXPECT_EQ(pc::SpeedForDivisor(384), B300);
  EXPECT_EQ(pc::SpeedForDivisor(1), B115200);
  EXPECT_EQ(pc::SpeedForDivisor(2304), B50);
  // 115200 / 5 = 23040 is no standard speed. 19200 is 3840 away and 38400 is 15360 away, so the
  // lower one is chosen.
  EXPECT_EQ(pc::SpeedForDivisor(5), B19200);  // 23040: the nearest speed
  EXPECT_EQ(pc::DivisorForSpeed(B300), 384);
  EXPECT_EQ(pc::DivisorForSpeed(B2400), 48);
}

TEST(Environment, BuildsTheMachineThatTheVariablesName) {
  // The process number keeps test runs at the same time out of each other's files.
  const fs::path dir = fs::path(::testing::TempDir()) / ("pc-env-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string log = (dir / "com1.log").string();
  const std::string trace = (dir / "trace").string();
  const std::map<std::string, std::string> vars = {
      {"LINEDROP_COM1", "log:" + log}, {"LINEDROP_COM2", "none"}, {"LINEDROP_COM3", "none"},
      {"LINEDROP_COM4", "none"},       {"LINEDROP_HEAP", "5000"}, {"LINEDROP_TRACE", trace}};
  // Answers from the map alone, so variables set in the real environment have no influence on the
  // test.
  const pc::Environment env = [&vars](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  {
    // The machine lives in a block of its own so that it is gone, and its log and trace files are
    // closed, before they are read.
    pc::Machine machine(pc::ConfigFromEnvironment(env));
    EXPECT_NE(machine.uart(0x3F8), nullptr);
    EXPECT_EQ(machine.uart(0x2F8), nullptr);
    EXPECT_EQ(machine.In(0x2FA), 0xFF);
    EXPECT_EQ(machine.LargestFreeBlock(), 5000u);
    machine.PauseMs(3);
    EXPECT_EQ(machine.nowMs(), 3u);  // virtual: no real device attached
    machine.Out(0x3FC, 0x01);
  }
  std::ifstream logIn(log);
  std::string first, second;
  std::getline(logIn, first);
  std::getline(logIn, second);
  // The log opens with the state at time 0, before the program has set anything. Further lines
  // follow a change, here DTR going up after the 3 ms pause.
  EXPECT_EQ(first, "0 dtr=0 rts=0 baud=9600 bits=5 parity=N stop=1");
  EXPECT_EQ(second, "3 dtr=1 rts=0 baud=9600 bits=5 parity=N stop=1");
  std::ifstream traceIn(trace);
  std::string line;
  std::getline(traceIn, line);
  // The uart() lookups before it leave no trace; this read is the first real port access.
  EXPECT_EQ(line, "0 in 0x2fa 0xff");
  fs::remove_all(dir);
}

}  // namespace
