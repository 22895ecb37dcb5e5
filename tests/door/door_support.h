// Test support for the door: a GT directory with a spool, the real service
// (build/bin/gtdoor serve) started on it, and the files of the DOS side.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "door/protocol.h"
#include "tests/linedrop/modem_line.h"
#include "tests/support/gt_fixture.h"

namespace gttest {

inline std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// JOHN SMITH's answers to questionnaire 5 in D:\GT, the spool D:\GT\DOOR,
// and the service's configuration for it.
struct DoorDir {
  AnsweredGtDir gt;
  std::filesystem::path spool = gt.dir.root / "DOOR";
  std::filesystem::path config = gt.dir.temp / "gtdoor.conf";
  std::filesystem::path log = gt.dir.temp / "gtdoor.log";
  std::filesystem::path com2 = gt.dir.temp / "com2.log";
  // More lines for the configuration.
  std::vector<std::string> extra;

  DoorDir() { std::filesystem::create_directory(spool); }

  void WriteConfig() const {
    std::string text = "# the test's door\nspool " + spool.string() + "\nquorvane " +
                       BinaryPath("quorvane") + "\nlinedrop " + BinaryPath("linedrop") +
                       "\nnodes 8\npoll-ms 20\nframe-ms 20\n";
    for (const auto& [k, v] : gt.env) text += "env " + k + "=" + v + "\n";
    text += "env LC_ALL=C.UTF-8\nenv LINEDROP_COM1=none\nenv LINEDROP_COM2=log:" + com2.string() +
            "\nenv LINEDROP_COM3=none\nenv LINEDROP_COM4=none\n";
    for (const std::string& line : extra) text += line + "\n";
    WriteBytes(config, text);
  }
  std::filesystem::path NodeFile(int node, const std::string& ext) const {
    return spool / door::NodeFileName(node, ext);
  }
};

// The lines of the configuration that give node's linedrop the modem line
// as its COM2 (the other three none) and preload the modem-line shim, with
// its log at shimLog, through the node's environment: the service passes
// that and nothing else of its own.
inline void PutModemLine(DoorDir& d, int node, const ModemLine& line,
                         const std::filesystem::path& shimLog) {
  const std::string prefix = "node " + std::to_string(node) + " ";
  for (int n = 1; n <= 4; ++n)
    d.extra.push_back(prefix + "LINEDROP_COM" + std::to_string(n) + "=" +
                      (n == 2 ? line.path() : "none"));
  for (const auto& [name, value] : ShimEnvironment(shimLog))
    d.extra.push_back(prefix + name + "=" + value);
}

// What the modem saw of one LINEDROP 2 on the line: the line opened once,
// DTR down for two seconds of the real clock (a device is attached) and up
// again, nothing else written, the settings as they were before (`before`)
// and the line closed last.
inline void ExpectLineDropped(const ModemLine& line, const std::string& before,
                              const std::filesystem::path& shimLog) {
  const std::vector<ShimCall> calls = ReadShimLog(shimLog);
  std::vector<std::string> opened;
  for (const ShimCall& call : calls)
    if (call.kind == "open") opened.push_back(call.words.at(0));
  EXPECT_EQ(opened, std::vector<std::string>{line.path()});
  const std::vector<ModemWrite> writes = ModemWrites(calls);
  ASSERT_EQ(writes, DtrDropAndBack());
  const double lowMs = static_cast<double>(writes[1].ns - writes[0].ns) / 1e6;
  EXPECT_NEAR(lowMs, 2000.0, 5.0);
  EXPECT_EQ(line.Termios(), before);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().kind, "close");
  EXPECT_GT(calls.back().ns, writes[1].ns);
}

// The real service on a DoorDir, stopped (SIGTERM) at the end of the test.
class Service {
 public:
  explicit Service(const DoorDir& d) : log_(d.log) {
    d.WriteConfig();
    // quorvane, started as root by the service, runs as the board's owner.
    GiveToBoardUser(d.gt.env);
    pid_ = StartProgram("gtdoor", {"serve", d.config.string()}, {}, d.log.string());
    // Ready when it has read the spool for the first time: it says "serving"
    // after that reading.
    for (const std::int64_t end = SteadyMs() + 10000;
         Log().find("serving") == std::string::npos && SteadyMs() < end;)
      usleep(2000);
    if (Log().find("serving") == std::string::npos) ADD_FAILURE() << "no service: " << Log();
  }
  ~Service() { Stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  std::string Log() const { return ReadBytes(log_); }
  // SIGTERM, then the service's exit status.
  int Stop() {
    if (pid_ < 0) return status_;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  void Kill() {
    if (pid_ < 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits up to timeoutMs until the log holds text.
  bool WaitForLog(const std::string& text, int timeoutMs = 5000) const {
    for (const std::int64_t end = SteadyMs() + timeoutMs; SteadyMs() < end; usleep(2000))
      if (Log().find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::filesystem::path log_;
  int pid_ = -1;
  int status_ = -1;
};

// The DOS side's request, written as GTDOOR.COM writes it: NODEnn.TMP, then
// renamed to NODEnn.REQ.
inline void PutRequest(const DoorDir& d, int node, const std::string& bytes) {
  const auto temp = d.NodeFile(node, "TMP");
  WriteBytes(temp, bytes);
  std::filesystem::rename(temp, d.NodeFile(node, "REQ"));
}

inline std::string RequestText(int node, std::uint32_t id, door::Program program,
                               std::vector<std::string> words) {
  return door::RequestBytes(door::Request{node, id, program, std::move(words)});
}

inline std::optional<door::Status> ReadStatus(const DoorDir& d, int node) {
  if (!Exists(d.NodeFile(node, "STA"))) return std::nullopt;
  return door::ParseStatus(ReadBytes(d.NodeFile(node, "STA")));
}

// Waits up to timeoutMs for the node's status of request id in a state
// other than running (or running, when wantRunning).
inline std::optional<door::Status> WaitForStatus(const DoorDir& d, int node, std::uint32_t id,
                                                 bool wantRunning = false, int timeoutMs = 10000) {
  for (const std::int64_t end = SteadyMs() + timeoutMs; SteadyMs() < end; usleep(2000)) {
    const auto s = ReadStatus(d, node);
    if (s && s->id == id && (s->state == door::StatusRunning) == wantRunning) return s;
  }
  return std::nullopt;
}

}  // namespace gttest
