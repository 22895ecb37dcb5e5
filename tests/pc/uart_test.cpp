// The UART model against what the 8250/16450 (and 16550A) do.
#include "platform/pc/uart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct LineRecorder : pc::LineBackend {
  std::vector<pc::LineState> states;
  std::string sent;
  void LineChanged(const pc::LineState& state) override { states.push_back(state); }
  void Transmit(std::uint8_t byte) override { sent += static_cast<char>(byte); }
};

enum Reg : std::uint16_t { kData = 0, kIer = 1, kIir = 2, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6 };

class UartTest : public ::testing::Test {
 protected:
  explicit UartTest(pc::Uart::Kind kind = pc::Uart::Kind::Uart16450)
      : uart_(kind, &line_, [this](bool level) { levels_.push_back(level); }) {}

  int Read(Reg r) { return uart_.Read(r); }
  void Write(Reg r, int value) { uart_.Write(r, static_cast<std::uint8_t>(value)); }

  LineRecorder line_;
  std::vector<bool> levels_;
  pc::Uart uart_;
};

TEST_F(UartTest, ResetStateHasAnEmptyTransmitterAndNothingPending) {
  EXPECT_EQ(Read(kIir), 0x01);
  EXPECT_EQ(Read(kLsr), 0x60);
  EXPECT_EQ(Read(kIer), 0x00);
  EXPECT_EQ(Read(kMcr), 0x00);
  EXPECT_TRUE(levels_.empty());
}

TEST_F(UartTest, InterruptIdentificationFollowsThePriorities) {
  Write(kMcr, 0x08);
  Write(kIer, 0x0F);  // THRE comes up at once: THR is empty
  uart_.SetModemInputs({true, false, false, false});
  uart_.Receive('A');
  uart_.Receive('B');  // overrun: a line-status event too
  EXPECT_EQ(Read(kIir), 0x06);
  EXPECT_EQ(Read(kLsr) & 0x03, 0x03);  // OE and DR; the read clears OE
  EXPECT_EQ(Read(kIir), 0x04);
  EXPECT_EQ(Read(kData), 'B');
  EXPECT_EQ(Read(kIir), 0x02);  // this read clears the THRE interrupt
  EXPECT_EQ(Read(kIir), 0x00);
  EXPECT_EQ(Read(kMsr), 0x11);  // CTS and its delta; the read clears the delta
  EXPECT_EQ(Read(kIir), 0x01);
  EXPECT_EQ(Read(kMsr), 0x10);
  EXPECT_EQ(levels_, (std::vector<bool>{true, false}));
}

TEST_F(UartTest, ReadingIirClearsThreOnlyWhenItIsTheSource) {
  Write(kIer, 0x03);
  uart_.Receive('x');
  EXPECT_EQ(Read(kIir), 0x04);
  EXPECT_EQ(Read(kIir), 0x04);
  Read(kData);
  EXPECT_EQ(Read(kIir), 0x02);  // still pending behind the received byte
  EXPECT_EQ(Read(kIir), 0x01);
}

TEST_F(UartTest, ThreIsRaisedByEnablingItAndByEachByteThatMovesOut) {
  Write(kIer, 0x02);
  EXPECT_EQ(Read(kIir), 0x02);
  EXPECT_EQ(Read(kIir), 0x01);
  Write(kIer, 0x02);  // already enabled: no new interrupt
  EXPECT_EQ(Read(kIir), 0x01);
  Write(kData, 'h');
  EXPECT_EQ(line_.sent, "h");
  EXPECT_EQ(Read(kLsr) & 0x60, 0x60);
  EXPECT_EQ(Read(kIir), 0x02);
  Write(kIer, 0x00);
  Write(kData, 'i');
  EXPECT_EQ(Read(kIir), 0x01);  // ETBEI off: no interrupt, though THR is empty again
}

TEST_F(UartTest, LineStatusReadClearsErrorsAndBreakComesWithFramingError) {
  Write(kIer, 0x05);
  uart_.Receive('p', true, false);
  EXPECT_EQ(Read(kIir), 0x06);
  EXPECT_EQ(Read(kLsr), 0x65);  // THRE, TEMT, PE, DR
  EXPECT_EQ(Read(kLsr), 0x61);  // PE gone, DR stays until RBR is read
  EXPECT_EQ(Read(kIir), 0x04);
  Read(kData);
  uart_.ReceiveBreak();
  EXPECT_EQ(Read(kLsr), 0x79);  // BI, FE, DR
  EXPECT_EQ(Read(kData), 0x00);
  EXPECT_EQ(Read(kIir), 0x01);
}

TEST_F(UartTest, ModemStatusDeltasAndTheTrailingEdgeOfRing) {
  Write(kIer, 0x08);
  uart_.SetModemInputs({false, true, true, true});
  EXPECT_EQ(Read(kMsr), 0xEA);  // DSR, RI, DCD and the deltas of DSR and DCD
  EXPECT_EQ(Read(kIir), 0x01);
  uart_.SetModemInputs({false, true, false, true});
  EXPECT_EQ(Read(kIir), 0x00);
  EXPECT_EQ(Read(kMsr), 0xA4);  // TERI: RI went off
  EXPECT_EQ(Read(kMsr), 0xA0);
}

TEST_F(UartTest, Out2GatesTheIrqOutput) {
  Write(kIer, 0x02);
  EXPECT_TRUE(levels_.empty());
  EXPECT_FALSE(uart_.irqLevel());
  Write(kMcr, 0x08);
  EXPECT_EQ(levels_, std::vector<bool>{true});
  Write(kMcr, 0x03);
  EXPECT_EQ(levels_, (std::vector<bool>{true, false}));
  EXPECT_EQ(Read(kIir), 0x02);  // the chip still has its interrupt pending
}

TEST_F(UartTest, DlabSwitchesRegistersZeroAndOneToTheDivisor) {
  Write(kIer, 0x0F);
  Write(kLcr, 0x80);
  Write(kIer, 0x01);
  Write(kData, 0x80);
  EXPECT_EQ(Read(kIer), 0x01);
  EXPECT_EQ(Read(kData), 0x80);
  EXPECT_TRUE(line_.sent.empty());
  EXPECT_TRUE(line_.states.empty());  // nothing for the line while DLAB is open
  Write(kLcr, 0x1B);
  EXPECT_EQ(Read(kIer), 0x0F);
  ASSERT_EQ(line_.states.size(), 1u);
  EXPECT_EQ(line_.states[0].divisor, 384);
  EXPECT_EQ(line_.states[0].format, 0x1B);
}

TEST_F(UartTest, ModemControlOutputsReachTheLine) {
  Write(kMcr, 0x01);
  Write(kMcr, 0x0B);
  Write(kMcr, 0x0A);
  ASSERT_EQ(line_.states.size(), 3u);
  EXPECT_TRUE(line_.states[0].dtr && !line_.states[0].rts);
  EXPECT_TRUE(line_.states[1].dtr && line_.states[1].rts);
  EXPECT_TRUE(!line_.states[2].dtr && line_.states[2].rts);
  EXPECT_EQ(Read(kMcr), 0x0A);
  Write(kMcr, 0xEA);
  EXPECT_EQ(Read(kMcr), 0x0A);  // bits 5-7 do not exist
}

TEST_F(UartTest, LoopbackTurnsTheOutputsBackIntoTheInputs) {
  Write(kMcr, 0x1B);  // loop, OUT2, RTS, DTR
  EXPECT_FALSE(uart_.lineState().dtr || uart_.lineState().rts);
  EXPECT_EQ(Read(kMsr) & 0xF0, 0xB0);  // CTS, DSR, DCD from RTS, DTR, OUT2
  Write(kData, 'L');
  EXPECT_TRUE(line_.sent.empty());
  EXPECT_EQ(Read(kData), 'L');
  uart_.Receive('z');  // the serial input is cut off
  EXPECT_EQ(Read(kLsr) & 0x01, 0);
}

class Uart16550Test : public UartTest {
 protected:
  Uart16550Test() : UartTest(pc::Uart::Kind::Uart16550A) {}
};

TEST_F(Uart16550Test, EnabledFifosShowInTheTopBitsOfIir) {
  EXPECT_EQ(Read(kIir), 0x01);
  Write(kIir, 0x01);
  EXPECT_EQ(Read(kIir), 0xC1);
  Write(kIir, 0x00);
  EXPECT_EQ(Read(kIir), 0x01);
}

TEST_F(UartTest, A16450HasNoFifoControlRegister) {
  Write(kIir, 0x01);
  EXPECT_EQ(Read(kIir), 0x01);
}

}  // namespace
