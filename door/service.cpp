#include "door/service.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "door/protocol.h"
#include "platform/console/image.h"
#include "platform/process/printable.h"

namespace door {

namespace {

constexpr int HeartbeatMs = 1000;
// Time stamps of file systems that keep them in coarse steps.
constexpr std::int64_t StaleSlackMs = 2000;
constexpr int MaxKeysAtOnce = 16;

std::int64_t ClockMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Log(const std::string& line) {
  const std::string out = "gtdoor: " + process::Printable(line) + "\n";
  (void)!write(STDERR_FILENO, out.data(), out.size());
}

struct Run {
  pid_t pid = -1;
  std::uint32_t id = 0;
  Program program = Program::Quorvane;
  int keysFd = -1;  // the write end of the run's standard input
  std::uint16_t keyCount = 0;
  std::uint16_t heartbeat = 0;
  std::uint32_t startTime = 0;  // Unix time in seconds
  std::string what;             // the program and its words, for gtdoor nodes
  bool keysFailed = false;      // the key file could not be read (logged once)
};

class Service {
 public:
  explicit Service(const Config& config) : config_(config) {}
  int Serve();

 private:
  std::string PathOf(const std::string& name) const { return config_.spool + "/" + name; }
  void WriteStatus(int node, const Status& status);
  void Scan(bool first);
  void Take(const std::string& name, int node, bool stale);
  void Start(const Request& request);
  void Reap();
  void PassKeys();
  void Beat();
  // The file's bytes (at most limit + 1 of them), or nothing with why; missing
  // tells that it does not exist.
  std::optional<std::string> ReadSmall(const std::string& name, std::size_t limit, std::string* why,
                                       bool* missing = nullptr);

  const Config& config_;
  int dirFd_ = -1;
  std::int64_t startMs_ = 0;  // wall-clock time of the start
  bool stopping_ = false;
  bool scanFailed_ = false;
  std::map<int, Run> runs_;
  std::map<int, std::uint32_t> lastId_;
};

void Service::WriteStatus(int node, const Status& status) {
  try {
    console::ReplaceFile(PathOf(NodeFileName(node, "STA")), StatusRecord(status));
  } catch (const std::system_error& e) {
    Log("node " + std::to_string(node) + ": status not written: " + e.what());
  }
}

std::optional<std::string> Service::ReadSmall(const std::string& name, std::size_t limit,
                                              std::string* why, bool* missing) {
  const int fd =
      openat(dirFd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (missing != nullptr) *missing = errno == ENOENT;
    if (why != nullptr) *why = errno == ELOOP ? "a link, not a file" : std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    if (why != nullptr) *why = "not a regular file";
    return std::nullopt;
  }
  std::string bytes(limit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (why != nullptr) *why = std::strerror(errno);
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  bytes.resize(got);
  return bytes;
}

void Service::Take(const std::string& name, int node, bool stale) {
  const std::string who = "node " + std::to_string(node) + ": " + name + ": ";
  struct stat st {};
  const bool statted = fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  std::string why;
  const std::optional<std::string> bytes = ReadSmall(name, MaxRequestBytes, &why);
  // Taken off the spool whatever it holds: a request is acted on once.
  if (unlinkat(dirFd_, name.c_str(), 0) != 0 && errno != ENOENT) {
    Log(who + "cannot be removed: " + std::strerror(errno) + "; left alone");
    return;
  }
  if (!bytes) {
    Log(who + "refused: " + why);
    return;
  }
  std::optional<std::uint32_t> id;
  const Checked checked = CheckRequest(*bytes, node, &id);
  const bool busy = runs_.count(node) != 0;
  std::string reason;
  // The time the request arrived is its change time (the rename, by this
  // machine's clock): a DOS client may set the modification time from a
  // clock of its own.
  const std::int64_t arrivedMs =
      statted ? static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1000000
              : 0;
  if (stale || (statted && arrivedMs < startMs_ - StaleSlackMs)) {
    reason = "stale: written before the service started";
  } else if (!checked.request) {
    reason = checked.reason;
  } else if (node < 1 || node > config_.nodes) {
    reason = "node not served (nodes 1 to " + std::to_string(config_.nodes) + ")";
  } else if (busy) {
    reason = "the node already has a run";
  } else if (lastId_.count(node) != 0 && lastId_[node] == checked.request->id) {
    reason = "duplicate of the node's last request";
  } else if (stopping_) {
    reason = "the service is stopping";
  }
  if (!reason.empty()) {
    Log(who + "refused: " + reason);
    // The DOS side that waits for this request hears why, unless the node's
    // status belongs to a run under way.
    if (id && !busy) {
      Status s;
      s.id = *id;
      s.state = StatusRefused;
      s.exitStatus = 255;
      s.text = reason;
      WriteStatus(node, s);
    }
    return;
  }
  if (statted)
    Log(who + "taken " + std::to_string(ClockMs(CLOCK_REALTIME) - arrivedMs) + " ms after it came");
  Start(*checked.request);
}

void Service::Start(const Request& request) {
  const int node = request.node;
  const std::string who = "node " + std::to_string(node) + ": ";
  lastId_[node] = request.id;
  // The last run's screen and keys go first, so the DOS side never shows
  // them for this run.
  for (const char* ext : {"SCR", "GEN", "KEY"}) {
    const std::string name = NodeFileName(node, ext);
    if (unlinkat(dirFd_, name.c_str(), 0) != 0 && errno != ENOENT)
      Log(who + name + " cannot be removed: " + std::strerror(errno));
  }

  const std::string& program =
      request.program == Program::Quorvane ? config_.quorvane : config_.linedrop;
  std::vector<std::string> argvText{request.program == Program::Quorvane ? "quorvane" : "linedrop"};
  for (const std::string& w : request.words) argvText.push_back(w);
  std::vector<std::string> envText = config_.Environment(node);
  if (request.program == Program::Quorvane) {
    envText.push_back("GT_SCREEN_IMAGE=" + PathOf(NodeFileName(node, "SCR")));
    envText.push_back("GT_SCREEN_IMAGE_MS=" + std::to_string(config_.frameMs));
    envText.push_back("GT_KEYS=pipe");
  }
  std::vector<char*> argv;
  for (std::string& s : argvText) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);

  int keys[2] = {-1, -1};
  if (pipe2(keys, O_CLOEXEC) != 0) {
    Log(who + "no pipe for the keys: " + std::strerror(errno));
    Status s{request.id, StatusRefused, 255, 0, "the service cannot start the program"};
    WriteStatus(node, s);
    return;
  }
  fcntl(keys[1], F_SETFL, O_NONBLOCK);
  std::string what(ProgramWord(request.program));
  for (const std::string& w : request.words) what += " " + w;
  const auto startTime = static_cast<std::uint32_t>(ClockMs(CLOCK_REALTIME) / 1000);
  WriteStatus(node, Status{request.id, StatusRunning, 0, 0, what, startTime});

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The run ends (as a hangup of its terminal would end it) when the
    // service goes away without waiting for it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    const int in = request.program == Program::Quorvane ? keys[0] : open("/dev/null", O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    const std::string line =
        "gtdoor: " + who + "cannot run " + program + ": " + std::strerror(errno) + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    _exit(127);
  }
  close(keys[0]);
  if (pid < 0) {
    close(keys[1]);
    Log(who + "cannot start " + program + ": " + std::strerror(errno));
    Status s{request.id, StatusRefused, 255, 0, "the service cannot start the program"};
    WriteStatus(node, s);
    return;
  }
  Run run;
  run.pid = pid;
  run.id = request.id;
  run.program = request.program;
  run.keysFd = keys[1];
  run.startTime = startTime;
  run.what = what;
  runs_[node] = run;
  Log(who + what + " started (pid " + std::to_string(pid) + ")");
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
      WriteStatus(it->first, s);
      Log("node " + std::to_string(it->first) + ": ended with status " + std::to_string(code));
      close(it->second.keysFd);
      runs_.erase(it);
      break;
    }
  }
}

void Service::PassKeys() {
  for (auto& [node, run] : runs_) {
    if (run.program != Program::Quorvane) continue;
    std::string why;
    bool missing = false;
    const std::optional<std::string> bytes =
        ReadSmall(NodeFileName(node, "KEY"), KeyBytes, &why, &missing);
    if (!bytes) {
      // No key pressed yet is the rule; anything else is worth a line, once.
      if (!missing && !run.keysFailed) {
        run.keysFailed = true;
        Log("node " + std::to_string(node) + ": " + NodeFileName(node, "KEY") + ": " + why);
      }
      continue;
    }
    const std::optional<Keys> keys = ParseKeys(*bytes);
    if (!keys) continue;  // not whole yet: read again at the next change
    int fresh = static_cast<std::uint16_t>(keys->count - run.keyCount);
    run.keyCount = keys->count;
    if (fresh > MaxKeysAtOnce) fresh = MaxKeysAtOnce;
    const char key = keys->ascii != 0 ? static_cast<char>(keys->ascii) : '\r';
    for (int i = 0; i < fresh; ++i)
      if (write(run.keysFd, &key, 1) != 1) break;  // a full pipe: the run has keys enough
  }
}

void Service::Beat() {
  for (auto& [node, run] : runs_) {
    ++run.heartbeat;
    WriteStatus(node, Status{run.id, StatusRunning, 0, run.heartbeat, run.what, run.startTime});
  }
}

void Service::Scan(bool first) {
  const int fd = dup(dirFd_);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    // Said once, not at every reading of the spool.
    if (!scanFailed_) Log("spool " + config_.spool + " cannot be read: " + std::strerror(errno));
    scanFailed_ = true;
    if (fd >= 0) close(fd);
    return;
  }
  scanFailed_ = false;
  rewinddir(dir);
  std::vector<std::pair<std::string, int>> found;
  while (dirent* e = readdir(dir)) {
    if (const std::optional<int> node = RequestNode(e->d_name))
      found.emplace_back(e->d_name, *node);
  }
  closedir(dir);
  for (const auto& [name, node] : found) Take(name, node, first);
}

int Service::Serve() {
  startMs_ = ClockMs(CLOCK_REALTIME);
  dirFd_ = open(config_.spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) {
    Log("spool " + config_.spool + ": " + std::strerror(errno));
    return 1;
  }
  if (geteuid() == 0) Log("running as root: the door needs no root (see gtdoor(1))");
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int sigFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  const int watchFd = config_.inotify ? inotify_init1(IN_CLOEXEC | IN_NONBLOCK) : -1;
  bool watching = watchFd >= 0 && inotify_add_watch(watchFd, config_.spool.c_str(),
                                                    IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) >= 0;
  // What lay in the spool before is refused first: a request written after
  // this line is never taken for a stale one.
  Scan(true);
  Log("serving nodes 1 to " + std::to_string(config_.nodes) + " from " + config_.spool +
      (watching ? " (inotify, and read every " : " (read every ") + std::to_string(config_.pollMs) +
      " ms)");
  std::int64_t nextBeatMs = ClockMs(CLOCK_MONOTONIC) + HeartbeatMs;
  for (;;) {
    const std::int64_t now = ClockMs(CLOCK_MONOTONIC);
    if (now >= nextBeatMs) {
      Beat();
      nextBeatMs = now + HeartbeatMs;
    }
    const int timeoutMs =
        static_cast<int>(std::min<std::int64_t>(config_.pollMs, nextBeatMs - now));
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {watching ? watchFd : -1, POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMs < 1 ? 1 : timeoutMs);
    if (ready < 0 && errno != EINTR) {
      Log(std::string("poll: ") + std::strerror(errno));
      return 1;
    }
    if (watching && (fds[1].revents & POLLIN) != 0) {
      char events[4096];
      while (read(watchFd, events, sizeof events) > 0) {
      }
    }
    signalfd_siginfo info{};
    while (read(sigFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGCHLD) continue;
      if (!stopping_) {
        stopping_ = true;
        Log("stopping: " + std::to_string(runs_.size()) + " run(s) asked to end");
        for (const auto& [node, run] : runs_) kill(run.pid, SIGTERM);
      }
    }
    Reap();
    if (stopping_ && runs_.empty()) break;
    PassKeys();
    if (!stopping_) Scan(false);
  }
  close(sigFd);
  if (watchFd >= 0) close(watchFd);
  close(dirFd_);
  Log("stopped");
  return 0;
}

}  // namespace

int Serve(const Config& config) {
  Service service(config);
  return service.Serve();
}

}  // namespace door
