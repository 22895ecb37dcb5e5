// The spool's file formats: the checks of a request's bytes, the status
// record, and GTDOOR.COM's copy of the layouts (door/dos/layout.inc).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "door/config.h"
#include "door/protocol.h"
#include "platform/console/image.h"
#include "tests/door/door_support.h"

namespace {

using namespace doortest;

// A request is five lines, each ended by CR LF: the magic, the node, the id as eight hex digits,
// the program and the tail. The node is compared as a number, so "02" passes for node 2, and the
// program's name matches in lower case too.
TEST(CheckRequest, AGoodRequestGivesItsWords) {
  std::optional<std::uint32_t> id;
  const auto c =
      door::CheckRequest("GTDOOR1\r\n02\r\n00C0FFEE\r\nquorvane\r\n 5  A B 3 \r\n", 2, &id);
  ASSERT_TRUE(c.request) << c.reason;
  EXPECT_EQ(c.request->node, 2);
  EXPECT_EQ(c.request->id, 0xC0FFEEu);
  EXPECT_EQ(c.request->program, Program::Quorvane);
  // The tail as the host gave it: the blanks before, between and after.
  EXPECT_EQ(c.request->tail, " 5  A B 3 ");
  EXPECT_EQ(id, 0xC0FFEEu);
  // An empty tail is still a line of its own: the last CR LF makes it the fifth, and without it
  // the request would be refused for its line count. A caller that doesn't want the id may pass
  // null.
  const auto empty = door::CheckRequest("GTDOOR1\r\n1\r\n00000001\r\nLINEDROP\r\n\r\n", 1, nullptr);
  ASSERT_TRUE(empty.request) << empty.reason;
  EXPECT_TRUE(empty.request->tail.empty());
  const auto tabs =
      door::CheckRequest("GTDOOR1\r\n1\r\n00000001\r\nQUORVANE\r\n\t5\tA B 1 \r\n", 1, nullptr);
  ASSERT_TRUE(tabs.request) << tabs.reason;
  EXPECT_EQ(tabs.request->tail, "\t5\tA B 1 ");
  // Signs and a few marks are allowed in a word, $ among them, so the refusal of $(reboot) below
  // doesn't rest on the $ alone.
  const auto hex =
      door::CheckRequest("GTDOOR1\r\n1\r\n00000001\r\nLINEDROP\r\n$2 -1 +3 !a\r\n", 1, nullptr);
  EXPECT_TRUE(hex.request) << hex.reason;
}

// Each refusal, and whether its id is known (so that it can be told).
TEST(CheckRequest, RefusesWhatGtdoorComNeverWrites) {
  // Magic, node and id are good here, so a case built on this head fails only at what follows it,
  // and its id 0xABCD must still come out.
  const std::string head = "GTDOOR1\r\n1\r\n0000ABCD\r\n";
  struct Case {
    std::string bytes;
    std::string reason;
    // False where the bytes fail at the magic, the node or the id. A node that doesn't fit the
    // file counts as well, though the id after it is well formed.
    bool idKnown = true;
  };
  // The limits are tried one step over: 9 words against 8, 17 characters against 16, 127 tail
  // bytes against 126. The case with the NUL gives its length, 20 (10 for the program's line, 8 up
  // to and with the NUL, 2 for CR LF), because a plain literal would be cut at the NUL.
  const Case cases[] = {
      {head + "QUORVANE\r\n5 A B 3\r\n" + std::string(300, ' '), "oversized"},
      {std::string(300, 'x'), "oversized", false},
      {head + "QUORVANE\r\n", "lines, not 5"},
      {head + "QUORVANE\r\n5 A B 3\r\nextra\r\n", "lines, not 5"},
      {head + "QUORVANE\r\n5 A B 3", "no end"},
      {"GTDOOR2\r\n1\r\n0000ABCD\r\nQUORVANE\r\n5\r\n", "not a door request", false},
      {"GTDOOR1\r\n2\r\n0000ABCD\r\nQUORVANE\r\n5\r\n", "node 2 in the file of node 1", false},
      {"GTDOOR1\r\nx\r\n0000ABCD\r\nQUORVANE\r\n5\r\n", "bad node", false},
      {"GTDOOR1\r\n1\r\n0000ABCG\r\nQUORVANE\r\n5\r\n", "bad id", false},
      {"GTDOOR1\r\n1\r\nABCD\r\nQUORVANE\r\n5\r\n", "bad id", false},
      {head + std::string("QUORVANE\r\n5 A B 3\0\r\n", 20), "a NUL byte"},
      {head + "QUOR\x01VANE\r\n5 A B 3\r\n", "a control byte"},
      {head + "SH\r\n-c reboot\r\n", "only QUORVANE and LINEDROP"},
      {head + "/usr/bin/quorvane\r\n5\r\n", "only QUORVANE and LINEDROP"},
      {head + "QUORVANE\r\n5 A B ..\\..\\X\r\n", "path characters"},
      {head + "QUORVANE\r\n5/ A B 3\r\n", "path characters"},
      {head + "QUORVANE\r\nC:X A B 3\r\n", "path characters"},
      {head + "QUORVANE\r\n5 A B 3;reboot\r\n", "may not hold"},
      {head + "QUORVANE\r\n5 A B $(reboot)\r\n", "may not hold"},
      {head + "QUORVANE\r\nGTPATH=X 5 A B\r\n", "may not hold"},
      {head + "QUORVANE\r\n5\x1b[2J A B 3\r\n", "may not hold"},
      {head + "QUORVANE\r\n5 A\x82 B 3\r\n", "non-ASCII"},
      {head + "QUORVANE\r\n5 A\rB 3\r\n", "bare CR"},
      {head + "QUORVANE\r\n1 2 3 4 5 6 7 8 9\r\n", "more than 8 words"},
      {head + "QUORVANE\r\n12345678901234567 A B 3\r\n", "longer than 16"},
      {head + "QUORVANE\r\n5\t12345678901234567\r\n", "longer than 16"},
      {head + "QUORVANE\r\n" + std::string(127, ' ') + "\r\n", "tail longer than 126"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Fresh for each case, so that an id left from the case before can't pass for this one's.
    std::optional<std::uint32_t> id;
    const auto checked = door::CheckRequest(c.bytes, 1, &id);
    EXPECT_FALSE(checked.request);
    // Only a part of the reason is compared, since the full text may carry details such as the
    // number of lines found.
    EXPECT_NE(checked.reason.find(c.reason), std::string::npos) << checked.reason;
    EXPECT_EQ(id.has_value(), c.idKnown);
    if (c.idKnown) {
      EXPECT_EQ(id, 0xABCDu);
    }
  }
}

// The name needs exactly two digits and matches in either case. NODE00.REQ gives 0, not an empty
// result, so a caller has to tell node 0 from no node.
TEST(RequestNode, OnlyTheRequestNamesOfNodes) {
  EXPECT_EQ(door::RequestNode("NODE07.REQ"), 7);
  EXPECT_EQ(door::RequestNode("node12.req"), 12);
  EXPECT_EQ(door::RequestNode("NODE00.REQ"), 0);
  for (const char* name :
       {"NODE7.REQ", "NODE07.TMP", "NODE07.REQ~", "XODE07.REQ", "NODE0A.REQ", "..", ""})
    EXPECT_FALSE(door::RequestNode(name)) << name;
}

// Numbers lie low byte first, as the DOS side reads them: the heartbeat 0x0506 is stored as 06 05.
// The text starts at byte 16 of the 80.
TEST(StatusRecord, HasItsFieldsAtTheirOffsets) {
  const std::string r =
      door::StatusRecord({0x11223344, door::StatusEnded, 2, 0x0506, "why\x01", 0x0A0B0C0D});
  ASSERT_EQ(r.size(), 80u);
  EXPECT_EQ(r.substr(0, 4), "GTDS");
  EXPECT_EQ(r.substr(4, 4), std::string("\x44\x33\x22\x11", 4));
  EXPECT_EQ(r[8], 2);
  EXPECT_EQ(r[9], 2);
  EXPECT_EQ(r.substr(10, 2), "\x06\x05");
  EXPECT_EQ(r.substr(12, 4), "\x0D\x0C\x0B\x0A");
  // The control byte 1 is stored as a question mark and a NUL follows the text. The length 5 keeps
  // that NUL in the comparison.
  EXPECT_EQ(r.substr(16, 5), std::string("why?\0", 5));
  const auto back = door::ParseStatus(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, 0x11223344u);
  EXPECT_EQ(back->heartbeat, 0x0506);
  EXPECT_EQ(back->text, "why?");
  EXPECT_EQ(back->startTime, 0x0A0B0C0Du);
  // One byte short of a record is refused, so a partly read status never parses.
  EXPECT_FALSE(door::ParseStatus(r.substr(0, 79)));
}

// GTDOOR.COM's copy of the layouts (door/dos/layout.inc) holds the values
// of protocol.h and image.h, and no other include of the DOS side defines a
// layout of its own.
TEST(DosLayout, IsTheLayoutOfTheLinuxSide) {
  const std::string text = ReadBytes(fs::path(GT_SOURCE_DIR) / "door/dos/layout.inc");
  std::map<std::string, std::string> defined;
  std::size_t at = 0;
  // For "%define StatusEnded 2", at moves 8 characters on to the name, gap is the blank 11
  // further, and the rest of the line, "2", is the value. So layout.inc needs a single blank
  // before a value and nothing after it: a trailing comment would become part of the value.
  while ((at = text.find("%define ", at)) != std::string::npos) {
    at += 8;
    const std::size_t gap = text.find(' ', at);
    const std::size_t end = text.find('\n', gap);
    defined[text.substr(at, gap - at)] = text.substr(gap + 1, end - gap - 1);
  }
  // Values are compared as text: numbers must be written in decimal in layout.inc, and the magic
  // in single quotes.
  const std::map<std::string, std::string> expected = {
      {"RequestMagic", "'" + std::string(door::RequestMagic) + "'"},
      {"MaxTailBytes", std::to_string(door::MaxTailBytes)},
      {"StatusBytes", std::to_string(door::StatusBytes)},
      {"StatusIdOffset", std::to_string(door::StatusIdOffset)},
      {"StatusStateOffset", std::to_string(door::StatusStateOffset)},
      {"StatusExitOffset", std::to_string(door::StatusExitOffset)},
      {"StatusHeartbeatOffset", std::to_string(door::StatusHeartbeatOffset)},
      {"StatusTextOffset", std::to_string(door::StatusTextOffset)},
      {"StatusTextBytes", std::to_string(door::StatusTextBytes)},
      {"StatusRunning", std::to_string(door::StatusRunning)},
      {"StatusEnded", std::to_string(door::StatusEnded)},
      {"StatusRefused", std::to_string(door::StatusRefused)},
      {"StatusStopped", std::to_string(door::StatusStopped)},
      {"KeyBytes", std::to_string(door::KeyBytes)},
      {"KeyCountOffset", std::to_string(door::KeyCountOffset)},
      {"KeyAsciiOffset", std::to_string(door::KeyAsciiOffset)},
      {"KeyScanOffset", std::to_string(door::KeyScanOffset)},
      {"ImageRows", std::to_string(console::Rows)},
      {"ImageRowBytes", std::to_string(console::ImageRowBytes)},
      {"ImageCellsBytes", std::to_string(console::ImageCellsBytes)},
      {"ImageCursorRowOffset", std::to_string(console::ImageCursorRowOffset)},
      {"ImageCursorColumnOffset", std::to_string(console::ImageCursorColumnOffset)},
      {"ImageBeepsOffset", std::to_string(console::ImageBeepsOffset)},
      {"ImageBytes", std::to_string(console::ImageBytes)},
      {"ChangesGenerationOffset", std::to_string(console::ChangesGenerationOffset)},
      {"ChangesRowsOffset", std::to_string(console::ChangesRowsOffset)},
      {"ChangesBytes", std::to_string(console::ChangesBytes)},
  };
  // The maps must match both ways, so a new %define in layout.inc needs its entry above as well.
  EXPECT_EQ(defined, expected);
  // The status magic as GTDOOR.COM compares it, two words.
  EXPECT_EQ(door::StatusMagic, "GTDS");
  for (const char* other : {"GTDOOR.ASM", "request.inc", "status.inc", "screen.inc"}) {
    const std::string source = ReadBytes(fs::path(GT_SOURCE_DIR) / "door/dos" / other);
    // The search is by prefix, so a longer name that begins with one of these is caught too.
    for (const auto& [name, value] : expected)
      EXPECT_EQ(source.find("%define " + name), std::string::npos) << other << ": " << name;
    // 4000 is the size of the screen's cells, 25 rows of 80 cells of two bytes; written as a bare
    // number it would escape the search for names.
    EXPECT_EQ(source.find(" 4000"), std::string::npos) << other;
    EXPECT_EQ(source.find("%define StatusBytes"), std::string::npos) << other;
  }
  // The compares are looked up by their exact spelling, so rewording them in status.inc fails here
  // even if they still work. The assembler puts the first letter of 'GT' in the low byte, which
  // matches the order of the bytes in the record.
  const std::string status = ReadBytes(fs::path(GT_SOURCE_DIR) / "door/dos/status.inc");
  EXPECT_NE(status.find("cmp word [stabuf], 'GT'"), std::string::npos);
  EXPECT_NE(status.find("cmp word [stabuf+2], 'DS'"), std::string::npos);
}

}  // namespace
