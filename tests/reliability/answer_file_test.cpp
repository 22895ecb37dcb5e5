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
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/reliability/fault_shim.h"
#include "tests/support/gt_fixture.h"
#include "upgrade/archive.h"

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
  int brokenLines = 0;  // master-file lines that no block holds (an answer left empty is
                        // one), or no CR LF at its end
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
      if (IsBlockLine(line, number)) {
        if (number >= 1 && number <= blocks) ++seen[static_cast<std::size_t>(number)];
      } else if (master && line != "." && !line.empty() &&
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

constexpr const char* SideFiles[] = {"ANSWER5.JNL", "ANSWER5.MOV", "ANSWER5.NEW"};

void ExpectWhole(const GtDir& dir, const Tally& t) {
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.duplicated, 0);
  EXPECT_EQ(t.brokenLines, 0);
  for (const char* side : SideFiles) EXPECT_FALSE(gttest::Exists(dir / side)) << side;
}

::testing::AssertionResult RanWithoutError(const gttest::ProgramResult& r) {
  if (r.exitStatus == 0 && r.out.find("Error #") == std::string::npos &&
      r.out.find("Thanks for using Quorvane") != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.out;
}

// A writer of the answer file in a process of its own: `append` runs in the
// child until the stop pipe is closed, then writes the number of the last
// block it completed to the report pipe and returns 0 (any other value is
// its failure). Stop() returns that number, or -1 when the child failed.
class HostProcess {
 public:
  using Body = int (*)(const std::string& path, unsigned seed, bool variant, int stopFd,
                       int reportFd);
  HostProcess(Body append, const fs::path& answerFile, unsigned seed, bool variant) {
    int stop[2], report[2];
    if (pipe(stop) != 0 || pipe(report) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(stop[1]);
      close(report[0]);
      _exit(append(answerFile.string(), seed, variant, stop[0], report[1]));
    }
    close(stop[0]);
    close(report[1]);
    stopFd_ = stop[1];
    reportFd_ = report[0];
  }
  ~HostProcess() {
    if (pid_ > 0) Stop();
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  int Stop() {
    close(stopFd_);
    int last = -1;
    if (read(reportFd_, &last, sizeof last) != sizeof last) last = -1;
    close(reportFd_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? last : -1;
  }

 private:
  pid_t pid_ = -1;
  int stopFd_ = -1;
  int reportFd_ = -1;
};

// Plays the host that writes the answer file: as a DOS program would, it opens
// ANSWER5.BBS for appending, in the compatibility mode or shared, writes one
// caller's block and closes it again, at random instants and in bursts, and
// tries again when a node holds the file. Stop() returns the number of the
// last block it completed.
class AnswerHost : public HostProcess {
 public:
  // mixed: the numbered blocks are JOHN SMITH's and MARY JONES's in turn,
  // and every third is preceded by an incomplete block of MARY JONES (no
  // number: outcome some may remove it).
  AnswerHost(const fs::path& answerFile, unsigned seed, bool mixed = false)
      : HostProcess(&Append, answerFile, seed, mixed) {}

 private:
  static int Append(const std::string& path, unsigned seed, bool mixed, int stopFd, int reportFd) {
    const dos::Environment env = gttest::HostEnvironment();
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
            if (mixed && number % 3 == 0) writer.WriteRaw(DosLines({"<< MARY JONES >>", "", "."}));
            writer.WriteRaw(Block(mixed && number % 2 ? "MARY JONES" : "JOHN SMITH", number));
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

// ---------------------------------------------------------------------------
// One file operation fails once (the fault shim, preloaded), chosen by the
// file's name, the kind of call and which of its calls of that kind, with an
// I/O error, a stale handle, a lock the host cannot take or a full disk; with
// "after" the call is made and the error reported anyway (a network file
// system that lost the reply). Each point is met while judging, moving,
// removing outcome some's block and recovering from each stopped state. After
// the faulted run and one clean run every block is exactly once in
// ANSWER5.BBS or ANSWER5.SAV, the master holds whole CR LF lines, no side
// file is left, and the faulted run's screen told the truth: an error or the
// outcome, never "No answers found" for an answer file that is there.
//
// GT_SOAK_FAULTS=all tries every error at every point (scripts/soak-answers);
// CI gives each point one error, in turn.

// JOHN SMITH's block among other callers' numbered blocks.
struct FaultScene {
  std::string name;
  std::string john;                // his block in the answer file
  int before = 0, after = 0;       // numbered blocks around it
  std::optional<int> movedBlocks;  // a stopped move: ANSWER5.MOV of this many blocks
  bool journal = false;            // a stopped move: ANSWER5.JNL
  bool copiedPart = false;         // the stopped move had copied part of the blocks
  bool rewrite = false;            // a rewrite of outcome some cut short: ANSWER5.NEW
  std::string outcome;             // what the screen shows when the run succeeds
};

std::string Numbered(int first, int count) {
  std::string blocks;
  for (int n = first; n < first + count; ++n) blocks += Block("CALLER " + std::to_string(n), n);
  return blocks;
}

std::string JournalFor(std::uint64_t masterBytes, std::uint64_t answerBytes,
                       const fs::path& moved) {
  struct stat st {};
  if (::stat(moved.c_str(), &st) != 0) return {};
  return upgrade::EncodeMoveJournal({masterBytes, answerBytes,
                                     static_cast<std::uint64_t>(st.st_dev),
                                     static_cast<std::uint64_t>(st.st_ino)});
}

// Builds the scene; answers the number of numbered blocks.
int SetScene(const GtDir& dir, const FaultScene& scene) {
  const std::string master = DosLines({"<< PETER PAN >>", "."});
  int next = 1;
  std::string moved;
  if (scene.movedBlocks) {
    moved = Numbered(next, *scene.movedBlocks);
    next += *scene.movedBlocks;
  }
  const std::string answers =
      Numbered(next, scene.before) + scene.john + Numbered(next + scene.before, scene.after);
  next += scene.before + scene.after;
  WriteBytes(dir / "ANSWER5.BBS", answers);
  WriteBytes(dir / "ANSWER5.SAV", master);
  if (scene.movedBlocks) {
    WriteBytes(dir / "ANSWER5.MOV", moved);
    // With its journal the move was still taking up the moved file's lines;
    // without it, every line had reached the master.
    WriteBytes(dir / "ANSWER5.SAV",
               master + (scene.journal ? moved.substr(0, moved.size() / 2) : moved));
    if (scene.journal)
      WriteBytes(dir / "ANSWER5.JNL", JournalFor(master.size(), moved.size(), dir / "ANSWER5.MOV"));
  } else if (scene.journal) {
    // Stopped inside the copy of the answer file itself.
    const std::string part = scene.copiedPart ? answers.substr(0, answers.size() / 3) : "";
    WriteBytes(dir / "ANSWER5.SAV", master + part);
    WriteBytes(dir / "ANSWER5.JNL", JournalFor(master.size(), answers.size(), dir / "ANSWER5.BBS"));
  }
  if (scene.rewrite) WriteBytes(dir / "ANSWER5.NEW", answers.substr(0, answers.size() / 2));
  return next - 1;
}

struct FaultPoint {
  std::string call, name;
  bool after = false;
};

std::vector<FaultPoint> FaultPoints() {
  std::vector<FaultPoint> points;
  const char* calls[] = {"open",  "fstat",  "lock",   "read",     "write",
                         "fsync", "rename", "unlink", "ftruncate"};
  const char* names[] = {"ANSWER5.BBS", "ANSWER5.SAV", "ANSWER5.JNL",
                         "ANSWER5.MOV", "ANSWER5.NEW", "/GT"};
  for (const char* call : calls)
    for (const char* name : names) {
      if (std::string(name) == "/GT" && std::string(call) != "fsync" && std::string(call) != "open")
        continue;
      points.push_back({call, name});
      const std::string c = call;
      if (c == "rename" || c == "unlink" || c == "write" || c == "fsync")
        points.push_back({call, name, true});
    }
  return points;
}

struct FaultFigures {
  std::atomic<int> runs{0}, faults{0}, blocks{0}, lost{0}, duplicated{0}, broken{0}, untrue{0};
};

// A real run started from one of several threads: everything it needs is
// made before the process is spawned, and its pipe is closed in every other
// child. Answers its screen (standard output) and sets its exit status.
std::string SpawnRun(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, int& status) {
  gttest::GiveToBoardUser(env);  // quorvane, started as root, runs as its owner
  std::map<std::string, std::string> all = {{"TERM", "dumb"}, {"LC_ALL", "C.UTF-8"}};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) all[name] = value;
  std::vector<std::string> entries, argv = {gttest::BinaryPath("quorvane")};
  for (const auto& [name, value] : all) entries.push_back(name + "=" + value);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cenv, cargv;
  for (std::string& e : entries) cenv.push_back(e.data());
  for (std::string& a : argv) cargv.push_back(a.data());
  cenv.push_back(nullptr);
  cargv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string screen;
  char buffer[65536];
  for (ssize_t got; spawned == 0 && (got = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    screen.append(buffer, static_cast<std::size_t>(got));
  }
  close(out[0]);
  status = -1;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    status = WEXITSTATUS(status);
  return screen;
}

bool TrueEnd(const std::string& screen, int status) {
  return status == 0 && screen.find("Error #") == std::string::npos &&
         screen.find("Thanks for using Quorvane") != std::string::npos;
}

// One faulted run and one clean run on a fresh scene; false when the point
// was not met (the shim never fired).
bool RunFaultCase(const FaultScene& scene, const FaultPoint& point, int nth, int err,
                  FaultFigures& figures) {
  GtDir dir;
  dir.WriteStandardConfig("LAN");
  const int blocks = SetScene(dir, scene);
  const fs::path mark = dir.temp / "fired";
  const std::string setting = point.call + ":" + point.name + ":" + std::to_string(err) + ":" +
                              std::to_string(nth) + (point.after ? ":after" : "");
  const std::vector<std::string> args = {"5", "A", "B", "0"};
  int status = -1;
  const std::string screen =
      SpawnRun(args,
               gttest::WithFaultShim(
                   dir.Env(), {{"GT_SHIM_FAIL", setting}, {"GT_SHIM_FAIL_MARK", mark.string()}}),
               status);
  ++figures.runs;
  if (!gttest::Exists(mark)) return false;
  ++figures.faults;
  SCOPED_TRACE(scene.name + ", " + setting);
  // A true screen: the run's outcome or an error, never "missing".
  const bool erred = screen.find("Error #") != std::string::npos ||
                     screen.find("in line 20000") != std::string::npos;
  const bool told = screen.find(scene.outcome) != std::string::npos;
  const bool untrue = screen.find("No answers found") != std::string::npos || !(erred || told);
  EXPECT_FALSE(untrue) << screen;
  EXPECT_EQ(status, 0);
  const std::string cleanScreen = SpawnRun(args, dir.Env(), status);
  ++figures.runs;
  EXPECT_TRUE(TrueEnd(cleanScreen, status)) << cleanScreen;
  const Tally t = Count(dir, blocks);
  figures.untrue += untrue;
  figures.blocks += t.blocks;
  figures.lost += t.lost;
  figures.duplicated += t.duplicated;
  figures.broken += t.brokenLines;
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.duplicated, 0);
  EXPECT_EQ(t.brokenLines, 0);
  for (const char* side : SideFiles) EXPECT_FALSE(gttest::Exists(dir / side)) << side;
  // Outcome some took only his block, and no run took it twice.
  const std::string answers = ReadBytes(dir / "ANSWER5.BBS");
  if (scene.outcome.rfind("Only some", 0) == 0) {
    EXPECT_EQ(answers.find("<< JOHN SMITH >>"), std::string::npos);
  }
  return true;
}

TEST(AnswerFileFaults, OneFailedFileOperationLosesNothingAndTellsTheTruth) {
  // His answer is a block line of its own number, 0, which no count takes.
  const std::string complete = DosLines({"<< JOHN SMITH >>", BlockLine(0), "."});
  const std::string incomplete = DosLines({"<< JOHN SMITH >>", "", "."});
  const std::vector<FaultScene> scenes = {
      {"all answers: judged and moved", complete, 3, 3, std::nullopt, false, false, false,
       "All of Q# 5 was answered."},
      {"some answers: his block removed", incomplete, 3, 3, std::nullopt, false, false, false,
       "Only some answers found to Q# 5"},
      {"his block alone, some answers", incomplete, 0, 0, std::nullopt, false, false, false,
       "Only some answers found to Q# 5"},
      {"recovery: stopped inside the copy", complete, 2, 2, std::nullopt, true, true, false,
       "All of Q# 5 was answered."},
      {"recovery: stopped after the rename", complete, 2, 2, 4, true, false, false,
       "All of Q# 5 was answered."},
      {"recovery: the side file alone", complete, 2, 2, 4, false, false, false,
       "All of Q# 5 was answered."},
      {"recovery: a rewrite cut short", incomplete, 2, 2, std::nullopt, false, false, true,
       "Only some answers found to Q# 5"},
  };
  const bool all =
      std::getenv("GT_SOAK_FAULTS") && std::string(std::getenv("GT_SOAK_FAULTS")) == "all";
  const std::vector<int> errors = {EIO, ESTALE, ENOLCK, ENOSPC};
  const int maxNth = all ? 40 : 6;
  struct Job {
    const FaultScene* scene;
    FaultPoint point;
  };
  std::vector<Job> jobs;
  for (const FaultScene& scene : scenes)
    for (const FaultPoint& point : FaultPoints()) jobs.push_back({&scene, point});
  FaultFigures figures;
  std::atomic<std::size_t> nextJob{0};
  std::atomic<int> turn{0};
  auto work = [&] {
    for (std::size_t j = nextJob++; j < jobs.size(); j = nextJob++) {
      for (int nth = 1; nth <= maxNth; ++nth) {
        bool met = false;
        if (all) {
          for (const int err : errors)
            met = RunFaultCase(*jobs[j].scene, jobs[j].point, nth, err, figures) || met;
        } else {
          const int err = errors[static_cast<std::size_t>(turn++) % errors.size()];
          met = RunFaultCase(*jobs[j].scene, jobs[j].point, nth, err, figures);
        }
        if (!met) break;
      }
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 6; ++i) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();
  std::printf(
      "faults: %d runs, %d faults injected, %d blocks, %d lost, %d duplicated, %d broken "
      "master lines, %d untrue screens\n",
      figures.runs.load(), figures.faults.load(), figures.blocks.load(), figures.lost.load(),
      figures.duplicated.load(), figures.broken.load(), figures.untrue.load());
  EXPECT_GT(figures.faults.load(), 100);
}

// ---------------------------------------------------------------------------
// Another node, or the host, acting between this run's look and its deed. The
// run is held by the shim at a chosen call; the test does what the other
// side does meanwhile, then lets the run go on.

// A run held before the n-th call of a kind on a file.
class HeldRun {
 public:
  HeldRun(const GtDir& dir, const std::vector<std::string>& args, const std::string& at,
          const std::map<std::string, std::string>& more = {})
      : sync_(dir.temp / ("held" + std::to_string(counter_++))), out_(sync_ / "screen") {
    fs::create_directories(sync_);
    std::map<std::string, std::string> settings = {{"GT_SHIM_PAUSE_AT", at + ":" + sync_.string()}};
    settings.insert(more.begin(), more.end());
    pid_ = gttest::StartProgram("quorvane", args, gttest::WithFaultShim(dir.Env(), settings),
                                out_.string());
  }
  ~HeldRun() {
    if (pid_ > 0) Finish();
  }
  bool Held() { return gttest::WaitForFile(sync_ / "held", 20000); }
  // Lets it go on; answers its screen once it has ended.
  std::string Finish() {
    WriteBytes(sync_ / "release", "");
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ReadBytes(out_);
  }
  int status() const { return status_; }

 private:
  static inline int counter_ = 0;
  fs::path sync_, out_;
  pid_t pid_ = -1;
  int status_ = -1;
};

const std::string MasterStart = DosLines({"<< PETER PAN >>", "."});

// Another node archived the answer file (its own caller's run) after this run
// judged it and wrote the level: the answers are archived, and the run goes
// on to its log line and its end as if it had moved them itself.
TEST(AnswerFileBeside, AnotherNodesArchiveAfterTheLevelWriteIsNoFailure) {
  GtDir dir;
  dir.WriteStandardConfig("LAN");
  const std::string answers = DosLines({"<< JOHN SMITH >>", BlockLine(0), "."}) + Numbered(1, 3);
  WriteBytes(dir / "ANSWER5.BBS", answers);
  WriteBytes(dir / "ANSWER5.SAV", MasterStart);
  // Its third open of the answer file is the archive's (after the test and the judging).
  HeldRun run(dir, {"5", "A", "B", "0"}, "open:ANSWER5.BBS:3");
  ASSERT_TRUE(run.Held());
  WriteBytes(dir / "ANSWER5.SAV", MasterStart + answers);  // the other node's archive
  fs::remove(dir / "ANSWER5.BBS");
  const std::string screen = run.Finish();
  EXPECT_TRUE(TrueEnd(screen, run.status())) << screen;
  EXPECT_NE(ReadBytes(dir / "QUORVANE.LOG").find("JOHN SMITH upgraded to level B."),
            std::string::npos);
  EXPECT_EQ(ReadBytes(dir / "ANSWER5.SAV"), MasterStart + answers);
}

// Outcome some judged his block; before the removal another node archived
// the file and the host began a new one with a complete block of his: that
// block is not the one judged, and stays.
TEST(AnswerFileBeside, OutcomeSomeRemovesOnlyTheBlockItJudged) {
  GtDir dir;
  dir.WriteStandardConfig("LAN");
  const std::string judged = DosLines({"<< JOHN SMITH >>", "", "."}) + Numbered(1, 2);
  const std::string later = DosLines({"<< JOHN SMITH >>", BlockLine(0), "."});
  WriteBytes(dir / "ANSWER5.BBS", judged);
  WriteBytes(dir / "ANSWER5.SAV", MasterStart);
  HeldRun run(dir, {"5", "A", "B", "0"}, "open:ANSWER5.BBS:3");
  ASSERT_TRUE(run.Held());
  WriteBytes(dir / "ANSWER5.SAV", MasterStart + judged);
  fs::remove(dir / "ANSWER5.BBS");
  WriteBytes(dir / "ANSWER5.BBS", later);
  const std::string screen = run.Finish();
  EXPECT_TRUE(TrueEnd(screen, run.status())) << screen;
  EXPECT_NE(screen.find("Only some answers found to Q# 5"), std::string::npos);
  EXPECT_EQ(ReadBytes(dir / "ANSWER5.BBS"), later);
  EXPECT_EQ(ReadBytes(dir / "ANSWER5.SAV"), MasterStart + judged);
}

// The recovery looks for the answer file, finds none, and is held before it
// takes the master; meanwhile the host writes a new answer file and another
// node finishes the old move and begins moving the new file, stopped (killed)
// at its rename. The recovery decides under its holds: the other node's
// copy is its own to undo, so after one more run every block is once.
TEST(AnswerFileBeside, RecoveryDecidesUnderItsHolds) {
  GtDir dir;
  dir.WriteStandardConfig("LAN");
  const std::string moved = Numbered(1, 5);
  WriteBytes(dir / "ANSWER5.MOV", moved);
  WriteBytes(dir / "ANSWER5.SAV", MasterStart + moved);
  WriteBytes(dir / "ANSWER5.JNL",
             JournalFor(MasterStart.size(), moved.size(), dir / "ANSWER5.MOV"));
  // A caller that the level check declines: his run only finishes the move.
  HeldRun recovering(dir, {"5", "B", "C", "0"}, "open:ANSWER5.SAV:1");
  ASSERT_TRUE(recovering.Held());
  WriteBytes(dir / "ANSWER5.BBS",
             DosLines({"<< JOHN SMITH >>", BlockLine(0), "."}) + Numbered(6, 5));
  int status = -1;
  const std::string other = SpawnRun(
      {"5", "A", "A", "0"},
      gttest::WithFaultShim(dir.Env(), {{"GT_SHIM_FAIL", "rename:ANSWER5.BBS:0:1:kill"}}), status);
  ASSERT_TRUE(gttest::Exists(dir / "ANSWER5.JNL")) << "the other node was not stopped in its move";
  const std::string screen = recovering.Finish();
  EXPECT_TRUE(TrueEnd(screen, recovering.status())) << screen;
  const std::string last = SpawnRun({"5", "A", "A", "0"}, dir.Env(), status);
  EXPECT_TRUE(TrueEnd(last, status)) << last;
  const Tally t = Count(dir, 10);
  Report("recovery beside another node", 3, t);
  ExpectWhole(dir, t);
}

// A write past the file-size limit (ulimit -f) fails as a full disk does:
// failure 61 through the error trap, on the screen and in the error log; the
// answer file and the master file as they were, the level on record.
TEST(AnswerFileLimits, AWritePastTheFileSizeLimitIsAFullDisk) {
  GtDir dir;
  dir.WriteStandardConfig("LAN");
  const std::string answers = DosLines({"<< JOHN SMITH >>", BlockLine(0), "."}) + Numbered(1, 8000);
  WriteBytes(dir / "ANSWER5.BBS", answers);
  WriteBytes(dir / "ANSWER5.SAV", MasterStart);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limited = before;
  limited.rlim_cur = 64 * 1024;  // the answers are about 300 KiB
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  int status = -1;
  const std::string screen = SpawnRun({"5", "A", "B", "0"}, dir.Env(), status);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  EXPECT_EQ(status, 0);
  EXPECT_NE(screen.find("Error # 61 has occured on line  3187."), std::string::npos) << screen;
  EXPECT_NE(ReadBytes(dir / "QUORVANE.ERR").find("Error # 61 has occured on line  3187."),
            std::string::npos);
  EXPECT_EQ(ReadBytes(dir / "ANSWER5.BBS"), answers);
  EXPECT_EQ(ReadBytes(dir / "ANSWER5.SAV"), MasterStart);
  for (const char* side : SideFiles) EXPECT_FALSE(gttest::Exists(dir / side)) << side;
  EXPECT_NE(ReadBytes(dir / "QUORVANE.LOG").find("JOHN SMITH upgraded to level B."),
            std::string::npos);
}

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

TEST(AnswerFileRace, AHostWithoutShareModesLosesNoBlock) {
  const int runs = Setting("GT_SOAK_RUNS", 15);
  const unsigned seed = Seed();
  SCOPED_TRACE("GT_SOAK_SEED=" + std::to_string(seed));
  std::printf("GT_SOAK_SEED=%u\n", seed);
  for (const bool bursts : {false, true}) {
    GtDir dir;
    dir.WriteStandardConfig("LAN");
    // Other callers' blocks before, so that each copy takes a while.
    const int blocksBefore = Setting("GT_SOAK_BLOCKS", 28000) / 4;
    std::string start;
    for (int i = 1; i <= blocksBefore; ++i)
      start += Block("CALLER " + std::to_string(i), 900000 + i);
    WriteBytes(dir / "ANSWER5.BBS", start);
    LocklessHost host(dir / "ANSWER5.BBS", seed, bursts);
    for (int run = 0; run < runs; ++run) {
      int status = -1;
      const std::string screen = SpawnRun({"5", "A", "A", "0"}, dir.Env(), status);
      EXPECT_TRUE(TrueEnd(screen, status) || screen.find("No answers found") != std::string::npos)
          << screen;
    }
    const int blocks = host.Stop();
    ASSERT_GT(blocks, 0) << "the host could not append";
    const Tally t = Count(dir, blocks);
    Report(bursts ? "lockless host in bursts" : "lockless host", runs, t);
    ExpectWhole(dir, t);
  }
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
