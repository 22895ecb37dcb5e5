// Links in place of the files a run writes. The GT directory is written by
// the host, by callers' uploads and by SMB clients, and quorvane is often run
// as root, so a link there must not carry a write out of the trees that the
// environment sets (here drive D:, the test's folder; never a file's line):
// a symbolic link or a hard link leading out is refused with 75 and named on
// standard error with its fix, one that stays inside is written through, and
// a side file of the move's own is never opened through what was there. Each
// case runs as root and as an unprivileged owner of the GT directory.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/gt_fixture.h"

namespace {

namespace fs = std::filesystem;
using gttest::DosLines;
using gttest::HasRow;
using gttest::ReadBytes;
using gttest::WriteBytes;

constexpr const char* Thanks = "Thanks for using Quorvane";
constexpr const char* Unprivileged = "nobody";

// Gives the whole temporary folder to the user, as a sysop's GT directory
// belongs to the account that runs the board.
void GiveTo(const fs::path& top, const std::string& user) {
  const passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr) << user;
  ASSERT_EQ(::lchown(top.c_str(), pw->pw_uid, pw->pw_gid), 0);
  for (const auto& entry : fs::recursive_directory_iterator(top))
    ASSERT_EQ(::lchown(entry.path().c_str(), pw->pw_uid, pw->pw_gid), 0) << entry.path();
}

enum class Link { Symbolic, Hard };
enum class Place { Outside, Inside };

struct FileCase {
  std::string name;     // for the test's name
  std::string file;     // in the GT directory
  std::string version;  // the host version of the run
  bool sideFile;        // one of the move's own, made new by the run
};

void PrintTo(const FileCase& c, std::ostream* out) {
  *out << c.file << " (version " << c.version << ")";
}

class WrittenFile : public testing::TestWithParam<FileCase> {};

TEST_P(WrittenFile, ThroughALinkOnlyInsideTheTrees) {
  const FileCase& c = GetParam();
  for (const Link link : {Link::Symbolic, Link::Hard}) {
    for (const Place place : {Place::Outside, Place::Inside}) {
      for (const bool asRoot : {true, false}) {
        SCOPED_TRACE(std::string(link == Link::Symbolic ? "symbolic" : "hard") + " link " +
                     (place == Place::Outside ? "outside" : "inside") + " as " +
                     (asRoot ? "root" : Unprivileged));
        gttest::AnsweredGtDir board;
        board.dir.WriteStandardConfig("LAN", c.version);
        WriteBytes(board.dir / "ACCESS5.ALL", DosLines({"Sysop Sam", "Welcome", "Hello"}));
        const fs::path named = board.dir / c.file;
        // What the file held; the target takes its place and its bytes.
        const std::string bytes =
            fs::exists(named) ? ReadBytes(named) : DosLines({"the sysop's own line"});
        gttest::TempDir elsewhere;  // mapped by no drive
        const fs::path target = place == Place::Outside ? elsewhere.path() / "OUTSIDE" / "KEPT"
                                                        : board.dir / "KEEP" / "KEPT";
        fs::create_directories(target.parent_path());
        WriteBytes(target, bytes);
        fs::remove(named);
        if (link == Link::Symbolic)
          fs::create_symlink(target, named);
        else
          fs::create_hard_link(target, named);
        if (!asRoot) GiveTo(board.dir.temp.path(), Unprivileged);

        const gttest::ProgramResult result =
            gttest::RunProgram("quorvane", {"5", "A", "B", "3"}, board.env, std::nullopt,
                               asRoot ? std::nullopt : std::optional<std::string>(Unprivileged));
        EXPECT_EQ(result.exitStatus, 0);
        if (c.sideFile) {
          // Taken away unread and unwritten; the move went on without it.
          EXPECT_TRUE(HasRow(result, Thanks)) << result.out << result.err;
          EXPECT_TRUE(ReadBytes(target) == bytes) << "the target was written";
          EXPECT_FALSE(fs::exists(fs::symlink_status(named)));
        } else if (place == Place::Outside) {
          EXPECT_TRUE(HasRow(result, "Error # 75 has occured")) << result.out;
          EXPECT_TRUE(ReadBytes(target) == bytes) << "the target was written";
          const std::string why =
              link == Link::Symbolic ? "is a symbolic link to " : " hard links, 1 of them outside";
          EXPECT_NE(result.err.find(why), std::string::npos) << result.err;
          EXPECT_NE(result.err.find(named.string()), std::string::npos) << result.err;
        } else {
          EXPECT_TRUE(HasRow(result, Thanks)) << result.out << result.err;
          EXPECT_TRUE(ReadBytes(target) != bytes) << "the target was not written";
          EXPECT_EQ(result.err, "");
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, WrittenFile,
    testing::Values(FileCase{"ActivityLog", "QUORVANE.LOG", "16", false},
                    FileCase{"MasterFile", "ANSWER5.SAV", "16", false},
                    FileCase{"UserFile", "USER.CTL", "16", false},
                    FileCase{"SysopHeaders", "SYSOP/MESSAGE.CTL", "16", false},
                    FileCase{"UserHeaders", "USERS/MESSAGE.CTL", "16", false},
                    FileCase{"PublicHeaders", "PUBLIC/MESSAGE.CTL", "16", false},
                    FileCase{"GroupFile", "SYSOP/GTMSGS/00001.MES", "16", false},
                    FileCase{"BodyFile", "SYSOP/GTMSGS/00002.MSG", "15", false},
                    FileCase{"MoveJournal", "ANSWER5.JNL", "16", true},
                    FileCase{"MovedAnswers", "ANSWER5.MOV", "16", true}),
    [](const testing::TestParamInfo<FileCase>& param) { return param.param.name; });

// An entry that the program did not make at a side file's name. A symbolic
// link (a dangling relative one as well as one to a file outside) is a name
// only: the next run removes it, whatever the caller's outcome, and never
// reads, writes or removes what it leads to; gtview check warns of it. A FIFO
// or a directory is a thing of its own: it stays, and the run stops with 75
// at the answer stage's first step, before the level is written, with every
// file as it was; gtview check fails it.
TEST(SideFileName, ALinkIsRemovedAnythingElseStopsTheRun) {
  enum class What { DanglingLink, LinkOut, Fifo, Directory };
  struct Case {
    const char* file;
    What what;
  };
  const Case cases[] = {{"ANSWER5.JNL", What::DanglingLink}, {"ANSWER5.JNL", What::LinkOut},
                        {"ANSWER5.MOV", What::LinkOut},      {"ANSWER5.NEW", What::DanglingLink},
                        {"ANSWER5.JNL", What::Fifo},         {"ANSWER5.MOV", What::Directory}};
  const std::string john = DosLines({"<< JOHN SMITH >>", "Yes", "."});
  const std::string johnSome = DosLines({"<< JOHN SMITH >>", "", "."});
  for (const Case& c : cases) {
    for (const bool all : {true, false}) {
      SCOPED_TRACE(std::string(c.file) + " " + std::to_string(static_cast<int>(c.what)) +
                   (all ? " all answers" : " some answers"));
      gttest::AnsweredGtDir board;
      board.dir.WriteStandardConfig("LAN", "16");
      WriteBytes(board.dir / "ANSWER5.BBS", all ? john : johnSome);
      const fs::path named = board.dir / c.file;
      const fs::path outside = board.dir.temp / "outside";
      fs::create_directories(outside);
      const std::string kept = DosLines({"not a journal"});
      WriteBytes(outside / "kept", kept);
      const bool link = c.what == What::DanglingLink || c.what == What::LinkOut;
      if (c.what == What::DanglingLink) fs::create_symlink("../outside/t2", named);
      if (c.what == What::LinkOut) fs::create_symlink(outside / "kept", named);
      if (c.what == What::Fifo) {
        ASSERT_EQ(::mkfifo(named.c_str(), 0600), 0);
      }
      if (c.what == What::Directory) fs::create_directories(named / "inside");
      const std::string usersBefore = ReadBytes(board.dir / "USER.CTL");
      const std::string dosPath = std::string("D:\\GT\\") + c.file;

      const gttest::ProgramResult check = gttest::RunProgram("gtview", {"check", "5"}, board.env);
      EXPECT_TRUE(HasRow(check, std::string(link ? "warn " : "FAIL ") + dosPath)) << check.out;

      const gttest::ProgramResult result =
          gttest::RunProgram("quorvane", {"5", "A", "B", "3"}, board.env);
      EXPECT_EQ(ReadBytes(outside / "kept"), kept);
      EXPECT_FALSE(fs::exists(outside / "t2"));
      if (link) {
        EXPECT_TRUE(HasRow(result, Thanks)) << result.out << result.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(named)));
        EXPECT_FALSE(fs::exists(board.dir / "ANSWER5.BBS"));
        if (all) {
          EXPECT_EQ(ReadBytes(board.dir / "ANSWER5.SAV"), john);
          EXPECT_NE(ReadBytes(board.dir / "USER.CTL"), usersBefore);
        }
      } else {
        EXPECT_TRUE(HasRow(result, "Error # 75 has occured on line  185.")) << result.out;
        EXPECT_NE(result.err.find(dosPath), std::string::npos) << result.err;
        EXPECT_TRUE(fs::exists(fs::symlink_status(named)));
        EXPECT_EQ(ReadBytes(board.dir / "ANSWER5.BBS"), all ? john : johnSome);
        EXPECT_FALSE(fs::exists(board.dir / "ANSWER5.SAV"));
        EXPECT_EQ(ReadBytes(board.dir / "USER.CTL"), usersBefore);
      }
    }
  }
}

}  // namespace
