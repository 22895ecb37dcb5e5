#include "door/service.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "door/intake.h"
#include "door/log.h"
#include "door/privileges.h"
#include "door/protocol.h"
#include "door/relay.h"
#include "door/run.h"
#include "door/spool.h"

namespace door {

namespace {

constexpr int HeartbeatMs = 1000;
// How long a request that cannot be read is tried again.
constexpr std::int64_t ReadRetryMs = 10000;
// How long the final statuses are tried again when the service stops.
constexpr std::int64_t StopRetryMs = 3000;
// How long a refusal for a node that has a run stands in the node's status
// before the run's own comes back: some ticks of the DOS side that asked
// (one every 55 ms), well inside the quiet that the run's DOS side bears.
constexpr std::int64_t BusyRefusalMs = 500;

// The wall clock serves for comparison with file times, the monotonic one for the heartbeat, which
// a change of the system time must not disturb.
std::int64_t ClockMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string Identity(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

struct Run {
  pid_t pid = -1;
  std::uint32_t id = 0;
  Program program = Program::Quorvane;
  int keysFd = -1;
  std::uint16_t heartbeat = 0;
  std::uint32_t startTime = 0;      // Unix time in seconds
  std::string what;                 // the program and its tail, for gtdoor nodes
  std::int64_t refusalUntilMs = 0;  // a refusal stands in the status until then
  KeyRelay keys;
};

// A claimed request that could not be read yet.
struct Unread {
  int node = 0;
  std::int64_t arrivedMs = 0;
  std::int64_t firstMs = 0;
  std::string original;
};

class Service {
 public:
  Service(const Config& config, Spool& spool, int sigFd)
      : config_(config), spool_(spool), sigFd_(sigFd), board_(spool) {}
  // Waits until this service holds the spool's lock: false when stopped first.
  bool WaitForTheSpool();
  int Serve();

 private:
  void Look(bool first);
  void TakeClaimed(const std::string& claimed, const Unread& unread, bool stale);
  void Refuse(const std::string& who, int node, const Verdict& verdict);
  void Start(const Request& request);
  void Reap();
  void Beat();
  void RestoreAfterRefusals();
  void TakeSignals();

  const Config& config_;
  Spool& spool_;
  const int sigFd_;
  StatusBoard board_;
  std::optional<Intake> intake_;
  bool stopping_ = false;
  std::map<int, Run> runs_;
  std::map<std::string, Unread> unread_;
};

bool Service::WaitForTheSpool() {
  std::string holder;
  bool said = false;
  while (!spool_.Lock(&holder)) {
    if (!said)
      Log("spool " + config_.spool + " is served by " + holder + ": waiting until it ends");
    said = true;
    pollfd fd{sigFd_, POLLIN, 0};
    poll(&fd, 1, HeartbeatMs);
    TakeSignals();
    if (stopping_) return false;
  }
  return true;
}

void Service::Refuse(const std::string& who, int node, const Verdict& verdict) {
  Log(who + "refused: " + verdict.reason);
  // The DOS side that waits for this request hears why. When the node has a
  // run, its status comes back after BusyRefusalMs: the run's DOS side
  // meanwhile sees no status of its own, as in a short quiet.
  if (!verdict.id) return;
  const auto run = runs_.find(node);
  // The run's own request again: its DOS side must not take it for its end.
  if (run != runs_.end() && run->second.id == *verdict.id) return;
  board_.Set(node, Status{*verdict.id, StatusRefused, 255, 0, verdict.reason});
  if (run != runs_.end()) run->second.refusalUntilMs = ClockMs(CLOCK_MONOTONIC) + BusyRefusalMs;
}

void Service::TakeClaimed(const std::string& claimed, const Unread& unread, bool stale) {
  const int node = unread.node;
  const std::string who = "node " + std::to_string(node) + ": " + unread.original + ": ";
  std::string bytes, why;
  const Spool::Read read = spool_.ReadSmall(claimed, MaxRequestBytes, &bytes, &why);
  if (read == Spool::Read::Failed) {
    // Tried again at every turn of the loop for a while: one failed read is
    // not the request's end.
    if (ClockMs(CLOCK_MONOTONIC) - unread.firstMs < ReadRetryMs) {
      if (unread_.emplace(claimed, unread).second)
        Log(who + "cannot be read now (" + why + "): tried again");
      return;
    }
    Log(who + "cannot be read (" + why + "): given up after " + std::to_string(ReadRetryMs / 1000) +
        " s");
  }
  unread_.erase(claimed);
  std::string removeWhy;
  if (!spool_.Remove(claimed, &removeWhy))
    spool_.once().Log("remove " + claimed,
                      who + "cannot be removed (" + removeWhy + "): left as " + claimed);
  if (read == Spool::Read::Missing || read == Spool::Read::Failed) return;
  if (read == Spool::Read::Link || read == Spool::Read::NotAFile) {
    Log(who +
        "refused: " + (read == Spool::Read::Link ? "a link, not a file" : "not a regular file"));
    return;
  }
  const Verdict verdict =
      intake_->Judge(bytes, node, unread.arrivedMs, stale, runs_.count(node) != 0, stopping_);
  if (!verdict.request) return Refuse(who, node, verdict);
  if (unread.arrivedMs != 0)
    Log(who + "taken " + std::to_string(ClockMs(CLOCK_REALTIME) - unread.arrivedMs) +
        " ms after it came");
  Start(*verdict.request);
}

void Service::Look(bool first) {
  for (const auto& [claimed, unread] : std::map<std::string, Unread>(unread_))
    TakeClaimed(claimed, unread, false);
  for (const Spool::Found& found : spool_.Look(first)) {
    // The change time is looked at before the claim, which changes it.
    struct stat st {};
    if (fstatat(spool_.fd(), found.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone already (taken back by its DOS side) is the rule.
      if (errno != ENOENT)
        spool_.once().Log("look " + found.name,
                          found.name + ": cannot be looked at: " + std::strerror(errno));
      continue;
    }
    std::string why;
    const std::optional<std::string> claimed = spool_.Claim(found.name, &why);
    if (!claimed) {
      if (!why.empty())
        spool_.once().Log(found.name + " " + Identity(st),
                          "node " + std::to_string(found.node) + ": " + found.name +
                              ": cannot be claimed (" + why + "); left alone");
      continue;
    }
    Unread unread;
    unread.node = found.node;
    unread.arrivedMs =
        static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1000000;
    unread.firstMs = ClockMs(CLOCK_MONOTONIC);
    unread.original = found.name;
    TakeClaimed(*claimed, unread, first);
  }
}

void Service::Start(const Request& request) {
  const int node = request.node;
  const std::string who = "node " + std::to_string(node) + ": ";
  KeyRelay::ClearNode(spool_, node);
  const std::string what = std::string(ProgramWord(request.program)) + request.tail;
  const auto startTime = static_cast<std::uint32_t>(ClockMs(CLOCK_REALTIME) / 1000);
  board_.Set(node, Status{request.id, StatusRunning, 0, 0, what, startTime});
  Started started = StartProgram(config_, request, spool_.fd());
  if (started.pid < 0) {
    Log(who + std::string(ProgramWord(request.program)) + ": " + started.failure);
    board_.Set(node, Status{request.id, StatusRefused, 255, 0, started.failure});
    return;
  }
  Run& run = runs_[node];
  run.pid = started.pid;
  run.id = request.id;
  run.program = request.program;
  run.keysFd = started.keysFd;
  run.startTime = startTime;
  run.what = what;
  Log(who + what + " started (pid " + std::to_string(started.pid) + ")");
}

void Service::Reap() {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    for (auto it = runs_.begin(); it != runs_.end(); ++it) {
      if (it->second.pid != pid) continue;
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      Status s;
      s.id = it->second.id;
      s.state = stopping_ ? StatusStopped : StatusEnded;
      s.exitStatus = static_cast<std::uint8_t>(code & 0xFF);
      s.heartbeat = static_cast<std::uint16_t>(it->second.heartbeat + 1);
      if (stopping_) s.text = "the door service was stopped";
      board_.Set(it->first, s);
      Log("node " + std::to_string(it->first) + ": ended with status " + std::to_string(code));
      if (it->second.keysFd >= 0) close(it->second.keysFd);
      runs_.erase(it);
      break;
    }
  }
}

void Service::Beat() {
  for (auto& [node, run] : runs_) {
    ++run.heartbeat;
    if (run.refusalUntilMs == 0)
      board_.Set(node, Status{run.id, StatusRunning, 0, run.heartbeat, run.what, run.startTime});
  }
}

void Service::RestoreAfterRefusals() {
  const std::int64_t now = ClockMs(CLOCK_MONOTONIC);
  for (auto& [node, run] : runs_) {
    if (run.refusalUntilMs == 0 || now < run.refusalUntilMs) continue;
    run.refusalUntilMs = 0;
    ++run.heartbeat;
    board_.Set(node, Status{run.id, StatusRunning, 0, run.heartbeat, run.what, run.startTime});
  }
}

void Service::TakeSignals() {
  signalfd_siginfo info{};
  while (read(sigFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGCHLD) continue;
    if (!stopping_) {
      stopping_ = true;
      Log("stopping: " + std::to_string(runs_.size()) + " run(s) asked to end");
      for (const auto& [node, run] : runs_) kill(run.pid, SIGTERM);
    }
  }
}

int Service::Serve() {
  intake_.emplace(config_.nodes, ClockMs(CLOCK_REALTIME));
  // What lay in the spool before is refused first: a request written after
  // this line is never taken for a stale one.
  Look(true);
  Log("serving nodes 1 to " + std::to_string(config_.nodes) + " from " + config_.spool +
      (spool_.watching() ? " (inotify, and read every " : " (read every ") +
      std::to_string(config_.pollMs) + " ms)");
  std::int64_t nextBeatMs = ClockMs(CLOCK_MONOTONIC) + HeartbeatMs;
  std::int64_t stoppedMs = 0;
  bool pollFailed = false;
  for (;;) {
    const std::int64_t now = ClockMs(CLOCK_MONOTONIC);
    if (now >= nextBeatMs) {
      Beat();
      nextBeatMs = now + HeartbeatMs;
    }
    const int timeoutMs =
        static_cast<int>(std::min<std::int64_t>(config_.pollMs, nextBeatMs - now));
    pollfd fds[2] = {{sigFd_, POLLIN, 0}, {spool_.watchFd(), POLLIN, 0}};
    if (poll(fds, 2, timeoutMs < 1 ? 1 : timeoutMs) < 0 && errno != EINTR) {
      // Said once; the runs under way go on, and so does the loop.
      if (!pollFailed) Log(std::string("poll: ") + std::strerror(errno) + " (tried again)");
      pollFailed = true;
      const timespec pause{0, 100 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    } else {
      pollFailed = false;
    }
    if (spool_.watching() && (fds[1].revents & POLLIN) != 0) spool_.TakeEvents();
    TakeSignals();
    Reap();
    RestoreAfterRefusals();
    board_.Retry();
    if (stopping_ && runs_.empty()) {
      if (stoppedMs == 0) stoppedMs = ClockMs(CLOCK_MONOTONIC);
      if (!board_.pending() || ClockMs(CLOCK_MONOTONIC) - stoppedMs > StopRetryMs) break;
      continue;
    }
    for (auto& [node, run] : runs_)
      if (run.keysFd >= 0) run.keys.Pass(spool_, node, run.keysFd);
    if (!stopping_) Look(false);
  }
  Log("stopped");
  return 0;
}

}  // namespace

int Serve(const Config& config) {
  // Root's rights go before a byte of the spool is read.
  if (const std::string problem = BecomeServiceUser(config.user); !problem.empty()) {
    Log(problem);
    return 2;
  }
  for (const auto& [word, path] :
       {std::pair<const char*, const std::string&>{"quorvane", config.quorvane},
        {"linedrop", config.linedrop}}) {
    if (const std::string problem = ProgramProblem(path); !problem.empty()) {
      Log(std::string(word) + " " + path + ": " + problem + " (name the installed program with '" +
          word + " PATH')");
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int sigFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigFd < 0) {
    Log(std::string("signalfd: ") + std::strerror(errno) + ": the service could not be stopped");
    return 1;
  }
  int status = 1;
  try {
    Spool spool(config);
    Service service(config, spool, sigFd);
    status = service.WaitForTheSpool() ? service.Serve() : 0;
  } catch (const std::runtime_error& e) {
    Log(e.what());
  }
  close(sigFd);
  return status;
}

}  // namespace door
