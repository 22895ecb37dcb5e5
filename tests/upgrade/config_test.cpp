// The GT directory, QUORVANE.CNF, the host version gate, LAN mode and the
// message-base lines, through whole runs on a GT directory.
#include "upgrade/config.h"

#include <gtest/gtest.h>

#include "tests/support/gt_fixture.h"
#include "upgrade/display.h"

namespace {

using gttest::GtDir;
using gttest::InProcessRun;

// Checks how a run turns GTPATH and the lines of QUORVANE.CNF into the paths and modes of one
// RunState, and where it stops when they will not do. Some tests drive a whole run and read the
// screen model and QUORVANE.ERR. Others call the steps one by one, BuildFileNames before
// ReadConfiguration, since the first sets the path of the file that the second reads.
// StandardLines gives nine valid lines for tests to shorten or blank.
std::vector<std::string> StandardLines() {
  return {"r1",        "r2", "D:\\GT\\PUBLIC", "D:\\GT\\USERS", "D:\\GT\\SYSOP", "", "",
          "Sysop Sam", "16"};
}

TEST(BuildFileNames, GtPathWithAndWithoutBackslash) {
  // Both spellings must give the same paths: a missing closing backslash is added and a present
  // one is not doubled, because file names are joined straight onto gtPath.
  for (const char* gtpath : {"D:\\GT", "D:\\GT\\"}) {
    GtDir dir;
    InProcessRun run(dir);
    run.env["GTPATH"] = gtpath;
    upgrade::RunContext context = run.MakeContext();
    upgrade::RunState state;
    state.questionnaire = "12";
    upgrade::BuildFileNames(context, state);
    EXPECT_EQ(state.gtPath, "D:\\GT\\");
    EXPECT_EQ(state.configFile, "D:\\GT\\QUORVANE.CNF");
    EXPECT_EQ(state.hostConfigFile, "D:\\GT\\GT.CNF");
    EXPECT_EQ(state.dropFile, "D:\\GT\\GTUSER.BBS");
    EXPECT_EQ(state.trackFile, "D:\\GT\\TRAK.BBS");
    EXPECT_EQ(state.answerFile, "D:\\GT\\ANSWER12.BBS");
    EXPECT_EQ(state.answerArchive, "D:\\GT\\ANSWER12.SAV");
  }
}

TEST(BuildFileNames, MissingOrEmptyGtPathStops) {
  for (bool empty : {false, true}) {
    GtDir dir;
    InProcessRun run(dir);
    if (empty)
      run.env["GTPATH"] = "";
    else
      run.env.erase("GTPATH");
    run.Run("5 A B 1");
    EXPECT_EQ(run.TextAt(22, 17, 44), "The GTPATH must be SET. Ex: SET GTPATH=D:\\GT");
    EXPECT_EQ(run.ColorAt(22, 17), 12);
    EXPECT_EQ(run.Row(1), "");  // no banner
    // Without GTPATH the error log has no directory to go to, so the screen alone tells of the
    // stop.
    EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.ERR"));
  }
}

TEST(ReadConfiguration, NineLinesExactly) {
  struct Case {
    std::size_t lines;
    bool tooShort;
  };
  for (Case c : {Case{0, true}, {8, true}, {9, false}, {10, false}}) {
    GtDir dir;
    std::vector<std::string> lines = StandardLines();
    // Cuts the nine lines down to 0 or 8, leaves 9 as they are, and for 10 adds the filler, which
    // the run must ignore.
    lines.resize(c.lines, "TENTH LINE");
    dir.WriteConfig(lines);
    InProcessRun run(dir);
    run.Run("5 A B 0");
    if (c.tooShort) {
      EXPECT_EQ(run.Row(3),
                "Your Configuration file is too short.  Please check the documentation and")
          << c.lines;
      EXPECT_EQ(run.Row(4), "compare it with your QUORVANE.CNF file.");
      EXPECT_EQ(run.ColorAt(3, 1), 12);
    } else {
      // The index counts from 0, so 25 is screen column 26; reaching this closing text shows that
      // the run got past the length check.
      EXPECT_EQ(run.Row(14).find("Thanks for using Quorvane"), 25u) << c.lines;
    }
    EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.ERR"));
  }
}

TEST(ReadConfiguration, LinesAreTakenWholeWithoutTrimming) {
  GtDir dir;
  dir.WriteConfig({"", "", " D:\\GT\\PUBLIC ", "D:\\GT\\USERS\\", "D:\\GT\\SYSOP", " LAN ",
                   "F:\\NET", "  Sam  ", "16"});
  InProcessRun run(dir);
  upgrade::RunContext context = run.MakeContext();
  upgrade::RunState state;
  upgrade::BuildFileNames(context, state);
  upgrade::ReadConfiguration(context, state);
  upgrade::SelectUserFile(context, state);
  upgrade::CheckMessageBases(context, state);
  // The backslash goes after the trailing blank, which stays part of the name; a line that already
  // ends in a backslash, like the next one, gets no second.
  EXPECT_EQ(state.publicBaseDir, " D:\\GT\\PUBLIC \\");
  EXPECT_EQ(state.userBaseDir, "D:\\GT\\USERS\\");
  EXPECT_EQ(state.sysopBaseDir, "D:\\GT\\SYSOP\\");
  EXPECT_EQ(state.sysopName, "  Sam  ");
  EXPECT_FALSE(state.lanMode);
  EXPECT_EQ(state.lanUserDir, "F:\\NET");  // not used, not changed
  EXPECT_EQ(state.userFile, "D:\\GT\\USER.CTL");
}

TEST(SelectUserFile, LanSwitch) {
  struct Case {
    std::string line6, line7;
    bool lan;
    std::string userFile;
  };
  const std::vector<Case> cases = {
      {"LAN", "F:\\NET", true, "F:\\NET\\USER.CTL"},
      {"lan", "F:\\NET\\", true, "F:\\NET\\USER.CTL"},
      {"Lan", "", true, "\\USER.CTL"},
      {" LAN", "F:\\NET", false, "D:\\GT\\USER.CTL"},
      {"LAN ", "F:\\NET", false, "D:\\GT\\USER.CTL"},
      {"", "F:\\NET", false, "D:\\GT\\USER.CTL"},
      {"LANX", "F:\\NET", false, "D:\\GT\\USER.CTL"},
  };
  for (const Case& c : cases) {
    upgrade::RunState state;
    state.gtPath = "D:\\GT\\";
    state.lanSwitch = c.line6;
    state.lanUserDir = c.line7;
    GtDir dir;
    InProcessRun run(dir);
    upgrade::RunContext context = run.MakeContext();
    upgrade::SelectUserFile(context, state);
    EXPECT_EQ(state.lanMode, c.lan) << c.line6;
    EXPECT_EQ(state.userFile, c.userFile) << c.line6;
  }
}

TEST(CheckMessageBases, AnEmptyBaseLineStops) {
  const std::string message =
      "I couldn't locate the sysop and the user message bases in QUORVANE.CNF!";
  // Indexes 2, 3 and 4 are the public, user and sysop base lines; one empty line among them is
  // enough to stop the run.
  for (std::size_t empty : {2u, 3u, 4u}) {
    GtDir dir;
    std::vector<std::string> lines = StandardLines();
    lines[empty] = "";
    dir.WriteConfig(lines);
    InProcessRun run(dir);
    run.Run("5 A B 1");
    // The message has 71 characters, so 39 - 35.5 = 3.5 is rounded to the even column 4.
    int column = upgrade::CenterColumn(message.size());
    EXPECT_EQ(run.TextAt(22, column, message.size()), message) << empty;
    EXPECT_EQ(run.ColorAt(22, column), 12);
    EXPECT_EQ(gttest::ReadBytes(dir / "QUORVANE.ERR"), "05-02-1994 09:07- " + message + "\r\n");
    EXPECT_EQ(run.Row(14), "");
  }
}

TEST(CheckMessageBases, OneBlankIsNotEmpty) {
  GtDir dir;
  std::vector<std::string> lines = StandardLines();
  // A single blank counts as a directory name, so the check passes and the backslash is added to
  // it.
  lines[2] = " ";
  dir.WriteConfig(lines);
  InProcessRun run(dir);
  upgrade::RunContext context = run.MakeContext();
  upgrade::RunState state;
  upgrade::BuildFileNames(context, state);
  upgrade::ReadConfiguration(context, state);
  upgrade::CheckMessageBases(context, state);
  EXPECT_EQ(state.publicBaseDir, " \\");
}

TEST(CheckHostVersion, UnsupportedVersionsStopBeforeTheFrame) {
  for (const char* version : {"14", "19", "20"}) {
    GtDir dir;
    dir.WriteStandardConfig("", version);
    InProcessRun run(dir);
    run.Run("5 A B 1");
    EXPECT_EQ(run.TextAt(1, 25, 28), upgrade::BannerText) << version;
    EXPECT_EQ(run.Row(3), "");
    EXPECT_EQ(run.Row(4), "Quorvane only supports GT 15.00-18.00.  Aborting...");
    EXPECT_EQ(run.ColorAt(4, 1), 12);
    EXPECT_EQ(run.Row(5), "");
    EXPECT_FALSE(gttest::Exists(dir / "QUORVANE.ERR"));
  }
}

// The gate is no plain range test: an empty value, 21 and 1x pass as well, so narrowing it to 15
// through 18 would fail here.
TEST(CheckHostVersion, OtherValuesPass) {
  for (const char* version : {"", "15", "18", "21", "1x"}) {
    GtDir dir;
    dir.WriteStandardConfig("", version);
    InProcessRun run(dir);
    upgrade::RunContext context = run.MakeContext();
    upgrade::RunState state;
    upgrade::BuildFileNames(context, state);
    upgrade::ReadConfiguration(context, state);
    EXPECT_NO_THROW(upgrade::CheckHostVersion(context, state)) << version;
  }
}

TEST(CheckHostVersion, MissingGtCnfStops) {
  GtDir dir;
  std::filesystem::remove(dir / "GT.CNF");
  InProcessRun run(dir);
  run.Run("5 A B 1");
  // The path runs straight into the text with no space between. Unlike a refused version, this
  // stop is also logged.
  const std::string message = "D:\\GT\\GT.CNFcould not be found - ABORTING";
  EXPECT_EQ(run.TextAt(22, upgrade::CenterColumn(message.size()), message.size()), message);
  EXPECT_EQ(gttest::ReadBytes(dir / "QUORVANE.ERR"), "05-02-1994 09:07- " + message + "\r\n");
}

}  // namespace
