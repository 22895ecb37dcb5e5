// The answer file under a busy host and under crashes: real quorvane runs
// archive ANSWER5.BBS into ANSWER5.SAV while a host process appends numbered
// blocks to it, and runs killed with SIGKILL at random instants, each followed
// by one normal run. Afterwards every block is exactly once in ANSWER5.BBS or
// ANSWER5.SAV, and the master file holds whole CR LF lines only.
//
// GT_SOAK_RUNS sets the number of runs (scripts/soak-answers runs hundreds),
// GT_SOAK_BLOCKS the size of the answer file of the kills, GT_SOAK_SEED the
// seed of the random instants; each test prints its figures.
//
// answer_file_faults_test.cpp fails one file operation at a time;
// answer_file_beside_test.cpp acts between a run's look and its deed.
#include "tests/reliability/answer_file_test.h"

namespace {

using namespace answerfiletest;

// ---------------------------------------------------------------------------
// A host that takes no share modes (a DOS host in an emulator): it opens the
// answer file, appends one block and closes it, with no lock at all, a block
// every 5 to 50 ms and now and then a burst, while runs archive the file. A
// block it completes is never lost: what the moved file gained after it was
// copied is taken up before it is deleted.
class LocklessHost : public HostProcess {
 public:
  LocklessHost(const fs::path& answerFile, unsigned seed, bool bursts)
      : HostProcess(&Append, answerFile, seed, bursts) {}

 private:
  static int Append(const std::string& path, unsigned seed, bool bursts, int stopFd, int reportFd) {
    std::mt19937 random(seed);
    int completed = 0;
    pollfd stop{stopFd, POLLIN, 0};
    while (poll(&stop, 1, 0) == 0) {
      const int burst = bursts && random() % 3 == 0 ? 5 + static_cast<int>(random() % 40) : 1;
      for (int i = 0; i < burst; ++i) {
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return 3;
        const std::string block = Block("JOHN SMITH", completed + 1);
        const bool whole =
            write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
        close(fd);
        if (!whole) return 4;
        ++completed;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 46));
    }
    return write(reportFd, &completed, sizeof completed) == sizeof completed ? 0 : 5;
  }
};

// Runs archive the answer file while a host appends to it: every block that
// the host completed is then in exactly one file. Other callers' blocks
// before make each copy take a while. Beside a host that takes no share
// modes a run may find no answer file (the host has not yet made it again
// after a move); every other run ends normally.
struct RaceCase {
  std::string what;
  bool shareModes;  // AnswerHost; else LocklessHost
  bool bursts;      // LocklessHost: now and then a burst of blocks
  int blocksBefore;
};

void ExpectEveryBlockOnce(const RaceCase& c, int runs, unsigned seed) {
  SCOPED_TRACE(c.what);
  GtDir dir;
  dir.WriteStandardConfig("LAN");
  if (c.blocksBefore > 0) {
    std::string start;
    for (int i = 1; i <= c.blocksBefore; ++i)
      start += Block("CALLER " + std::to_string(i), 900000 + i);
    WriteBytes(dir / "ANSWER5.BBS", start);
  }
  std::unique_ptr<HostProcess> host;
  if (c.shareModes)
    host = std::make_unique<AnswerHost>(dir / "ANSWER5.BBS", seed);
  else
    host = std::make_unique<LocklessHost>(dir / "ANSWER5.BBS", seed, c.bursts);
  int waits = 0;
  for (int run = 0; run < runs; ++run) {
    // Same levels: every run that finds the file archives it.
    const auto result = gttest::RunProgram("quorvane", {"5", "A", "A", "0"}, dir.Env());
    if (c.shareModes)
      EXPECT_TRUE(RanWithoutError(result));
    else
      EXPECT_TRUE(RanWithoutError(result) ||
                  result.out.find("No answers found") != std::string::npos)
          << result.out;
    waits += result.out.find("Network has file locked") != std::string::npos;
  }
  const int blocks = host->Stop();
  ASSERT_GT(blocks, 0) << "the host could not append";
  const Tally t = Count(dir, blocks);
  Report(c.what, runs, t);
  std::printf("%s: %d runs waited for the host\n", c.what.c_str(), waits);
  ExpectWhole(dir, t);
  EXPECT_FALSE(gttest::ReadBytes(dir / "ANSWER5.SAV").empty());
}

// A host that takes share modes: the compatibility mode or shared, and
// tries again when a node holds the file.
TEST(AnswerFileRace, BlocksAppendedDuringArchivesAreNeitherLostNorDoubled) {
  const int runs = Setting("GT_SOAK_RUNS", 15);
  const unsigned seed = Seed();
  SCOPED_TRACE("GT_SOAK_SEED=" + std::to_string(seed));
  std::printf("GT_SOAK_SEED=%u\n", seed);
  ExpectEveryBlockOnce({"race", true, false, 0}, runs, seed);
}

TEST(AnswerFileRace, AHostWithoutShareModesLosesNoBlock) {
  const int runs = Setting("GT_SOAK_RUNS", 15);
  const unsigned seed = Seed();
  SCOPED_TRACE("GT_SOAK_SEED=" + std::to_string(seed));
  std::printf("GT_SOAK_SEED=%u\n", seed);
  const int blocksBefore = Setting("GT_SOAK_BLOCKS", 28000) / 4;
  for (const bool bursts : {false, true})
    ExpectEveryBlockOnce(
        {bursts ? "lockless host in bursts" : "lockless host", false, bursts, blocksBefore}, runs,
        seed);
}

// Killed at random instants of its answer stage (among them inside the copy, the syncs
// and the log line), then run once more: nothing lost, nothing twice, no
// partial line in the master file. Half the runs raise the level, so the run
// after a kill that wrote it is declined by the level check; the other half
// keep it. The answer file is larger than the writer's buffer, so the master
// file gets it in several writes. Each round starts from the same files.
TEST(AnswerFileKills, KilledAtRandomInstantsThenRunOnceMore) {
  const int runs = Setting("GT_SOAK_RUNS", 30);
  const int otherBlocks = Setting("GT_SOAK_BLOCKS", 28000);  // over 1 MiB
  const unsigned seed = Seed();
  SCOPED_TRACE("GT_SOAK_SEED=" + std::to_string(seed));
  std::printf("GT_SOAK_SEED=%u\n", seed);
  std::mt19937 random(seed);
  GtDir dir;
  dir.WriteStandardConfig("LAN");
  const std::string users = dir.Users();
  std::string answers = Block("JOHN SMITH", 1);
  for (int i = 2; i <= otherBlocks + 1; ++i) answers += Block("CALLER " + std::to_string(i), i);
  const std::string master = DosLines({"<< PETER PAN >>", "."});
  auto startRound = [&] {
    for (const char* name : {"ANSWER5.BBS", "ANSWER5.SAV", "QUORVANE.LOG"}) fs::remove(dir / name);
    WriteBytes(dir / "ANSWER5.BBS", answers);
    WriteBytes(dir / "ANSWER5.SAV", master);
    WriteBytes(dir / "USER.CTL", users);
  };

  // How long the answer stage of a run takes here, from its first open of the
  // answer file to its end (the shortest of three): kills land anywhere from
  // that moment to just past the end.
  long long stageUs = 0;
  for (int i = 0; i < 3; ++i) {
    startRound();
    const pid_t pid = StartStoppedAtAnswerStage(dir, {"5", "A", "A", "0"});
    ASSERT_TRUE(WaitForAnswerStage(pid));
    const auto seen = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - seen)
                             .count();
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_FALSE(gttest::Exists(dir / "ANSWER5.BBS"));
    stageUs = i == 0 ? us : std::min(stageUs, us);
  }
  std::uniform_int_distribution<long long> killAt(0, stageUs + stageUs / 10);
  Tally all;
  int killed = 0, roundsLosing = 0, roundsDoubling = 0;
  for (int run = 0; run < runs; ++run) {
    startRound();
    const std::vector<std::string> args = {"5", "A", run % 2 ? "B" : "A", "0"};
    const pid_t pid = StartStoppedAtAnswerStage(dir, args);
    ASSERT_TRUE(WaitForAnswerStage(pid));
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(killAt(random)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    killed += WIFSIGNALED(status);
    EXPECT_TRUE(RanWithoutError(gttest::RunProgram("quorvane", args, dir.Env())));
    const Tally t = Count(dir, otherBlocks + 1);
    all.blocks += t.blocks;
    all.lost += t.lost;
    all.duplicated += t.duplicated;
    all.brokenLines += t.brokenLines;
    roundsLosing += t.lost > 0;
    roundsDoubling += t.duplicated > 0;
    EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.JNL"));
    EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.MOV"));
  }
  Report("kills", runs, all);
  std::printf(
      "kills: the answer stage takes %lld us; %d of %d runs were killed before their "
      "end; %d rounds lost blocks, %d doubled some\n",
      stageUs, killed, runs, roundsLosing, roundsDoubling);
  ExpectWhole(dir, all);
}

// ---------------------------------------------------------------------------
// Two nodes on one GT directory beside the host: their callers (JOHN SMITH,
// MARY JONES) meet both outcomes (all, and some for MARY JONES's incomplete
// blocks), and now and then a node is killed at a random instant. After a
// last clean run of each, every numbered block is exactly once in the answer
// file or the master file.

// Starts a node for a caller: the drop file names him until the node has read
// it (it then has the user file open).
pid_t StartNode(GtDir& dir, const std::string& caller) {
  dir.WriteCaller("1 " + caller);
  const pid_t pid = StartProgram(dir, {"5", "A", "A", "0"});
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
      const fs::path target = fs::read_symlink(entry.path(), ec);
      if (target.filename() == "USER.CTL" || target.filename() == "ANSWER5.BBS") return pid;
    }
    if (ec) return pid;  // it has ended
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return pid;
}

TEST(AnswerFileNodes, TwoNodesBothOutcomesBesideTheHostAndKills) {
  const int rounds = Setting("GT_SOAK_RUNS", 15);
  const unsigned seed = Seed();
  SCOPED_TRACE("GT_SOAK_SEED=" + std::to_string(seed));
  std::printf("GT_SOAK_SEED=%u\n", seed);
  std::mt19937 random(seed);
  GtDir dir;
  dir.WriteStandardConfig("LAN");
  AnswerHost host(dir / "ANSWER5.BBS", seed, true);
  int killed = 0;
  for (int round = 0; round < rounds; ++round) {
    const pid_t john = StartNode(dir, "JOHN SMITH");
    const pid_t mary = StartNode(dir, "MARY JONES");
    for (const pid_t node : {john, mary}) {
      if (random() % 4 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        killed += kill(node, SIGKILL) == 0;
      }
      int status = 0;
      waitpid(node, &status, 0);
    }
  }
  const int blocks = host.Stop();
  ASSERT_GT(blocks, 0) << "the host could not append";
  for (const char* caller : {"JOHN SMITH", "MARY JONES"}) {
    dir.WriteCaller(std::string("1 ") + caller);
    EXPECT_TRUE(RanWithoutError(gttest::RunProgram("quorvane", {"5", "A", "A", "0"}, dir.Env())));
  }
  const Tally t = Count(dir, blocks);
  Report("two nodes", 2 * rounds + 2, t);
  std::printf("two nodes: %d nodes killed\n", killed);
  ExpectWhole(dir, t);
}

}  // namespace
