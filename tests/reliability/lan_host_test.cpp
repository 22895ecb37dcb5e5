// The host beside real quorvane runs in LAN mode: this test program plays the
// host (or another DOS program of the board) through platform/dos, the way a
// DOS program takes share modes and record locks, on the same files as the
// real quorvane binary. No change of the host is lost, neither side waits for
// ever on the other, a run waits only for what it needs, and it goes on soon
// after the host lets go.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "tests/reliability/fault_shim.h"
#include "tests/support/base_reader.h"
#include "tests/support/gt_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using gttest::BackgroundProgram;
using gttest::DosLines;
using gttest::GtDir;
using gttest::ReadBytes;
using gttest::UserRecordBytes;
using gttest::WriteBytes;

constexpr const char* WaitingLine = "Network has file locked... waiting to unlock";
constexpr const char* ThanksRow = "                         Thanks for using Quorvane";
constexpr std::uint64_t RecordBytes = 176;
constexpr std::uint64_t WholeFile = 0xFFFFFFFFull;
constexpr int ExitTimeoutMs = 30000;

dos::Environment EnvOf(const GtDir& dir) {
  const auto all = dir.Env();
  return [all](const std::string& name) -> std::optional<std::string> {
    if (!all.count(name)) return std::nullopt;
    return all.at(name);
  };
}

const std::string JohnAnswers = DosLines({"<< JOHN SMITH >>", "Yes", "Blue", "."});

// A LAN board: JOHN SMITH (record 3, level A) has answered questionnaire 5.
struct LanBoard {
  GtDir dir;
  fs::path sync = dir.temp / "sync";  // where the shim and the test meet
  explicit LanBoard(const std::string& version = "16") {
    dir.WriteStandardConfig("LAN", version);
    WriteBytes(dir / "ANSWER5.BBS", JohnAnswers);
    fs::create_directories(sync);
  }
  dos::File OpenUsers() const {
    return dos::File::Open("D:\\GT\\USER.CTL", dos::Mode::Random, dos::Share::DenyNone, EnvOf(dir));
  }
};

int CountRows(const std::vector<std::string>& rows, const std::string& text) {
  return static_cast<int>(std::count(rows.begin(), rows.end(), text));
}

std::string Joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const auto& row : rows) text += row + "\n";
  return text;
}

// ---------------------------------------------------------------------------
// The host changes the caller's record between the run's level check and its
// level write (the run is held just before it locks the record). A changed
// level is kept and the request declined as the level check declines it; a
// change elsewhere in the record is kept and the level raised.
TEST(HostBeside, ChangesTheCallerBetweenLevelCheckAndLevelWrite) {
  struct Case {
    char hostLevel;
    bool declined;
  };
  for (const Case c : {Case{'C', true}, Case{'B', true}, Case{'A', false}}) {
    SCOPED_TRACE(c.hostLevel);
    LanBoard board;
    const std::string headersBefore = ReadBytes(board.dir / "SYSOP" / "MESSAGE.CTL");
    BackgroundProgram node(
        "quorvane", {"5", "A", "B", "3"},
        gttest::WithFaultShim(board.dir.Env(),
                              {{"GT_SHIM_PAUSE_BEFORE_LOCK", "352:176:" + board.sync.string()}}),
        board.dir.temp / "screen.txt");
    ASSERT_TRUE(gttest::WaitForFile(board.sync / "held", ExitTimeoutMs));

    // The host: lock the record, read it, change it, write it, unlock.
    {
      dos::File users = board.OpenUsers();
      users.Lock(2 * RecordBytes, RecordBytes);
      std::string record(RecordBytes, '\0');
      ASSERT_EQ(users.ReadAt(2 * RecordBytes, record.data(), RecordBytes), RecordBytes);
      record[134] = c.hostLevel;
      record.replace(71, 12, std::string("Shelbyville\0", 12));
      users.WriteAt(2 * RecordBytes, record.data(), RecordBytes);
      users.Unlock(2 * RecordBytes, RecordBytes);
      users.Close();
    }
    std::string expected = board.dir.Users();
    WriteBytes(board.sync / "release", "");
    ASSERT_TRUE(node.WaitForExit(ExitTimeoutMs));
    const auto rows = node.Rows();
    ASSERT_GE(rows.size(), 14u) << Joined(rows);
    EXPECT_EQ(rows[13], ThanksRow);
    if (c.declined) {
      EXPECT_EQ(board.dir.Users(), expected);
      EXPECT_NE(rows[9].find("Request declined."), std::string::npos) << Joined(rows);
      EXPECT_EQ(ReadBytes(board.dir / "ANSWER5.BBS"), JohnAnswers);
      EXPECT_FALSE(gttest::Exists(board.dir / "QUORVANE.LOG"));
      EXPECT_EQ(ReadBytes(board.dir / "SYSOP" / "MESSAGE.CTL"), headersBefore);
    } else {
      expected[2 * RecordBytes + 134] = 'B';
      EXPECT_EQ(board.dir.Users(), expected);
      EXPECT_FALSE(gttest::Exists(board.dir / "ANSWER5.BBS"));
    }
  }
}

// ---------------------------------------------------------------------------
// The host holds the group file that the sysop report goes to, and then asks
// for MESSAGE.CTL of that base (it waits while it holds, as DOS programs do).
// The run, which waits for the group file, must not hold MESSAGE.CTL
// meanwhile: the host gets it, posts its own message, lets go of both, and
// the run posts after it under the next number.
TEST(HostBeside, HoldsTheGroupFileThenOpensTheHeaderFile) {
  LanBoard board;
  const fs::path base = board.dir / "SYSOP";
  WriteBytes(base / "GTMSGS" / "00001.MES", "\x18SOM0\r\nmessage one\r\n");
  const dos::Environment env = EnvOf(board.dir);
  dos::File group = dos::File::Open("D:\\GT\\SYSOP\\GTMSGS\\00001.MES", dos::Mode::Random,
                                    dos::Share::Compatibility, env);
  BackgroundProgram node(
      "quorvane", {"5", "A", "B", "1"},
      gttest::WithFaultShim(board.dir.Env(), {{"GT_SHIM_MARK_WAIT", board.sync.string()}}),
      board.dir.temp / "screen.txt");
  // The run waits: for the group file, the only file held.
  ASSERT_TRUE(gttest::WaitForFile(board.sync / "waiting", ExitTimeoutMs));

  dos::File headers;
  const auto start = Clock::now();
  while (!headers.IsOpen() && Clock::now() - start < std::chrono::seconds(10)) {
    try {
      headers = dos::File::Open("D:\\GT\\SYSOP\\MESSAGE.CTL", dos::Mode::Random,
                                dos::Share::DenyWrite, env);
      headers.Lock(0, WholeFile);
    } catch (const process::Failure& f) {
      ASSERT_EQ(f.code(), 70);
      headers.Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(headers.IsOpen()) << "the run held MESSAGE.CTL while it waited";
  if (headers.IsOpen()) {
    // The host posts message 2: its body, then its header.
    const std::string body = "\x18SOM1\r\nfrom the host\r\n";
    group.WriteAt(group.Length(), body.data(), body.size());
    const std::string header = gttest::HeaderRecord(2);
    headers.WriteAt(headers.Length(), header.data(), header.size());
    headers.Unlock(0, WholeFile);
    headers.Close();
  }
  group.Close();

  ASSERT_TRUE(node.WaitForExit(ExitTimeoutMs));
  const auto rows = node.Rows();
  ASSERT_GE(rows.size(), 14u) << Joined(rows);
  EXPECT_EQ(rows[13], ThanksRow);
  const auto messages = gttest::ReadBase(base, "16");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].number, 2);
  EXPECT_EQ(messages[1].body, std::vector<std::string>{"from the host"});
  EXPECT_EQ(messages[2].number, 3);
  ASSERT_FALSE(messages[2].body.empty());
  EXPECT_EQ(messages[2].body[0], "Quorvane - Questionnaire Activity Report:");
}

// ---------------------------------------------------------------------------
// The host keeps records locked below the caller, in the block of the user
// file that holds the caller and in a block the search never reaches: the
// run finds the caller without waiting and goes through while the locks
// stay.
TEST(HostBeside, LocksBelowTheCallerDoNotHoldTheSearchUp) {
  LanBoard board;
  constexpr int Records = 3000;
  constexpr int Caller = 2500;  // in the last block of 1489 records
  std::vector<std::string> records = {UserRecordBytes("SYSOP", "", 'Z')};
  for (int r = 2; r <= Records; ++r)
    records.push_back(r == Caller ? UserRecordBytes("JOHN SMITH", "Springfield", 'A')
                                  : UserRecordBytes("CALLER " + std::to_string(r), "Far", 'A'));
  board.dir.WriteUsers(records);
  const std::string before = board.dir.Users();
  dos::File users = board.OpenUsers();
  for (int locked : {Caller - 1, 2000, 10, 1})
    users.Lock(static_cast<std::uint64_t>(locked - 1) * RecordBytes, RecordBytes);

  BackgroundProgram node("quorvane", {"5", "A", "B", "0"}, board.dir.Env(),
                         board.dir.temp / "screen.txt");
  ASSERT_TRUE(node.WaitForExit(ExitTimeoutMs)) << "the search waits for a record below the caller";
  const auto rows = node.Rows();
  ASSERT_GE(rows.size(), 14u) << Joined(rows);
  EXPECT_EQ(rows[13], ThanksRow);
  EXPECT_EQ(CountRows(rows, WaitingLine), 0) << Joined(rows);
  std::string expected = before;
  expected[static_cast<std::size_t>(Caller - 1) * RecordBytes + 134] = 'B';
  EXPECT_EQ(board.dir.Users(), expected);
}

// ---------------------------------------------------------------------------
// The host holds the caller's record; the run waits for it. From the moment
// the host lets go to the moment the run has written the level: well under
// the second of a wait that sleeps its whole second (generous bound; the
// measured figure is in bench/run). The releases fall at spread moments of
// the wait.
TEST(HostBeside, RunResumesSoonAfterTheRelease) {
  std::vector<double> latenciesMs;
  for (int delayMs : {130, 370, 510, 690, 880}) {
    LanBoard board;
    dos::File users = board.OpenUsers();
    users.Lock(2 * RecordBytes, RecordBytes);
    BackgroundProgram node(
        "quorvane", {"5", "A", "B", "0"},
        gttest::WithFaultShim(board.dir.Env(), {{"GT_SHIM_MARK_WAIT", board.sync.string()}}),
        board.dir.temp / "screen.txt");
    ASSERT_TRUE(gttest::WaitForFile(board.sync / "waiting", ExitTimeoutMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    users.Unlock(2 * RecordBytes, RecordBytes);
    const auto released = Clock::now();
    // The run has gone on once it holds the record for its level write, or
    // has written it.
    char level = 'A';
    bool resumed = false;
    while (!resumed && Clock::now() - released < std::chrono::seconds(20)) {
      try {
        users.ReadAt(2 * RecordBytes + 134, &level, 1);
        resumed = level != 'A';
      } catch (const process::Failure& f) {
        ASSERT_EQ(f.code(), 70);
        resumed = true;
      }
    }
    latenciesMs.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - released).count());
    EXPECT_TRUE(resumed);
    ASSERT_TRUE(node.WaitForExit(ExitTimeoutMs));
  }
  std::sort(latenciesMs.begin(), latenciesMs.end());
  const double medianMs = latenciesMs[latenciesMs.size() / 2];
  std::printf("resume after release: median %.1f ms, longest %.1f ms\n", medianMs,
              latenciesMs.back());
  EXPECT_LT(medianMs, 250.0);
}

// ---------------------------------------------------------------------------
// Eight nodes at once beside a host that keeps locking random records of the
// user file (the callers' too) for 20 ms each: every run goes through whole,
// and the lot is done in a few seconds, not the second per meeting that a
// wait of whole seconds costs (generous bound).
TEST(HostBeside, RandomTwentyMillisecondLocksCostLittle) {
  constexpr int Nodes = 8;
  gttest::TempDir temp;
  const fs::path shared = temp / "SHARED";
  std::vector<std::string> records = {UserRecordBytes("SYSOP", "", 'Z')};
  for (int node = 1; node <= Nodes; ++node) {
    records.push_back(UserRecordBytes("SOMEONE " + std::to_string(node), "Far", 'A'));
    records.push_back(UserRecordBytes("CALLER " + std::to_string(node), "Town", 'A'));
  }
  std::string usersBefore;
  for (const auto& r : records) usersBefore += r;
  WriteBytes(shared / "USER.CTL", usersBefore);
  for (const char* base : {"PUBLIC", "USERS", "SYSOP"}) {
    WriteBytes(shared / base / "MESSAGE.CTL", gttest::HeaderRecord(1));
    WriteBytes(shared / base / "GTMSGS" / "00001.MES", "\x18SOM0\r\none\r\n");
  }
  std::map<std::string, std::string> envs[Nodes];
  for (int node = 1; node <= Nodes; ++node) {
    const std::string name = "NODE" + std::to_string(node);
    const fs::path dir = temp / name;
    WriteBytes(dir / "QUORVANE.CNF",
               DosLines({"", "", "D:\\SHARED\\PUBLIC", "D:\\SHARED\\USERS", "D:\\SHARED\\SYSOP",
                         "LAN", "D:\\SHARED", "Sysop Sam", "16"}));
    WriteBytes(dir / "GT.CNF", "GT\r\n");
    WriteBytes(dir / "GTUSER.BBS", "1 CALLER " + std::to_string(node) + "\r\n");
    WriteBytes(dir / "ANSWER5.BBS",
               DosLines({"<< CALLER " + std::to_string(node) + " >>", "Yes", "."}));
    envs[node - 1] = {{"DOS_DRIVE_D", temp.path().string()}, {"GTPATH", "D:\\" + name}};
  }

  // The host, in a process of its own until it is stopped.
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    std::mt19937 random(20);
    const dos::Environment env = gttest::HostEnvironment();
    dos::File users = dos::File::Open((shared / "USER.CTL").string(), dos::Mode::Random,
                                      dos::Share::DenyNone, env);
    for (;;) {
      const std::uint64_t record = random() % records.size();
      try {
        users.Lock(record * RecordBytes, RecordBytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        users.Unlock(record * RecordBytes, RecordBytes);
      } catch (const process::Failure&) {
        // A node holds it: the host tries another.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const auto start = Clock::now();
  std::vector<std::unique_ptr<BackgroundProgram>> nodes;
  for (int node = 1; node <= Nodes; ++node)
    nodes.push_back(std::make_unique<BackgroundProgram>(
        "quorvane", std::vector<std::string>{"5", "A", "B", "1"}, envs[node - 1],
        temp / ("screen" + std::to_string(node) + ".txt")));
  for (auto& node : nodes) EXPECT_TRUE(node->WaitForExit(60000));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);

  std::printf("%d nodes beside the host: %.2f s\n", Nodes, seconds);
  EXPECT_LT(seconds, 6.0);
  for (auto& node : nodes) {
    const auto rows = node->Rows();
    ASSERT_GE(rows.size(), 14u) << Joined(rows);
    EXPECT_EQ(rows[13].substr(25), "Thanks for using Quorvane") << Joined(rows);
  }
  std::string expected = usersBefore;
  for (int node = 1; node <= Nodes; ++node)
    expected[static_cast<std::size_t>(2 * node) * RecordBytes + 134] = 'B';
  EXPECT_EQ(ReadBytes(shared / "USER.CTL"), expected);
  const auto reports = gttest::ReadBase(shared / "SYSOP", "16");
  ASSERT_EQ(reports.size(), 1u + Nodes);
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].number, static_cast<int>(i) + 1);
    ASSERT_GE(reports[i].body.size(), 3u);
    EXPECT_EQ(reports[i].body[0], "Quorvane - Questionnaire Activity Report:");
  }
}

// ---------------------------------------------------------------------------
// A run killed between writing a body and writing its header leaves a body
// without a header. A further post takes the same number (and, in a grouped
// base, the same slot); reading the base back as the host reads it, by the
// slot, every message shows its own body and none the dead run's text.

// JOHN SMITH's run, killed at the header of its sysop report (its body written).
void KillAtTheReportsHeader(const LanBoard& board) {
  BackgroundProgram killed(
      "quorvane", {"5", "A", "B", "1"},
      gttest::WithFaultShim(board.dir.Env(), {{"GT_SHIM_KILL_AT_WRITE", "SYSOP/MESSAGE.CTL"}}),
      board.dir.temp / "killed.txt");
  ASSERT_TRUE(killed.WaitForExit(ExitTimeoutMs));
  ASSERT_TRUE(WIFSIGNALED(killed.status()) && WTERMSIG(killed.status()) == SIGKILL);
}

// Then MARY JONES's run, which posts her report and ends as it should.
void PostTheNextReport(LanBoard& board) {
  board.dir.WriteCaller("1 MARY JONES");
  WriteBytes(board.dir / "ANSWER7.BBS", DosLines({"<< MARY JONES >>", "Green", "."}));
  const auto further = gttest::RunProgram("quorvane", {"7", "A", "B", "1"}, board.dir.Env());
  ASSERT_GE(further.rows.size(), 14u) << further.out;
  EXPECT_EQ(further.rows[13], ThanksRow);
}

TEST(KilledBetweenBodyAndHeader, FurtherPostShowsItsOwnBody) {
  struct Case {
    std::string version;
    int lastNumber;  // the base holds messages 1 to lastNumber
  };
  for (const Case& c : {Case{"16", 4}, Case{"16", 10}, Case{"18", 19}, Case{"15", 4}}) {
    SCOPED_TRACE(c.version + " after " + std::to_string(c.lastNumber));
    LanBoard board(c.version);
    const fs::path base = board.dir / "SYSOP";
    std::string headers;
    for (int n = 1; n <= c.lastNumber; ++n) {
      headers += gttest::HeaderRecord(n);
      const std::string text = "old message " + std::to_string(n) + "\r\n";
      if (c.version == "15") {
        WriteBytes(base / "GTMSGS" / (gttest::Padded5(n) + ".msg"), text);
      } else {
        const fs::path group = base / "GTMSGS" / (gttest::Padded5((n - 1) / 10 + 1) + ".MES");
        WriteBytes(group,
                   ReadBytes(group) + "\x18SOM" + std::to_string((n - 1) % 10) + "\r\n" + text);
      }
    }
    WriteBytes(base / "MESSAGE.CTL", headers);

    ASSERT_NO_FATAL_FAILURE(KillAtTheReportsHeader(board));
    ASSERT_EQ(ReadBytes(base / "MESSAGE.CTL"), headers);
    ASSERT_NO_FATAL_FAILURE(PostTheNextReport(board));

    const auto messages = gttest::ReadBase(base, c.version);
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(c.lastNumber) + 1);
    for (int n = 1; n <= c.lastNumber; ++n)
      EXPECT_EQ(messages[static_cast<std::size_t>(n - 1)].body,
                std::vector<std::string>{"old message " + std::to_string(n)});
    const auto& report = messages.back();
    EXPECT_EQ(report.number, c.lastNumber + 1);
    const std::string text = Joined(report.body);
    EXPECT_NE(text.find("MARY JONES answered all of questionnaire 7."), std::string::npos) << text;
    EXPECT_EQ(text.find("JOHN SMITH"), std::string::npos) << text;
    EXPECT_EQ(std::count(report.body.begin(), report.body.end(),
                         "Quorvane - Questionnaire Activity Report:"),
              1)
        << text;
    EXPECT_FALSE(gttest::Exists(base / "QUORVANE.PST"));
  }
}

// The same stop, then the host appends a body of its own to the group file
// before the next post: the dead run's body is no longer the file's end, so
// the record of its write proves nothing, and every byte stays. The next post
// is appended after the host's.
TEST(KilledBetweenBodyAndHeader, ABodyTheHostWroteBehindItKeepsEveryByte) {
  LanBoard board("16");
  const fs::path base = board.dir / "SYSOP";
  const fs::path group = base / "GTMSGS" / "00001.MES";
  WriteBytes(group, "\x18SOM0\r\nold message 1\r\n");
  ASSERT_NO_FATAL_FAILURE(KillAtTheReportsHeader(board));
  ASSERT_TRUE(gttest::Exists(base / "QUORVANE.PST"));
  const std::string hosts = ReadBytes(group) + "\x18SOM1\r\nthe host's own\r\n";
  WriteBytes(group, hosts);
  ASSERT_NO_FATAL_FAILURE(PostTheNextReport(board));
  const std::string after = ReadBytes(group);
  ASSERT_EQ(after.substr(0, hosts.size()), hosts);
  EXPECT_EQ(after.substr(hosts.size(), 7), "\x18SOM1\r\n");
  EXPECT_NE(after.find("MARY JONES answered all of questionnaire 7.", hosts.size()),
            std::string::npos);
  EXPECT_FALSE(gttest::Exists(base / "QUORVANE.PST"));
}

}  // namespace
