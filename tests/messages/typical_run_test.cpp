// The typical run end to end on the real binary: JOHN SMITH has answered
// questionnaire 5, the host runs "quorvane 5 A B 3" on Monday 2 May 1994 at
// 9:07. Screen, user file, master file, log and the three messages.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/base_reader.h"
#include "tests/support/gt_fixture.h"

namespace {

using gttest::DosLines;
using gttest::ReadBytes;
using Lines = std::vector<std::string>;

// Everything is checked from outside the process: the files are laid out first, the binary runs
// once, and its rows, exit status and files are read back afterwards.
TEST(TypicalRun, JohnSmithUpgradedFromAToBWithOptionThree) {
  gttest::GtDir dir;
  // A "." line closes each caller's block. The other caller's block comes first, so the run has to
  // get past it to find JOHN SMITH. The report further down copies both blocks, without the final
  // ".".
  const std::string answers =
      DosLines({"<< MARY JONES >>", "No", ".", "<< JOHN SMITH >>", "Yes", "Blue", "."});
  gttest::WriteBytes(dir / "ANSWER5.BBS", answers);
  // The first line becomes the sender of the message to the user, the second its subject and the
  // rest its body. @FIRST@ and @CITY@ are filled in there, giving "Hello JOHN of Springfield!".
  gttest::WriteBytes(dir / "ACCESS5.ALL",
                     DosLines({"Sysop Sam", "Welcome aboard", "Hello @FIRST@ of @CITY@!"}));
  const std::string usersBefore = dir.Users();

  auto env = dir.Env();
  // faketime preloads its library ahead of a sanitized build's runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Appended after a colon, so options already set in the environment are kept.
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  auto result =
      gttest::RunProgram("quorvane", {"5", "A", "B", "3"}, env, std::string("1994-05-02 09:07:00"));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // Fatal, because row(14) below reads rows[13] and would run past the end of a shorter screen.
  ASSERT_GE(result.rows.size(), 14u) << result.out;
  auto row = [&](std::size_t r) { return result.rows[r - 1]; };
  EXPECT_NE(row(1).find("Quorvane v2.00 of 5/22/1994."), std::string::npos);
  EXPECT_NE(row(4).find("JOHN SMITH"), std::string::npos);
  EXPECT_NE(row(7).find("All of Q# 5 was answered."), std::string::npos);
  EXPECT_NE(row(10).find("<<< Request Accepted >>>"), std::string::npos);
  EXPECT_NE(row(10).find("Sending Message to Sysop"), std::string::npos);
  EXPECT_NE(row(11).find("Sending Private Message to User"), std::string::npos);
  EXPECT_NE(row(12).find("Sending Announcement to All"), std::string::npos);
  EXPECT_NE(row(14).find("Thanks for using Quorvane"), std::string::npos);
  EXPECT_EQ(result.out.find("Error #"), std::string::npos) << result.out;

  // Only JOHN SMITH's level byte changed.
  std::string expectedUsers = usersBefore;
  // User records are 176 bytes. JOHN SMITH's is the third, index 2, and the level is at offset 134
  // in it: 2 * 176 + 134 = 486.
  expectedUsers[2 * 176 + 134] = 'B';
  EXPECT_TRUE(dir.Users() == expectedUsers) << "the user file differs";
  EXPECT_EQ(ReadBytes(dir / "ANSWER5.SAV"), answers);
  EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.BBS"));
  EXPECT_EQ(ReadBytes(dir / "QUORVANE.LOG"),
            "05-02-1994 09:07- JOHN SMITH upgraded to level B.\r\n");

  const std::string rule(79, '\xC4');
  auto sysop = gttest::ReadBase(dir / "SYSOP", "16");
  // The base already held one message, so the new one is number 2, at index 1.
  ASSERT_EQ(sysop.size(), 2u);
  EXPECT_EQ(gttest::Summary(sysop[1]), "2 | Quorvane | Sysop Sam | Questionnaire Activity | 1");
  EXPECT_EQ(sysop[1].date, " 5-02-94");
  EXPECT_EQ(sysop[1].time, " 9:07");
  // A Monday gives 3, not 2: the codes of Monday and Tuesday are exchanged.
  EXPECT_EQ(sysop[1].weekday, 3);
  EXPECT_EQ(sysop[1].body,
            (Lines{"Quorvane - Questionnaire Activity Report:", rule,
                   "JOHN SMITH answered all of questionnaire 5.",
                   "JOHN SMITH's access level was changed from A to B.", "",
                   "A private message has been sent to JOHN per your request.",
                   "A public message announcing JOHN's arrival has been sent.", rule,
                   "Here is a copy of JOHN's responses to Questionnaire 5:", "",
                   "   << MARY JONES >>", "   No", "   .", "   << JOHN SMITH >>", "   Yes",
                   "   Blue", rule, std::string(25, ' ') + "Quorvane v2.00 of 5/22/1994."}));

  auto users = gttest::ReadBase(dir / "USERS", "16");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(gttest::Summary(users[1]), "2 | Sysop Sam | JOHN SMITH | Welcome aboard | 1");
  EXPECT_EQ(users[1].body, Lines{"Hello JOHN of Springfield!"});

  auto all = gttest::ReadBase(dir / "PUBLIC", "16");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(gttest::Summary(all[1]), "2 | Quorvane | All | Hello & Welcome! | 0");
  EXPECT_EQ(all[1].body.front(), "I'd like to welcome JOHN SMITH from Springfield");
  // Message 2 has slot (2 - 1) % 10 = 1 in the first group, hence SOM1 in 00001.MES. The expected
  // text is rebuilt from the body just read, so this also pins the CR LF line ends.
  EXPECT_EQ(ReadBytes(dir / "PUBLIC" / "GTMSGS" / "00001.MES"),
            "\x18SOM1\r\n" + DosLines(all[1].body));
}

}  // namespace
