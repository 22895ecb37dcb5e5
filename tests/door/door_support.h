// Test support for the door: a GT directory with a spool, the real service
// (build/bin/gtdoor serve) started on it, and the files of the DOS side.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

// The user the service becomes when the tests run as root (as in CI): the
// service never runs the programs as root, so the test's folders are given
// to this user first.
inline constexpr uid_t ServiceUid = 65534;
inline constexpr const char* ServiceUser = "nobody";

// Gives path and everything below it to the service's user (as root only).
inline void GiveToServiceUser(const std::filesystem::path& path) {
  if (geteuid() != 0) return;
  if (lchown(path.c_str(), ServiceUid, ServiceUid) != 0) ADD_FAILURE() << "chown " << path;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path))
    if (lchown(e.path().c_str(), ServiceUid, ServiceUid) != 0)
      ADD_FAILURE() << "chown " << e.path();
}

// JOHN SMITH's answers to questionnaire 5 in D:\GT, the spool D:\GT\DOOR,
// and the service's configuration for it (with "user nobody" as root, the
// test's folder given to that user).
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
    if (geteuid() == 0) text += "user " + std::string(ServiceUser) + "\n";
    for (const std::string& line : extra) text += line + "\n";
    WriteBytes(config, text);
    GiveToServiceUser(gt.dir.temp.path());
  }
  std::filesystem::path NodeFile(int node, const std::string& ext) const {
    return spool / door::NodeFileName(node, ext);
  }
};

// The access level of JOHN SMITH, the third record of USER.CTL.
inline char CallerLevel(const DoorDir& d) {
  return d.gt.dir.Users()[2 * 176 + 134];
}

// This machine's name, as the service names itself in the spool's lock.
inline std::string Host() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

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
  // The service's user opens the line, as a sysop's dialout group would let it.
  if (geteuid() == 0 && chown(line.path().c_str(), ServiceUid, ServiceUid) != 0)
    ADD_FAILURE() << "chown " << line.path();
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
  const double waitedMs = static_cast<double>(writes[1].waitedNs - writes[0].waitedNs) / 1e6;
  std::printf("DTR low for %.3f ms, %.3f ms of them waiting for a processor\n", lowMs, waitedMs);
  // Never shorter than two seconds of the real clock. Later by what the
  // kernel counts as linedrop's wait for a processor meanwhile (a loaded
  // machine's), and by at most 30 ms more, as in tests/linedrop.
  EXPECT_GE(lowMs, 1999.0);
  ASSERT_GE(writes[0].waitedNs, 0) << "no schedstat";
  EXPECT_LE(lowMs - waitedMs, 2030.0) << waitedMs << " ms waiting for a processor";
  EXPECT_EQ(line.Termios(), before);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().kind, "close");
  EXPECT_GT(calls.back().ns, writes[1].ns);
}

class Service;

// LINEDROP 2 for node 2, whose COM2 is a pseudo-terminal with the modem-line
// shim preloaded through the node's environment in the configuration: run
// makes the request its own way (a scripted DOS side, GTDOOR.COM in DOSBox)
// and returns the program's status as the DOS side learnt it. DTR is low for
// two seconds, the line is put back, the status is 0, linedrop said nothing
// and no other node's COM2 was touched.
inline void ExpectLinedropOnAModemLine(const std::function<int(DoorDir&, Service&)>& run);

// The real service on a DoorDir, stopped (SIGTERM) at the end of the test.
class Service {
 public:
  // env: the service's own environment (a preloaded shim); ready: the text
  // of its log that tells it is ready ("serving": it has read the spool for
  // the first time), empty to wait for nothing.
  explicit Service(const DoorDir& d, const std::map<std::string, std::string>& env = {},
                   const std::string& ready = "serving")
      : Service(d, d.log, env, ready) {}
  Service(const DoorDir& d, const std::filesystem::path& log,
          const std::map<std::string, std::string>& env, const std::string& ready)
      : log_(log) {
    d.WriteConfig();
    // quorvane, started as root by the service, runs as the board's owner.
    GiveToBoardUser(d.gt.env);
    pid_ = StartProgram("gtdoor", {"serve", d.config.string()}, env, log.string());
    if (ready.empty()) return;
    if (!WaitForLog(ready, 10000)) ADD_FAILURE() << "no service: " << Log();
  }
  int pid() const { return pid_; }
  ~Service() { Stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  std::string Log() const { return ReadBytes(log_); }
  // Waits for the service to end by itself; its exit status.
  int Wait() {
    if (pid_ < 0) return status_;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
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

// A request as GTDOOR.COM writes it for "GTDOOR PROGRAM w1 w2 ...": the tail
// is every byte after the program word, the blank after it included.
inline std::string RequestText(int node, std::uint32_t id, door::Program program,
                               const std::vector<std::string>& words) {
  std::string tail;
  for (const std::string& w : words) tail += " " + w;
  return door::RequestBytes(door::Request{node, id, program, tail});
}
inline std::string RequestTail(int node, std::uint32_t id, door::Program program,
                               const std::string& tail) {
  return door::RequestBytes(door::Request{node, id, program, tail});
}

inline void ExpectLinedropOnAModemLine(const std::function<int(DoorDir&, Service&)>& run) {
  DoorDir d;
  const ModemLine line;
  const std::string before = line.Termios();
  const std::filesystem::path shimLog = d.gt.dir.temp / "shim.log";
  PutModemLine(d, 2, line, shimLog);
  Service service(d);
  EXPECT_EQ(run(d, service), 0) << service.Log();
  EXPECT_NE(service.Log().find("node 2: LINEDROP 2 started"), std::string::npos) << service.Log();
  ExpectLineDropped(line, before, shimLog);
  EXPECT_EQ(service.Log().find("linedrop:"), std::string::npos) << service.Log();
  EXPECT_FALSE(Exists(d.com2));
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

// Another node holding the file name of the GT directory gtDir open in the
// deny-all share mode (QUORVANE.LOG for appending, USER.CTL for random
// access) until it is released or goes.
class HeldDenyAll : public Holder {
 public:
  HeldDenyAll(const GtDir& gtDir, const std::string& name, dos::Mode mode)
      : Holder([path = (gtDir / name).string(), mode](std::vector<dos::File>& files) {
          files.push_back(
              dos::File::Open(path, mode, dos::Share::DenyAll, dos::ProcessEnvironment(), {"/"}));
        }) {}
};

}  // namespace gttest

// The names the door's scripted tests (config_test, door_test, protocol_test,
// spool_test) use unqualified: `using namespace doortest;` in each.
namespace doortest {
namespace fs = std::filesystem;
using door::Program;
using gttest::CallerLevel;
using gttest::DoorDir;
using gttest::Host;
using gttest::ReadBytes;
using gttest::RequestText;
using gttest::Service;
using gttest::WriteBytes;
}  // namespace doortest
