// The UART model against what the 8250/16450 (and 16550A) do.
#include "platform/pc/uart.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

struct LineRecorder : pc::LineBackend {
  std::vector<pc::LineState> states;
  std::string sent;
  void LineChanged(const pc::LineState& state) override { states.push_back(state); }
  void Transmit(std::uint8_t byte) override { sent += static_cast<char>(byte); }
};

enum Reg : std::uint16_t { Data = 0, Ier = 1, Iir = 2, Lcr = 3, Mcr = 4, Lsr = 5, Msr = 6 };

class UartTest : public ::testing::Test {
 protected:
  explicit UartTest(pc::Uart::Kind kind = pc::Uart::Kind::Uart16450)
      : uart_(kind, &line_, [this](bool level) { levels_.push_back(level); }) {}

  int Read(Reg r) { return uart_.Read(r); }
  void Write(Reg r, int value) { uart_.Write(r, static_cast<std::uint8_t>(value)); }

  void TearDown() override {
    if (HasFailure()) std::cout << "UART at the end: " << uart_.Dump() << '\n';
  }

  LineRecorder line_;
  std::vector<bool> levels_;
  pc::Uart uart_;
};

TEST_F(UartTest, DumpShowsEveryRegisterAndClearsNothing) {
  Write(Lcr, 0x80);
  Write(Data, 0x80);
  Write(Ier, 0x01);
  Write(Lcr, 0x03);
  Write(Mcr, 0x0B);
  Write(Ier, 0x0F);
  uart_.Write(7, 0x5A);
  uart_.SetModemInputs({true, false, false, true});
  uart_.Receive('A', true, false);
  const std::string dump =
      "RBR=0x41 IER=0x0f IIR=0x06 LCR=0x03 MCR=0x0b LSR=0x65 MSR=0x99 SCR=0x5a DLL=0x80 DLM=0x01 "
      "thre-pending=1 fifo=0 irq=1";
  EXPECT_EQ(uart_.Dump(), dump);
  EXPECT_EQ(uart_.Dump(), dump);  // no read side effects: LSR errors and MSR deltas stay
  EXPECT_EQ(Read(Lsr), 0x65);
  EXPECT_EQ(Read(Msr), 0x99);
}

TEST_F(UartTest, ResetStateHasAnEmptyTransmitterAndNothingPending) {
  EXPECT_EQ(Read(Iir), 0x01);
  EXPECT_EQ(Read(Lsr), 0x60);
  EXPECT_EQ(Read(Ier), 0x00);
  EXPECT_EQ(Read(Mcr), 0x00);
  EXPECT_TRUE(levels_.empty());
}

TEST_F(UartTest, InterruptIdentificationFollowsThePriorities) {
  Write(Mcr, 0x08);
  Write(Ier, 0x0F);  // THRE comes up at once: THR is empty
  uart_.SetModemInputs({true, false, false, false});
  uart_.Receive('A');
  uart_.Receive('B');  // overrun: a line-status event too
  EXPECT_EQ(Read(Iir), 0x06);
  EXPECT_EQ(Read(Lsr) & 0x03, 0x03);  // OE and DR; the read clears OE
  EXPECT_EQ(Read(Iir), 0x04);
  EXPECT_EQ(Read(Data), 'B');
  EXPECT_EQ(Read(Iir), 0x02);  // this read clears the THRE interrupt
  EXPECT_EQ(Read(Iir), 0x00);
  EXPECT_EQ(Read(Msr), 0x11);  // CTS and its delta; the read clears the delta
  EXPECT_EQ(Read(Iir), 0x01);
  EXPECT_EQ(Read(Msr), 0x10);
  EXPECT_EQ(levels_, (std::vector<bool>{true, false}));
}

TEST_F(UartTest, ReadingIirClearsThreOnlyWhenItIsTheSource) {
  Write(Ier, 0x03);
  uart_.Receive('x');
  EXPECT_EQ(Read(Iir), 0x04);
  EXPECT_EQ(Read(Iir), 0x04);
  Read(Data);
  EXPECT_EQ(Read(Iir), 0x02);  // still pending behind the received byte
  EXPECT_EQ(Read(Iir), 0x01);
}

TEST_F(UartTest, ThreIsRaisedByEnablingItAndByEachByteThatMovesOut) {
  Write(Ier, 0x02);
  EXPECT_EQ(Read(Iir), 0x02);
  EXPECT_EQ(Read(Iir), 0x01);
  Write(Ier, 0x02);  // already enabled: no new interrupt
  EXPECT_EQ(Read(Iir), 0x01);
  Write(Data, 'h');
  EXPECT_EQ(line_.sent, "h");
  EXPECT_EQ(Read(Lsr) & 0x60, 0x60);
  EXPECT_EQ(Read(Iir), 0x02);
  Write(Ier, 0x00);
  Write(Data, 'i');
  EXPECT_EQ(Read(Iir), 0x01);  // ETBEI off: no interrupt, though THR is empty again
}

TEST_F(UartTest, LineStatusReadClearsErrorsAndBreakComesWithFramingError) {
  Write(Ier, 0x05);
  uart_.Receive('p', true, false);
  EXPECT_EQ(Read(Iir), 0x06);
  EXPECT_EQ(Read(Lsr), 0x65);  // THRE, TEMT, PE, DR
  EXPECT_EQ(Read(Lsr), 0x61);  // PE gone, DR stays until RBR is read
  EXPECT_EQ(Read(Iir), 0x04);
  Read(Data);
  uart_.ReceiveBreak();
  EXPECT_EQ(Read(Lsr), 0x79);  // BI, FE, DR
  EXPECT_EQ(Read(Data), 0x00);
  EXPECT_EQ(Read(Iir), 0x01);
}

TEST_F(UartTest, ModemStatusDeltasAndTheTrailingEdgeOfRing) {
  Write(Ier, 0x08);
  uart_.SetModemInputs({false, true, true, true});
  EXPECT_EQ(Read(Msr), 0xEA);  // DSR, RI, DCD and the deltas of DSR and DCD
  EXPECT_EQ(Read(Iir), 0x01);
  uart_.SetModemInputs({false, true, false, true});
  EXPECT_EQ(Read(Iir), 0x00);
  EXPECT_EQ(Read(Msr), 0xA4);  // TERI: RI went off
  EXPECT_EQ(Read(Msr), 0xA0);
}

TEST_F(UartTest, Out2GatesTheIrqOutput) {
  Write(Ier, 0x02);
  EXPECT_TRUE(levels_.empty());
  EXPECT_FALSE(uart_.irqLevel());
  Write(Mcr, 0x08);
  EXPECT_EQ(levels_, std::vector<bool>{true});
  Write(Mcr, 0x03);
  EXPECT_EQ(levels_, (std::vector<bool>{true, false}));
  EXPECT_EQ(Read(Iir), 0x02);  // the chip still has its interrupt pending
}

TEST_F(UartTest, DlabSwitchesRegistersZeroAndOneToTheDivisor) {
  Write(Ier, 0x0F);
  Write(Lcr, 0x80);
  Write(Ier, 0x01);
  Write(Data, 0x80);
  EXPECT_EQ(Read(Ier), 0x01);
  EXPECT_EQ(Read(Data), 0x80);
  EXPECT_TRUE(line_.sent.empty());
  EXPECT_TRUE(line_.states.empty());  // nothing for the line while DLAB is open
  Write(Lcr, 0x1B);
  EXPECT_EQ(Read(Ier), 0x0F);
  ASSERT_EQ(line_.states.size(), 1u);
  EXPECT_EQ(line_.states[0].divisor, 384);
  EXPECT_EQ(line_.states[0].format, 0x1B);
}

TEST_F(UartTest, ModemControlOutputsReachTheLine) {
  Write(Mcr, 0x01);
  Write(Mcr, 0x0B);
  Write(Mcr, 0x0A);
  ASSERT_EQ(line_.states.size(), 3u);
  EXPECT_TRUE(line_.states[0].dtr && !line_.states[0].rts);
  EXPECT_TRUE(line_.states[1].dtr && line_.states[1].rts);
  EXPECT_TRUE(!line_.states[2].dtr && line_.states[2].rts);
  EXPECT_EQ(Read(Mcr), 0x0A);
  Write(Mcr, 0xEA);
  EXPECT_EQ(Read(Mcr), 0x0A);  // bits 5-7 do not exist
}

TEST_F(UartTest, LoopbackTurnsTheOutputsBackIntoTheInputs) {
  Write(Mcr, 0x1B);  // loop, OUT2, RTS, DTR
  EXPECT_FALSE(uart_.lineState().dtr || uart_.lineState().rts);
  EXPECT_EQ(Read(Msr) & 0xF0, 0xB0);  // CTS, DSR, DCD from RTS, DTR, OUT2
  Write(Data, 'L');
  EXPECT_TRUE(line_.sent.empty());
  EXPECT_EQ(Read(Data), 'L');
  uart_.Receive('z');  // the serial input is cut off
  EXPECT_EQ(Read(Lsr) & 0x01, 0);
}

class Uart16550Test : public UartTest {
 protected:
  Uart16550Test() : UartTest(pc::Uart::Kind::Uart16550A) {}
};

TEST_F(Uart16550Test, EnabledFifosShowInTheTopBitsOfIir) {
  EXPECT_EQ(Read(Iir), 0x01);
  Write(Iir, 0x01);
  EXPECT_EQ(Read(Iir), 0xC1);
  Write(Iir, 0x00);
  EXPECT_EQ(Read(Iir), 0x01);
}

TEST_F(UartTest, A16450HasNoFifoControlRegister) {
  Write(Iir, 0x01);
  EXPECT_EQ(Read(Iir), 0x01);
}

}  // namespace
