// The 8259 model against what the chip does.
#include "platform/pc/pic.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace {

// Drives a PIC model through its two ports and its input lines, and checks which interrupt it
// offers next. A test raises an input with SetInput(irq, device, level), takes the vector with
// Acknowledge, which moves the request from IRR to ISR, and ends the service with an EOI written
// to port 0. Until that EOI, the in-service IRQ holds back itself and lower priorities, so the
// order of calls matters. The fixture clears the mask first, because a fresh model starts with
// some IRQs masked.
class PicTest : public ::testing::Test {
 protected:
  PicTest() { pic_.Write(1, 0x00); }  // everything unmasked unless a test masks
  void TearDown() override {
    if (HasFailure()) std::cout << "PIC at the end: " << pic_.Dump() << '\n';
  }
  pc::Pic pic_;
};

TEST_F(PicTest, DumpShowsEveryRegisterAndChangesNothing) {
  // Masks IRQs 0 and 5, neither of which is raised here, so 3 is acknowledged and 4 stays in IRR.
  pic_.Write(1, 0x21);
  pic_.SetInput(4, 0, true);
  pic_.SetInput(3, 0, true);
  EXPECT_EQ(pic_.Acknowledge(), 0x0B);
  pic_.Write(0, 0x0B);  // OCW3: read ISR
  const std::string dump = "IRR=0x10 ISR=0x08 IMR=0x21 base=0x08 read=ISR init=0";
  EXPECT_EQ(pic_.Dump(), dump);
  EXPECT_EQ(pic_.Dump(), dump);
  EXPECT_EQ(pic_.Read(0), 0x08);
}

TEST(PicStart, ComesUpAsTheBiosLeftIt) {
  pc::Pic pic;
  // 0xB8 has bits 3, 4, 5 and 7 set, so IRQ 3 is held back while IRQ 0 gets through.
  EXPECT_EQ(pic.Read(1), 0xB8);
  pic.SetInput(3, 0, true);
  EXPECT_FALSE(pic.HasPending());  // masked
  pic.SetInput(0, 0, true);
  ASSERT_TRUE(pic.HasPending());
  EXPECT_EQ(pic.Acknowledge(), 0x08);
}

TEST_F(PicTest, VectorIsBasePlusIrq) {
  pic_.SetInput(3, 0, true);
  EXPECT_EQ(pic_.Acknowledge(), 0x0B);
  // Non-specific EOI: without it IRQ 3 would stay in service and block the lower-priority 4.
  pic_.Write(0, 0x20);
  pic_.SetInput(4, 0, true);
  EXPECT_EQ(pic_.Acknowledge(), 0x0C);
}

TEST_F(PicTest, InputsAreEdgeTriggered) {
  pic_.SetInput(4, 0, true);
  EXPECT_EQ(pic_.Acknowledge(), 0x0C);
  pic_.Write(0, 0x20);
  EXPECT_FALSE(pic_.HasPending());  // still high, but no new edge
  pic_.SetInput(4, 0, false);
  EXPECT_FALSE(pic_.HasPending());
  pic_.SetInput(4, 0, true);
  EXPECT_TRUE(pic_.HasPending());
}

TEST_F(PicTest, SharedInputIsTheWiredOrOfItsDevices) {
  pic_.SetInput(4, 0, true);
  pic_.Acknowledge();
  pic_.Write(0, 0x20);
  pic_.SetInput(4, 1, true);  // the line was high already: no edge
  EXPECT_FALSE(pic_.HasPending());
  // Both devices must let go before the line falls; only then is the next rise an edge.
  pic_.SetInput(4, 0, false);
  pic_.SetInput(4, 1, false);
  pic_.SetInput(4, 1, true);
  EXPECT_TRUE(pic_.HasPending());
}

TEST_F(PicTest, RequestStaysLatchedWhileMaskedAndAfterTheInputFalls) {
  pic_.Write(1, 0x10);
  pic_.SetInput(4, 0, true);
  pic_.SetInput(4, 0, false);
  EXPECT_FALSE(pic_.HasPending());
  EXPECT_EQ(pic_.Read(0), 0x10);  // IRR
  pic_.Write(1, 0x00);
  ASSERT_TRUE(pic_.HasPending());
  EXPECT_EQ(pic_.Acknowledge(), 0x0C);
  EXPECT_EQ(pic_.irr(), 0x00);
}

TEST_F(PicTest, HigherPriorityNestsAndEoiEndsTheHighestInService) {
  pic_.SetInput(4, 0, true);
  pic_.SetInput(5, 0, true);
  EXPECT_EQ(pic_.Acknowledge(), 0x0C);  // 4 before 5
  EXPECT_FALSE(pic_.HasPending());      // 5 waits while 4 is in service
  pic_.SetInput(3, 0, true);
  EXPECT_EQ(pic_.Acknowledge(), 0x0B);  // 3 nests inside 4
  pic_.Write(0, 0x0B);                  // OCW3: read ISR
  EXPECT_EQ(pic_.Read(0), 0x18);
  pic_.Write(0, 0x20);  // ends 3, the highest in service
  EXPECT_EQ(pic_.isr(), 0x10);
  EXPECT_FALSE(pic_.HasPending());
  pic_.Write(0, 0x20);
  EXPECT_EQ(pic_.isr(), 0x00);
  EXPECT_EQ(pic_.Acknowledge(), 0x0D);
  // 0x60 is the specific EOI command, and the low three bits name the IRQ: 0x60 + 5.
  pic_.Write(0, 0x65);  // specific EOI for 5
  EXPECT_EQ(pic_.isr(), 0x00);
}

TEST_F(PicTest, InitialisationSetsTheVectorBaseAndClearsTheMask) {
  pic_.Write(1, 0xFF);
  // From here port 1 takes ICW2 to ICW4 in order, not the mask, until the sequence is complete.
  pic_.Write(0, 0x11);  // ICW1: edge, cascade, ICW4 follows
  pic_.Write(1, 0x50);  // ICW2
  EXPECT_FALSE(pic_.HasPending());
  pic_.Write(1, 0x04);  // ICW3
  pic_.Write(1, 0x01);  // ICW4
  EXPECT_EQ(pic_.Read(1), 0x00);
  pic_.SetInput(1, 0, true);
  EXPECT_EQ(pic_.Acknowledge(), 0x51);
}

}  // namespace
