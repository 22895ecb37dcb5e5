// gtview reads a base and a user file back and never changes them; a file of
// the wrong size is refused with a clear message.
#include <gtest/gtest.h>

#include "tests/support/base_reader.h"
#include "tests/support/gt_fixture.h"

namespace {

using gttest::ReadBytes;
using gttest::WriteBytes;

TEST(Gtview, BaseHeadersAndBodiesByTheVersionsRule) {
  gttest::TempDir temp;
  std::string header = gttest::HeaderRecord(12);
  header.replace(3, 9, std::string("Quorvane") + '\0');
  header.replace(34, 4, std::string("All") + '\0');
  header.replace(96, 8, " 5-02-94");
  header.replace(107, 5, " 9:07");
  header[113] = 3;
  WriteBytes(temp / "base" / "MESSAGE.CTL", header + gttest::HeaderRecord(13));
  // Slot 1 of group 2 is message 12; message 13 has no start line.
  WriteBytes(temp / "base" / "GTMSGS" / "00002.MES",
             "\x18SOM0\r\nother\r\n\x18SOM1\r\nHello\r\n\r\nBye\r\n\x1A");
  const std::string before = ReadBytes(temp / "base" / "GTMSGS" / "00002.MES");
  auto result = gttest::RunProgram("gtview", {"base", (temp / "base").string(), "16"}, {});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out,
            "message 12 (record 1)\n"
            "  from:      Quorvane\n"
            "  to:        All\n"
            "  subject:   \n"
            "  date:      [ 5-02-94]  time: [ 9:07]  weekday: 3  addressed: 0\n"
            "  | Hello\n"
            "  | \n"
            "  | Bye\n"
            "message 13 (record 2)\n"
            "  from:      \n"
            "  to:        \n"
            "  subject:   \n"
            "  date:      [\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00]  time: "
            "[\\x00\\x00\\x00\\x00\\x00]  weekday: 0  addressed: 0\n"
            "  (no start-of-message line for slot 2 in 00002.MES)\n");
  EXPECT_EQ(ReadBytes(temp / "base" / "GTMSGS" / "00002.MES"), before);
}

TEST(Gtview, UsersAndFilesThatAreNotWhatTheyShouldBe) {
  gttest::TempDir temp;
  WriteBytes(temp / "USER.CTL", gttest::UserRecordBytes("JOHN SMITH", "Springfield", 'B'));
  auto users = gttest::RunProgram("gtview", {"users", (temp / "USER.CTL").string()}, {});
  EXPECT_EQ(users.exitStatus, 0);
  ASSERT_EQ(users.rows.size(), 2u);
  EXPECT_EQ(users.rows[1].substr(0, 20), "1      0     0      ");
  EXPECT_NE(users.rows[1].find("JOHN SMITH"), std::string::npos);
  EXPECT_EQ(users.rows[1].back(), 'B');

  WriteBytes(temp / "USER.CTL", std::string(100, 'x'));
  auto bad = gttest::RunProgram("gtview", {"users", (temp / "USER.CTL").string()}, {});
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_EQ(bad.err, "gtview: " + (temp / "USER.CTL").string() +
                         " is not a user file: 100 bytes are not a whole number of 176-byte "
                         "records\n");

  WriteBytes(temp / "base" / "MESSAGE.CTL", std::string(130, '\0'));
  auto badBase = gttest::RunProgram("gtview", {"base", (temp / "base").string(), "15"}, {});
  EXPECT_EQ(badBase.exitStatus, 1);
  EXPECT_NE(badBase.err.find("is not a header file: 130 bytes"), std::string::npos);

  auto missing = gttest::RunProgram("gtview", {"base", (temp / "none").string(), "15"}, {});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err,
            "gtview: cannot read " + (temp / "none").string() + "/MESSAGE.CTL: path not found\n");
}

}  // namespace
