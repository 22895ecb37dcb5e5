// Numbers read from text and written with their sign; blanks trimmed.
#include "upgrade/rules/text.h"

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

TEST(TrimBlanks, OnlyOuterBlanksGo) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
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
