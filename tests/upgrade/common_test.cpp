// The common routines: centring, the logs, file tests, the weekday and the
// error trap, each on a screen model and a GT directory in a temporary folder.
#include "upgrade/common.h"

#include <gtest/gtest.h>

#include "tests/support/gt_fixture.h"

namespace {

using gttest::GtDir;
using gttest::InProcessRun;
using upgrade::RunEnd;

// The expected columns are 39 minus half the length, with a half rounded to the even neighbour.
// Length 1 gives 38.5 and so 38, length 3 gives 37.5 and also 38, and length 5 gives 36.5 and so
// 36. That is why three lengths in a row can share one column.
TEST(CenterPrint, ColumnsFollowTheHalfToEvenRule) {
  struct Case {
    std::size_t length;
    int column;
  };
  for (Case c : {Case{0, 39},
                 {1, 38},
                 {2, 38},
                 {3, 38},
                 {4, 37},
                 {5, 36},
                 {6, 36},
                 {7, 36},
                 {28, 25},
                 {25, 26},
                 {75, 2},
                 {76, 1}}) {
    GtDir dir;
    InProcessRun run(dir);
    upgrade::Platform p = run.MakePlatform();
    std::string text(c.length, 'x');
    upgrade::CenterPrint(p, text, 22, 1);
    // Printing ends the line, so the cursor stands on the row below the text, even for an empty
    // text.
    EXPECT_EQ(run.screen.row(), 23) << c.length;
    if (c.length > 0) {
      EXPECT_EQ(run.TextAt(22, c.column, c.length), text) << c.length;
      // The cell to the left of the text must be blank, which catches a text that starts one
      // column too early. Length 76 starts in column 1 and has no left neighbour, so the check
      // then looks at the text's own first cell and expects an 'x'.
      EXPECT_EQ(run.screen.At(22, c.column - 1 > 0 ? c.column - 1 : 1).ch, c.column > 1 ? ' ' : 'x')
          << c.length;
    }
  }
}

// 77 characters are the first length that no longer fits: 39 - 38.5 is 0.5, which rounds to column
// 0, and that is no column. Nothing reaches row 22, and the error names the step number passed in
// by the caller, here 169.
TEST(CenterPrint, TextOf77CharactersIsFailure5AtTheCallingStep) {
  GtDir dir;
  InProcessRun run(dir);
  upgrade::Platform p = run.MakePlatform();
  EXPECT_THROW(upgrade::CenterPrint(p, std::string(77, 'x'), 22, 169), RunEnd);
  EXPECT_EQ(run.Row(2), "Error # 5 has occured on line  169.");
  EXPECT_EQ(run.Row(3), "Please inform author.");
  EXPECT_EQ(run.ColorAt(2, 1), 12);
  EXPECT_EQ(run.Row(22), "");
  std::string err = gttest::ReadBytes(dir / "QUORVANE.ERR");
  // Only the first line of the report goes to the error log; the request to inform the author
  // stays on the screen.
  EXPECT_EQ(err, "05-02-1994 09:07- Error # 5 has occured on line  169.\r\n");
}

TEST(LogLine, DateAndRoundedTime) {
  struct Case {
    int hour, minute, second, hundredths;
    const char* expected;
  };
  for (Case c :
       {Case{14, 3, 59, 60, "05-02-1994 14:04- x"}, Case{14, 3, 59, 49, "05-02-1994 14:03- x"},
        Case{23, 59, 59, 70, "05-02-1994 24:00- x"}, Case{0, 5, 0, 0, "05-02-1994 00:05- x"},
        Case{9, 59, 59, 50, "05-02-1994 10:00- x"}}) {
    wallclock::DateTime t =
        wallclock::MakeDateTime(1994, 5, 2, c.hour, c.minute, c.second, c.hundredths);
    EXPECT_EQ(upgrade::LogLine(t, "x"), c.expected);
  }
}

// An append cuts the log at the first Ctrl-Z found in its last 128 bytes and writes from there, so
// text behind that mark is lost, as with "tail" in the fourth case.
TEST(Logs, AppendOverCtrlZAndCreateWhenMissing) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::string line = "05-02-1994 09:07- hello\r\n";
  // With the Ctrl-Z in front, the file has 201 bytes and its last 128 start at offset 73. The mark
  // at offset 0 lies outside them and must survive.
  std::string longHead(200, 'a');
  for (const Case& c :
       {Case{"", line}, Case{"old\r\n", "old\r\n" + line}, Case{"old\r\n\x1A", "old\r\n" + line},
        Case{"old\r\n\x1A\x1Atail", "old\r\n" + line},
        // A Ctrl-Z before the last 128 bytes is text, not the end.
        Case{"\x1A" + longHead, "\x1A" + longHead + line}}) {
    GtDir dir;
    // An empty "before" leaves the log absent, so that case covers creating it.
    if (!c.before.empty()) gttest::WriteBytes(dir / "QUORVANE.LOG", c.before);
    InProcessRun run(dir);
    upgrade::Platform p = run.MakePlatform();
    upgrade::LogActivity(p, "hello", 201);
    EXPECT_EQ(gttest::ReadBytes(dir / "QUORVANE.LOG"), c.after);
  }
}

TEST(Logs, GtPathWithOrWithoutBackslashNamesTheSameLog) {
  for (const char* gtpath : {"D:\\GT", "D:\\GT\\"}) {
    GtDir dir;
    InProcessRun run(dir);
    run.env["GTPATH"] = gtpath;
    upgrade::Platform p = run.MakePlatform();
    upgrade::LogError(p, "e", 1);
    EXPECT_EQ(gttest::ReadBytes(dir / "QUORVANE.ERR"), "05-02-1994 09:07- e\r\n") << gtpath;
  }
}

// Both logs lie in the GT directory, so without GTPATH there is no place to record the failure and
// the screen is the only report. The message has 44 characters, which centres it at 39 - 22 =
// column 17.
TEST(Logs, NoGtPathShowsTheMessageOnRow22AndWritesNothing) {
  GtDir dir;
  InProcessRun run(dir);
  run.env.erase("GTPATH");
  upgrade::Platform p = run.MakePlatform();
  EXPECT_THROW(upgrade::LogActivity(p, "text", 201), RunEnd);
  EXPECT_EQ(run.TextAt(22, 17, 44), "The GTPATH must be SET. Ex: SET GTPATH=D:\\GT");
  EXPECT_EQ(run.ColorAt(22, 17), 12);
  EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.LOG"));
  EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.ERR"));
}

TEST(Logs, LogThatCannotBeOpenedGoesToTheTrapWithItsCode) {
  // The GT directory is gone: the log's open is 76, reported at the calling
  // step; the error log cannot be written either, which gives the fatal report.
  GtDir dir;
  InProcessRun run(dir);
  run.env["GTPATH"] = "D:\\NOWHERE";
  upgrade::Platform p = run.MakePlatform();
  EXPECT_THROW(upgrade::LogActivity(p, "text", 201), RunEnd);
  EXPECT_EQ(run.Row(2), "Error # 76 has occured on line  201.");
  EXPECT_EQ(run.Row(3), "Please inform author.");
  EXPECT_EQ(run.Row(4), "");
  // The address repeats the line number in hexadecimal: 4E20 is 20000.
  EXPECT_EQ(run.Row(5), "Path not found in line 20000 of module QUORVANE at address 0000:4E20");
}

// A directory that bears the log's name makes the open fail with 75, where a missing GT directory
// gives 76.
TEST(Logs, LogDirectoryIsAFileIsAccessError) {
  GtDir dir;
  InProcessRun run(dir);
  std::filesystem::create_directories(dir / "QUORVANE.LOG");
  upgrade::Platform p = run.MakePlatform();
  EXPECT_THROW(upgrade::LogActivity(p, "text", 201), RunEnd);
  EXPECT_EQ(run.Row(2), "Error # 75 has occured on line  201.");
  // The error log itself can be written.
  EXPECT_EQ(gttest::ReadBytes(dir / "QUORVANE.ERR"),
            "05-02-1994 09:07- Error # 75 has occured on line  201.\r\n");
}

TEST(RequireFile, MissingFileIsShownInUpperCaseAndLogged) {
  GtDir dir;
  InProcessRun run(dir);
  upgrade::Platform p = run.MakePlatform();
  const std::string path = "d:\\gt\\missing.txt";
  EXPECT_THROW(upgrade::RequireFile(p, path, 77), RunEnd);
  // The message is the path in upper case followed directly by the fixed text, with no blank
  // between them. Callers' tests compare the whole string, so a change to the joint shows up there
  // too.
  const std::string message = "D:\\GT\\MISSING.TXTcould not be found - ABORTING";
  int column = upgrade::CenterColumn(message.size());
  EXPECT_EQ(run.TextAt(22, column, message.size()), message);
  EXPECT_EQ(run.ColorAt(22, column), 12);
  EXPECT_EQ(gttest::ReadBytes(dir / "QUORVANE.ERR"), "05-02-1994 09:07- " + message + "\r\n");
  upgrade::RequireFile(p, "D:\\GT\\GT.CNF", 77);  // present: returns
}

// Forward slashes and lower case reach the same file. An empty name, a directory, a missing file
// and an unmapped drive all answer false instead of raising a failure, so a caller can ask without
// going through the error trap.
TEST(FileExists, AnswersOnlyForFilesThatOpen) {
  GtDir dir;
  InProcessRun run(dir);
  upgrade::Platform p = run.MakePlatform();
  EXPECT_TRUE(upgrade::FileExists(p, "D:\\GT\\GT.CNF"));
  EXPECT_TRUE(upgrade::FileExists(p, "d:/gt/gt.cnf"));
  EXPECT_FALSE(upgrade::FileExists(p, ""));
  EXPECT_FALSE(upgrade::FileExists(p, "D:\\GT\\PUBLIC"));
  EXPECT_FALSE(upgrade::FileExists(p, "D:\\GT\\NONE.TXT"));
  EXPECT_FALSE(upgrade::FileExists(p, "Q:\\GT.CNF"));  // an unmapped drive
}

TEST(DayOfWeek, SundayIsOneSaturdayIsSeven) {
  GtDir dir;
  InProcessRun run(dir);
  upgrade::Platform p = run.MakePlatform();
  // Only the weekday field changes and the date stays as it was, so the answer has to come from
  // that field plus one, read from the clock at the time of the call.
  run.now.weekday = 0;
  EXPECT_EQ(upgrade::DayOfWeek(p), 1);
  run.now.weekday = 6;
  EXPECT_EQ(upgrade::DayOfWeek(p), 7);
}

// End of file (62) has its own text at steps 79 and 81, where it means a short configuration file,
// and that text is not logged. At 82 and 125 the same code gets the general report and a log
// entry. Numbers carry a sign position: 77 prints as " 77", which gives two blanks after "line",
// while -7 fills that position with its minus.
TEST(ErrorTrap, MessagesOfEachCase) {
  struct Case {
    int code;
    int location;
    std::vector<std::string> rows;  // rows 3 on
    bool logged;
  };
  const std::vector<Case> cases = {
      {53, 77, {"Error # 53 has occured on line  77.", "Please inform author."}, true},
      {62, 125, {"Error # 62 has occured on line  125.", "Please inform author."}, true},
      {62,
       79,
       {"Your Configuration file is too short.  Please check the documentation and",
        "compare it with your QUORVANE.CNF file."},
       false},
      {62,
       81,
       {"Your Configuration file is too short.  Please check the documentation and",
        "compare it with your QUORVANE.CNF file."},
       false},
      {62, 82, {"Error # 62 has occured on line  82.", "Please inform author."}, true},
      {-3, -7, {"Error #-3 has occured on line -7.", "Please inform author."}, true},
  };
  for (const Case& c : cases) {
    GtDir dir;
    InProcessRun run(dir);
    upgrade::Platform p = run.MakePlatform();
    // This moves the cursor to row 2. The trap leaves one blank row before its message, so the
    // report starts on row 3 here and on row 2 on a fresh screen.
    p.screen.Print("");
    EXPECT_THROW(upgrade::ErrorTrap(p, c.code, c.location), RunEnd);
    for (std::size_t i = 0; i < c.rows.size(); ++i)
      EXPECT_EQ(run.Row(static_cast<int>(i) + 3), c.rows[i]) << c.code << " " << c.location;
    EXPECT_EQ(run.ColorAt(3, 1), 12);
    std::string err = gttest::ReadBytes(dir / "QUORVANE.ERR");
    if (c.logged)
      EXPECT_EQ(err, "05-02-1994 09:07- " + c.rows[0] + "\r\n");
    else
      EXPECT_EQ(err, "");
  }
}

// Code 70 does not end the run: the trap prints a line, waits and lets Step call the action again.
// Three failures give three waits and three lines, and the fourth attempt succeeds. An action
// given to Step must therefore be fit to run more than once.
TEST(ErrorTrap, LockedFileWaitsAndRetriesWithoutLogging) {
  GtDir dir;
  InProcessRun run(dir);
  upgrade::Platform p = run.MakePlatform();
  int attempts = 0;
  upgrade::Step(p, 124, [&] {
    if (++attempts < 4) throw upgrade::Failure(70);
  });
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(run.waits, 3);
  for (int row = 1; row <= 3; ++row)
    EXPECT_EQ(run.Row(row), "Network has file locked... waiting to unlock");
  EXPECT_EQ(run.Row(4), "");
  EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.ERR"));
}

// A lock on the error log itself is not waited for, unlike a lock met inside a step. The trap
// shows the original error and then the fatal report, and the wait count stays at zero, so a log
// held by another node cannot keep a failing run alive.
TEST(ErrorTrap, ErrorLogHeldByAnotherNodeGivesTheFatalReport) {
  GtDir dir;
  gttest::WriteBytes(dir / "QUORVANE.ERR", "");
  gttest::Holder other([&](std::vector<dos::File>& files) {
    files.push_back(dos::File::Open((dir / "QUORVANE.ERR").string(), dos::Mode::Append,
                                    dos::Share::Compatibility, dos::ProcessEnvironment()));
  });
  InProcessRun run(dir);
  upgrade::Platform p = run.MakePlatform();
  EXPECT_THROW(upgrade::ErrorTrap(p, 53, 77), RunEnd);
  EXPECT_EQ(run.Row(2), "Error # 53 has occured on line  77.");
  EXPECT_EQ(run.Row(3), "Please inform author.");
  EXPECT_EQ(run.Row(4), "");
  EXPECT_EQ(run.Row(5), "Permission denied in line 20000 of module QUORVANE at address 0000:4E20");
  EXPECT_EQ(run.waits, 0);
}

// LeadingValue skips leading blanks, reads as far as the text is a number and gives 0 when there
// is none, so "x1" and an empty text cannot be told from a real zero. SignedText puts a blank
// where a negative number has its minus; the error messages rely on it for their spacing.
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
