// The two logs and the file tests, each on a screen model and a GT directory in
// a temporary folder.
#include "upgrade/logs.h"

#include "upgrade/display.h"

#include <gtest/gtest.h>

#include "tests/support/gt_fixture.h"

namespace {

using gttest::GtDir;
using gttest::InProcessRun;
using upgrade::RunEnd;

// Checks the line format of the two logs, how a line is appended to QUORVANE.LOG or QUORVANE.ERR,
// and the file tests that share the same error paths. Each test builds a RunContext over a
// temporary GT directory and a screen model. The number passed with a call is the step that the
// error trap reports, and a failure ends in a RunEnd exception after the screen and, where it can
// be written, the error log have been filled.
TEST(LogLine, DateAndRoundedTime) {
  struct Case {
    int hour, minute, second, hundredths;
    const char* expected;
  };
  // The time is first rounded to the whole second and then cut to the minute: 14:03:59.60 becomes
  // 14:04:00, while 14:03:59.49 stays in 14:03. Just before midnight the hour runs on to 24:00 and
  // the date does not change.
  for (Case c :
       {Case{14, 3, 59, 60, "05-02-1994 14:04- x"}, Case{14, 3, 59, 49, "05-02-1994 14:03- x"},
        Case{23, 59, 59, 70, "05-02-1994 24:00- x"}, Case{0, 5, 0, 0, "05-02-1994 00:05- x"},
        Case{9, 59, 59, 50, "05-02-1994 10:00- x"}}) {
    wallclock::DateTime t =
        wallclock::MakeDateTime(1994, 5, 2, c.hour, c.minute, c.second, c.hundredths);
    EXPECT_EQ(upgrade::LogLine(t, "x"), c.expected);
  }
}

TEST(Logs, AppendOverCtrlZAndCreateWhenMissing) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::string line = "05-02-1994 09:07- hello\r\n";
  std::string longHead(200, 'a');
  // The new line starts at the first Ctrl-Z within the last 128 bytes, so that mark and whatever
  // follows it are lost. In the last case the file has 201 bytes and the search begins at offset
  // 73, past the Ctrl-Z at offset 0, which is therefore kept.
  for (const Case& c :
       {Case{"", line}, Case{"old\r\n", "old\r\n" + line}, Case{"old\r\n\x1A", "old\r\n" + line},
        Case{"old\r\n\x1A\x1Atail", "old\r\n" + line},
        // A Ctrl-Z before the last 128 bytes is text, not the end.
        Case{"\x1A" + longHead, "\x1A" + longHead + line}}) {
    GtDir dir;
    // The empty case writes no file at all, so it tests that the log is created.
    if (!c.before.empty()) gttest::WriteBytes(dir / "QUORVANE.LOG", c.before);
    InProcessRun run(dir);
    upgrade::RunContext context = run.MakeContext();
    upgrade::LogActivity(context, "hello", 201);
    EXPECT_EQ(gttest::ReadBytes(dir / "QUORVANE.LOG"), c.after);
  }
}

TEST(Logs, GtPathWithOrWithoutBackslashNamesTheSameLog) {
  for (const char* gtpath : {"D:\\GT", "D:\\GT\\"}) {
    GtDir dir;
    InProcessRun run(dir);
    run.env["GTPATH"] = gtpath;
    // No RunState or BuildFileNames is involved: the logs find their directory from GTPATH in the
    // environment.
    upgrade::RunContext context = run.MakeContext();
    upgrade::LogError(context, "e", 1);
    EXPECT_EQ(gttest::ReadBytes(dir / "QUORVANE.ERR"), "05-02-1994 09:07- e\r\n") << gtpath;
  }
}

TEST(Logs, NoGtPathShowsTheMessageOnRow22AndWritesNothing) {
  GtDir dir;
  InProcessRun run(dir);
  run.env.erase("GTPATH");
  upgrade::RunContext context = run.MakeContext();
  EXPECT_THROW(upgrade::LogActivity(context, "text", 201), RunEnd);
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
  upgrade::RunContext context = run.MakeContext();
  EXPECT_THROW(upgrade::LogActivity(context, "text", 201), RunEnd);
  EXPECT_EQ(run.Row(2), "Error # 76 has occured on line  201.");
  EXPECT_EQ(run.Row(3), "Please inform author.");
  EXPECT_EQ(run.Row(4), "");
  // The address repeats the line number in hexadecimal: 4E20 is 20000.
  EXPECT_EQ(run.Row(5), "Path not found in line 20000 of module QUORVANE at address 0000:4E20");
}

TEST(Logs, LogDirectoryIsAFileIsAccessError) {
  GtDir dir;
  InProcessRun run(dir);
  // A directory under the log's own name makes the open fail with 75, where a missing GT directory
  // gives 76.
  std::filesystem::create_directories(dir / "QUORVANE.LOG");
  upgrade::RunContext context = run.MakeContext();
  EXPECT_THROW(upgrade::LogActivity(context, "text", 201), RunEnd);
  EXPECT_EQ(run.Row(2), "Error # 75 has occured on line  201.");
  // The error log itself can be written.
  EXPECT_EQ(gttest::ReadBytes(dir / "QUORVANE.ERR"),
            "05-02-1994 09:07- Error # 75 has occured on line  201.\r\n");
}

TEST(RequireFile, MissingFileIsShownInUpperCaseAndLogged) {
  GtDir dir;
  InProcessRun run(dir);
  upgrade::RunContext context = run.MakeContext();
  // Written in lower case so that the message shows the conversion; the 46 characters of the
  // message then centre at column 16.
  const std::string path = "d:\\gt\\missing.txt";
  EXPECT_THROW(upgrade::RequireFile(context, path, 77), RunEnd);
  const std::string message = "D:\\GT\\MISSING.TXTcould not be found - ABORTING";
  int column = upgrade::CenterColumn(message.size());
  EXPECT_EQ(run.TextAt(22, column, message.size()), message);
  EXPECT_EQ(run.ColorAt(22, column), 12);
  EXPECT_EQ(gttest::ReadBytes(dir / "QUORVANE.ERR"), "05-02-1994 09:07- " + message + "\r\n");
  upgrade::RequireFile(context, "D:\\GT\\GT.CNF", 77);  // present: returns
}

TEST(FileExists, AnswersOnlyForFilesThatOpen) {
  GtDir dir;
  InProcessRun run(dir);
  upgrade::RunContext context = run.MakeContext();
  EXPECT_TRUE(upgrade::FileExists(context, "D:\\GT\\GT.CNF"));
  // Forward slashes and lower case must find the same file.
  EXPECT_TRUE(upgrade::FileExists(context, "d:/gt/gt.cnf"));
  EXPECT_FALSE(upgrade::FileExists(context, ""));
  // A directory exists on the disk but does not open as a file, so the answer is no.
  EXPECT_FALSE(upgrade::FileExists(context, "D:\\GT\\PUBLIC"));
  EXPECT_FALSE(upgrade::FileExists(context, "D:\\GT\\NONE.TXT"));
  // An unmapped drive is answered with false too, and does not go to the error trap.
  EXPECT_FALSE(upgrade::FileExists(context, "Q:\\GT.CNF"));  // an unmapped drive
}

}  // namespace
