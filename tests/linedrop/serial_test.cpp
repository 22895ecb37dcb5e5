// The driver against the UART and PIC models, watched through the machine's
// port accesses and vector changes only.
#include "linedrop/serial.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using pc::TraceEvent;

// The far end of a UART's line: it keeps the line states and the transmitted bytes in the order in
// which the chip reports them.
struct LineRecorder : pc::LineBackend {
  std::vector<pc::LineState> states;
  std::string sent;
  void LineChanged(const pc::LineState& state) override { states.push_back(state); }
  void Transmit(std::uint8_t byte) override { sent += static_cast<char>(byte); }
};

// Base addresses by port number; element 0 only fills the place, as there is no port 0.
constexpr std::uint16_t Com[5] = {0, 0x3F8, 0x2F8, 0x3E8, 0x2E8};

// What a test can change about the machine before Boot. These arrays count from 0, so port 3 is
// present[2], while Com and lines_ go by port number.
struct Board {
  bool present[4] = {true, true, true, true};
  pc::Uart::Kind kind[4] = {pc::Uart::Kind::Uart16450, pc::Uart::Kind::Uart16450,
                            pc::Uart::Kind::Uart16450, pc::Uart::Kind::Uart16450};
  std::size_t heapBytes = 256 * 1024;
};

class SerialTest : public ::testing::Test {
 protected:
  SerialTest() { Boot(Board{}); }

  // Builds a new machine and driver. The constructor has already done so with the default board,
  // and a test that needs another calls this again; references taken from driver() or uart()
  // before that are then dead.
  void Boot(const Board& board) {
    // The driver works on the machine, so it goes first. The events are cleared only after both
    // are gone, so nothing traced on the way out counts for the new machine.
    driver_.reset();
    machine_.reset();
    events_.clear();
    pc::MachineConfig config;
    config.heapBytes = board.heapBytes;
    config.trace = [this](const TraceEvent& e) { events_.push_back(e); };
    for (int n = 1; n <= 4; ++n) {
      lines_[n] = nullptr;
      if (!board.present[n - 1]) continue;
      auto line = std::make_unique<LineRecorder>();
      // The pointer is taken before the recorder is moved into the configuration, which then owns
      // it. For a port that is not present it stays null.
      lines_[n] = line.get();
      config.uarts.push_back(
          {Com[n], pc::StandardComWiring[n - 1].irq, board.kind[n - 1], std::move(line), {}});
    }
    machine_ = std::make_unique<pc::Machine>(std::move(config));
    driver_ = std::make_unique<linedrop::SerialDriver>(*machine_);
    driver_->InitPorts();
  }

  pc::Machine& machine() { return *machine_; }
  linedrop::SerialDriver& driver() { return *driver_; }
  pc::Uart& uart(int n) { return *machine_->uart(Com[n]); }

  bool Open(std::uint16_t port) { return driver().OpenPort(port, 300, 8, 1, 'N'); }

  // The values written to `port`, in order.
  std::vector<int> Writes(std::uint16_t port) const {
    std::vector<int> values;
    for (const TraceEvent& e : events_) {
      if (e.kind == TraceEvent::Kind::Out && e.number == port) values.push_back(e.value);
    }
    return values;
  }
  // Reads count as well as writes. Vector events are left out because their number is not a port.
  bool Touched(std::uint16_t port) const {
    for (const TraceEvent& e : events_) {
      if (e.kind != TraceEvent::Kind::Vector && e.number == port) return true;
    }
    return false;
  }
  std::vector<std::string> VectorChanges() const {
    std::vector<std::string> changes;
    for (const TraceEvent& e : events_) {
      if (e.kind == TraceEvent::Kind::Vector) changes.push_back(pc::FormatTraceLine(e));
    }
    return changes;
  }
  // Whether `wanted` (port, value) writes appear in this order among all writes.
  bool WritesInOrder(const std::vector<std::pair<int, int>>& wanted) const {
    // Other writes may lie between the wanted ones, but the order must hold: A, B is found in A,
    // X, B and not in B, A. Each event can satisfy one entry at most.
    std::size_t next = 0;
    for (const TraceEvent& e : events_) {
      if (next < wanted.size() && e.kind == TraceEvent::Kind::Out &&
          e.number == wanted[next].first && e.value == wanted[next].second) {
        ++next;
      }
    }
    return next == wanted.size();
  }
  // A byte arrives at port n's UART and the CPU gets the chance to take the IRQ.
  void Arrive(int n, std::uint8_t byte) {
    // Receive only places the byte in the chip; the driver's handler gets to run in the call after
    // it.
    uart(n).Receive(byte);
    machine().TakePendingInterrupts();
  }

  void TearDown() override {
    // The driver asks the chips for nothing their models do not have.
    for (const TraceEvent& e : events_) {
      EXPECT_NE(e.kind, TraceEvent::Kind::Unmodelled) << pc::FormatTraceLine(e);
    }
    // The dump is printed for a failed test only, while the machine still exists.
    if (HasFailure()) std::cout << "the machine at the end:\n" << machine().Dump();
  }

  // Members are destroyed from the last to the first: the driver, then the machine, and this list
  // after both, since the machine's trace callback appends to it.
  std::vector<TraceEvent> events_;
  LineRecorder* lines_[5] = {};
  std::unique_ptr<pc::Machine> machine_;
  std::unique_ptr<linedrop::SerialDriver> driver_;
};

TEST_F(SerialTest, InitPortsLeavesStartUpValuesAndTouchesNoHardware) {
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(driver().portError(), 0);
  const linedrop::SerialPort& p = driver().Port(2);
  EXPECT_EQ(p.baseAddress, 0x2F8);
  EXPECT_EQ(p.irq, 3);
  // The vector is 8 plus the IRQ: 3 gives 0x0B, and IRQ 4 of port 3 gives 0x0C.
  EXPECT_EQ(p.vector, 0x0B);
  EXPECT_EQ(driver().Port(3).baseAddress, 0x3E8);
  EXPECT_EQ(driver().Port(3).vector, 0x0C);
  EXPECT_FALSE(p.isOpen);
  EXPECT_TRUE(p.rtsFlow && p.keepFlowChars && p.txEnabled && p.rxFlowOn && p.txIdle);
  EXPECT_TRUE(p.rxOwned && p.txOwned);
  EXPECT_FALSE(p.xonXoffOut || p.ctsFlow || p.dsrFlow || p.cdFlow || p.xoffIn || p.dtrFlow);
  EXPECT_EQ(p.rxSize, 2048);
  EXPECT_EQ(p.txSize, 2048);
  EXPECT_EQ(p.rxBuffer, nullptr);
  EXPECT_EQ(driver().Slot(1).nextIndex, 1);
  EXPECT_EQ(driver().Slot(1).portCount, 0);
}

TEST_F(SerialTest, OpenCom1At300ProgramsTheUartAndTheController) {
  ASSERT_TRUE(Open(1));
  EXPECT_EQ(driver().portError(), 0);
  // Interrupts off, DTR up, then 0x80 in line control turns the next two writes into the divisor:
  // 0x01 high and 0x80 low, 0x0180 = 384 = 115200 / 300. 0x03 sets 8N1 and ends divisor access.
  // Only then is the IRQ unmasked, the modem control set to DTR, RTS and OUT2 (0x0B) and all four
  // interrupt sources enabled (0x0F).
  EXPECT_TRUE(WritesInOrder({{0x3F9, 0x00},
                             {0x3FC, 0x01},
                             {0x3FB, 0x80},
                             {0x3F9, 0x01},
                             {0x3F8, 0x80},
                             {0x3FB, 0x03},
                             {0x21, 0xA8},
                             {0x3FC, 0x0B},
                             {0x3F9, 0x0F}}));
  EXPECT_EQ(VectorChanges(), std::vector<std::string>{"0 vector 0x0c linedrop slot 1"});
  // The mask was 0xB8; clearing bit 4 (0x10) gives 0xA8.
  EXPECT_EQ(machine().pic().imr(), 0xA8);  // IRQ 4 unmasked, the rest as the BIOS left it
  // The line sees 300 baud 8N1 with DTR and RTS up.
  const pc::LineState& line = uart(1).lineState();
  EXPECT_EQ(line.divisor, 384);
  EXPECT_EQ(line.format, 0x03);
  EXPECT_TRUE(line.dtr && line.rts);
  const linedrop::IrqSlot& slot = driver().Slot(1);
  EXPECT_EQ(slot.portCount, 1);
  EXPECT_EQ(slot.vector, 0x0C);
  EXPECT_EQ(slot.ports[0], 1);
  EXPECT_EQ(slot.savedHandler.name, "bios");
  EXPECT_TRUE(driver().Port(1).isOpen);
  EXPECT_EQ(driver().Port(1).slot, 1);
  // The THRE interrupt that enabling the UART raises has been served.
  EXPECT_TRUE(driver().Port(1).txIdle);
  // Nothing is left in service, so the handler has sent its end of interrupt; without that the
  // controller would hold back later ones.
  EXPECT_EQ(machine().pic().isr(), 0);
  EXPECT_FALSE(uart(1).irqLevel());
}

TEST_F(SerialTest, PortsOnOneVectorShareASlotUntilTheLastCloses) {
  ASSERT_TRUE(Open(1));
  // Forgets the first open, so that the checks below see only what the second one does.
  events_.clear();
  ASSERT_TRUE(Open(3));
  EXPECT_FALSE(Touched(0x21));  // (0x20 sees the EOI of the THRE interrupt the open raised)
  EXPECT_TRUE(VectorChanges().empty());
  EXPECT_EQ(driver().Slot(1).portCount, 2);
  EXPECT_EQ(driver().Slot(1).ports[1], 3);
  EXPECT_EQ(driver().Port(3).slot, 1);

  events_.clear();
  driver().ClosePort(1);
  EXPECT_TRUE(Writes(0x21).empty());
  EXPECT_TRUE(VectorChanges().empty());
  EXPECT_EQ(driver().Slot(1).portCount, 1);
  // Port 3 moves up from index 1 to 0, so the list of the slot has no gap.
  EXPECT_EQ(driver().Slot(1).ports[0], 3);
  // Port 3 is still served through the slot.
  Arrive(3, 'x');
  EXPECT_EQ(driver().Port(3).rxHead, 1);
  EXPECT_EQ(driver().Port(3).rxBuffer[0], 'x');

  events_.clear();
  driver().ClosePort(3);
  // Only the last close sets bit 4 again: 0xA8 becomes 0xB8.
  EXPECT_EQ(Writes(0x21), std::vector<int>{0xB8});
  EXPECT_EQ(VectorChanges(), std::vector<std::string>{"0 vector 0x0c bios"});
  EXPECT_EQ(driver().Slot(1).portCount, 0);
}

TEST_F(SerialTest, AnotherVectorTakesTheNextSlot) {
  ASSERT_TRUE(Open(1));
  ASSERT_TRUE(Open(2));
  // Slots are given out in the order of opening and not by IRQ: port 2 gets slot 1 when it is
  // opened first.
  EXPECT_EQ(driver().Port(2).slot, 2);
  EXPECT_EQ(driver().Slot(2).vector, 0x0B);
  EXPECT_EQ(machine().pic().imr(), 0xA0);  // IRQs 3 and 4 open
  EXPECT_EQ(VectorChanges(), (std::vector<std::string>{"0 vector 0x0c linedrop slot 1",
                                                       "0 vector 0x0b linedrop slot 2"}));
}

// code is the expected portError, 0 for an accepted open. The divisor and the line control value
// count only then and are 0 in refused cases.
struct OpenCase {
  std::int32_t baud;
  std::uint16_t dataBits;
  std::uint16_t stopBits;
  char parity;
  int code;
  int divisor;  // or the line control value
  int lineControl;
};

void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.baud << " " << c.dataBits << " " << c.stopBits << " '" << c.parity << "'";
}

class OpenParameterTest : public SerialTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenParameterTest, GivesItsCodeAndProgramsWhatPasses) {
  const OpenCase& c = GetParam();
  const bool opened = driver().OpenPort(1, c.baud, c.dataBits, c.stopBits, c.parity);
  EXPECT_EQ(opened, c.code == 0);
  EXPECT_EQ(driver().portError(), c.code);
  EXPECT_EQ(driver().Port(1).isOpen, c.code == 0);
  if (c.code != 0) {
    // Refused: DTR raised and interrupts off, nothing programmed.
    EXPECT_EQ(Writes(0x3F9), std::vector<int>{0x00});
    EXPECT_EQ(Writes(0x3FC), std::vector<int>{0x01});
    EXPECT_TRUE(Writes(0x3FB).empty());
    EXPECT_TRUE(VectorChanges().empty());
    return;
  }
  EXPECT_EQ(uart(1).lineState().divisor, c.divisor);
  // The first write opens the divisor latch and the second closes it again with the final format.
  EXPECT_EQ(Writes(0x3FB), (std::vector<int>{0x80, c.lineControl}));
}

// Line control is data bits - 5, plus 0x04 for two stop bits, plus the parity: odd 0x08, even
// 0x18, held at 1 0x28, held at 0 0x38. So 8 bits with 'e' is 0x03 + 0x18 = 0x1B. 50 and 115200
// are the outermost baud rates accepted, with divisors 2304 and 1. Cases with several bad values
// pin the order of the checks: baud (2), data bits (3), stop bits (4), parity (5), so 49, 9, 3,
// 'X' gives 2.
INSTANTIATE_TEST_SUITE_P(
    Parameters, OpenParameterTest,
    ::testing::Values(
        OpenCase{300, 8, 1, 'N', 0, 384, 0x03}, OpenCase{300, 8, 1, 'e', 0, 384, 0x1B},
        OpenCase{300, 7, 1, 'E', 0, 384, 0x1A}, OpenCase{300, 8, 1, 'o', 0, 384, 0x0B},
        OpenCase{300, 8, 1, '1', 0, 384, 0x2B}, OpenCase{300, 8, 1, '0', 0, 384, 0x3B},
        OpenCase{300, 5, 2, 'n', 0, 384, 0x04}, OpenCase{300, 8, 1, 'M', 5, 0, 0},
        OpenCase{300, 8, 1, 'S', 5, 0, 0}, OpenCase{300, 8, 1, 'X', 5, 0, 0},
        OpenCase{300, 8, 1, 'm', 5, 0, 0}, OpenCase{50, 8, 1, 'N', 0, 2304, 0x03},
        OpenCase{115200, 8, 1, 'N', 0, 1, 0x03}, OpenCase{49, 8, 1, 'N', 2, 0, 0},
        OpenCase{115201, 8, 1, 'N', 2, 0, 0}, OpenCase{-300, 8, 1, 'N', 2, 0, 0},
        OpenCase{49, 9, 3, 'X', 2, 0, 0}, OpenCase{300, 4, 1, 'N', 3, 0, 0},
        OpenCase{300, 9, 3, 'X', 3, 0, 0}, OpenCase{300, 8, 0, 'N', 4, 0, 0},
        OpenCase{300, 8, 3, 'X', 4, 0, 0}));

TEST_F(SerialTest, PortOutsideOneToFourIsRefusedWithoutAnyAccess) {
  for (const int port : {0, 5, 65535}) {
    EXPECT_FALSE(Open(static_cast<std::uint16_t>(port)));
    EXPECT_EQ(driver().portError(), 1);
  }
  // These calls return nothing to check, so the empty trace is the proof that they ignored the
  // port number.
  driver().SetDtr(5, false);
  driver().SetRts(0, true);
  driver().ClosePort(65535);
  EXPECT_TRUE(events_.empty());
}

TEST_F(SerialTest, RingSizeOutOfRangeIsCode6) {
  // One place in a ring always stays free, so a ring of size 1 could hold no byte.
  driver().Port(1).txSize = 1;
  EXPECT_FALSE(Open(1));
  EXPECT_EQ(driver().portError(), 6);
  // With the transmit size back at a value that passes, the second refusal must come from the
  // receive size.
  driver().Port(1).txSize = 2;
  driver().Port(1).rxSize = 32768;
  EXPECT_FALSE(Open(1));
  EXPECT_EQ(driver().portError(), 6);
}

TEST_F(SerialTest, NoUartAtTheAddressIsCode8AfterDtrAndInterruptsOff) {
  Board board;
  board.present[2] = false;  // nothing at 0x3E8
  Boot(board);
  EXPECT_FALSE(Open(3));
  EXPECT_EQ(driver().portError(), 8);
  // Base + 1 enables interrupts, base + 4 is modem control and base + 3 is line control. The first
  // two are written before the chip is found missing, the third never.
  EXPECT_EQ(Writes(0x3E9), std::vector<int>{0x00});
  EXPECT_EQ(Writes(0x3EC), std::vector<int>{0xFF});  // 0xFF read back, DTR set in it
  EXPECT_TRUE(Writes(0x3EB).empty());
  EXPECT_FALSE(Touched(0x21));
  EXPECT_TRUE(VectorChanges().empty());
  EXPECT_FALSE(driver().Port(3).isOpen);
  EXPECT_EQ(machine().LargestFreeBlock(), 256u * 1024u);  // no ring left behind
}

// What counts is the state of the chip and not its kind: the two top bits of 0xC1 say that the
// FIFOs are on, and the same chip passes once they are off.
TEST_F(SerialTest, UartWithFifosOnIsCode8) {
  Board board;
  board.kind[0] = pc::Uart::Kind::Uart16550A;
  Boot(board);
  machine().Out(0x3FA, 0x01);  // FIFOs on, IIR now reads 0xC1
  events_.clear();
  EXPECT_FALSE(Open(1));
  EXPECT_EQ(driver().portError(), 8);
  EXPECT_TRUE(uart(1).lineState().dtr);
  EXPECT_EQ(machine().In(0x3F9), 0x00);
  EXPECT_FALSE(Touched(0x21));

  // With its FIFOs off the same chip is taken.
  machine().Out(0x3FA, 0x00);
  EXPECT_TRUE(Open(1));
}

TEST_F(SerialTest, ShortHeapIsCode7AndLeavesTheHeapAsItWas) {
  // With 2047 bytes the first ring of 2048 already fails. With 4095 the first fits and the second
  // does not, so the first has to be given back for the heap to be whole again.
  for (const std::size_t heapBytes : {std::size_t{2047}, std::size_t{2048 + 2047}}) {
    Board board;
    board.heapBytes = heapBytes;
    Boot(board);
    EXPECT_FALSE(Open(2)) << heapBytes;
    EXPECT_EQ(driver().portError(), 7);
    EXPECT_EQ(machine().LargestFreeBlock(), heapBytes);
    EXPECT_EQ(driver().Port(2).rxBuffer, nullptr);
    EXPECT_TRUE(uart(2).lineState().dtr);
    EXPECT_EQ(Writes(0x2F9), std::vector<int>{0x00});
  }
  Board board;
  // An exact fit: two rings of 2048 leave 0 bytes, and closing the port returns all 4096.
  board.heapBytes = 4096;
  Boot(board);
  EXPECT_TRUE(Open(2));
  EXPECT_EQ(machine().LargestFreeBlock(), 0u);
  driver().ClosePort(2);
  EXPECT_EQ(machine().LargestFreeBlock(), 4096u);
}

TEST_F(SerialTest, ReceiveRingThrottlesAboveItsHighWaterMarkAndOverflowsWhenFull) {
  ASSERT_TRUE(Open(1));
  int errors = 0;
  driver().Port(1).onError = [&errors](std::uint16_t port) {
    EXPECT_EQ(port, 1);
    ++errors;
  };
  // 1536 unread bytes are three quarters of the ring of 2048, and RTS must still be up at exactly
  // that count.
  for (int i = 1; i <= 1536; ++i) Arrive(1, static_cast<std::uint8_t>(i));
  EXPECT_TRUE(uart(1).lineState().rts);
  Arrive(1, 0x55);  // the 1537th unread byte
  EXPECT_FALSE(uart(1).lineState().rts);
  EXPECT_FALSE(driver().Port(1).rxFlowOn);
  EXPECT_TRUE(uart(1).lineState().dtr);
  for (int i = 1538; i <= 2047; ++i) Arrive(1, static_cast<std::uint8_t>(i));
  EXPECT_EQ(errors, 0);
  // 2047 is the most the ring holds: if the head moved on to the tail, a full ring would look like
  // an empty one.
  EXPECT_EQ(driver().Port(1).rxHead, 2047);
  Arrive(1, 0xAA);  // the 2048th finds the ring full
  EXPECT_EQ(errors, 1);
  // 2 is the overrun bit of the line status. The byte that found no room is lost and the head
  // stays where it was.
  EXPECT_EQ(driver().Port(1).lineStatus, 2);
  EXPECT_EQ(driver().Port(1).rxHead, 2047);
  EXPECT_EQ(driver().Port(1).rxBuffer[1536], 0x55);
  // RTS was dropped exactly once: one write to MCR after the open's 0x0B.
  EXPECT_EQ(Writes(0x3FC), (std::vector<int>{0x01, 0x0B, 0x09}));
}

TEST_F(SerialTest, RingPositionsWrapBySizeNotByMask) {
  // Set before the open, which allocates the ring. 5 is not a power of two, so wrapping with a
  // mask would show: from 4 the next place must be 0, while 5 & 4 would stay at 4.
  driver().Port(1).rxSize = 5;
  ASSERT_TRUE(Open(1));
  linedrop::SerialPort& p = driver().Port(1);
  for (const char c : std::string("abcd")) Arrive(1, static_cast<std::uint8_t>(c));
  EXPECT_EQ(p.rxHead, 4);
  p.rxTail = 3;  // a reader took three bytes
  Arrive(1, 'e');
  EXPECT_EQ(p.rxHead, 0);
  Arrive(1, 'f');
  EXPECT_EQ(p.rxHead, 1);
  EXPECT_EQ(p.rxBuffer[4], 'e');
  EXPECT_EQ(p.rxBuffer[0], 'f');
  Arrive(1, 'g');
  Arrive(1, 'h');  // head 2 + 1 == tail 3: full
  // 'g' went to index 1 and moved the head to 2; 'h' is refused, so the head is still 2.
  EXPECT_EQ(p.rxHead, 2);
  EXPECT_EQ(p.lineStatus, 2);
}

TEST_F(SerialTest, OpeningAnOpenPortClosesAndReopensIt) {
  ASSERT_TRUE(Open(2));
  // Compared again after the second open, so rings that were not freed by the close in between
  // would show as less free memory.
  const std::size_t freeWhenOpen = machine().LargestFreeBlock();
  // A made-up position, to see that the new open starts with an empty ring.
  driver().Port(2).rxHead = 7;
  events_.clear();
  ASSERT_TRUE(Open(2));
  EXPECT_EQ(driver().Port(2).rxHead, 0);
  EXPECT_EQ(machine().LargestFreeBlock(), freeWhenOpen);
  // The close masked IRQ 3 and gave the vector back, the open took both again.
  EXPECT_EQ(Writes(0x21), (std::vector<int>{0xB8, 0xB0}));
  EXPECT_EQ(VectorChanges(),
            (std::vector<std::string>{"0 vector 0x0b bios", "0 vector 0x0b linedrop slot 1"}));

  // The old connection is closed before the new parameters are checked, so a refused reopen leaves
  // the port closed, with its rings freed and IRQ 3 masked.
  EXPECT_FALSE(driver().OpenPort(2, 300, 9, 1, 'N'));
  EXPECT_EQ(driver().portError(), 3);
  EXPECT_FALSE(driver().Port(2).isOpen);
  EXPECT_EQ(driver().Slot(1).portCount, 0);
  EXPECT_EQ(machine().pic().imr(), 0xB8);
  EXPECT_EQ(machine().LargestFreeBlock(), 256u * 1024u);
}

TEST_F(SerialTest, LastCloseSetsTheMaskBitWhateverItWasBefore) {
  // From 0x00 the mask ends as 0x10: the close sets the bit for IRQ 4 and does not bring back the
  // value found at the open.
  machine().Out(0x21, 0x00);  // everything unmasked before the open
  ASSERT_TRUE(Open(1));
  driver().ClosePort(1);
  EXPECT_EQ(machine().pic().imr(), 0x10);
}

TEST_F(SerialTest, ClosingAClosedPortWritesNothing) {
  driver().ClosePort(1);
  ASSERT_TRUE(Open(2));
  driver().ClosePort(2);
  // Forgets the open and the first close, so that anything traced now comes from the second close.
  events_.clear();
  driver().ClosePort(2);
  EXPECT_TRUE(events_.empty());
}

TEST_F(SerialTest, CloseRaisesDtrAndKeepsRtsAndOut2) {
  ASSERT_TRUE(Open(1));
  driver().SetDtr(1, false);
  driver().ClosePort(1);
  // SetDtr cleared bit 0 of 0x0B, and the close sets it again without touching RTS (0x02) and OUT2
  // (0x08).
  EXPECT_EQ(machine().In(0x3FC), 0x0B);
  EXPECT_EQ(machine().In(0x3F9), 0x00);
}

TEST_F(SerialTest, DrainThatMakesNoProgressTimesOutAfterOneSecond) {
  ASSERT_TRUE(Open(1));
  int errors = 0;
  driver().Port(1).onError = [&errors](std::uint16_t) { ++errors; };
  // Moving the head without StartTransmit leaves bytes that no interrupt will ever fetch, so the
  // close waits for a tail that never moves.
  driver().Port(1).txHead = 3;  // three bytes waiting, and no transmit started
  driver().ClosePort(1);
  EXPECT_EQ(driver().Port(1).lineStatus, 0x80);
  EXPECT_EQ(errors, 1);
  // The wait is counted on the machine's clock, so the test itself does not take a second.
  EXPECT_EQ(machine().nowMs(), 1000u);
  EXPECT_TRUE(lines_[1]->sent.empty());
  EXPECT_FALSE(driver().Port(1).isOpen);
}

TEST_F(SerialTest, TransmitRingDrainsThroughTheThreInterrupt) {
  ASSERT_TRUE(Open(1));
  linedrop::SerialPort& p = driver().Port(1);
  // Bytes go into the ring by hand and the head is not wrapped, which is enough for five bytes
  // from position 0.
  for (const char c : std::string("ATH0\r")) p.txBuffer[p.txHead++] = static_cast<std::uint8_t>(c);
  driver().StartTransmit(1);
  EXPECT_EQ(lines_[1]->sent, "ATH0\r");
  EXPECT_EQ(p.txTail, 5);
  EXPECT_TRUE(p.txIdle);
  // StartTransmit must not leave the CPU with its interrupts off.
  EXPECT_TRUE(machine().cpu().interruptsEnabled());
  driver().ClosePort(1);
  // The ring is already empty, so the close has nothing to wait for and no time passes.
  EXPECT_EQ(machine().nowMs(), 0u);
  EXPECT_NE(p.lineStatus, 0x80);
}

TEST_F(SerialTest, EachInterruptStartsWithTheNextPortOfTheSlot) {
  ASSERT_TRUE(Open(1));
  ASSERT_TRUE(Open(3));
  // The first identification register read, base + 2, tells which port the handler asked first:
  // 0x3FA is port 1 and 0x3EA port 3.
  const auto firstIirRead = [this]() -> int {
    for (const TraceEvent& e : events_) {
      if (e.kind == TraceEvent::Kind::In && (e.number == 0x3FA || e.number == 0x3EA)) {
        return e.number;
      }
    }
    return 0;
  };
  std::vector<int> starts;
  for (int round = 0; round < 3; ++round) {
    // With interrupts off both bytes are waiting before the handler can run, so one interrupt
    // finds work on both ports and the order of its reads shows where it started.
    machine().DisableInterrupts();
    uart(1).Receive('a');
    uart(3).Receive('b');
    events_.clear();
    machine().EnableInterrupts();
    starts.push_back(firstIirRead());
  }
  EXPECT_NE(starts[0], starts[1]);
  EXPECT_NE(starts[1], starts[2]);
  EXPECT_NE(starts[0], 0);
  EXPECT_EQ(driver().Port(1).rxHead, 3);
  EXPECT_EQ(driver().Port(3).rxHead, 3);
  // The events are cleared in each round, so this is the last round alone: one end of interrupt
  // for both ports.
  EXPECT_EQ(Writes(0x20), std::vector<int>{0x20});
}

TEST_F(SerialTest, BreakIsReportedWithoutFramingErrorAndItsByteDiscarded) {
  ASSERT_TRUE(Open(1));
  std::vector<int> seen;
  // The status is noted inside the callback, as it stands when the error is reported.
  driver().Port(1).onError = [this, &seen](std::uint16_t port) {
    seen.push_back(driver().Port(port).lineStatus);
  };
  uart(1).ReceiveBreak();
  machine().TakePendingInterrupts();
  ASSERT_EQ(seen.size(), 1u);
  // 0x10 is the break bit and 0x08 the framing error, which a UART sets along with a break; the
  // driver must report the first without the second.
  EXPECT_EQ(seen[0] & 0x10, 0x10);
  EXPECT_EQ(seen[0] & 0x08, 0);
  EXPECT_EQ(driver().Port(1).rxHead, 0);
  // The zero byte of the break was read from the chip, though not stored; left there it would keep
  // the interrupt pending.
  EXPECT_FALSE(uart(1).dataReady());
}

TEST_F(SerialTest, ModemStatusGatesTheTransmitter) {
  // Must be set before the open, which looks at CTS to decide whether the transmitter starts
  // blocked.
  driver().Port(1).ctsFlow = true;
  ASSERT_TRUE(Open(1));
  linedrop::SerialPort& p = driver().Port(1);
  EXPECT_TRUE(p.ctsBlocked);  // CTS was low at the open
  EXPECT_FALSE(p.txEnabled);
  int calls = 0;
  p.onModemStatus = [&calls](std::uint16_t) { ++calls; };
  p.txBuffer[p.txHead++] = 'Z';

  uart(1).SetModemInputs({true, true, false, true});
  machine().TakePendingInterrupts();
  EXPECT_EQ(calls, 1);
  // 0xB0 is carrier (0x80), DSR (0x20) and CTS (0x10) without ring (0x40).
  EXPECT_EQ(p.modemStatus & 0xF0, 0xB0);
  EXPECT_FALSE(p.ctsBlocked);
  EXPECT_EQ(lines_[1]->sent, "Z");  // StartTransmit sent what was waiting

  uart(1).SetModemInputs({false, true, false, true});
  machine().TakePendingInterrupts();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(p.ctsBlocked);
  EXPECT_FALSE(p.txEnabled);
}

TEST_F(SerialTest, XonXoffFromTheLineHoldsAndReleasesTheTransmitter) {
  driver().Port(1).xonXoffOut = true;
  // With this off, XON and XOFF act on the transmitter but do not reach the receive ring.
  driver().Port(1).keepFlowChars = false;
  ASSERT_TRUE(Open(1));
  linedrop::SerialPort& p = driver().Port(1);
  Arrive(1, linedrop::SerialDriver::Xoff);
  EXPECT_TRUE(p.xoffReceived);
  EXPECT_FALSE(p.txEnabled);
  // Waits in the ring while the transmitter is held; the arrival of XON alone sends it, without a
  // StartTransmit by the test.
  p.txBuffer[p.txHead++] = 'Q';
  Arrive(1, linedrop::SerialDriver::Xon);
  EXPECT_FALSE(p.xoffReceived);
  EXPECT_EQ(lines_[1]->sent, "Q");
  EXPECT_EQ(p.rxHead, 0);  // neither flow byte was stored
}

TEST_F(SerialTest, ThrottleWithXoffInWritesOrQueuesXoff) {
  driver().Port(1).xoffIn = true;
  driver().Port(1).rtsFlow = false;
  driver().Port(1).dtrFlow = true;
  ASSERT_TRUE(Open(1));
  linedrop::SerialPort& p = driver().Port(1);
  // Set by hand so that XOFF cannot go out at once and has to wait in pendingFlowChar.
  p.txIdle = false;  // a byte is still on its way out
  driver().ThrottleReceive(1);
  EXPECT_EQ(p.pendingFlowChar, linedrop::SerialDriver::Xoff);
  EXPECT_TRUE(lines_[1]->sent.empty());
  EXPECT_FALSE(uart(1).lineState().dtr);
  EXPECT_TRUE(uart(1).lineState().rts);
  driver().ThrottleReceive(1);  // once only
  // 0x01 and 0x0B come from the open and the third write lowers DTR; the second throttle adds
  // none.
  EXPECT_EQ(Writes(0x3FC).size(), 3u);

  // The next THRE interrupt sends it.
  machine().Out(0x3F9, 0x0D);
  machine().Out(0x3F9, 0x0F);
  EXPECT_EQ(lines_[1]->sent, "\x13");
  EXPECT_EQ(p.pendingFlowChar, 0);
}

TEST_F(SerialTest, CloseAllPortsRunsAtTheEndAndHandsOnToTheEarlierExitStep) {
  Boot(Board{});
  std::vector<std::string> order;
  // Boot has already run InitPorts, so it is called again after this step is set: the driver has
  // to find the step there in order to hand on to it.
  machine().SetExitStep([&order] { order.push_back("earlier"); });
  driver().InitPorts();
  ASSERT_TRUE(Open(1));
  ASSERT_TRUE(Open(4));
  const int status = machine().Run([&order] { order.push_back("program"); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"program", "earlier"}));
  EXPECT_FALSE(driver().Port(1).isOpen || driver().Port(4).isOpen);
  // Ports 1 and 4 sit on IRQs 4 and 3, so both bits are set again, as they were before the opens.
  EXPECT_EQ(machine().pic().imr(), 0xB8);
  EXPECT_TRUE(uart(4).lineState().dtr);
}

}  // namespace
