// The answer file under a busy host and under crashes: real quorvane runs
// archive ANSWER5.BBS into ANSWER5.SAV while a host process appends numbered
// blocks to it, and runs killed with SIGKILL at random instants, each followed
// by one normal run. Afterwards every block is exactly once in ANSWER5.BBS or
// ANSWER5.SAV, and the master file holds whole CR LF lines only.
//
// GT_SOAK_RUNS sets the number of runs (scripts/soak-answers runs hundreds),
// GT_SOAK_BLOCKS the size of the answer file of the kills, GT_SOAK_SEED the
// seed of the random instants; each test prints its figures.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "tests/support/gt_fixture.h"

namespace {

namespace fs = std::filesystem;
using gttest::DosLines;
using gttest::GtDir;
using gttest::ReadBytes;
using gttest::WriteBytes;

int Setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

unsigned Seed() {
  const int seed = Setting("GT_SOAK_SEED", 0);
  return seed != 0 ? static_cast<unsigned>(seed) : std::random_device{}();
}

// One numbered line of a block: fixed width and an end mark, so that a line
// cut short or run together with another never reads as a block.
std::string BlockLine(int number) {
  char line[32];
  std::snprintf(line, sizeof line, "block %06d end", number);
  return line;
}

std::string Block(const std::string& caller, int number) {
  return DosLines({"<< " + caller + " >>", BlockLine(number), "."});
}

struct Tally {
  int blocks = 0;       // numbered 1 to blocks
  int lost = 0;         // in neither file
  int duplicated = 0;   // copies beyond the first
  int brokenLines = 0;  // master-file lines that no block holds, or no CR LF at its end
};

bool IsBlockLine(std::string_view line, int& number) {
  if (line.size() != 16 || line.compare(0, 6, "block ") != 0 || line.compare(12, 4, " end") != 0)
    return false;
  number = 0;
  for (std::size_t i = 6; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    number = number * 10 + (line[i] - '0');
  }
  return true;
}

Tally Count(const GtDir& dir, int blocks) {
  Tally t;
  t.blocks = blocks;
  std::vector<int> seen(static_cast<std::size_t>(blocks) + 1, 0);
  for (const char* name : {"ANSWER5.BBS", "ANSWER5.SAV"}) {
    const std::string bytes = ReadBytes(dir / name);
    const bool master = std::string(name) == "ANSWER5.SAV";
    if (master && !bytes.empty() && bytes.substr(bytes.size() - 2) != "\r\n") ++t.brokenLines;
    std::size_t at = 0;
    while (at < bytes.size()) {
      std::size_t end = bytes.find("\r\n", at);
      if (end == std::string::npos) end = bytes.size();
      const std::string_view line = std::string_view(bytes).substr(at, end - at);
      at = end + 2;
      int number = 0;
      if (IsBlockLine(line, number) && number >= 1 && number <= blocks) {
        ++seen[static_cast<std::size_t>(number)];
      } else if (master && line != "." &&
                 !(line.substr(0, 3) == "<< " && line.size() > 6 &&
                   line.substr(line.size() - 3) == " >>")) {
        ++t.brokenLines;
      }
    }
  }
  for (int n = 1; n <= blocks; ++n) {
    const int copies = seen[static_cast<std::size_t>(n)];
    if (copies == 0) ++t.lost;
    if (copies > 1) t.duplicated += copies - 1;
  }
  return t;
}

void Report(const std::string& what, int runs, const Tally& t) {
  std::printf("%s: %d runs, %d blocks appended, %d lost, %d duplicated, %d broken master lines\n",
              what.c_str(), runs, t.blocks, t.lost, t.duplicated, t.brokenLines);
  std::fflush(stdout);
}

void ExpectWhole(const GtDir& dir, const Tally& t) {
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.duplicated, 0);
  EXPECT_EQ(t.brokenLines, 0);
  EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.JNL"));
  EXPECT_FALSE(gttest::Exists(dir / "ANSWER5.MOV"));
}

::testing::AssertionResult RanWithoutError(const gttest::ProgramResult& r) {
  if (r.exitStatus == 0 && r.out.find("Error #") == std::string::npos &&
      r.out.find("Thanks for using Quorvane") != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.out;
}

// Plays the host that writes the answer file: as a DOS program would, it opens
// ANSWER5.BBS for appending, in the compatibility mode or shared, writes one
// caller's block and closes it again, at random instants and in bursts, and
// tries again when a node holds the file. Stop() returns the number of the
// last block it completed.
class AnswerHost {
 public:
  AnswerHost(const fs::path& answerFile, unsigned seed) {
    int stop[2], report[2];
    if (pipe(stop) != 0 || pipe(report) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(stop[1]);
      close(report[0]);
      _exit(Append(answerFile.string(), seed, stop[0], report[1]));
    }
    close(stop[0]);
    close(report[1]);
    stopFd_ = stop[1];
    reportFd_ = report[0];
  }
  ~AnswerHost() {
    if (pid_ > 0) Stop();
  }
  AnswerHost(const AnswerHost&) = delete;
  AnswerHost& operator=(const AnswerHost&) = delete;

  int Stop() {
    close(stopFd_);
    int last = -1;
    if (read(reportFd_, &last, sizeof last) != sizeof last) last = -1;
    close(reportFd_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return last;
  }

 private:
  static int Append(const std::string& path, unsigned seed, int stopFd, int reportFd) {
    const dos::Environment env = dos::ProcessEnvironment();
    std::mt19937 random(seed);
    int completed = 0;
    pollfd stop{stopFd, POLLIN, 0};
    while (poll(&stop, 1, 0) == 0) {
      const int burst = random() % 4 == 0 ? 2 + static_cast<int>(random() % 12) : 1;
      for (int i = 0; i < burst; ++i) {
        const int number = completed + 1;
        const dos::Share share = number % 2 ? dos::Share::DenyNone : dos::Share::Compatibility;
        for (;;) {
          try {
            dos::File file = dos::File::Open(path, dos::Mode::Append, share, env);
            dos::TextWriter writer(file, 4096);
            writer.WriteRaw(Block("JOHN SMITH", number));
            writer.Flush();
            file.Close();
            break;
          } catch (const process::Failure& f) {
            if (f.code() != 70) return 3;  // only a node holding the file may stop it
            std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 800));
          }
        }
        completed = number;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    return write(reportFd, &completed, sizeof completed) == sizeof completed ? 0 : 4;
  }

  pid_t pid_ = -1;
  int stopFd_ = -1;
  int reportFd_ = -1;
};

// Every block the host completed while runs archived is in exactly one file.
TEST(AnswerFileRace, BlocksAppendedDuringArchivesAreNeitherLostNorDoubled) {
  const int runs = Setting("GT_SOAK_RUNS", 15);
  const unsigned seed = Seed();
  SCOPED_TRACE("GT_SOAK_SEED=" + std::to_string(seed));
  std::printf("GT_SOAK_SEED=%u\n", seed);
  GtDir dir;
  dir.WriteStandardConfig("LAN");
  AnswerHost host(dir / "ANSWER5.BBS", seed);
  int waits = 0;
  for (int run = 0; run < runs; ++run) {
    // Same levels: every run that finds the file archives it.
    const auto result = gttest::RunProgram("quorvane", {"5", "A", "A", "0"}, dir.Env());
    EXPECT_TRUE(RanWithoutError(result));
    waits += result.out.find("Network has file locked") != std::string::npos;
  }
  const int blocks = host.Stop();
  ASSERT_GT(blocks, 0) << "the host could not append";
  const Tally t = Count(dir, blocks);
  Report("race", runs, t);
  std::printf("race: %d runs waited for the host\n", waits);
  ExpectWhole(dir, t);
  EXPECT_FALSE(gttest::ReadBytes(dir / "ANSWER5.SAV").empty());
}

// Starts the real program in the background, its output to /dev/null.
pid_t StartProgram(const GtDir& dir, const std::vector<std::string>& args) {
  return gttest::StartProgram("quorvane", args, dir.Env(), "/dev/null");
}

// Waits until the process has the answer or the master file open; false when
// it ended first.
bool WaitForAnswerStage(pid_t pid, const GtDir& dir) {
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  const fs::path answers = dir / "ANSWER5.BBS", master = dir / "ANSWER5.SAV";
  for (;;) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
      const fs::path target = fs::read_symlink(entry.path(), ec);
      if (target == answers || target == master) return true;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
  }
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

  // How long the answer stage of a run takes here, from the moment the run is
  // first seen with an answer file open to its end (the shortest of three):
  // kills land anywhere from that moment to just past the end.
  long long stageUs = 0;
  for (int i = 0; i < 3; ++i) {
    startRound();
    const pid_t pid = StartProgram(dir, {"5", "A", "A", "0"});
    ASSERT_TRUE(WaitForAnswerStage(pid, dir));
    const auto seen = std::chrono::steady_clock::now();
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
    const pid_t pid = StartProgram(dir, args);
    if (WaitForAnswerStage(pid, dir)) {  // else it ended, and was reaped
      std::this_thread::sleep_for(std::chrono::microseconds(killAt(random)));
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      killed += WIFSIGNALED(status);
    }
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

}  // namespace
