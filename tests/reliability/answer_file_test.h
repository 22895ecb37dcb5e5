// What the answer file's tests share: the numbered blocks and their tally,
// the host processes that append them, and the ways the real program is
// started (answer_file_test.cpp, answer_file_faults_test.cpp,
// answer_file_beside_test.cpp).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

namespace answerfiletest {

namespace fs = std::filesystem;
using gttest::DosLines;
using gttest::GtDir;
using gttest::ReadBytes;
using gttest::WriteBytes;

inline int Setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

inline unsigned Seed() {
  const int seed = Setting("GT_SOAK_SEED", 0);
  return seed != 0 ? static_cast<unsigned>(seed) : std::random_device{}();
}

// One numbered line of a block: fixed width and an end mark, so that a line
// cut short or run together with another never reads as a block.
inline std::string BlockLine(int number) {
  char line[32];
  std::snprintf(line, sizeof line, "block %06d end", number);
  return line;
}

inline std::string Block(const std::string& caller, int number) {
  return DosLines({"<< " + caller + " >>", BlockLine(number), "."});
}

struct Tally {
  int blocks = 0;       // numbered 1 to blocks
  int lost = 0;         // in neither file
  int duplicated = 0;   // copies beyond the first
  int brokenLines = 0;  // master-file lines that no block holds (an answer left empty is
                        // one), or no CR LF at its end
};

inline bool IsBlockLine(std::string_view line, int& number) {
  if (line.size() != 16 || line.compare(0, 6, "block ") != 0 || line.compare(12, 4, " end") != 0)
    return false;
  number = 0;
  for (std::size_t i = 6; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    number = number * 10 + (line[i] - '0');
  }
  return true;
}

// The answer file and the master file by the names they have on the host.
inline Tally Count(const GtDir& dir, int blocks, const std::string& answerName = "ANSWER5.BBS",
                   const std::string& masterName = "ANSWER5.SAV") {
  Tally t;
  t.blocks = blocks;
  std::vector<int> seen(static_cast<std::size_t>(blocks) + 1, 0);
  for (const std::string& name : {answerName, masterName}) {
    const std::string bytes = ReadBytes(dir / name);
    const bool master = name == masterName;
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

inline void Report(const std::string& what, int runs, const Tally& t) {
  std::printf("%s: %d runs, %d blocks appended, %d lost, %d duplicated, %d broken master lines\n",
              what.c_str(), runs, t.blocks, t.lost, t.duplicated, t.brokenLines);
  std::fflush(stdout);
}

inline constexpr const char* SideFiles[] = {"ANSWER5.JNL", "ANSWER5.MOV", "ANSWER5.NEW"};

inline void ExpectWhole(const GtDir& dir, const Tally& t) {
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.duplicated, 0);
  EXPECT_EQ(t.brokenLines, 0);
  for (const char* side : SideFiles) EXPECT_FALSE(gttest::Exists(dir / side)) << side;
}

inline ::testing::AssertionResult RanWithoutError(const gttest::ProgramResult& r) {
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
    gttest::GiveToBoardUser({{"GTPATH", answerFile.parent_path().string()}});
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(stop[1]);
      close(report[0]);
      // The host writes as the board's user, as the nodes run.
      gttest::BecomeBoardUser();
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

// Starts the real program in the background, its output to /dev/null.
inline pid_t StartProgram(const GtDir& dir, const std::vector<std::string>& args) {
  return gttest::StartProgram("quorvane", args, dir.Env(), "/dev/null");
}

// Starts the real program in the background, its output to /dev/null, with
// the fault shim set to stop it (SIGSTOP) just before its first open of the
// answer file, where its answer stage begins.
inline pid_t StartStoppedAtAnswerStage(const GtDir& dir, const std::vector<std::string>& args) {
  return gttest::StartProgram(
      "quorvane", args,
      gttest::WithFaultShim(dir.Env(), {{"GT_SHIM_STOP_AT", "open:ANSWER5.BBS:1"}}), "/dev/null");
}

// Waits until that process has stopped there (a wait on the process, so a
// busy machine cannot make the test miss the moment); false when it ended
// first, and was reaped. SIGCONT lets it go on.
inline bool WaitForAnswerStage(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, WUNTRACED) < 0)
    if (errno != EINTR) return false;
  return WIFSTOPPED(status);
}

inline std::string Numbered(int first, int count) {
  std::string blocks;
  for (int n = first; n < first + count; ++n) blocks += Block("CALLER " + std::to_string(n), n);
  return blocks;
}

inline std::string JournalFor(std::uint64_t masterBytes, std::uint64_t answerBytes,
                              const fs::path& moved) {
  struct stat st {};
  if (::stat(moved.c_str(), &st) != 0) return {};
  return upgrade::EncodeMoveJournal({masterBytes, answerBytes,
                                     static_cast<std::uint64_t>(st.st_dev),
                                     static_cast<std::uint64_t>(st.st_ino)});
}

// A real run (gttest::RunProgram, which may be called from several threads):
// answers its screen (standard output) and sets its exit status.
inline std::string SpawnRun(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env, int& status) {
  const gttest::ProgramResult result = gttest::RunProgram("quorvane", args, env);
  status = result.exitStatus;
  return result.out;
}

inline bool TrueEnd(const std::string& screen, int status) {
  return status == 0 && screen.find("Error #") == std::string::npos &&
         screen.find("Thanks for using Quorvane") != std::string::npos;
}

}  // namespace answerfiletest
