// The bulk scans of text, against the plain answers they must give: the wide
// loops are checked where their blocks begin and end, where most faults of
// such loops hide.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>

#include "platform/dos/dos.h"

namespace gttest {
namespace {

// The plain rule: every LF right after a CR, every CR right before an LF
// except a last CR, no Ctrl-Z.
bool PlainCrLfOnly(std::string_view bytes, bool crBefore) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == dos::CtrlZ) return false;
    const bool afterCr = i == 0 ? crBefore : bytes[i - 1] == '\r';
    if ((c == '\n') != afterCr) return false;
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] != '\n') return false;
  }
  return true;
}

TEST(ScanTest, FindTextAnswersAsFind) {
  using namespace std::string_literals;
  const struct {
    std::string text, wanted;
  } cases[] = {
      {"", ""},
      {"abc", ""},
      {"", "a"},
      {"ab", "abc"},
      {"<< JOHN SMITH >>", "<< JOHN SMITH >>"},
      {"<<<<<< JOHN SMITH >>>>>>", "<< JOHN SMITH >>"},
      {"<< JOHN SMITH >\r\n<< JOHN SMITH >>", "<< JOHN SMITH >>"},
      {"<< JOHN SMYTH >> << JOHN SMITH >>", "<< JOHN SMITH >>"},
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx<>", "<>"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "aab"},
      {"nul\0in\0side"s, "\0side"s},
      {"\xff\xfe\x80 high bytes \xff", "\xff"},
      {"\xff\xfe\x80 high bytes \xfe\x80", " high bytes \xfe\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.wanted);
    EXPECT_EQ(dos::FindText(c.text, c.wanted), std::string_view(c.text).find(c.wanted));
  }
  // The text wanted at every place of every length around the blocks of 16
  // and 32 bytes, and its first and last bytes scattered as decoys.
  const std::string wanted = "<< A B >>";
  for (std::size_t length = 0; length <= 100; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      std::string text(length, '<');
      for (std::size_t i = 0; i < length; i += 3) text[i] = '>';
      if (at + wanted.size() <= length) text.replace(at, wanted.size(), wanted);
      SCOPED_TRACE(::testing::Message() << "length " << length << " at " << at);
      ASSERT_EQ(dos::FindText(text, wanted), std::string_view(text).find(wanted));
      ASSERT_EQ(dos::FindText(text, "<>"), std::string_view(text).find("<>"));
    }
  }
}

// The first line end or Ctrl-Z, each of them at every place of every length
// around the blocks of 8 and 16 bytes.
TEST(ScanTest, FindLineEndAnswersAsThePlainLoop) {
  for (const char end : {'\r', '\n', dos::CtrlZ}) {
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string text(length, 'a');
        if (at < length) text[at] = end;
        if (at + 3 < length) text[at + 3] = '\n';  // a later one is not the first
        SCOPED_TRACE(::testing::Message()
                     << "end " << int{end} << " length " << length << " at " << at);
        const char* begin = text.data();
        ASSERT_EQ(dos::FindLineEnd(begin, begin + length) - begin,
                  static_cast<std::ptrdiff_t>(std::min(at, length)));
      }
    }
  }
}

TEST(ScanTest, CrLfOnlyAnswersAsThePlainRule) {
  const struct {
    std::string bytes;
    bool crBefore;
    bool expected;
  } cases[] = {
      {"", false, true},
      {"", true, true},
      {"\n", true, true},
      {"\n", false, false},
      {"a", true, false},
      {"line\r\n", false, true},
      {"line\r", false, true},
      {"line\n", false, false},
      {"line\r\r\n", false, false},
      {"line\x1A\r\n", false, false},
      {std::string(31, 'a') + "\r\n", false, true},
      {std::string(31, 'a') + "\r" + "b", false, false},
      {std::string(32, 'a') + "\n", false, false},
      {std::string(15, 'a') + "\r\n" + std::string(15, 'a') + "\r\n", false, true},
      {std::string(63, 'a') + "\x1A", false, false},
      {std::string(64, 'a'), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes.size() << " bytes, cr before " << c.crBefore);
    EXPECT_EQ(dos::CrLfOnly(c.bytes, c.crBefore), c.expected);
    EXPECT_EQ(PlainCrLfOnly(c.bytes, c.crBefore), c.expected);
  }
  // CR LF lines with one fault placed at every byte of the first blocks.
  std::string lines;
  while (lines.size() < 100) lines += "Yes, I have a modem\r\n";
  for (std::size_t at = 0; at < lines.size(); ++at) {
    for (const char fault : {'\r', '\n', dos::CtrlZ, 'x'}) {
      std::string bytes = lines;
      bytes[at] = fault;
      for (const bool crBefore : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "fault " << int{fault} << " at " << at);
        ASSERT_EQ(dos::CrLfOnly(bytes, crBefore), PlainCrLfOnly(bytes, crBefore));
      }
    }
  }
  // Random bytes that are mostly line ends.
  std::mt19937 random(27);
  const char alphabet[] = {'\r', '\n', '\r', '\n', 'a', dos::CtrlZ};
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(random() % 80, 'a');
    for (char& c : bytes)
      c = random() % 8 == 0 ? alphabet[random() % 6] : (random() % 2 ? '\r' : '\n');
    // Half of them made whole CR LF lines.
    if (round % 2 == 0) {
      std::string whole;
      for (std::size_t i = 0; i < bytes.size(); ++i) whole += bytes[i] == '\n' ? "\r\n" : "a";
      bytes = whole;
    }
    const bool crBefore = round % 3 == 0;
    ASSERT_EQ(dos::CrLfOnly(bytes, crBefore), PlainCrLfOnly(bytes, crBefore)) << round;
  }
}

}  // namespace
}  // namespace gttest
