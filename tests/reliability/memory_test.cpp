// Memory per run is bounded whatever the input: every file that quorvane
// reads as text, made an 8 GiB sparse file (no disk used; one line of NUL
// bytes, far beyond the host's string limit), ends the run with 14 ("Out of
// string space") shown and logged, within 64 MiB; an answer file whose
// caller's block is followed by a line of 256 MiB is moved to the master
// whole, within the same bound. The bound is measured as the largest
// resident size of the run (wait4, by gt-peakrss), the sanitizers' quarantine off: an
// address-space limit (RLIMIT_AS) cannot be used under AddressSanitizer,
// which reserves terabytes of shadow memory at its start.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tests/support/gt_fixture.h"

namespace {

namespace fs = std::filesystem;
using gttest::DosLines;
using gttest::ReadBytes;
using gttest::WriteBytes;

constexpr long BoundKb = 64 * 1024;
constexpr std::uintmax_t HugeBytes = std::uintmax_t{8} << 30;

struct Measured {
  int exitStatus = -1;
  long maxRssKb = 0;
  std::string screen;
};

// The real quorvane on the board, standard output into a file; its largest
// resident size.
Measured RunMeasured(const gttest::AnsweredGtDir& board, const std::vector<std::string>& args) {
  gttest::GiveToBoardUser(board.env);
  const fs::path screen = board.dir.temp / "screen";
  std::map<std::string, std::string> env = board.env;
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Freed memory is not held back in the sanitizer's quarantine, which
  // would count as the program's.
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
  env["LC_ALL"] = "C.UTF-8";
  // Through gt-peakrss, whose small process the run is forked from.
  const fs::path rss = board.dir.temp / "maxrss";
  std::vector<std::string> argv = {rss.string(), gttest::BinaryPath("quorvane")};
  argv.insert(argv.end(), args.begin(), args.end());
  const int pid = gttest::StartProgram("gt-peakrss", argv, env, screen.string());
  Measured run;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  run.maxRssKb = std::atol(ReadBytes(rss).c_str());
  run.screen = ReadBytes(screen);
  return run;
}

void MakeSparse(const fs::path& file, const std::string& start, std::uintmax_t bytes) {
  WriteBytes(file, start);
  fs::resize_file(file, bytes);
}

struct Input {
  std::string file;       // in the GT directory
  std::string errorLine;  // what the run shows
  bool beforeTheLevel;    // read before the level is written
};

TEST(MemoryBound, EveryTextInputOfEightGibibytesIsOutOfStringSpace) {
  const Input inputs[] = {
      {"QUORVANE.CNF", "Error # 14 has occured on line  79.", true},
      {"GTUSER.BBS", "Error # 14 has occured on line  125.", true},
      {"TRAK.BBS", "Error # 14 has occured on line  ", true},
      {"ACCESS5.ALL", "Error # 14 has occured on line  ", false},
      {"ANSWER5.BBS", "Error # 14 has occured on line  3003.", true},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.file);
    gttest::AnsweredGtDir board;
    WriteBytes(board.dir / "ACCESS5.ALL", DosLines({"Sysop Sam", "Welcome", "Hello"}));
    // The answer file keeps its caller's header, so the line is his answer.
    MakeSparse(board.dir / input.file, input.file == "ANSWER5.BBS" ? "<< JOHN SMITH >>\r\n" : "",
               HugeBytes);
    const std::string users = board.dir.Users();
    const Measured run = RunMeasured(board, {"5", "A", "B", "3"});
    EXPECT_EQ(run.exitStatus, 0) << run.screen;
    EXPECT_NE(run.screen.find(input.errorLine), std::string::npos) << run.screen;
    EXPECT_NE(ReadBytes(board.dir / "QUORVANE.ERR").find("Error # 14 has occured"),
              std::string::npos);
    EXPECT_LT(run.maxRssKb, BoundKb);
    std::printf("%s of 8 GiB: largest resident size %ld KiB\n", input.file.c_str(), run.maxRssKb);
    if (input.beforeTheLevel) {
      EXPECT_EQ(board.dir.Users(), users) << "the level was written";
    }
    EXPECT_EQ(fs::file_size(board.dir / input.file), HugeBytes);
  }
}

TEST(MemoryBound, AHugeLineAfterTheBlockIsMovedInBoundedMemory) {
  constexpr std::uintmax_t LineBytes = std::uintmax_t{256} << 20;
  gttest::AnsweredGtDir board;
  const std::string block = DosLines({"<< JOHN SMITH >>", "Yes", "."});
  MakeSparse(board.dir / "ANSWER5.BBS", block, block.size() + LineBytes);
  const Measured run = RunMeasured(board, {"5", "A", "B", "0"});
  EXPECT_NE(run.screen.find("Thanks for using Quorvane"), std::string::npos) << run.screen;
  EXPECT_LT(run.maxRssKb, BoundKb);
  std::printf("a line of 256 MiB moved: largest resident size %ld KiB\n", run.maxRssKb);
  EXPECT_FALSE(fs::exists(board.dir / "ANSWER5.BBS"));
  // The line keeps every byte and gets its line end.
  EXPECT_EQ(fs::file_size(board.dir / "ANSWER5.SAV"), block.size() + LineBytes + 2);
}

}  // namespace
