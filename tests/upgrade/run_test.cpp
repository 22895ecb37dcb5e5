// The run driver: the command line, the usage text, the frame and the status
// lines, and the whole run of the real binary.
#include "upgrade/run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/gt_fixture.h"

namespace {

using gttest::GtDir;
using gttest::InProcessRun;

// Tests the run driver at three levels. The word splitter and the level rule are called as plain
// functions. InProcessRun then takes a whole command tail over a temporary GT directory, and the
// tests read the resulting screen back by row, column and color, counted from 1. Last, the real
// binary runs as a child process, where its standard output, exit status and files are looked at,
// with a signal sent in one test.
TEST(SplitCommandTail, Words) {
  struct Case {
    std::string tail;
    std::vector<std::string> words;
  };
  // An empty or blank tail gives one empty word, not an empty list. Leading blanks go and a run of
  // blanks separates once, but trailing blanks leave one empty last word, so "5 A B 1 " has five
  // words. A tab is an ordinary character, a CR or NUL ends the tail, and \x84 stays as it is
  // because only a to z are raised.
  const std::vector<Case> cases = {
      {"", {""}},
      {"   ", {""}},
      {"5 A B 1", {"5", "A", "B", "1"}},
      {"5  A   B  1", {"5", "A", "B", "1"}},
      {"   5 A B 1", {"5", "A", "B", "1"}},
      {"5 A B 1 ", {"5", "A", "B", "1", ""}},
      {"5 A B 1   ", {"5", "A", "B", "1", ""}},
      {"5 a b 1", {"5", "A", "B", "1"}},
      {"5\tA B 1", {"5\tA", "B", "1"}},
      {"5 A B 1\r9 9", {"5", "A", "B", "1"}},
      {std::string("5 A\0B 1", 7), {"5", "A"}},
      {"5 \x84 b", {"5", "\x84", "B"}},
  };
  for (const Case& c : cases) EXPECT_EQ(upgrade::SplitCommandTail(c.tail), c.words) << c.tail;
}

// The bang counts only as the first character: "!AB" gives "b", while "A!" stays as it is. A lone
// "!" is its own last character and so comes back unchanged.
TEST(ApplyLevelRule, BangStandsForTheLastCharacterInLowerCase) {
  struct Case {
    const char* word;
    const char* level;
  };
  for (Case c : {Case{"A", "A"},
                 {"!A", "a"},
                 {"!AB", "b"},
                 {"!AZ", "z"},
                 {"!", "!"},
                 {"!9", "9"},
                 {"A!", "A!"},
                 {"", ""}})
    EXPECT_EQ(upgrade::ApplyLevelRule(c.word), c.level) << c.word;
}

TEST(Run, FewerThanFourWordsShowTheUsageText) {
  // The last tail looks like four words but has three, since the tab keeps "5\tA" together.
  for (const char* tail : {"", "   ", "5 A B", "5\tA B 1"}) {
    GtDir dir;
    InProcessRun run(dir);
    run.Run(tail);
    EXPECT_EQ(run.Row(1), "") << tail;
    EXPECT_EQ(run.Row(2), "Quorvane v2.00");
    EXPECT_EQ(run.Row(3), "---------------");
    EXPECT_EQ(run.Row(4), "Invalid # of command line arguments.  At least 4 are required.");
    EXPECT_EQ(run.Row(5), "QUORVANE (Ques #) (Starting level) (Upgrade level) (Option)");
    EXPECT_EQ(run.Row(6), "Please refer to the documention for details.");
    EXPECT_EQ(run.Row(7), "");
    // The usage text ends the run before it writes to either log.
    EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.ERR"));
    EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.LOG"));
  }
}

TEST(Run, FrameAndBanner) {
  GtDir dir;
  InProcessRun run(dir);
  run.Run("5 A B 0");
  // A line is 1 + 38 + 1 + 38 + 1 = 79 characters, which puts its joints in columns 1, 40 and 79,
  // where the vertical bars are expected below. The bytes passed in are code page 437 box
  // characters.
  auto line = [](char l, char f, char m, char r) {
    return std::string(1, l) + std::string(38, f) + m + std::string(38, f) + r;
  };
  EXPECT_EQ(run.TextAt(1, 25, 28), upgrade::BannerText);
  EXPECT_EQ(run.ColorAt(1, 25), 14);
  EXPECT_EQ(run.Row(2), "");
  EXPECT_EQ(run.Row(3), line('\xDA', '\xC4', '\xC2', '\xBF'));
  EXPECT_EQ(run.Row(6), line('\xC3', '\xC4', '\xC5', '\xB4'));
  EXPECT_EQ(run.Row(13), line('\xC0', '\xC4', '\xC1', '\xD9'));
  // Rows 3, 6 and 13 are left out because they hold the horizontal lines.
  for (int row : {4, 5, 7, 8, 9, 10, 11, 12}) {
    EXPECT_EQ(run.TextAt(row, 1, 1), "\xB3") << row;
    EXPECT_EQ(run.TextAt(row, 40, 1), "\xB3") << row;
    EXPECT_EQ(run.TextAt(row, 79, 1), "\xB3") << row;
    EXPECT_EQ(run.ColorAt(row, 79), 9) << row;
  }
  EXPECT_EQ(run.ColorAt(3, 1), 9);
  EXPECT_EQ(run.TextAt(14, 26, 25), "Thanks for using Quorvane");
  EXPECT_EQ(run.ColorAt(14, 26), 14);
}

TEST(Run, StatusLines) {
  struct Case {
    std::string lan;
    bool track;
    std::string tail;
    std::string row8;
  };
  // The blank after "5 A B 0 " makes a fifth, empty word, and exactly five words give the line
  // about no adjustments. With four or six words the request is shown instead.
  const std::vector<Case> cases = {
      {"", false, "5 A B 0", "Requesting an upgrade from 'A' to 'B'"},
      {"LAN", true, "5 !a !b 0 3", "No access adjustments requested."},
      {"lan", false, "5 A B 0 ", "No access adjustments requested."},
      {"", false, "5 A B 0 3 9", "Requesting an upgrade from 'A' to 'B'"},
  };
  for (const Case& c : cases) {
    GtDir dir;
    dir.WriteStandardConfig(c.lan);
    if (c.track) {
      // The sixth line of TRAK.BBS is the record number, here 3, so three user records are written
      // to make it exist.
      gttest::WriteBytes(dir / "TRAK.BBS", gttest::DosLines({"1", "2", "3", "4", "5", "3"}));
      dir.WriteUsers({gttest::UserRecordBytes("SYSOP", "", 'Z'),
                      gttest::UserRecordBytes("X", "", 'a'),
                      gttest::UserRecordBytes("JOHN SMITH", "", 'a')});
    }
    InProcessRun run(dir);
    run.Run(c.tail);
    if (c.lan.empty()) {
      EXPECT_EQ(run.TextAt(4, 42, 14), "No LAN Present");
      EXPECT_EQ(run.ColorAt(4, 42), 14);
    } else {
      EXPECT_EQ(run.TextAt(4, 42, 15), "LAN Locking ON!");
      EXPECT_EQ(run.ColorAt(4, 42), 12);
    }
    if (c.track) {
      EXPECT_EQ(run.TextAt(4, 61, 13), "[Quick Index]");
      EXPECT_EQ(run.ColorAt(4, 61), 11);
    } else {
      EXPECT_EQ(run.TextAt(4, 59, 19), "[Quick Index Inact]");
      EXPECT_EQ(run.ColorAt(4, 59), 12);
    }
    EXPECT_EQ(run.TextAt(7, 2, 15), "Questionnaire 5");
    EXPECT_EQ(run.ColorAt(7, 2), 15);
    // Only as many characters as the expected text has are compared, so whatever follows it in the
    // row is not tested.
    EXPECT_EQ(run.TextAt(8, 2, c.row8.size()), c.row8) << c.tail;
    EXPECT_EQ(run.ColorAt(8, 2), 11);
  }
}

TEST(RealBinary, ScreenGoesToStandardOutputAsText) {
  GtDir dir;
  gttest::ProgramResult result = gttest::RunProgram("quorvane", {"5", "A", "B", "0"}, dir.Env());
  EXPECT_EQ(result.exitStatus, 0);
  // This must be an ASSERT, since rows[13] is read below. The vector counts from 0, so rows[0] is
  // the screen's row 1.
  ASSERT_EQ(result.rows.size(), 14u) << result.out;
  EXPECT_EQ(result.rows[0], std::string(24, ' ') + "Quorvane v2.00 of 5/22/1994.");
  // U+250C takes three bytes in UTF-8, hence the length 3; in process the same corner is the
  // single byte \xDA.
  EXPECT_EQ(result.rows[2].substr(0, 3), "\u250C");  // the frame's corner as UTF-8 or raw
  EXPECT_EQ(result.rows[13], std::string(25, ' ') + "Thanks for using Quorvane");
  EXPECT_EQ(result.err, "");
}

TEST(RealBinary, UsageAndExitStatusZero) {
  GtDir dir;
  gttest::ProgramResult result = gttest::RunProgram("quorvane", {"5", "A"}, dir.Env());
  EXPECT_EQ(result.exitStatus, 0);
  ASSERT_GE(result.rows.size(), 6u);
  EXPECT_EQ(result.rows[3], "Invalid # of command line arguments.  At least 4 are required.");
}

}  // namespace

namespace {

// A node waits for USER.CTL, which another process holds deny-all, and is
// then told to stop: it ends at once with status 0, without its closing line
// and without changing a file.
TEST(RealBinary, StopSignalEndsARunThatWaitsForAnotherNode) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    GtDir dir;
    dir.WriteStandardConfig("LAN");
    gttest::WriteBytes(dir / "ANSWER5.BBS", gttest::DosLines({"<< JOHN SMITH >>", "Yes", "."}));
    const std::string usersBefore = dir.Users();
    gttest::Holder other([&](std::vector<dos::File>& files) {
      files.push_back(dos::File::Open((dir / "USER.CTL").string(), dos::Mode::Random,
                                      dos::Share::DenyAll, dos::ProcessEnvironment(), {"/"}));
    });
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    gttest::GiveToBoardUser(dir.Env());  // quorvane, started as root, runs as its owner
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      gttest::ExecProgram("quorvane", {"5", "A", "B", "3"},
                          {{"DOS_DRIVE_D", dir.temp.path().string()},
                           {"GTPATH", "D:\\GT"},
                           {"TERM", "dumb"},
                           {"LC_ALL", "C.UTF-8"}});
    }
    // The parent has to drop its copy of the write end, or the read loop below would never see the
    // end of the output.
    close(out[1]);
    // The pause lets the child reach its wait first; a signal sent earlier would leave no waiting
    // line to find on the screen.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(pid, signal);
    std::string screen;
    char buf[4096];
    // The pipe is drained before waitpid, because a child blocked on a full pipe could not exit.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
      screen.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by the signal's default action would fail here: the run has to catch the
    // signal and exit by itself.
    EXPECT_TRUE(WIFEXITED(status)) << signal;
    EXPECT_EQ(WEXITSTATUS(status), 0) << signal;
    EXPECT_NE(screen.find("Network has file locked... waiting to unlock"), std::string::npos);
    EXPECT_EQ(screen.find("Thanks for using Quorvane"), std::string::npos);
    other.Release();
    EXPECT_EQ(dir.Users(), usersBefore);
    EXPECT_TRUE(gttest::Exists(dir / "ANSWER5.BBS"));
    EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.LOG"));
    EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.ERR"));
  }
}

}  // namespace
