// The real linedrop on serial lines: every COM port is a pseudo-terminal held
// open by the test, whose modem lines the preloaded shim answers and records
// (modem_shim.cpp). What is checked is what a modem and the other nodes' lines
// see: which devices are opened, the DTR calls and their times, the modem
// lines and the termios left behind, the bytes left unread.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/linedrop/modem_line.h"
#include "tests/linedrop/start_linedrop.h"

namespace {

namespace fs = std::filesystem;
using gttest::ReadAll;
using gttest::ReadLines;

using gttest::ModemLine;
using gttest::ModemWrite;
using gttest::ShimCall;

// Bytes from the modem that wait on every line before the run.
const std::string WaitingBytes = "RING\r\n";

class DeviceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The signals that dump core end the program in the signal cases: no core files.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
  }

  DeviceTest() {
    std::string pattern = (fs::path(::testing::TempDir()) / "linedrop-device-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    for (int n = 1; n <= 4; ++n) {
      before_[n] = Termios(n);
      env_["LINEDROP_COM" + std::to_string(n)] = Line(n).path();
    }
    env_["PATH"] = "/usr/bin:/bin";
    env_["LINEDROP_TRACE"] = TracePath().string();
    for (const auto& [name, value] : gttest::ShimEnvironment(ShimLogPath())) env_[name] = value;
  }

  ~DeviceTest() override { fs::remove_all(dir_); }

  ModemLine& Line(int n) { return lines_[n - 1]; }
  const ModemLine& Line(int n) const { return lines_[n - 1]; }

  fs::path ShimLogPath() const { return dir_ / "shim.log"; }
  fs::path TracePath() const { return dir_ / "trace.txt"; }

  std::string Termios(int n) const { return Line(n).Termios(); }

  // Puts WaitingBytes on every line, as a modem would, and waits until the
  // line holds them.
  void ModemsSendBytes() {
    for (int n = 1; n <= 4; ++n) {
      ASSERT_EQ(write(Line(n).master(), WaitingBytes.data(), WaitingBytes.size()),
                static_cast<ssize_t>(WaitingBytes.size()));
    }
    for (int n = 1; n <= 4; ++n) {
      for (int i = 0; i < 1000 && UnreadBytes(n) < static_cast<int>(WaitingBytes.size()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_EQ(UnreadBytes(n), static_cast<int>(WaitingBytes.size())) << n;
    }
  }

  int UnreadBytes(int n) const { return Line(n).UnreadBytes(); }

  pid_t Start(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (const auto& [name, value] : env_) env.push_back(name + "=" + value);
    return gttest::StartLinedrop(args, env, dir_);
  }

  // The wait status of the program.
  int Finish(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
  }

  // Its exit status, or -1 when it did not exit.
  int Run(const std::vector<std::string>& args) {
    const int status = Finish(Start(args));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Stdout() const { return ReadAll(dir_ / "stdout"); }
  std::string Stderr() const { return ReadAll(dir_ / "stderr"); }

  std::vector<ShimCall> ShimLog() const { return gttest::ReadShimLog(ShimLogPath()); }

  // Every path the program opened (or tried to), but the trace file.
  std::vector<std::string> Opened() const {
    std::vector<std::string> paths;
    for (const ShimCall& call : ShimLog()) {
      if (call.kind == "open" && call.words.at(0) != TracePath().string())
        paths.push_back(call.words.at(0));
    }
    return paths;
  }

  std::vector<ModemWrite> ModemWrites() const { return gttest::ModemWrites(ShimLog()); }

  // The port accesses of the trace.
  std::vector<std::string> PortAccesses() const {
    std::vector<std::string> accesses;
    for (const std::string& line : ReadLines(TracePath())) {
      if (line.find(" in ") != std::string::npos || line.find(" out ") != std::string::npos) {
        accesses.push_back(line);
      }
    }
    return accesses;
  }

  // The lines other than `named` are as they were, with their bytes unread.
  void ExpectOtherLinesUntouched(int named) {
    for (int n = 1; n <= 4; ++n) {
      if (n == named) continue;
      EXPECT_EQ(Termios(n), before_[n]) << "COM" << n;
      EXPECT_EQ(UnreadBytes(n), static_cast<int>(WaitingBytes.size())) << "COM" << n;
    }
  }

  // The drop as the modem sees it: DTR down, then up; no other line written.
  void ExpectDtrDropAndBack() { EXPECT_EQ(ModemWrites(), gttest::DtrDropAndBack()); }

  fs::path dir_;
  ModemLine lines_[4];
  std::string before_[5];
  std::map<std::string, std::string> env_;
};

TEST_F(DeviceTest, DtrIsLowForTwoSecondsAndTheLineIsPutBack) {
  ModemsSendBytes();
  // No LINEDROP_CLOCK: the clock turns real when the device is attached.
  ASSERT_EQ(Run({"2"}), 0);
  // The sanitizer runtime and the shim got on: the run says nothing and the shim saw it.
  EXPECT_EQ(Stderr(), "");
  EXPECT_EQ(Stdout(), "");
  EXPECT_EQ(Opened(), std::vector<std::string>{Line(2).path()});
  ExpectDtrDropAndBack();
  const std::vector<ModemWrite> writes = ModemWrites();
  ASSERT_EQ(writes.size(), 2u);
  const double lowMs = static_cast<double>(writes[1].ns - writes[0].ns) / 1e6;
  const double waitedMs = static_cast<double>(writes[1].waitedNs - writes[0].waitedNs) / 1e6;
  std::printf("DTR low for %.3f ms, %.3f ms of them waiting for a processor\n", lowMs, waitedMs);
  // Never shorter than two seconds of the real clock. Later by what the
  // kernel counts as linedrop's wait for a processor meanwhile (a loaded
  // machine's: beside the other tests and a busy host, 38 ms in all were
  // seen), and by at most 30 ms more.
  EXPECT_GE(lowMs, 1999.0);
  ASSERT_GE(writes[0].waitedNs, 0) << "no schedstat";
  EXPECT_LE(lowMs - waitedMs, 2030.0) << waitedMs << " ms waiting for a processor";
  // Restored exactly, hang-up on close included, once DTR is back up.
  EXPECT_EQ(Termios(2), before_[2]);
  ExpectOtherLinesUntouched(2);
  const std::vector<ShimCall> log = ShimLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().kind, "close");
  EXPECT_GT(log.back().ns, writes[1].ns);
}

struct OpenCase {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to the lines of every port
  int port;                                // the line that is dropped; 0 for none
};

void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.name;
}

class OpenTest : public DeviceTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, OnlyTheNamedLineIsOpened) {
  const OpenCase& c = GetParam();
  ModemsSendBytes();
  env_["LINEDROP_CLOCK"] = "virtual";
  for (const auto& [name, value] : c.env) env_[name] = value;
  ASSERT_EQ(Run(c.args), 0);
  EXPECT_EQ(Stderr(), "");
  ExpectOtherLinesUntouched(c.port);
  if (c.port == 0) {
    EXPECT_EQ(Opened(), std::vector<std::string>{});
    EXPECT_EQ(ModemWrites(), std::vector<ModemWrite>{});
    EXPECT_EQ(PortAccesses(), std::vector<std::string>{});
    return;
  }
  EXPECT_EQ(Opened(), std::vector<std::string>{Line(c.port).path()});
  ExpectDtrDropAndBack();
  EXPECT_EQ(Termios(c.port), before_[c.port]);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, OpenTest,
    ::testing::Values(
        OpenCase{"port_2", {"2"}, {}, 2}, OpenCase{"port_4_in_hexadecimal", {"$4"}, {}, 4},
        OpenCase{"heap_at_its_bound", {"1"}, {{"LINEDROP_HEAP", "655360"}}, 1},
        OpenCase{"bad_paths_of_other_ports",
                 {"3"},
                 {{"LINEDROP_COM1", "/nonexistent/tty"}, {"LINEDROP_COM2", "/dev/null"}},
                 3},
        OpenCase{"no_word", {}, {}, 0}, OpenCase{"zero", {"0"}, {}, 0},
        OpenCase{"letters", {"abc"}, {}, 0}, OpenCase{"port_5", {"5"}, {}, 0},
        OpenCase{"minus_one", {"-1"}, {}, 0},
        OpenCase{"port_5_with_a_bad_path", {"5"}, {{"LINEDROP_COM1", "/dev/null"}}, 0}),
    [](const ::testing::TestParamInfo<OpenCase>& param) { return param.param.name; });

TEST_F(DeviceTest, LineWhoseOpenFailedIsDroppedButNotRead) {
  ModemsSendBytes();
  env_["LINEDROP_CLOCK"] = "virtual";
  env_["LINEDROP_HEAP"] = "0";  // the driver's open fails with code 7
  ASSERT_EQ(Run({"1"}), 0);
  EXPECT_EQ(Stderr(), "");
  ExpectDtrDropAndBack();
  EXPECT_EQ(UnreadBytes(1), static_cast<int>(WaitingBytes.size()));
  for (const ShimCall& call : ShimLog()) EXPECT_NE(call.kind, "read");
  EXPECT_EQ(Termios(1), before_[1]);
}

TEST_F(DeviceTest, ModemStatusOfTheLineIsInTheUartFromTheOpen) {
  env_["LINEDROP_CLOCK"] = "virtual";
  ASSERT_EQ(Run({"1"}), 0);
  // The open reads MSR once: CTS, DSR and carrier up, no change to report;
  // no modem-status interrupt follows (its service would read MSR again).
  std::vector<std::string> msrReads;
  for (const std::string& line : PortAccesses()) {
    if (line.find(" in 0x3fe ") != std::string::npos) msrReads.push_back(line);
  }
  EXPECT_EQ(msrReads, std::vector<std::string>{"0 in 0x3fe 0xb0"});
}

struct SettingCase {
  std::string name;
  std::string variable;
  std::string value;
  std::string message;  // the line on standard error
};

void PrintTo(const SettingCase& c, std::ostream* os) {
  *os << c.name;
}

class SettingTest : public DeviceTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingTest, IsOneLineAndStatus2WithNoLineTouched) {
  const SettingCase& c = GetParam();
  ModemsSendBytes();
  // "<folder>" stands for a folder of the test.
  const fs::path folder = dir_ / "folder";
  fs::create_directory(folder);
  const auto withFolder = [&folder](std::string text) {
    const std::size_t at = text.find("<folder>");
    if (at != std::string::npos) text.replace(at, 8, folder.string());
    return text;
  };
  env_[c.variable] = withFolder(c.value);
  const std::string message = withFolder(c.message);
  ASSERT_EQ(Run({"2"}), 2);
  EXPECT_EQ(Stderr(), message + "\n");
  EXPECT_EQ(Stdout(), "");
  for (const std::string& path : Opened()) {
    for (int n = 1; n <= 4; ++n) EXPECT_NE(path, Line(n).path()) << "COM" << n;
  }
  EXPECT_EQ(ModemWrites(), std::vector<ModemWrite>{});
  EXPECT_EQ(PortAccesses(), std::vector<std::string>{});
  ExpectOtherLinesUntouched(0);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingTest,
    ::testing::Values(
        SettingCase{"clock_in_capitals", "LINEDROP_CLOCK", "REAL",
                    "linedrop: LINEDROP_CLOCK=\"REAL\": not real or virtual"},
        SettingCase{"clock_as_a_number", "LINEDROP_CLOCK", "1",
                    "linedrop: LINEDROP_CLOCK=\"1\": not real or virtual"},
        SettingCase{"clock_empty", "LINEDROP_CLOCK", "",
                    "linedrop: LINEDROP_CLOCK=\"\": not real or virtual"},
        SettingCase{"clock_with_a_line_end", "LINEDROP_CLOCK", "real\n\"",
                    "linedrop: LINEDROP_CLOCK=\"real\\x0A\\x22\": not real or virtual"},
        SettingCase{"heap_negative", "LINEDROP_HEAP", "-1",
                    "linedrop: LINEDROP_HEAP=\"-1\": not a number of bytes from 0 to 655360"},
        SettingCase{"heap_huge", "LINEDROP_HEAP", "99999999999",
                    "linedrop: LINEDROP_HEAP=\"99999999999\": not a number of bytes from 0 to "
                    "655360"},
        SettingCase{"heap_above_its_bound", "LINEDROP_HEAP", "655361",
                    "linedrop: LINEDROP_HEAP=\"655361\": not a number of bytes from 0 to 655360"},
        SettingCase{"heap_with_a_unit", "LINEDROP_HEAP", "4k",
                    "linedrop: LINEDROP_HEAP=\"4k\": not a number of bytes from 0 to 655360"},
        SettingCase{"heap_empty", "LINEDROP_HEAP", "",
                    "linedrop: LINEDROP_HEAP=\"\": not a number of bytes from 0 to 655360"},
        SettingCase{"device_missing", "LINEDROP_COM2", "/nonexistent/ttyS1",
                    "linedrop: LINEDROP_COM2=\"/nonexistent/ttyS1\": cannot be opened: No such "
                    "file or directory"},
        SettingCase{"device_empty", "LINEDROP_COM2", "",
                    "linedrop: LINEDROP_COM2=\"\": cannot be opened: No such file or directory"},
        SettingCase{"device_a_folder", "LINEDROP_COM2", "<folder>",
                    "linedrop: LINEDROP_COM2=\"<folder>\": cannot be opened: Is a directory"},
        SettingCase{"device_not_a_serial_line", "LINEDROP_COM2", "/dev/null",
                    "linedrop: LINEDROP_COM2=\"/dev/null\": not a serial line: Inappropriate "
                    "ioctl for device"}),
    [](const ::testing::TestParamInfo<SettingCase>& param) { return param.param.name; });

class SignalTest : public DeviceTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, EndsTheProgramAsTheSignalWouldOnceTheLineIsPutBack) {
  const int signal = GetParam();
  ModemsSendBytes();
  const pid_t pid = Start({"2"});
  // Wait until DTR is down, then send the signal.
  bool dropped = false;
  for (int i = 0; i < 2000 && !dropped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    dropped = !ModemWrites().empty();
  }
  ASSERT_TRUE(dropped);
  ASSERT_EQ(kill(pid, signal), 0);
  const int status = Finish(pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), signal);
  ExpectDtrDropAndBack();
  EXPECT_EQ(Termios(2), before_[2]);
  ExpectOtherLinesUntouched(2);
  const std::vector<ShimCall> log = ShimLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().kind, "close");
}

INSTANTIATE_TEST_SUITE_P(EndingSignals, SignalTest,
                         ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                                           SIGALRM, SIGPIPE, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
                                           SIGIO, SIGPWR, SIGSYS, SIGABRT, SIGSEGV, SIGRTMIN),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(sigabbrev_np(param.param) ? sigabbrev_np(param.param)
                                                                        : "RTMIN");
                         });

}  // namespace
