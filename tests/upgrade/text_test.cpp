// Numbers read from text and written with their sign.
#include "upgrade/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Numbers, LeadingValueAndSignedText) {
  EXPECT_EQ(upgrade::LeadingValue("42abc"), 42);
  EXPECT_EQ(upgrade::LeadingValue("  7"), 7);
  EXPECT_EQ(upgrade::LeadingValue("-3"), -3);
  EXPECT_EQ(upgrade::LeadingValue("2.5"), 2.5);
  EXPECT_EQ(upgrade::LeadingValue("x1"), 0);
  EXPECT_EQ(upgrade::LeadingValue(""), 0);
  EXPECT_EQ(upgrade::SignedText(0), " 0");
  EXPECT_EQ(upgrade::SignedText(77), " 77");
  EXPECT_EQ(upgrade::SignedText(-5), "-5");
}

}  // namespace
