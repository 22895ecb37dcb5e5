// A run stays inside the trees that the person who starts it sets (here drive
// D:, the test's folder): no line of QUORVANE.CNF and no link in the board
// widens them. Each attack is made as someone who can write the GT directory
// would make it, against a folder outside every drive that the board's user
// could read and write (so only the rule stands in the way), and runs as
// root and as that unprivileged owner: the run fails with 75 and one stderr
// line that names the place and the fix, the outside folder keeps every byte
// and gains no file, and gtview check says FAIL where it looks. Started as
// root, quorvane runs as the GT directory's owner, or refuses to run when
// that is root.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/reliability/fault_shim.h"
#include "tests/support/gt_fixture.h"

namespace {

namespace fs = std::filesystem;
using gttest::DosLines;
using gttest::HasRow;
using gttest::ReadBytes;
using gttest::WriteBytes;

constexpr const char* Thanks = "Thanks for using Quorvane";
constexpr const char* Refused = "Error # 75 has occured";
constexpr const char* OutsideText = "outside the directories this run may use";
constexpr const char* Fix = "map a drive for it";
constexpr const char* Secret = "mallory:x:1000:1000::/home/mallory:/bin/sh";

std::string Dos(const fs::path& host) {
  std::string text = host.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// A folder that no drive maps, which the board's user may read and write:
// a system-like directory with a passwd-like file, a base with its headers.
struct Outside {
  gttest::TempDir temp;
  fs::path victim = temp / "VICTIM";
  Outside() {
    fs::create_directories(victim / "GTMSGS");
    WriteBytes(victim / "PASSWD", std::string(Secret) + "\n");
    WriteBytes(victim / "USER.CTL", gttest::UserRecordBytes("JOHN SMITH", "Nowhere", 'A'));
    WriteBytes(victim / "MESSAGE.CTL", "");
    WriteBytes(victim / "NOTICE.TXT", DosLines({Secret, "the subject", "the body"}));
    for (const auto& entry : fs::recursive_directory_iterator(temp.path()))
      fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(temp.path(), fs::perms::all, fs::perm_options::add);
  }
};

struct Attack {
  std::string name;
  std::function<void(gttest::GtDir&, const Outside&)> make;
  bool checkFails;  // gtview check names it
};

void PrintTo(const Attack& a, std::ostream* out) {
  *out << a.name;
}

// The standard configuration with line (1 to 9) replaced.
void ConfigWith(gttest::GtDir& d, int line, const std::string& text, const std::string& lan = "") {
  std::vector<std::string> lines = {"reserved one",  "reserved two",  "D:\\GT\\PUBLIC",
                                    "D:\\GT\\USERS", "D:\\GT\\SYSOP", lan,
                                    "D:\\GT",        "Sysop Sam",     "16"};
  lines[static_cast<std::size_t>(line - 1)] = text;
  d.WriteConfig(lines);
}

void LinkInPlace(const fs::path& named, const fs::path& target) {
  fs::remove_all(named);
  fs::create_symlink(target, named);
}

class TreeAttack : public testing::TestWithParam<Attack> {};

TEST_P(TreeAttack, FailsWith75AndLeavesTheOutsideAlone) {
  const Attack& a = GetParam();
  for (const bool asRoot : {true, false}) {
    SCOPED_TRACE(asRoot ? "as root" : "as the board's owner");
    gttest::AnsweredGtDir board;
    WriteBytes(board.dir / "ACCESS5.ALL", DosLines({"Sysop Sam", "Welcome", "Hello"}));
    WriteBytes(board.dir / "ACCESS5.PUB", DosLines({"Sysop Sam", "New caller", "Say hello"}));
    Outside outside;
    a.make(board.dir, outside);
    const auto before = gttest::FilesUnder(outside.temp.path(), gttest::Links::NotFollowed);
    if (!asRoot) gttest::GiveToBoardUser(board.env);
    const gttest::ProgramResult result =
        gttest::RunProgram("quorvane", {"5", "A", "B", "3"}, board.env, std::nullopt,
                           asRoot ? std::nullopt : std::optional<std::string>(gttest::BoardUser));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(HasRow(result, Refused)) << result.out << result.err;
    EXPECT_FALSE(HasRow(result, Thanks)) << result.out;
    // One line on standard error that names the place and the fix.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(OutsideText), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(Fix), std::string::npos) << result.err;
    EXPECT_EQ(gttest::FilesUnder(outside.temp.path(), gttest::Links::NotFollowed), before)
        << "the outside folder was written";
    // Nothing of the outside reached the board's files.
    for (const auto& [name, bytes] : gttest::FilesUnder(board.dir.root, gttest::Links::NotFollowed))
      EXPECT_EQ(bytes.find("mallory"), std::string::npos) << name;

    if (a.checkFails) {
      const gttest::ProgramResult check = gttest::RunProgram("gtview", {"check", "5"}, board.env);
      EXPECT_EQ(check.exitStatus, 2) << check.out;
      bool named = false;
      for (const std::string& row : check.rows)
        named = named || (row.rfind("FAIL ", 0) == 0 && row.find(OutsideText) != std::string::npos);
      EXPECT_TRUE(named) << check.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, TreeAttack,
    testing::Values(
        // QUORVANE.CNF's base lines and LAN directory naming outside folders.
        Attack{"BaseLineRooted",
               [](gttest::GtDir& d, const Outside& o) { ConfigWith(d, 5, Dos(o.victim)); }, true},
        Attack{"BaseLineLinuxPath",
               [](gttest::GtDir& d, const Outside& o) { ConfigWith(d, 3, o.victim.string()); },
               true},
        Attack{"BaseLineRelative",
               [](gttest::GtDir& d, const Outside& o) {
                 ConfigWith(d, 4, Dos(fs::relative(o.victim, fs::current_path())));
               },
               true},
        Attack{"LanUserDirectoryLine",
               [](gttest::GtDir& d, const Outside& o) { ConfigWith(d, 7, Dos(o.victim), "LAN"); },
               true},
        // Directories of the board replaced by links to outside folders.
        Attack{"BaseReplacedByALink",
               [](gttest::GtDir& d, const Outside& o) { LinkInPlace(d / "SYSOP", o.victim); },
               true},
        Attack{"BodyDirectoryReplacedByALink",
               [](gttest::GtDir& d, const Outside& o) {
                 for (const char* base : {"SYSOP", "USERS", "PUBLIC"})
                   LinkInPlace(d / base / "GTMSGS", o.victim / "GTMSGS");
               },
               false},
        // Files that the run reads, and writes, as links out.
        Attack{"UserFileToAPasswdFile",
               [](gttest::GtDir& d, const Outside& o) {
                 LinkInPlace(d / "USER.CTL", o.victim / "USER.CTL");
               },
               true},
        Attack{"CallerFileOut",
               [](gttest::GtDir& d, const Outside& o) {
                 WriteBytes(o.victim / "GTUSER.BBS", "1 JOHN SMITH\r\n");
                 LinkInPlace(d / "GTUSER.BBS", o.victim / "GTUSER.BBS");
               },
               true},
        Attack{"ConfigurationOut",
               [](gttest::GtDir& d, const Outside& o) {
                 fs::copy_file(d / "QUORVANE.CNF", o.victim / "QUORVANE.CNF");
                 LinkInPlace(d / "QUORVANE.CNF", o.victim / "QUORVANE.CNF");
               },
               false},
        Attack{"AnnouncementTemplateOut",
               [](gttest::GtDir& d, const Outside& o) {
                 LinkInPlace(d / "ACCESS5.PUB", o.victim / "NOTICE.TXT");
               },
               true},
        Attack{"TemplateOut",
               [](gttest::GtDir& d, const Outside& o) {
                 LinkInPlace(d / "ACCESS5.ALL", o.victim / "NOTICE.TXT");
               },
               true},
        Attack{"AnswerFileOut",
               [](gttest::GtDir& d, const Outside& o) {
                 fs::copy_file(d / "ANSWER5.BBS", o.victim / "ANSWERS");
                 LinkInPlace(d / "ANSWER5.BBS", o.victim / "ANSWERS");
               },
               true},
        Attack{"ActivityLogOut",
               [](gttest::GtDir& d, const Outside& o) {
                 LinkInPlace(d / "QUORVANE.LOG", o.victim / "PASSWD");
               },
               false},
        Attack{"HeaderFileOut",
               [](gttest::GtDir& d, const Outside& o) {
                 LinkInPlace(d / "SYSOP" / "MESSAGE.CTL", o.victim / "MESSAGE.CTL");
               },
               true}),
    [](const testing::TestParamInfo<Attack>& attack) { return attack.param.name; });

// The fix the refusal names: a drive mapped for the outside folder makes it
// a tree, and the base line that names it by that drive is posted to.
TEST(Trees, ADriveMappedForAFolderMakesItATree) {
  gttest::AnsweredGtDir board;
  Outside outside;
  ConfigWith(board.dir, 5, "E:\\VICTIM");
  board.env["DOS_DRIVE_E"] = outside.temp.path().string();
  fs::copy_file(board.dir / "SYSOP" / "MESSAGE.CTL", outside.victim / "MESSAGE.CTL",
                fs::copy_options::overwrite_existing);
  const auto headersBefore = fs::file_size(outside.victim / "MESSAGE.CTL");
  gttest::GiveToBoardUser(board.env);
  const gttest::ProgramResult result =
      gttest::RunProgram("quorvane", {"5", "A", "B", "3"}, board.env);
  EXPECT_TRUE(HasRow(result, Thanks)) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_GT(fs::file_size(outside.victim / "MESSAGE.CTL"), headersBefore);
}

// A look at a link that the host cannot answer just then (an I/O error) is a
// failure of its step with the host's reason, never a verdict on the link.
TEST(Trees, ALinkThatCannotBeReadIsAFailureOfItsStep) {
  gttest::AnsweredGtDir board;
  WriteBytes(board.dir / "KEPT.LOG", "");
  fs::create_symlink("KEPT.LOG", board.dir / "QUORVANE.LOG");
  const gttest::ProgramResult result = gttest::RunProgram(
      "quorvane", {"5", "A", "B", "3"},
      gttest::WithFaultShim(board.env, {{"GT_SHIM_FAIL", "readlink:QUORVANE.LOG:5:1"}}));
  EXPECT_TRUE(HasRow(result, "Error # 57 has occured")) << result.out << result.err;
  EXPECT_NE(result.err.find("Input/output error"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("replace the link"), std::string::npos) << result.err;
}

// Started as root, quorvane runs as the GT directory's owner: what it
// creates is the owner's. A GT directory of root's, or GT_USER naming root,
// is refused before any file of the board is opened: status 2, one line.
TEST(Trees, StartedAsRootTheRunIsTheGtDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  {
    gttest::AnsweredGtDir board;
    const gttest::ProgramResult result =
        gttest::RunProgram("quorvane", {"5", "A", "B", "3"}, board.env);
    EXPECT_TRUE(HasRow(result, Thanks)) << result.out << result.err;
    const passwd* owner = ::getpwnam(gttest::BoardUser);
    ASSERT_NE(owner, nullptr);
    for (const char* made : {"QUORVANE.LOG", "ANSWER5.SAV"}) {
      struct stat st {};
      ASSERT_EQ(::stat((board.dir / made).c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_uid, owner->pw_uid) << made;
      EXPECT_EQ(st.st_gid, owner->pw_gid) << made;
    }
  }
  for (const std::string user : {"", "root", "0"}) {
    SCOPED_TRACE("GT_USER=" + user);
    gttest::AnsweredGtDir board;  // root's, as the test made it
    board.env["GT_USER"] = user;  // set: the fixture leaves the board as it is
    const gttest::ProgramResult result =
        gttest::RunProgram("quorvane", {"5", "A", "B", "3"}, board.env);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(user.empty() ? "belongs to root" : "names root"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("GT_USER"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(board.dir / "QUORVANE.ERR"));
    EXPECT_FALSE(fs::exists(board.dir / "QUORVANE.LOG"));
    EXPECT_FALSE(fs::exists(board.dir / "ANSWER5.SAV"));
  }
}

}  // namespace
