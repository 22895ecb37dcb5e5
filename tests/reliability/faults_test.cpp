// Faults from outside the program: a disk that fills up part way through a
// run, a node killed while it waits or posts, and read-only directories. Each
// run must end through the error trap (or wait, for another node) and leave
// every host file whole: no partial record, no header without its body, no
// body without its header, no answer file deleted before its lines reached
// the master file.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tests/reliability/small_disk.h"
#include "tests/support/gt_fixture.h"
#include "upgrade/rules/text.h"

namespace {

namespace fs = std::filesystem;
using gttest::DosLines;
using gttest::GtDir;
using gttest::PageBytes;
using gttest::ReadBytes;
using gttest::SmallDisk;
using gttest::WriteBytes;

constexpr const char* SkipText = "mounting a tmpfs is not permitted here";
const char* const Bases[] = {"SYSOP", "USERS", "PUBLIC"};  // in the order a run posts
constexpr int HeadersBefore = 32;                          // messages 1 to 32: one page
constexpr std::size_t CallerLevelOffset = 2 * 176 + 134;   // JOHN SMITH is record 3

// DOS text lines of exactly bytes bytes.
std::string TextOfBytes(std::size_t bytes, char fill) {
  std::string text;
  while (text.size() + 80 + 4 < bytes) text += std::string(78, fill) + "\r\n";
  text += std::string(bytes - text.size() - 2, fill) + "\r\n";
  return text;
}

std::string Headers(int count) {
  std::string headers;
  for (int n = 1; n <= count; ++n) {
    std::string h(128, '\0');
    h[1] = static_cast<char>(n % 256);
    h[2] = static_cast<char>(n / 256);
    headers += h;
  }
  return headers;
}

int NumberOf(const std::string& headers, std::size_t record) {
  return static_cast<unsigned char>(headers[record * 128 + 1]) +
         256 * static_cast<unsigned char>(headers[record * 128 + 2]);
}

// A row that begins with the text (the frame may go on to its right).
::testing::AssertionResult HasRow(const gttest::InProcessRun& run, const std::string& text) {
  std::string screen;
  for (int row = 1; row <= 25; ++row) {
    if (run.Row(row).rfind(text, 0) == 0) return ::testing::AssertionSuccess();
    screen += run.Row(row) + "\n";
  }
  return ::testing::AssertionFailure() << "no row \"" << text << "\" on the screen:\n" << screen;
}

// Two file contents, equal; a difference shows only the lengths and where it begins.
::testing::AssertionResult Same(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return ::testing::AssertionFailure()
         << actual.size() << " bytes where " << expected.size()
         << " were expected, differing from byte " << (diff.first - actual.begin());
}

std::string ErrorLine(int code, int location) {
  return "Error #" + upgrade::SignedText(code) + " has occured on line " +
         upgrade::SignedText(location) + ".";
}

const std::string AnswerFileBytes =
    DosLines({"<< MARY JONES >>", "No", ".", "<< JOHN SMITH >>", "Yes", "Blue", "."});

// A GT directory whose every file that a run appends to ends exactly at a
// page boundary (or, ragged, a few bytes before one), so that on a nearly
// full disk each append of the run needs one more page than the last: the
// master file, the activity log, and for each base the body, then the header.
struct FullDiskDir {
  GtDir dir;
  std::string version;
  fs::path body[3];  // the file the new message's body goes to, per base

  FullDiskDir(const std::string& hostVersion, bool ragged) : version(hostVersion) {
    const std::size_t tail = ragged ? 10 : 0;
    dir.WriteStandardConfig("", version);
    WriteBytes(dir / "ANSWER5.BBS", AnswerFileBytes);
    WriteBytes(dir / "ANSWER5.SAV", TextOfBytes(PageBytes - tail, 'a'));
    WriteBytes(dir / "QUORVANE.LOG", TextOfBytes(PageBytes - tail, 'l'));
    WriteBytes(dir / "QUORVANE.ERR", DosLines({"01-01-1994 10:00- an old error"}));
    WriteBytes(dir / "ACCESS5.ALL", DosLines({"Sysop Sam", "Welcome", "Hello @FIRST@"}));
    for (int b = 0; b < 3; ++b) {
      const fs::path base = dir / Bases[b];
      WriteBytes(base / "MESSAGE.CTL", Headers(HeadersBefore));
      if (version == "15") {
        body[b] = base / "GTMSGS" / "00033.msg";
      } else {
        // Messages 31 and 32 fill group 4; message 33 is its slot 2.
        body[b] = base / "GTMSGS" / "00004.MES";
        const std::string first = "\x18SOM0\r\nmessage 31\r\n";
        WriteBytes(body[b],
                   first + "\x18SOM1\r\n" + TextOfBytes(PageBytes - tail - first.size() - 7, 'm'));
      }
    }
  }
};

struct FullDiskCase {
  std::string version;
  bool ragged;
  std::uint64_t freePages;  // left free when the run starts
  int failLocation;         // 0: the run ends normally
};

void PrintTo(const FullDiskCase& c, std::ostream* os) {
  *os << "version " << c.version << (c.ragged ? " ragged" : "") << ", " << c.freePages
      << " free pages";
}

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {};

// Each page more lets the run get one write further: the move journal and the
// master file (3187, a page each), the activity log (3049), then for the sysop
// report, the private message and the announcement the body (3083, 3143, 7013)
// and the header (3084, 3144, 7014). Taking the journal and the answer file
// away gives back two pages on the way, before the log line.
TEST_P(FullDisk, EndsThroughTheTrapAndLeavesEveryFileWhole) {
  const FullDiskCase& c = GetParam();
  FullDiskDir board(c.version, c.ragged);
  SmallDisk disk(board.dir.temp.path(), 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << SkipText;
  disk.FillLeaving(c.freePages * PageBytes);
  const auto before = gttest::FilesUnder(board.dir.root);

  gttest::InProcessRun run(board.dir);
  run.Run("5 A B 3");
  auto after = gttest::FilesUnder(board.dir.root);
  const int fail = c.failLocation;
  // The writes of the run, in run order (location numbers do not follow it).
  const std::vector<int> writes = {3187, 3049, 3083, 3084, 3143, 3144, 7013, 7014};
  auto reached = [&](int location) {
    const auto order = [&](int l) { return std::find(writes.begin(), writes.end(), l); };
    return fail == 0 || order(location) < order(fail);
  };

  if (fail == 0) {
    EXPECT_EQ(run.Row(14), std::string(25, ' ') + "Thanks for using Quorvane");
  } else {
    EXPECT_TRUE(HasRow(run, ErrorLine(61, fail))) << ErrorLine(61, fail);
    EXPECT_TRUE(HasRow(run, "Please inform author."));
  }
  // The level is written before anything else, in place.
  std::string users = before.at("USER.CTL");
  users[CallerLevelOffset] = 'B';
  EXPECT_TRUE(Same(after["USER.CTL"], users));

  // The master file holds the whole answer file or nothing new, and the
  // answer file is gone exactly when its lines reached the master file.
  const std::string master = before.at("ANSWER5.SAV");
  EXPECT_TRUE(Same(after["ANSWER5.SAV"], reached(3187) ? master + AnswerFileBytes : master));
  EXPECT_EQ(after.count("ANSWER5.BBS"), reached(3187) ? 0u : 1u);
  if (!reached(3187)) {
    EXPECT_EQ(after["ANSWER5.BBS"], AnswerFileBytes);
  }
  // The level written is on record: the activity log's line, or, when the
  // run ended before it, the same line in the activity log or else in the
  // error log, after the failure.
  const std::string upgraded = "05-02-1994 09:07- JOHN SMITH upgraded to level B.\r\n";
  const std::string errors =
      before.at("QUORVANE.ERR") + (fail ? "05-02-1994 09:07- " + ErrorLine(61, fail) + "\r\n" : "");
  if (reached(3049)) {
    EXPECT_TRUE(Same(after["QUORVANE.LOG"], before.at("QUORVANE.LOG") + upgraded));
    EXPECT_EQ(after["QUORVANE.ERR"], errors);
  } else {
    const bool inActivityLog = after["QUORVANE.LOG"] == before.at("QUORVANE.LOG") + upgraded;
    EXPECT_TRUE(inActivityLog || Same(after["QUORVANE.LOG"], before.at("QUORVANE.LOG")));
    EXPECT_EQ(after["QUORVANE.ERR"], errors + (inActivityLog ? "" : upgraded));
  }

  const int headerLocations[] = {3084, 3144, 7014};
  for (int b = 0; b < 3; ++b) {
    SCOPED_TRACE(Bases[b]);
    const std::string ctl = std::string(Bases[b]) + "/MESSAGE.CTL";
    const std::string bodyName = fs::relative(board.body[b], board.dir.root).generic_string();
    const std::string bodyBefore = before.count(bodyName) ? before.at(bodyName) : "";
    if (reached(headerLocations[b])) {
      ASSERT_EQ(after[ctl].size(), before.at(ctl).size() + 128);
      EXPECT_EQ(after[ctl].substr(0, before.at(ctl).size()), before.at(ctl));
      EXPECT_EQ(NumberOf(after[ctl], HeadersBefore), HeadersBefore + 1);
      const std::string start = c.version == "15" ? "" : "\x18SOM2\r\n";
      ASSERT_GT(after[bodyName].size(), bodyBefore.size() + start.size());
      EXPECT_EQ(after[bodyName].substr(0, bodyBefore.size() + start.size()), bodyBefore + start);
    } else {
      EXPECT_TRUE(Same(after[ctl], before.at(ctl)));
      EXPECT_EQ(after.count(bodyName), before.count(bodyName));
      EXPECT_TRUE(Same(after[bodyName], bodyBefore));
    }
    after.erase(ctl);
    after.erase(bodyName);
  }
  // Nothing else changed.
  for (const char* name :
       {"USER.CTL", "ANSWER5.SAV", "ANSWER5.BBS", "QUORVANE.LOG", "QUORVANE.ERR"})
    after.erase(name);
  for (const auto& [name, bytes] : after) {
    ASSERT_TRUE(before.count(name)) << name;
    EXPECT_TRUE(Same(bytes, before.at(name))) << name;
  }
}

// A post to a group file (16) first makes the record of its write beside
// MESSAGE.CTL, a page more while the post lasts (given back once the header
// is written).
std::vector<FullDiskCase> FullDiskCases() {
  const std::pair<std::uint64_t, int> levels[] = {{0, 3187}, {1, 3187}, {2, 3084}, {3, 3143},
                                                  {4, 3144}, {5, 7013}, {6, 7014}, {7, 0}};
  const std::pair<std::uint64_t, int> grouped[] = {{0, 3187}, {1, 3187}, {2, 3083},
                                                   {3, 3084}, {4, 3143}, {5, 3144},
                                                   {6, 7013}, {7, 7014}, {8, 0}};
  std::vector<FullDiskCase> cases;
  for (const auto& [pages, location] : grouped) {
    cases.push_back({"16", false, pages, location});
    cases.push_back({"16", true, pages, location});
  }
  for (const auto& [pages, location] : levels) cases.push_back({"15", false, pages, location});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FillLevels, FullDisk, ::testing::ValuesIn(FullDiskCases()));

// When the error log has no room either, the failure met while reporting the
// first one gives the one-line fatal report; still nothing is half written.
TEST(FullDiskFatal, ErrorLogWithoutRoomGivesTheFatalReport) {
  FullDiskDir board("16", false);
  WriteBytes(board.dir / "QUORVANE.ERR", TextOfBytes(PageBytes, 'e'));
  SmallDisk disk(board.dir.temp.path(), 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << SkipText;
  disk.FillLeaving(0);
  const auto before = gttest::FilesUnder(board.dir.root);

  gttest::InProcessRun run(board.dir);
  run.Run("5 A B 3");
  EXPECT_TRUE(HasRow(run, ErrorLine(61, 3187)));
  EXPECT_TRUE(HasRow(run, "Disk full in line 20000 of module QUORVANE at address 0000:4E20"));
  auto after = gttest::FilesUnder(board.dir.root);
  EXPECT_EQ(after["USER.CTL"][CallerLevelOffset], 'B');
  after["USER.CTL"][CallerLevelOffset] = 'A';
  for (const auto& [name, bytes] : before) EXPECT_TRUE(Same(after[name], bytes)) << name;
  EXPECT_EQ(after.size(), before.size());
}

// An answer file larger than the writer's buffer reaches the master file in
// several writes; when a later one meets the full disk, the master file is
// cut back to where the run began, not left with the first part.
TEST(FullDiskLargeAnswers, MasterFileKeepsNoPartOfTheAnswers) {
  FullDiskDir board("16", false);
  std::string answers = DosLines({"<< JOHN SMITH >>", "Yes", "."});
  answers += TextOfBytes(3 << 19, 'x');  // 1.5 MB of other callers' answers
  WriteBytes(board.dir / "ANSWER5.BBS", answers);
  SmallDisk disk(board.dir.temp.path(), 8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << SkipText;
  disk.FillLeaving(5 << 18);  // 1.25 MB: room for the first write, not the rest
  const auto before = gttest::FilesUnder(board.dir.root);

  gttest::InProcessRun run(board.dir);
  run.Run("5 A B 3");
  EXPECT_TRUE(HasRow(run, ErrorLine(61, 3187)));
  const auto after = gttest::FilesUnder(board.dir.root);
  EXPECT_TRUE(Same(after.at("ANSWER5.SAV"), before.at("ANSWER5.SAV")));
  EXPECT_TRUE(Same(after.at("ANSWER5.BBS"), answers));
}

// The real program on a full disk: the report on its screen, exit status 0.
TEST(FullDiskProgram, ReportsDiskFullAndEndsWithStatusZero) {
  FullDiskDir board("16", false);
  SmallDisk disk(board.dir.temp.path(), 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << SkipText;
  disk.FillLeaving(3 * PageBytes);
  const std::string ctl = ReadBytes(board.dir / "SYSOP" / "MESSAGE.CTL");
  const std::string body = ReadBytes(board.body[0]);

  auto result = gttest::RunProgram("quorvane", {"5", "A", "B", "3"}, board.dir.Env());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  const auto at = std::find_if(result.rows.begin(), result.rows.end(), [](const std::string& row) {
    return row.rfind(ErrorLine(61, 3084), 0) == 0;
  });
  ASSERT_NE(at, result.rows.end()) << result.out;
  ASSERT_NE(at + 1, result.rows.end());
  EXPECT_EQ(at[1].rfind("Please inform author.", 0), 0u) << result.out;
  EXPECT_TRUE(Same(ReadBytes(board.dir / "SYSOP" / "MESSAGE.CTL"), ctl));
  EXPECT_TRUE(Same(ReadBytes(board.body[0]), body));
}

// ---------------------------------------------------------------------------
// Read-only directories: a tmpfs remounted read-only on the GT directory, a
// base or a base's GTMSGS folder (root ignores permission bits).

struct ReadOnlyCase {
  std::string name;
  // Read-only places under the GT directory ("" is the directory itself): a
  // folder gets a read-only tmpfs, a file a read-only bind mount.
  std::vector<std::string> readOnly;
  std::vector<std::string> screen;  // lines on consecutive rows, each at the start of its row
  bool errorLogged;                 // the first of them reached QUORVANE.ERR
  bool upgraded;                    // the run got as far as the level and the archive
  bool answersKept;                 // the answer file is still there
  std::vector<std::string> unchanged = {};  // more files that must stay as they were
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadOnly : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnly, ReportsAccessErrorAndChangesNothingThere) {
  const ReadOnlyCase& c = GetParam();
  GtDir dir;
  WriteBytes(dir / "ANSWER5.BBS", AnswerFileBytes);
  WriteBytes(dir / "ACCESS5.ALL", DosLines({"Sysop Sam", "Welcome", "Hello @FIRST@"}));
  for (const char* base : Bases) WriteBytes(dir / base / "GTMSGS" / "00001.MES", "");
  for (const char* file : {"ANSWER5.SAV", "QUORVANE.LOG", "QUORVANE.ERR"}) {
    for (const std::string& place : c.readOnly)
      if (place == file) WriteBytes(dir / file, DosLines({"01-01-1994 10:00- old"}));
  }
  const auto allBefore = gttest::FilesUnder(dir.root);
  std::vector<std::unique_ptr<SmallDisk>> disks;
  std::vector<std::unique_ptr<gttest::ReadOnlyFile>> files;
  for (const std::string& place : c.readOnly) {
    const fs::path path = place.empty() ? dir.root : dir.root / place;
    if (fs::is_directory(path)) {
      disks.push_back(std::make_unique<SmallDisk>(path, 1 << 20));
      if (!disks.back()->mounted()) GTEST_SKIP() << SkipText;
      if (!disks.back()->RemountReadOnly()) GTEST_SKIP() << "remounting is not permitted here";
    } else {
      files.push_back(std::make_unique<gttest::ReadOnlyFile>(path));
      if (!files.back()->done()) GTEST_SKIP() << "bind mounts are not permitted here";
    }
  }

  gttest::InProcessRun run(dir);
  run.Run("5 A B 3");
  bool shown = false;
  for (int first = 1; first + static_cast<int>(c.screen.size()) - 1 <= 25 && !shown; ++first) {
    shown = true;
    for (std::size_t i = 0; i < c.screen.size(); ++i) {
      if (run.Row(first + static_cast<int>(i)).rfind(c.screen[i], 0) != 0) shown = false;
    }
  }
  EXPECT_TRUE(shown) << c.screen.front();

  const auto after = gttest::FilesUnder(dir.root);
  auto expectUnchanged = [&](const std::string& place) {
    for (const auto& [name, bytes] : allBefore) {
      if (place.empty() || name == place || name.rfind(place + "/", 0) == 0) {
        ASSERT_TRUE(after.count(name)) << name;
        EXPECT_TRUE(Same(after.at(name), bytes)) << name;
      }
    }
  };
  for (const std::string& place : c.readOnly) expectUnchanged(place);
  for (const std::string& name : c.unchanged) expectUnchanged(name);
  // A level written is on record: in the activity log, or in the error log
  // after the failure when the run ended before the activity log's line.
  const std::string upgraded = "05-02-1994 09:07- JOHN SMITH upgraded to level B.\r\n";
  const bool inActivityLog = ReadBytes(dir / "QUORVANE.LOG").find(upgraded) != std::string::npos;
  if (c.errorLogged) {
    EXPECT_EQ(ReadBytes(dir / "QUORVANE.ERR"), "05-02-1994 09:07- " + c.screen.front() + "\r\n" +
                                                   (c.upgraded && !inActivityLog ? upgraded : ""));
  }
  std::string users = allBefore.at("USER.CTL");
  if (c.upgraded) users[CallerLevelOffset] = 'B';
  EXPECT_TRUE(Same(ReadBytes(dir / "USER.CTL"), users));
  EXPECT_EQ(gttest::Exists(dir / "ANSWER5.BBS"), c.answersKept);
  // Every answer is in exactly one of the two files.
  if (c.upgraded) {
    EXPECT_TRUE(Same(ReadBytes(dir / "ANSWER5.SAV"), c.answersKept ? "" : AnswerFileBytes));
  }
}

const std::string AccessFatal =
    "Path/File access error in line 20000 of module QUORVANE at address 0000:4E20";

INSTANTIATE_TEST_SUITE_P(
    Places, ReadOnly,
    ::testing::Values(
        // The user file is the first file opened for writing; the error log
        // cannot be written either.
        ReadOnlyCase{"GtDirectory",
                     {""},
                     {ErrorLine(75, 154), "Please inform author.", "", AccessFatal},
                     false,
                     false,
                     true},
        ReadOnlyCase{"UserFile", {"USER.CTL"}, {ErrorLine(75, 154)}, true, false, true},
        // The master file opens with the answer file, before the level is written.
        ReadOnlyCase{"MasterFile", {"ANSWER5.SAV"}, {ErrorLine(75, 187)}, true, false, true},
        // An answer file that cannot be taken away is not archived: the
        // master file gives back what it got. The level stays written.
        ReadOnlyCase{"AnswerFile", {"ANSWER5.BBS"}, {ErrorLine(75, 3187)}, true, true, true},
        // The log line comes after the move.
        ReadOnlyCase{"ActivityLog", {"QUORVANE.LOG"}, {ErrorLine(75, 3049)}, true, true, false},
        ReadOnlyCase{"BothLogs",
                     {"QUORVANE.LOG", "QUORVANE.ERR"},
                     {ErrorLine(75, 3049), "Please inform author.", "", AccessFatal},
                     false,
                     true,
                     false},
        ReadOnlyCase{"SysopBase", {"SYSOP"}, {ErrorLine(75, 3080)}, true, true, false},
        // The body comes before the header: the base gets no header.
        ReadOnlyCase{"SysopBodies",
                     {"SYSOP/GTMSGS"},
                     {ErrorLine(75, 3083)},
                     true,
                     true,
                     false,
                     {"SYSOP/MESSAGE.CTL"}},
        ReadOnlyCase{"SysopGroupFile",
                     {"SYSOP/GTMSGS/00001.MES"},
                     {ErrorLine(75, 3083)},
                     true,
                     true,
                     false,
                     {"SYSOP/MESSAGE.CTL"}}),
    [](const ::testing::TestParamInfo<ReadOnlyCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// Nodes killed with SIGKILL. The killed node's share modes and locks vanish
// with it: the next run on the same files goes through, and the files hold
// whole records only.

std::string NodeScreen(const fs::path& dir) {
  return (dir / "screen.txt").string();
}

// Starts the real program in the background; its screen goes to a file.
pid_t StartProgram(const GtDir& dir, const std::vector<std::string>& args) {
  return gttest::StartProgram("quorvane", args, dir.Env(), NodeScreen(dir.temp.path()));
}

// Waits until the process has the host file open, then a little longer, so
// that it is in its wait for the file or range that another node holds.
// False when the process ended first.
bool WaitUntilOpen(pid_t pid, const fs::path& file) {
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (;;) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
      if (fs::read_symlink(entry.path(), ec) == file) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return true;
      }
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Kill(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
}

dos::Environment EnvOf(const GtDir& dir) {
  const auto all = dir.Env();
  return [all](const std::string& name) -> std::optional<std::string> {
    if (!all.count(name)) return std::nullopt;
    return all.at(name);
  };
}

struct LanDir {
  GtDir dir;
  LanDir() {
    dir.WriteStandardConfig("LAN");
    WriteBytes(dir / "ANSWER5.BBS", AnswerFileBytes);
    WriteBytes(dir / "ACCESS5.ALL", DosLines({"Sysop Sam", "Welcome", "Hello @FIRST@"}));
    WriteBytes(dir / "SYSOP" / "GTMSGS" / "00001.MES", "");
  }
};

void ExpectOneWholeRun(const LanDir& lan, const std::string& usersBefore) {
  auto result = gttest::RunProgram("quorvane", {"5", "A", "B", "3"}, lan.dir.Env());
  ASSERT_EQ(result.rows.size(), 14u) << result.out;
  EXPECT_EQ(result.rows[13], std::string(25, ' ') + "Thanks for using Quorvane") << result.out;
  std::string users = usersBefore;
  users[CallerLevelOffset] = 'B';
  EXPECT_EQ(lan.dir.Users(), users);
  EXPECT_EQ(ReadBytes(lan.dir / "ANSWER5.SAV"), AnswerFileBytes);
  EXPECT_FALSE(gttest::Exists(lan.dir / "ANSWER5.BBS"));
  for (const char* base : Bases) {
    const std::string ctl = ReadBytes(lan.dir / base / "MESSAGE.CTL");
    ASSERT_EQ(ctl.size(), 2u * 128) << base;
    EXPECT_EQ(NumberOf(ctl, 1), 2) << base;
    EXPECT_EQ(ReadBytes(lan.dir / base / "GTMSGS" / "00001.MES").substr(0, 7), "\x18SOM1\r\n")
        << base;
  }
}

// Killed while it waits for its record in the user file, which the host has
// locked; it holds the user file open, shared.
TEST(KilledNode, WhileWaitingForTheRecordLock) {
  LanDir lan;
  const std::string usersBefore = lan.dir.Users();
  gttest::Holder host([&](std::vector<dos::File>& files) {
    files.push_back(dos::File::Open("D:\\GT\\USER.CTL", dos::Mode::Random, dos::Share::DenyNone,
                                    EnvOf(lan.dir)));
    files.back().Lock(2 * 176, 176);
  });
  const pid_t node = StartProgram(lan.dir, {"5", "A", "B", "3"});
  ASSERT_TRUE(WaitUntilOpen(node, lan.dir / "USER.CTL"));
  Kill(node);
  host.Release();
  EXPECT_EQ(lan.dir.Users(), usersBefore);
  EXPECT_EQ(ReadBytes(lan.dir / "ANSWER5.BBS"), AnswerFileBytes);
  ExpectOneWholeRun(lan, usersBefore);
}

// Killed while it posts the sysop report and waits for the body file that the
// host holds (each try takes MESSAGE.CTL deny-write and locked as a whole,
// and lets go of it again before the wait, which watches the body file on a
// descriptor of its own).
TEST(KilledNode, WhilePostingWithTheHeaderFileLocked) {
  LanDir lan;
  const std::string usersBefore = lan.dir.Users();
  const std::string headersBefore = ReadBytes(lan.dir / "SYSOP" / "MESSAGE.CTL");
  auto host = std::make_unique<gttest::Holder>([&](std::vector<dos::File>& files) {
    files.push_back(dos::File::Open("D:\\GT\\SYSOP\\GTMSGS\\00001.MES", dos::Mode::Input,
                                    dos::Share::DenyWrite, EnvOf(lan.dir)));
  });
  const pid_t node = StartProgram(lan.dir, {"5", "A", "B", "3"});
  ASSERT_TRUE(WaitUntilOpen(node, lan.dir / "SYSOP" / "GTMSGS" / "00001.MES"));
  Kill(node);
  host->Release();
  EXPECT_EQ(ReadBytes(lan.dir / "SYSOP" / "MESSAGE.CTL"), headersBefore);
  EXPECT_EQ(ReadBytes(lan.dir / "SYSOP" / "GTMSGS" / "00001.MES"), "");
  // The killed run had archived the answers; the next one archives them again
  // from the answer file it left, so start that one from the same state.
  EXPECT_EQ(ReadBytes(lan.dir / "ANSWER5.SAV"), AnswerFileBytes);
  std::filesystem::remove(lan.dir / "ANSWER5.SAV");
  EXPECT_FALSE(gttest::Exists(lan.dir / "ANSWER5.BBS"));
  WriteBytes(lan.dir / "ANSWER5.BBS", AnswerFileBytes);
  std::string users = lan.dir.Users();
  EXPECT_EQ(users[CallerLevelOffset], 'B');
  users[CallerLevelOffset] = 'A';
  WriteBytes(lan.dir / "USER.CTL", users);
  ExpectOneWholeRun(lan, usersBefore);
}

// Killed at many moments of a run, wherever the kill lands: the files hold
// whole records, and the next run is not held up by the dead node.
TEST(KilledNode, AtManyMomentsLeavesWholeRecords) {
  for (int delayUs : {0, 200, 500, 1000, 2000, 3000, 5000, 8000, 12000, 20000}) {
    SCOPED_TRACE(delayUs);
    LanDir lan;
    const std::string usersBefore = lan.dir.Users();
    const pid_t node = StartProgram(lan.dir, {"5", "A", "B", "3"});
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    kill(node, SIGKILL);
    int status = 0;
    waitpid(node, &status, 0);
    EXPECT_EQ(lan.dir.Users().size(), usersBefore.size());
    for (const char* base : Bases) {
      const std::string ctl = ReadBytes(lan.dir / base / "MESSAGE.CTL");
      EXPECT_EQ(ctl.size() % 128, 0u) << base;
    }
    const std::string master = ReadBytes(lan.dir / "ANSWER5.SAV");
    EXPECT_TRUE(master.empty() || master == AnswerFileBytes);
    // Another node, same files: it runs to its end.
    lan.dir.WriteCaller("1 MARY JONES");
    auto result = gttest::RunProgram("quorvane", {"7", "A", "B", "1"}, lan.dir.Env());
    ASSERT_EQ(result.rows.size(), 14u) << result.out;
    EXPECT_EQ(result.rows[13], std::string(25, ' ') + "Thanks for using Quorvane") << result.out;
  }
}

}  // namespace
