// A failure whose cause lies on this machine rather than in the host's files
// (a drive letter that no DOS_DRIVE_X maps, one mapped to nothing, a
// directory missing on the way, a file where a directory should be, a file
// that root cannot write, a GTPATH beside the GT directory) keeps the screen
// of the error trap and adds one line on standard error that names the cause
// and the fix; so does a caller's name that no search can find. Any other
// mistake in the files themselves adds nothing there.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/support/gt_fixture.h"
#include "tests/support/immutable.h"

namespace {

namespace fs = std::filesystem;
using gttest::HasRow;

struct Node : gttest::AnsweredGtDir {
  gttest::ProgramResult Run() const {
    return gttest::RunProgram("quorvane", {"5", "A", "B", "1"}, env);
  }
};

TEST(LinuxSideMistakes, OneLineOnStandardErrorBesideTheScreen) {
  const std::string trap76 = "Error # 76 has occured on line ";
  struct Case {
    std::string name;
    std::function<void(Node&)> spoil;
    std::function<std::string(const std::string& t)> err;  // "" for none
    std::string screen;                                    // a text the screen still shows
  };
  const auto lanUserDir = [](Node& n, const std::string& dir) {
    n.dir.WriteConfig({"1", "2", "D:\\GT\\PUBLIC", "D:\\GT\\USERS", "D:\\GT\\SYSOP", "LAN", dir,
                       "Sysop Sam", "16"});
  };
  const Case cases[] = {
      {"drive not mapped", [](Node& n) { n.env.erase("DOS_DRIVE_D"); },
       [](const std::string&) {
         return "quorvane: D:\\GT: drive D: is not mapped (set DOS_DRIVE_D)\n";
       },
       "Error # 76 has occured on line  77."},
      {"drive mapped to a folder that is not there",
       [](Node& n) { n.env["DOS_DRIVE_D"] = n.t + "/nowhere"; },
       [](const std::string& t) {
         return "quorvane: D:\\GT: drive D: is " + t +
                "/nowhere, which does not exist (set DOS_DRIVE_D to the directory that is "
                "drive D:)\n";
       },
       "Error # 76 has occured on line  77."},
      {"GT directory missing", [](Node& n) { n.env["GTPATH"] = "D:\\GTX\\"; },
       [](const std::string& t) {
         return "quorvane: D:\\GTX: no such directory " + t +
                "/GTX (create it, or correct the path)\n";
       },
       "Error # 76 has occured on line  77."},
      {"sysop base missing", [](Node& n) { fs::remove_all(n.dir / "SYSOP"); },
       [](const std::string& t) {
         return "quorvane: D:\\GT\\SYSOP: no such directory " + t +
                "/GT/SYSOP (create it, or correct the path)\n";
       },
       trap76},
      {"GTMSGS missing", [](Node& n) { fs::remove_all(n.dir / "SYSOP" / "GTMSGS"); },
       [](const std::string& t) {
         return "quorvane: D:\\GT\\SYSOP\\GTMSGS: no such directory " + t +
                "/GT/SYSOP/GTMSGS (create it, or correct the path)\n";
       },
       trap76},
      // A blank at the end of a directory's name is part of it: the message
      // names the blank, not a directory to create.
      {"GTPATH with a trailing blank", [](Node& n) { n.env["GTPATH"] = "D:\\GT "; },
       [](const std::string& t) {
         return "quorvane: D:\\GT : no such directory '" + t +
                "/GT ': the name 'GT ' ends with a blank, which is part of the name (remove the "
                "blank)\n";
       },
       "Error # 76 has occured on line  77."},
      {"sysop base line with a trailing blank",
       [](Node& n) {
         n.dir.WriteConfig({"1", "2", "D:\\GT\\PUBLIC", "D:\\GT\\USERS", "D:\\GT\\SYSOP ", "",
                            "D:\\GT", "Sysop Sam", "16"});
       },
       [](const std::string& t) {
         return "quorvane: D:\\GT\\SYSOP : no such directory '" + t +
                "/GT/SYSOP ': the name 'SYSOP ' ends with a blank, which is part of the name "
                "(remove the blank)\n";
       },
       trap76},
      {"LAN user file beyond an unmapped drive", [&](Node& n) { lanUserDir(n, "F:\\NET"); },
       [](const std::string&) {
         return "quorvane: F:\\NET: drive F: is not mapped (set DOS_DRIVE_F)\n";
       },
       "F:\\NET\\USER.CTLcould not be found - ABORTING"},
      {"LAN user file below a file", [&](Node& n) { lanUserDir(n, "D:\\GT\\GT.CNF\\NET"); },
       [](const std::string& t) {
         return "quorvane: D:\\GT\\GT.CNF: " + t +
                "/GT/GT.CNF is a file, not a directory (correct the path)\n";
       },
       "D:\\GT\\GT.CNF\\NET\\USER.CTLcould not be found - ABORTING"},
      // Bytes of outside origin reach standard error as text: C1 controls as
      // bytes and as code points, and bidi controls, are escaped.
      {"GTPATH with control bytes",
       [](Node& n) {
         n.env["GTPATH"] =
             "D:\\G\x9B"
             "2J\xC2\x9B\xE2\x80\xAEX";
       },
       [](const std::string& t) {
         return "quorvane: D:\\G\\x9B2J\\u009B\\u202EX: no such directory " + t +
                "/G\\x9B2J\\u009B\\u202EX (create it, or correct the path)\n";
       },
       "Error # 76 has occured on line  77."},
      {"sysop base line with control bytes",
       [](Node& n) {
         n.dir.WriteConfig({"1", "2", "D:\\GT\\PUBLIC", "D:\\GT\\USERS",
                            "D:\\GT\\S\xC2\x85\xE2\x81\xA6", "", "", "Sysop Sam", "16"});
       },
       [](const std::string& t) {
         return "quorvane: D:\\GT\\S\\u0085\\u2066: no such directory " + t +
                "/GT/S\\u0085\\u2066 (create it, or correct the path)\n";
       },
       trap76},
      {"LAN user directory with control bytes",
       [&](Node& n) { lanUserDir(n, "F:\\N\x1B]0;x\x07\xE2\x80\x8F"); },
       [](const std::string&) {
         return "quorvane: F:\\N\\x1B]0;x\\x07\\u200F: drive F: is not mapped (set "
                "DOS_DRIVE_F)\n";
       },
       "USER.CTLcould not be found - ABORTING"},
      // A GTPATH beside the GT directory: the one that holds QUORVANE.CNF is
      // named, in the spelling of the GTPATH (a Linux path with "/" only).
      {"Linux GTPATH one level too high", [](Node& n) { n.env["GTPATH"] = n.t; },
       [](const std::string& t) {
         return "quorvane: " + t + "/QUORVANE.CNF: no such file; GTPATH names the directory " +
                "that holds it, and " + t + "/GT holds one (set GTPATH=" + t + "/GT)\n";
       },
       "QUORVANE.CNFcould not be found - ABORTING"},
      {"GTPATH one level too low", [](Node& n) { n.env["GTPATH"] = "D:\\GT\\SYSOP"; },
       [](const std::string& t) {
         return "quorvane: D:\\GT\\SYSOP\\QUORVANE.CNF: no such file " + t +
                "/GT/SYSOP/QUORVANE.CNF; GTPATH names the directory that holds it, and D:\\GT "
                "holds one (set GTPATH='D:\\GT')\n";
       },
       "D:\\GT\\SYSOP\\QUORVANE.CNFcould not be found - ABORTING"},
      {"GT directory without QUORVANE.CNF", [](Node& n) { fs::remove(n.dir / "QUORVANE.CNF"); },
       [](const std::string& t) {
         return "quorvane: D:\\GT\\QUORVANE.CNF: no such file " + t +
                "/GT/QUORVANE.CNF (GTPATH names the GT directory, which holds QUORVANE.CNF: "
                "correct GTPATH, or write a starting one with: gtview init 'D:\\GT')\n";
       },
       "D:\\GT\\QUORVANE.CNFcould not be found - ABORTING"},
      // A caller whom no search can find, by the name itself.
      {"caller of one word", [](Node& n) { n.dir.WriteCaller("1 JOHN"); },
       [](const std::string&) {
         return std::string(
             "quorvane: D:\\GT\\GTUSER.BBS: the caller JOHN has a first name only, and the "
             "user file is searched for \"JOHN \" with a blank after it, which no name field "
             "padded with NUL bytes holds (give the caller a last name on the host)\n");
       },
       "I could not find JOHN 's record in the user file!"},
      {"caller of no name", [](Node& n) { n.dir.WriteCaller("1"); },
       [](const std::string&) {
         return std::string(
             "quorvane: D:\\GT\\GTUSER.BBS: its first line names no caller (the host writes "
             "the node number and the caller's first and last name there, as in \"1 JOHN "
             "SMITH\")\n");
       },
       "I could not find  's record in the user file!"},
      // Mistakes in the files: the screen alone tells them.
      {"configuration too short",
       [](Node& n) {
         n.dir.WriteConfig({"1", "2", "3"});
       },
       [](const std::string&) { return std::string(); },
       "Your Configuration file is too short.  Please check the documentation and"},
      {"caller's file missing", [](Node& n) { fs::remove(n.dir / "GTUSER.BBS"); },
       [](const std::string&) { return std::string(); },
       "D:\\GT\\GTUSER.BBScould not be found - ABORTING"},
      {"caller not in the user file", [](Node& n) { n.dir.WriteCaller("1 NOBODY HERE"); },
       [](const std::string&) { return std::string(); },
       "I could not find NOBODY HERE's record in the user file!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    c.spoil(node);
    const gttest::ProgramResult result = node.Run();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, c.err(node.t));
    EXPECT_TRUE(HasRow(result, c.screen)) << result.out;
  }
}

// A GTPATH one level too high whose QUORVANE.CNF stop does not fit its line
// (error 5 of the centred message): the screen of the trap, and the cause on
// standard error.
TEST(LinuxSideMistakes, GtPathTooHighWithALongName) {
  Node node;
  const fs::path board = node.dir.temp.path() / std::string(60, 'b');
  fs::create_directories(board);
  fs::rename(node.dir.root, board / "GT");
  node.env["GTPATH"] = board.string();
  const gttest::ProgramResult result = node.Run();
  EXPECT_TRUE(HasRow(result, "Error # 5 has occured on line  77.")) << result.out;
  EXPECT_EQ(result.err, "quorvane: " + board.string() +
                            "/QUORVANE.CNF: no such file; GTPATH names the directory that holds "
                            "it, and " +
                            board.string() + "/GT holds one (set GTPATH=" + board.string() +
                            "/GT)\n");
}

// The screen of the error trap stays as it is: the report, the request to
// inform the author, and the fatal report when the error log cannot be
// written either.
TEST(LinuxSideMistakes, TheTrapsScreenStays) {
  Node node;
  node.env.erase("DOS_DRIVE_D");
  const gttest::ProgramResult result = node.Run();
  const auto first =
      std::find(result.rows.begin(), result.rows.end(), "Error # 76 has occured on line  77.");
  ASSERT_LE(first + 4, result.rows.end()) << result.out;
  EXPECT_EQ(std::vector<std::string>(first, first + 4),
            (std::vector<std::string>{
                "Error # 76 has occured on line  77.", "Please inform author.", "",
                "Path not found in line 20000 of module QUORVANE at address 0000:4E20"}))
      << result.out;
}

// An immutable user file refuses root's open for writing: error 75 on the
// screen, the cause and its fix beside it, and the file as it was.
TEST(LinuxSideMistakes, UserFileThatRootCannotWrite) {
  Node node;
  const std::string users = node.t + "/GT/USER.CTL";
  const std::string before = node.dir.Users();
  {
    gttest::Immutable guard(node.dir / "USER.CTL");
    if (!guard.ok()) GTEST_SKIP() << "chattr +i is not available here";
    const gttest::ProgramResult result = node.Run();
    EXPECT_EQ(result.err, "quorvane: D:\\GT\\USER.CTL: " + users +
                              " cannot be written: immutable or append-only (lsattr " + users +
                              "; chattr -i -a " + users + ")\n");
    EXPECT_TRUE(HasRow(result, "Error # 75 has occured on line  154.")) << result.out;
  }
  EXPECT_EQ(node.dir.Users(), before);
}

}  // namespace
