// What the host's file system does to a run beyond a full disk: a write error
// reported only when a file is closed (injected by the fault shim, as a
// network file system reports it), inputs that are not regular files,
// symbolic links in place of the files a run creates or empties, and a
// questionnaire word that would lead the file names out of the GT directory.
// Each ends the run through the error trap with its failure code, before
// anything is read from or written through what it must not touch.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "tests/reliability/fault_shim.h"
#include "tests/reliability/small_disk.h"
#include "tests/support/base_reader.h"
#include "tests/support/gt_fixture.h"
#include "upgrade/rules/text.h"

namespace {

namespace fs = std::filesystem;
using gttest::BackgroundProgram;
using gttest::DosLines;
using gttest::GtDir;
using gttest::ReadBytes;
using gttest::WriteBytes;

constexpr int ExitTimeoutMs = 30000;
constexpr const char* Thanks = "Thanks for using Quorvane";

std::string ErrorLine(int code, int location) {
  return "Error #" + upgrade::SignedText(code) + " has occured on line " +
         upgrade::SignedText(location) + ".";
}

bool HasRow(const std::vector<std::string>& rows, const std::string& text) {
  return std::any_of(rows.begin(), rows.end(),
                     [&](const std::string& row) { return row.find(text) != std::string::npos; });
}

std::string Joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const auto& row : rows) text += row + "\n";
  return text;
}

// A GT directory where JOHN SMITH has answered all of questionnaire 5 and a
// template for the private message is there.
struct Board {
  GtDir dir;
  explicit Board(const std::string& version = "16") {
    dir.WriteStandardConfig("LAN", version);
    WriteBytes(dir / "ANSWER5.BBS", DosLines({"<< JOHN SMITH >>", "Yes", "."}));
    WriteBytes(dir / "ACCESS5.ALL", DosLines({"Sysop Sam", "Welcome", "Hello @FIRST@"}));
  }
  // Runs the real program to its end (it must end) and gives its screen.
  std::vector<std::string> Run(const std::map<std::string, std::string>& env,
                               const std::string& option = "3") {
    BackgroundProgram node("quorvane", {"5", "A", "B", option}, env, dir.temp / "screen.txt");
    EXPECT_TRUE(node.WaitForExit(ExitTimeoutMs)) << "the run did not end";
    EXPECT_TRUE(WIFEXITED(node.status()) && WEXITSTATUS(node.status()) == 0);
    return node.Rows();
  }
};

// ---------------------------------------------------------------------------
// close(2) answers a write error after the data went out (the shim closes the
// file, then answers the error): the step that closes fails with 61 for a
// full disk or quota, 57 for anything else, reported and logged as usual.
TEST(ErrorAtClose, IsAFailureOfTheClosingStep) {
  struct Case {
    std::string file;  // the end of its host path
    int err;
    int code;
    int location;
  };
  const Case cases[] = {
      {"GT/QUORVANE.LOG", ENOSPC, 61, 3049},            // the activity line
      {"GT/SYSOP/GTMSGS/00001.MES", EDQUOT, 61, 3083},  // the sysop report's body
      {"GT/SYSOP/MESSAGE.CTL", EIO, 57, 3085},          // its header file
      {"GT/USER.CTL", ESTALE, 57, 3043},                // after the level write
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Board board;
    const std::string headersBefore = ReadBytes(board.dir / "SYSOP" / "MESSAGE.CTL");
    const auto rows = board.Run(gttest::WithFaultShim(
        board.dir.Env(), {{"GT_SHIM_CLOSE_ERRNO", c.file + ":" + std::to_string(c.err)}}));
    const std::string report = ErrorLine(c.code, c.location);
    EXPECT_TRUE(HasRow(rows, report)) << Joined(rows);
    EXPECT_FALSE(HasRow(rows, Thanks)) << Joined(rows);
    EXPECT_NE(ReadBytes(board.dir / "QUORVANE.ERR").find(report), std::string::npos);
    if (c.location == 3083) {
      // The body that failed is taken out again and no header is added.
      EXPECT_EQ(ReadBytes(board.dir / "SYSOP" / "MESSAGE.CTL"), headersBefore);
      EXPECT_EQ(ReadBytes(board.dir / "SYSOP" / "GTMSGS" / "00001.MES"), "");
    }
  }
}

// ---------------------------------------------------------------------------
// An input that is a device, a FIFO or a directory is refused (75) at the step
// that opens it, before a byte is read: no run hangs on an endless device or
// a FIFO without a writer.
TEST(SpecialInput, IsRefusedBeforeItIsRead) {
  enum Kind { Zero, Fifo, Directory };
  struct Case {
    std::string file;
    Kind kind;
    int location;
  };
  const Case cases[] = {
      {"GTUSER.BBS", Zero, 124},    {"GTUSER.BBS", Fifo, 124},   {"QUORVANE.CNF", Zero, 78},
      {"ANSWER5.BBS", Fifo, 187},   {"USER.CTL", Zero, 154},     {"USER.CTL", Fifo, 154},
      {"USER.CTL", Directory, 154}, {"ACCESS5.ALL", Fifo, 3132},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.kind));
    Board board;
    const fs::path file = board.dir / c.file;
    fs::remove(file);
    if (c.kind == Zero) fs::create_symlink("/dev/zero", file);
    if (c.kind == Fifo) {
      ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
    }
    if (c.kind == Directory) fs::create_directory(file);
    const auto rows = board.Run(board.dir.Env());
    const std::string report = ErrorLine(75, c.location);
    EXPECT_TRUE(HasRow(rows, report)) << Joined(rows);
    EXPECT_NE(ReadBytes(board.dir / "QUORVANE.ERR").find(report), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// A file that the run creates or empties is never written through a symbolic
// link as its last component to a file outside the trees (here a folder that
// no drive maps) nor created through one: the link's target stays as it was
// and the step fails with 75. A linked directory on the way inside the trees
// is followed as before.
TEST(SymbolicLink, InPlaceOfAFileTheRunCreatesOrEmptiesIsRefused) {
  struct Case {
    std::string version;
    std::string link;    // in the GT directory
    std::string target;  // beside it; empty: the link points nowhere
    int location;
  };
  const Case cases[] = {
      {"15", "SYSOP/GTMSGS/00002.msg", "OUTSIDE.TXT", 3083},  // emptied by the post
      {"15", "SYSOP/GTMSGS/00002.msg", "", 3083},             // created by the post
      {"16", "QUORVANE.LOG", "", 3049},                       // created by the log line
      {"16", "SYSOP/GTMSGS/00001.MES", "", 3083},             // created by the post
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.target);
    Board board(c.version);
    gttest::TempDir elsewhere;  // mapped by no drive
    const fs::path outside =
        c.target.empty() ? board.dir.temp / "NOWHERE" : elsewhere.path() / c.target;
    if (!c.target.empty()) WriteBytes(outside, "the sysop's own file\r\n");
    fs::create_symlink(outside, board.dir / c.link);
    const std::string headersBefore = ReadBytes(board.dir / "SYSOP" / "MESSAGE.CTL");
    const auto rows = board.Run(board.dir.Env());
    EXPECT_TRUE(HasRow(rows, ErrorLine(75, c.location))) << Joined(rows);
    if (c.target.empty())
      EXPECT_FALSE(fs::exists(outside));
    else
      EXPECT_EQ(ReadBytes(outside), "the sysop's own file\r\n");
    EXPECT_EQ(ReadBytes(board.dir / "SYSOP" / "MESSAGE.CTL"), headersBefore);
  }
}

TEST(SymbolicLink, LinkedDirectoriesKeepWorking) {
  for (const std::string version : {"15", "16"}) {
    SCOPED_TRACE(version);
    Board board(version);
    const fs::path elsewhere = board.dir.temp / "ELSEWHERE";
    fs::create_directories(elsewhere);
    fs::remove(board.dir / "SYSOP" / "GTMSGS");
    fs::create_directory_symlink(elsewhere, board.dir / "SYSOP" / "GTMSGS");
    const auto rows = board.Run(board.dir.Env());
    EXPECT_TRUE(HasRow(rows, Thanks)) << Joined(rows);
    const auto messages = gttest::ReadBase(board.dir / "SYSOP", version);
    ASSERT_EQ(messages.size(), 2u);
    ASSERT_FALSE(messages[1].body.empty());
    EXPECT_EQ(messages[1].body[0], "Quorvane - Questionnaire Activity Report:");
    EXPECT_TRUE(fs::is_regular_file(elsewhere / (version == "15" ? "00002.msg" : "00001.MES")));
  }
}

// ---------------------------------------------------------------------------
// The questionnaire word goes into the names of the answer, master and
// template files. A word that is no file-name part stops the run with 64 at
// the building of the file names, before any file is opened: only the error
// log is written.
TEST(QuestionnaireWord, ThatIsNoFileNamePartIsABadFileName) {
  const std::string words[] = {
      "..\\X", "../X", "..", "5..", "A:B", "D:5", "5\\6", "5/6", std::string("5\x01"), "X\x7F"};
  for (const std::string& word : words) {
    SCOPED_TRACE(word);
    Board board;
    WriteBytes(board.dir.temp / "ANSWERX.BBS", "outside\r\n");
    const auto before = gttest::FilesUnder(board.dir.temp.path());
    gttest::InProcessRun run(board.dir);
    run.Run(word + " A B 3");
    bool shown = false;
    for (int row = 1; row <= 25; ++row) shown = shown || run.Row(row) == ErrorLine(64, 67);
    EXPECT_TRUE(shown);
    auto after = gttest::FilesUnder(board.dir.temp.path());
    EXPECT_NE(after["GT/QUORVANE.ERR"].find(ErrorLine(64, 67)), std::string::npos);
    after.erase("GT/QUORVANE.ERR");
    EXPECT_EQ(after, before);
  }
  // Words that are file-name parts go through as before.
  for (const std::string word : {"5", "12", "A.B", "X-1"}) {
    SCOPED_TRACE(word);
    Board board;
    WriteBytes(board.dir / ("ANSWER" + word + ".BBS"), DosLines({"<< JOHN SMITH >>", "Y", "."}));
    gttest::InProcessRun run(board.dir);
    run.Run(word + " A B 0");
    EXPECT_EQ(run.Row(14), std::string(25, ' ') + Thanks);
    EXPECT_TRUE(gttest::Exists(board.dir / ("ANSWER" + word + ".SAV")));
  }
}

}  // namespace
