// The linedrop binary, run with its COM ports on log files or on "none" and
// its machine traced; never on a real device.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/printable.h"
#include "tests/linedrop/start_linedrop.h"

namespace {

namespace fs = std::filesystem;
using gttest::ReadAll;
using gttest::ReadLines;

// The two values of a log line that the tests use. dtr is 0 or 1, or -1 when the line's second
// word does not begin with "dtr=".
struct LogEntry {
  long ms;
  int dtr;
};

// Turns "2000 dtr=1 rts=1 baud=300 bits=8 parity=N stop=1" into {2000, 1}; the words after the
// second are ignored. A dtr of -1 counts in DtrDrops as neither up nor down, so such a line
// changes nothing there.
LogEntry ParseLogLine(const std::string& line) {
  LogEntry entry{-1, -1};
  std::istringstream in(line);
  std::string dtr;
  in >> entry.ms >> dtr;
  if (dtr.rfind("dtr=", 0) == 0) entry.dtr = dtr[4] - '0';
  return entry;
}

// The stretches during which DTR was low after having been raised: (from, to).
std::vector<std::pair<long, long>> DtrDrops(const std::vector<std::string>& log) {
  std::vector<std::pair<long, long>> drops;
  // Low lines before the first dtr=1 do not count, so a log that begins with DTR low gives no drop
  // for that stretch.
  bool raised = false;
  // Time of the first low line of the drop now being followed, -1 while there is none.
  long since = -1;
  for (const std::string& line : log) {
    const LogEntry e = ParseLogLine(line);
    if (e.dtr == 1) {
      // A drop is recorded only when DTR comes back: 0 dtr=1, 0 dtr=0, 2000 dtr=1 gives {0, 2000}.
      // One that is still down at the end of the log is missing from the result, so a test that
      // expects {0, 2000} also proves the raise.
      if (raised && since >= 0) drops.emplace_back(since, e.ms);
      raised = true;
      since = -1;
    } else if (e.dtr == 0 && raised && since < 0) {
      since = e.ms;
    }
  }
  return drops;
}

// Every test runs the program in a new directory that holds its standard output, its standard
// error, the trace and the port logs. Set com_ and extraEnv_ before Run or Start, because
// Environment is put together at that moment.
class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    // mkdtemp writes the final name over the XXXXXX in place, so it needs a string of its own that
    // it may change.
    std::string pattern = (fs::path(::testing::TempDir()) / "linedrop-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    // By default each port is a log file, so a test that says nothing about its ports opens no
    // device.
    for (int n = 1; n <= 4; ++n) com_[n] = "log:" + LogPath(n).string();
  }
  ~ProgramTest() override { fs::remove_all(dir_); }

  fs::path LogPath(int n) const { return dir_ / ("com" + std::to_string(n) + ".log"); }
  fs::path TracePath() const { return dir_ / "trace.txt"; }

  // The extra entries come first: the program takes the first of a name.
  std::vector<std::string> Environment() const {
    std::vector<std::string> env = extraEnv_;
    env.insert(env.end(), {"PATH=/usr/bin:/bin", "LINEDROP_TRACE=" + TracePath().string()});
    for (int n = 1; n <= 4; ++n) env.push_back("LINEDROP_COM" + std::to_string(n) + "=" + com_[n]);
    return env;
  }

  // Does not wait for the program; the caller has to collect the pid, with Wait or with waitpid.
  pid_t Start(const std::vector<std::string>& args) {
    return gttest::StartLinedrop(args, Environment(), dir_);
  }

  // Waits for the program; answers its exit status, or -1 when it did not exit.
  int Wait(pid_t pid) {
    int status = 0;
    // A program ended by a signal has no exit status. -1 cannot be mistaken for one, as those run
    // from 0 to 255.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  int Run(const std::vector<std::string>& args) { return Wait(Start(args)); }

  // Meaningful only once the program has ended, since it reads the files that the output went to.
  void ExpectNothingPrinted() {
    EXPECT_EQ(ReadAll(dir_ / "stdout"), "");
    EXPECT_EQ(ReadAll(dir_ / "stderr"), "");
  }

  // The UART bases that the trace shows a port access to.
  std::vector<int> BasesTouched() const {
    std::vector<int> bases;
    for (const std::string& line : ReadLines(TracePath())) {
      std::istringstream in(line);
      std::string ms, kind, port;
      in >> ms >> kind >> port;
      // Only port reads and writes name a port in the third word; in a vector line that word is
      // the vector.
      if (kind != "in" && kind != "out") continue;
      // A UART has eight registers from a base divisible by 8, so clearing the low three bits
      // gives the base: 0x2FB becomes 0x2F8.
      const int base = std::stoi(port, nullptr, 16) & ~7;
      // 0x2E8, the base of port 4, is the lowest of the four, so the interrupt controller at 0x20
      // and 0x21 is left out. Each base is listed once, in the order of first access.
      if (base >= 0x2E8 && std::find(bases.begin(), bases.end(), base) == bases.end()) {
        bases.push_back(base);
      }
    }
    return bases;
  }

  fs::path dir_;
  // Indexed by port number, 1 to 4; element 0 is not used.
  std::string com_[5];
  std::vector<std::string> extraEnv_;
};

// The times are compared to the exact millisecond here. The test that sets LINEDROP_CLOCK=real
// compares none.
TEST_F(ProgramTest, Port2HoldsDtrLowForTwoSecondsAndClosesThePort) {
  ASSERT_EQ(Run({"2"}), 0);
  ExpectNothingPrinted();
  const std::vector<std::string> log = ReadLines(LogPath(2));
  EXPECT_EQ(DtrDrops(log), (std::vector<std::pair<long, long>>{{0, 2000}}));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "2000 dtr=1 rts=1 baud=300 bits=8 parity=N stop=1");

  const std::vector<std::string> trace = ReadLines(TracePath());
  std::vector<std::string> vectors;
  // Each match overwrites the one before, so this ends as the last write to the interrupt mask,
  // the state the program leaves behind.
  std::string lastMaskWrite;
  for (const std::string& line : trace) {
    if (line.find(" vector ") != std::string::npos) vectors.push_back(line);
    if (line.find(" out 0x21 ") != std::string::npos) lastMaskWrite = line;
  }
  // Port 2 uses IRQ 3, which is vector 8 + 3 = 0x0b. It is taken at the open and handed back at
  // the close.
  EXPECT_EQ(vectors,
            (std::vector<std::string>{"0 vector 0x0b linedrop slot 1", "2000 vector 0x0b bios"}));
  // 0xb8 is 10111000 in binary; bit 3 is the one for IRQ 3.
  EXPECT_EQ(lastMaskWrite, "2000 out 0x21 0xb8");  // IRQ 3 masked again
  EXPECT_EQ(BasesTouched(), std::vector<int>{0x2F8});
  // The other ports were left alone.
  EXPECT_EQ(ReadLines(LogPath(1)).size(), 1u);
}

struct ArgumentCase {
  std::vector<std::string> args;
  int base;  // the UART that is dropped, 0 for none
};

// GoogleTest finds this by the type's namespace and uses it to name a failing case. The quotes
// make an empty argument or a tab visible.
void PrintTo(const ArgumentCase& c, std::ostream* os) {
  *os << "linedrop";
  for (const std::string& a : c.args) *os << " '" << a << "'";
}

class ArgumentTest : public ProgramTest, public ::testing::WithParamInterface<ArgumentCase> {};

// A refused argument also ends silently with status 0, so only the trace and the logs can tell the
// two outcomes apart.
TEST_P(ArgumentTest, SelectsThePortOrTouchesNothing) {
  const ArgumentCase& c = GetParam();
  ASSERT_EQ(Run(c.args), 0);
  ExpectNothingPrinted();
  if (c.base == 0) {
    EXPECT_TRUE(ReadLines(TracePath()).empty());
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(ReadLines(LogPath(n)).size(), 1u) << n;
  } else {
    EXPECT_EQ(BasesTouched(), std::vector<int>{c.base});
  }
}

// In the accepted numbers the low 16 bits are the port: 65537 is 0x10001, -65535 is 0xFFFF0001 and
// 2147418113 is 0x7FFF0001, all giving 1. -$FFFFFFFF is minus -1, so 1 as well. Numbers too big
// for 32 bits are refused even where those bits would fit, as 4294967297 (2^32 + 1) is, and so is
// the decimal 2147549185 (0x80010001), above the signed range. $65536 is hexadecimal and ends in
// 0x5536, which is no port. With two arguments the first one counts.
INSTANTIATE_TEST_SUITE_P(
    Words, ArgumentTest,
    ::testing::Values(ArgumentCase{{"1"}, 0x3F8}, ArgumentCase{{"4"}, 0x2E8},
                      ArgumentCase{{"$2"}, 0x2F8}, ArgumentCase{{"+3"}, 0x3E8},
                      ArgumentCase{{"65537"}, 0x3F8}, ArgumentCase{{"-65535"}, 0x3F8},
                      ArgumentCase{{"-$FFFFFFFF"}, 0x3F8}, ArgumentCase{{"$fFfF0004"}, 0x2E8},
                      ArgumentCase{{"$000000002"}, 0x2F8}, ArgumentCase{{"2147418113"}, 0x3F8},
                      ArgumentCase{{"\t2"}, 0x2F8}, ArgumentCase{{"3", "1"}, 0x3E8},
                      ArgumentCase{{}, 0}, ArgumentCase{{""}, 0}, ArgumentCase{{"0"}, 0},
                      ArgumentCase{{"-1"}, 0}, ArgumentCase{{"5"}, 0}, ArgumentCase{{"com1"}, 0},
                      ArgumentCase{{"2x"}, 0}, ArgumentCase{{"$"}, 0}, ArgumentCase{{"-"}, 0},
                      ArgumentCase{{"$g"}, 0}, ArgumentCase{{"1.0"}, 0},
                      ArgumentCase{{"4294967297"}, 0}, ArgumentCase{{"2147549185"}, 0},
                      ArgumentCase{{"$100000001"}, 0}, ArgumentCase{{"$65536"}, 0}));

TEST_F(ProgramTest, PortWithoutUartStillGetsTheDtrWrites) {
  com_[3] = "none";
  ASSERT_EQ(Run({"3"}), 0);
  ExpectNothingPrinted();
  std::vector<std::string> mcrWrites;
  for (const std::string& line : ReadLines(TracePath())) {
    if (line.find(" out 0x3ec ") != std::string::npos) mcrWrites.push_back(line);
  }
  // A read with no chip there gives 0xff. DTR is bit 0 of the register at base + 4, so raising it
  // writes 0xff, dropping it 0xfe, and raising it again 0xff.
  EXPECT_EQ(mcrWrites, (std::vector<std::string>{"0 out 0x3ec 0xff", "0 out 0x3ec 0xfe",
                                                 "2000 out 0x3ec 0xff"}));
  EXPECT_EQ(ReadAll(TracePath()).find("vector"), std::string::npos);
}

// The same setting ends the run with status 2 when port 1 is named, as the next test shows.
TEST_F(ProgramTest, DevicePathOfAnotherPortIsNeverOpened) {
  com_[1] = "/dev/null";  // not a serial line, but not the named port either
  ASSERT_EQ(Run({"2"}), 0);
  ExpectNothingPrinted();
  EXPECT_EQ(DtrDrops(ReadLines(LogPath(2))), (std::vector<std::pair<long, long>>{{0, 2000}}));
  EXPECT_EQ(BasesTouched(), std::vector<int>{0x2F8});
}

TEST_F(ProgramTest, DevicePathOfTheNamedPortThatIsNoSerialLineEndsWithStatus2) {
  com_[1] = "/dev/null";
  ASSERT_EQ(Run({"1"}), 2);
  EXPECT_EQ(ReadAll(dir_ / "stdout"), "");
  // The end of the message is the C library's text for ENOTTY, what a terminal call on /dev/null
  // fails with.
  EXPECT_EQ(ReadAll(dir_ / "stderr"),
            "linedrop: LINEDROP_COM1=\"/dev/null\": not a serial line: Inappropriate ioctl for "
            "device\n");
  EXPECT_TRUE(ReadLines(TracePath()).empty());
}

// 3000 bytes cannot hold two rings of 2048, so the open fails before it takes the vector, and the
// DTR writes still have to happen.
TEST_F(ProgramTest, ShortHeapStillDropsDtr) {
  extraEnv_ = {"LINEDROP_HEAP=3000"};
  ASSERT_EQ(Run({"1"}), 0);
  EXPECT_EQ(DtrDrops(ReadLines(LogPath(1))), (std::vector<std::pair<long, long>>{{0, 2000}}));
  EXPECT_EQ(ReadAll(TracePath()).find("vector"), std::string::npos);
}

// The effective user of a running process, from /proc.
long EffectiveUser(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    long real = -1, effective = -1;
    ids >> real >> effective;
    return effective;
  }
  return -1;
}

// Started as root, linedrop keeps root only to open its line: it writes its
// diagnostic files with the rights of the user who started it (the one
// sudo names here) and runs as that user while DTR is down; started by
// root itself, it runs as nobody then.
TEST_F(ProgramTest, StartedAsRootItRunsAsTheUserWhoStartedIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);  // the starter may create its files here
  for (const bool sudo : {true, false}) {
    SCOPED_TRACE(sudo ? "through sudo" : "by root");
    fs::remove(LogPath(2));
    fs::remove(TracePath());
    extraEnv_ = {"LINEDROP_CLOCK=real"};
    if (sudo) extraEnv_.insert(extraEnv_.end(), {"SUDO_UID=65534", "SUDO_GID=65534"});
    const pid_t pid = Start({"2"});
    long during = -1;
    for (int i = 0; i < 1000 && during < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::vector<std::string> log = ReadLines(LogPath(2));
      if (!log.empty() && ParseLogLine(log.back()).dtr == 0 && log.size() > 2)
        during = EffectiveUser(pid);
    }
    EXPECT_EQ(Wait(pid), 0);
    EXPECT_EQ(during, 65534) << "still root while DTR was down";
    struct stat st {};
    ASSERT_EQ(::stat(LogPath(2).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, sudo ? 65534u : 0u);
    ASSERT_EQ(::stat(TracePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, sudo ? 65534u : 0u);
    EXPECT_EQ(ParseLogLine(ReadLines(LogPath(2)).back()).dtr, 1);
    ExpectNothingPrinted();
  }
}

TEST_F(ProgramTest, TermSignalDuringTheDropClosesThePortWithDtrRaisedThenEndsTheProgram) {
  // The drop has to last in real time, or there would be no moment at which to send the signal.
  extraEnv_ = {"LINEDROP_CLOCK=real"};
  const pid_t pid = Start({"2"});
  // Wait until DTR is down, then ask the program to end.
  bool dropped = false;
  // At most 1000 looks 10 ms apart, about ten seconds, before the test gives up.
  for (int i = 0; i < 1000 && !dropped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<std::string> log = ReadLines(LogPath(2));
    // More than two lines are required, so that a low DTR at the very start of the log is not
    // taken for the drop.
    dropped = !log.empty() && ParseLogLine(log.back()).dtr == 0 && log.size() > 2;
  }
  ASSERT_TRUE(dropped);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // Wait would answer -1 for any death by signal; this test must know which signal it was.
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  ExpectNothingPrinted();
  const std::vector<std::string> log = ReadLines(LogPath(2));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(ParseLogLine(log.back()).dtr, 1);
  const std::vector<std::string> trace = ReadLines(TracePath());
  ASSERT_FALSE(trace.empty());
  // Giving the vector back is the last thing traced, so the close ran to its end before the signal
  // took effect.
  EXPECT_NE(trace.back().find("vector 0x0b bios"), std::string::npos);
}

}  // namespace

namespace {

// linedrop's diagnostic files, the trace and a log: line, never hold it up
// and never write where the name does not lie: a FIFO (which no one reads),
// a symbolic link (to a file of the sysop's) and a name in a missing
// directory each give one line on standard error, the other file shows that
// the drop still happened, and the status is 0. The bytes of the path are
// shown as text (a C1 control and a bidi override among them).
TEST_F(ProgramTest, DiagnosticFileThatCannotBeWrittenIsOneLineAndTheDropGoesOn) {
  enum Kind { Fifo, Link, MissingDirectory };
  // Six runs share one directory, so each round first clears or rewrites what the round before it
  // left.
  for (const bool trace : {true, false}) {
    for (const Kind kind : {Fifo, Link, MissingDirectory}) {
      SCOPED_TRACE(std::string(trace ? "trace " : "log ") + std::to_string(kind));
      const fs::path kept = dir_ / "kept.txt";
      std::ofstream(kept) << "the sysop's own file\n";
      // The literal is split because a hexadecimal escape takes every hex digit that follows:
      // unsplit, the 1 would become part of \x9B.
      const std::string odd =
          "x\xC2\x9B"
          "1\xE2\x80\xAE";  // U+009B, U+202E
      fs::path broken = dir_ / (odd + std::to_string(kind));
      // The log rounds reuse the names of the trace rounds, and mkfifo and create_symlink fail on
      // a name that exists. For a link this removes the link and not its target.
      fs::remove(broken);
      if (kind == Fifo) {
        ASSERT_EQ(::mkfifo(broken.c_str(), 0600), 0);
      }
      if (kind == Link) fs::create_symlink(kept, broken);
      if (kind == MissingDirectory) broken = dir_ / "nowhere" / "file.txt";
      extraEnv_.clear();
      const std::string setting =
          trace ? "LINEDROP_TRACE=" + broken.string() : "LINEDROP_COM2=log:" + broken.string();
      extraEnv_.push_back(setting);
      fs::remove(TracePath());
      fs::remove(LogPath(2));

      const pid_t pid = Start({"2"});
      int status = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Polls for up to 20 seconds because a plain waitpid could block for good: opening a FIFO
      // for writing waits until somebody reads it, and that is the hang looked for here.
      while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Signal 0 only asks whether the process exists. Once waitpid has collected it the call
      // fails, so success means that it is still running.
      if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "linedrop hung";
        continue;
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      const std::vector<std::string> err = ReadLines(dir_ / "stderr");
      ASSERT_EQ(err.size(), 1u) << ReadAll(dir_ / "stderr");
      const std::string shown = process::Printable(setting);
      // Only the beginning and the end of the message are compared, as the reason in the brackets
      // depends on the kind of obstacle.
      EXPECT_EQ(err[0].rfind("linedrop: " + shown + ": not written (", 0), 0u) << err[0];
      EXPECT_NE(err[0].find("); the drop goes on"), std::string::npos) << err[0];
      EXPECT_EQ(err[0].find("\xC2\x9B"), std::string::npos);
      EXPECT_EQ(err[0].find("\xE2\x80\xAE"), std::string::npos);
      // In the Link rounds this shows that nothing was written through the link.
      EXPECT_EQ(ReadAll(kept), "the sysop's own file\n");
      if (trace) {
        EXPECT_EQ(DtrDrops(ReadLines(LogPath(2))), (std::vector<std::pair<long, long>>{{0, 2000}}));
      } else {
        EXPECT_EQ(BasesTouched(), std::vector<int>{0x2F8});
      }
    }
  }
}

}  // namespace
