// gtview init writes a starting QUORVANE.CNF and the templates of a
// questionnaire, the very files the package installs as examples, never over
// a file that is there (in any letter case, or a link), asks on a terminal
// for what the options leave open, refuses what quorvane would not take, and
// ends with the check, which a board with its bases and user file passes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/tools/check_test.h"

namespace {

namespace fs = std::filesystem;
using gtcheck::CheckDir;
using gttest::DosLines;
using gttest::ReadBytes;
using gttest::WriteBytes;

const std::vector<std::string> StartingNames = {"QUORVANE.CNF", "ACCESS1.NON", "ACCESS1.SOM",
                                                "ACCESS1.ALL", "ACCESS1.PUB"};

fs::path Examples() {
  return fs::path(GT_SOURCE_DIR) / "docs" / "examples";
}

// Into an empty GT directory: the files of docs/examples byte for byte, each
// named as written, then the check of questionnaire 1, which fails on what
// the host must bring (GT.CNF, USER.CTL, the bases).
TEST(GtviewInit, WritesTheInstalledExamples) {
  gttest::TempDir temp;
  fs::create_directories(temp / "GT");
  const std::map<std::string, std::string> env = {{"DOS_DRIVE_D", temp.path().string()}};
  const gttest::ProgramResult result = gttest::RunProgram("gtview", {"init", "D:\\GT"}, env);
  EXPECT_EQ(result.exitStatus, 2) << result.out;
  EXPECT_EQ(result.err, "");
  ASSERT_GE(result.rows.size(), 8u) << result.out;
  for (std::size_t i = 0; i < StartingNames.size(); ++i) {
    EXPECT_EQ(result.rows[i], "wrote D:\\GT\\" + StartingNames[i]);
    EXPECT_EQ(ReadBytes(temp / "GT" / StartingNames[i]), ReadBytes(Examples() / StartingNames[i]))
        << StartingNames[i];
  }
  EXPECT_EQ(result.rows[6], "gtview check 1 with GTPATH='D:\\GT':");
  EXPECT_EQ(result.rows[7], "ok   drive D: is " + temp.path().string() + " (DOS_DRIVE_D)");
  const std::vector<std::string> complaints = gtcheck::Complaints(result);
  EXPECT_NE(std::find(complaints.begin(), complaints.end(),
                      "FAIL D:\\GT\\GT.CNF: not found (quorvane stops without it; it need only "
                      "exist)"),
            complaints.end())
      << result.out;
  EXPECT_EQ(ReadBytes(Examples() / "QUORVANE.CNF"),
            DosLines({"reserved", "reserved", "D:\\GT\\PUBLIC", "D:\\GT\\USERS", "D:\\GT\\SYSOP",
                      "", "D:\\GT", "Sysop", "16"}));
}

// A file that is there, in another letter case or as a link (even one that
// leads nowhere), is kept as it is; the others are written beside it.
TEST(GtviewInit, NeverWritesOverWhatIsThere) {
  gttest::TempDir temp;
  const fs::path gt = temp / "GT";
  WriteBytes(gt / "quorvane.cnf", "mine\r\n");
  fs::create_symlink(temp / "nowhere", gt / "ACCESS1.ALL");
  const gttest::ProgramResult result =
      gttest::RunProgram("gtview", {"init", gt.string(), "--sysop", "Sam"}, {});
  ASSERT_GE(result.rows.size(), 5u) << result.out << result.err;
  const std::string g = gt.string() + "/";
  EXPECT_EQ(std::vector<std::string>(result.rows.begin(), result.rows.begin() + 5),
            (std::vector<std::string>{"kept  " + g + "QUORVANE.CNF (it is there already)",
                                      "wrote " + g + "ACCESS1.NON", "wrote " + g + "ACCESS1.SOM",
                                      "kept  " + g + "ACCESS1.ALL (it is there already)",
                                      "wrote " + g + "ACCESS1.PUB"}));
  EXPECT_EQ(ReadBytes(gt / "quorvane.cnf"), "mine\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(gt), fs::directory_iterator()), 5);
  EXPECT_TRUE(fs::is_symlink(gt / "ACCESS1.ALL"));
  EXPECT_FALSE(fs::exists(temp / "nowhere"));
  EXPECT_EQ(gttest::SplitDosLines(ReadBytes(gt / "ACCESS1.PUB")),
            (std::vector<std::string>{"Sam", "A new member",
                                      "Please welcome @FIRST@ from @CITY@ to the board!"}));
}

// The options become the nine lines as quorvane reads them; a Linux path is
// written from the root with "/" throughout.
TEST(GtviewInit, OptionsGiveTheLines) {
  gttest::TempDir temp;
  const fs::path gt = temp / "GT";
  fs::create_directories(gt);
  const std::string g = gt.string();
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{},
       {"reserved", "reserved", g + "/PUBLIC", g + "/USERS", g + "/SYSOP", "", g, "Sysop", "16"}},
      {{"--questionnaire", "7", "--sysop=Sam Sysop", "--version", "15", "--public", "D:\\MSG\\ALL",
        "--users", "D:\\MSG\\PRIV", "--sysop-base=D:\\MSG\\SYS", "--lan", "F:\\NET"},
       {"reserved", "reserved", "D:\\MSG\\ALL", "D:\\MSG\\PRIV", "D:\\MSG\\SYS", "LAN", "F:\\NET",
        "Sam Sysop", "15"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "defaults" : c.options[0]);
    fs::remove_all(gt);
    fs::create_directories(gt);
    std::vector<std::string> args = {"init", g};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const gttest::ProgramResult result = gttest::RunProgram("gtview", args, {});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(gttest::SplitDosLines(ReadBytes(gt / "QUORVANE.CNF")), c.lines);
  }
  EXPECT_TRUE(fs::exists(gt / "ACCESS7.NON"));
}

// What quorvane would not take is refused before anything is written.
TEST(GtviewInit, RefusesWhatQuorvaneWouldNotTake) {
  gttest::TempDir temp;
  fs::create_directories(temp / "GT");
  const std::string g = (temp / "GT").string();
  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    std::string err;  // without "gtview: " and the line end; "" for the usage
  };
  const Case cases[] = {
      {{"init", g, "--version", "19"}, 1, "host version '19' is not one of 15 to 18"},
      {{"init", g, "--questionnaire", "..\\X"},
       1,
       "questionnaire '..\\X' is not part of a DOS file name (a \\, /, :, .. or a control "
       "character)"},
      {{"init", g, "--sysop", ""}, 1, "the sysop's name is empty"},
      {{"init", (temp / "nowhere").string()},
       1,
       (temp / "nowhere").string() + ": no such directory (create it, or correct the path)"},
      {{"init"}, 1, "no GT directory (give it, or set GTPATH)"},
      {{"init", g, "--colour", "red"}, 2, ""},
      {{"init", g, "--sysop"}, 2, ""},
      {{"init", g, g}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const gttest::ProgramResult result = gttest::RunProgram("gtview", c.args, {});
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    if (c.err.empty())
      EXPECT_EQ(result.err.rfind("usage: gtview", 0), 0u) << result.err;
    else
      EXPECT_EQ(result.err, "gtview: " + c.err + "\n");
    EXPECT_TRUE(fs::is_empty(temp / "GT"));
  }
}

// A board whose host files and bases are there gets its QUORVANE.CNF from
// init and passes the check that init runs; GTPATH names the directory when
// no word does.
TEST(GtviewInit, ABoardPassesTheCheckItRuns) {
  CheckDir dir;
  fs::remove(dir.dir / "QUORVANE.CNF");
  const gttest::ProgramResult result = gttest::RunProgram(
      "gtview", {"init", "--questionnaire", "5", "--sysop", "Sysop Sam"}, dir.env);
  EXPECT_EQ(result.exitStatus, 0) << result.out;
  EXPECT_EQ(gtcheck::Complaints(result),
            (std::vector<std::string>{
                "wrote D:\\GT\\QUORVANE.CNF", "kept  D:\\GT\\ACCESS5.NON (it is there already)",
                "kept  D:\\GT\\ACCESS5.SOM (it is there already)",
                "kept  D:\\GT\\ACCESS5.ALL (it is there already)", "wrote D:\\GT\\ACCESS5.PUB", "",
                "gtview check 5 with GTPATH='D:\\GT':"}));
}

// On a terminal, init asks for each value the options leave open, the
// default in brackets, and asks again for an answer quorvane would not take.
TEST(GtviewInit, AsksOnATerminal) {
  if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "script is not installed";
  gttest::TempDir temp;
  const fs::path gt = temp / "GT";
  fs::create_directories(gt);
  WriteBytes(temp / "answers", gt.string() + "\n7\nSam Sysop\n14\n15\n\n\n" + "/srv/SYS\n\n");
  // gtview, started as root, runs as the owner of what it writes.
  gttest::GiveToBoardUser({{"GTPATH", temp.path().string()}});
  const std::string command = "cd " + temp.path().string() + " && script -qec " + "'" +
                              gttest::BinaryPath("gtview") + " init' /dev/null < answers > out";
  ASSERT_EQ(std::system(command.c_str()) >> 8 != 127, true);
  const std::string out = ReadBytes(temp / "out");
  for (const std::string& question : std::vector<std::string>{
           "GT directory (GTPATH) []: ", "Questionnaire number [1]: ",
           "Sysop's name (line 8) [Sysop]: ", "GT version, 15 to 18 (line 9) [16]: ",
           "  host version '14' is not one of 15 to 18",
           "Public message base (line 3) [" + gt.string() + "/PUBLIC]: ",
           "LAN mode: the directory of the shared USER.CTL (none: off) [none]: "})
    EXPECT_NE(out.find(question), std::string::npos) << question << "\n" << out;
  EXPECT_EQ(gttest::SplitDosLines(ReadBytes(gt / "QUORVANE.CNF")),
            (std::vector<std::string>{"reserved", "reserved", gt.string() + "/PUBLIC",
                                      gt.string() + "/USERS", "/srv/SYS", "", gt.string(),
                                      "Sam Sysop", "15"}));
  EXPECT_TRUE(fs::exists(gt / "ACCESS7.ALL"));
}

}  // namespace
