// Numbers read from text and written with their sign; blanks trimmed.
#include "upgrade/rules/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

// LeadingValue stops at the first character that cannot continue the number, and text without a
// number in front gives 0 instead of a failure. SignedText puts a blank where a negative number
// has its minus.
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

// NearestWhole answers as nearbyint does in the default rounding mode: halves
// to the even neighbour, the sign of a zero kept, huge, infinite and NaN
// values as they are.
TEST(Numbers, NearestWholeRoundsAsNearbyint) {
  // Besides the halves, the list holds the double just below 0.5, where adding 0.5 and rounding
  // down would wrongly give 1. It also holds values on both sides of 4503599627370496 (2^52), from
  // which on a double has no fraction.
  const double cases[] = {0.0,
                          -0.0,
                          0.5,
                          1.5,
                          2.5,
                          -0.5,
                          -1.5,
                          -2.5,
                          38.5,
                          37.5,
                          0.49999999999999994,
                          -0.49999999999999994,
                          1e15 + 0.5,
                          4503599627370495.5,
                          4503599627370496.0,
                          9007199254740993.0,
                          1e300,
                          -1e300,
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::denorm_min()};
  for (const double value : cases) {
    SCOPED_TRACE(value);
    const double expected = std::nearbyint(value);
    EXPECT_EQ(upgrade::NearestWhole(value), expected);
    // EXPECT_EQ takes 0.0 and -0.0 as equal, so the sign is compared apart: -0.5 must give -0.0.
    EXPECT_EQ(std::signbit(upgrade::NearestWhole(value)), std::signbit(expected));
  }
  EXPECT_TRUE(std::isnan(upgrade::NearestWhole(std::numeric_limits<double>::quiet_NaN())));
  // A fixed seed draws the same values in each run, so a failure can be repeated.
  std::mt19937_64 random(27);
  std::uniform_real_distribution<double> wide(-1e6, 1e6);
  for (int i = 0; i < 100000; ++i) {
    // Even turns give multiples of one half from -1024 to 1023.5, so that ties come up often;
    // random numbers from the wide range would hardly ever hit one.
    const double value =
        i % 2 ? wide(random) : std::ldexp(static_cast<double>(random() % 4096), -1) - 1024;
    ASSERT_EQ(upgrade::NearestWhole(value), std::nearbyint(value)) << value;
  }
  // The screen's centring of odd lengths: 38.5 and 37.5 both go to 38.
  EXPECT_EQ(upgrade::CenterColumn(1), 38);
  EXPECT_EQ(upgrade::CenterColumn(3), 38);
  EXPECT_EQ(upgrade::CenterColumn(2), 38);
  // Length 5 gives 36.5, whose even neighbour is 36.
  EXPECT_EQ(upgrade::CenterColumn(5), 36);
}

TEST(TrimBlanks, OnlyOuterBlanksGo) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  // Only the blank counts as one: tabs stay, and so does the blank inside a name.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"LAN", "LAN"},
      {" LAN", "LAN"},
      {"LAN  ", "LAN"},
      {"  JO BOB ", "JO BOB"},
      {"\tLAN\t", "\tLAN\t"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(upgrade::TrimBlanks(c.text), c.trimmed) << "text '" << c.text << "'";
}

}  // namespace
