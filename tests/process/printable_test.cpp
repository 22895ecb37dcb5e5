// Outside bytes on a terminal or standard error: every control a terminal
// may act on (C0, DEL, C1 as bytes and as code points, bidi controls) and
// every byte of no well-formed UTF-8 is shown as text; the rest stands.
#include "platform/process/printable.h"

#include <gtest/gtest.h>

namespace {

TEST(Printable, ShowsEveryControlAsText) {
  const struct {
    std::string bytes, shown;
  } cases[] = {
      {"D:\\GT\\USER.CTL", "D:\\GT\\USER.CTL"},                  // backslashes stand
      {"caf\xC3\xA9 \xE2\x94\x80", "caf\xC3\xA9 \xE2\x94\x80"},  // UTF-8 text stands
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1B[2J\x07\r\n\x7F", "\\x1B[2J\\x07\\x0D\\x0A\\x7F"},
      {"\x9B"
       "31m",
       "\\x9B31m"},  // a C1 CSI as a byte
      {"\xC2\x9B"
       "31m",
       "\\u009B31m"},  // and as a code point
      {"\xC2\x85\xC2\x80\xC2\x9F", "\\u0085\\u0080\\u009F"},
      {"x\xE2\x80\xAEtxt.exe", "x\\u202Etxt.exe"},  // right-to-left override
      {"\xE2\x80\xAA\xE2\x80\xAD\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C",
       "\\u202A\\u202D\\u2066\\u2069\\u200E\\u200F\\u061C"},
      {"\xE2\x80\xAF", "\xE2\x80\xAF"},     // a neighbour that is no control
      {"\xC0\x9B", "\\xC0\\x9B"},           // overlong: no UTF-8
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // a surrogate: no UTF-8
      {"\xE2\x80", "\\xE2\\x80"},           // cut short
      {"\xFF\xA0", "\\xFF\\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(process::Printable(c.bytes), c.shown) << c.shown;
}

// A path of this machine in a line gets "/" throughout; a DOS path, and a
// word that only holds a "/" further on, stand as they are.
TEST(OneSpelling, LinuxPathsWithOneSeparator) {
  const struct {
    std::string line, shown;
  } cases[] = {
      {"/srv/bbs/GT\\GTUSER.BBS: the caller", "/srv/bbs/GT/GTUSER.BBS: the caller"},
      {"D:\\GT\\USER.CTL is /srv/bbs/GT\\USER.CTL", "D:\\GT\\USER.CTL is /srv/bbs/GT/USER.CTL"},
      {"a/b\\c and x\\/y", "a/b\\c and x\\/y"},
      {"'/srv/GT \\X' (/a\\b) \"/c\\d\" GTPATH=/e\\f", "'/srv/GT \\X' (/a/b) \"/c/d\" GTPATH=/e/f"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(process::OneSpelling(c.line), c.shown) << c.line;
}

}  // namespace
