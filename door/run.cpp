/*
 * Starts a program in a child process and tells the caller whether it really runs. Arguments and
 * environment are built before the fork; the child then sets up its signals and descriptors and
 * calls execve. The parent blocks on a report pipe until that has succeeded or failed, and hands
 * back either a pid with the key pipe's write end or a reason.
 */
#include "door/run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace door {

// A tail of " A +" gives two words, "quorvane" and " A +", blanks kept.
std::vector<std::string> RunWords(const Request& request) {
  std::vector<std::string> words{request.program == Program::Quorvane ? "quorvane" : "linedrop"};
  if (!request.tail.empty()) words.push_back(request.tail);
  return words;
}

Started StartProgram(const Config& config, const Request& request, int spoolFd) {
  Started started;
  const bool quorvane = request.program == Program::Quorvane;
  const std::string& program = quorvane ? config.quorvane : config.linedrop;
  std::vector<std::string> argvText = RunWords(request);
  std::vector<std::string> envText = config.Environment(request.node);
  if (quorvane) {
    envText.push_back("GT_SCREEN_IMAGE=" + NodeFileName(request.node, "SCR"));
    envText.push_back("GT_SCREEN_IMAGE_DIRFD=" + std::to_string(SpoolFdOfRun));
    envText.push_back("GT_SCREEN_IMAGE_MS=" + std::to_string(config.frameMs));
    envText.push_back("GT_KEYS=pipe");
  }
  std::vector<char*> argv;
  for (std::string& s : argvText) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);

  int keys[2] = {-1, -1};
  int report[2] = {-1, -1};
  // Close-on-exec also keeps the child's copy of the keys' write end out of the program, which
  // could otherwise never see the end of its input.
  if (pipe2(keys, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    started.failure = std::string("no pipe: ") + std::strerror(errno);
    for (const int fd : {keys[0], keys[1], report[0], report[1]})
      if (fd >= 0) close(fd);
    return started;
  }
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = getpid();
  const pid_t pid = null < 0 ? -1 : fork();
  if (pid == 0) {
    auto fail = [&](int error) {
      (void)!write(report[1], &error, sizeof error);
      // _exit leaves the exit handlers and stdio buffers copied from the service alone.
      _exit(127);
    };
    // Blocked and ignored signals outlast execve: with the service's mask kept, the SIGTERM that
    // asks a run to end would stay pending.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // The run ends (as a hangup of its terminal would end it) when the
    // service goes away without waiting for it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before the prctl sends no signal any more, so that case is caught here.
    if (getppid() != parent) _exit(127);
    if (dup2(quorvane ? keys[0] : null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0)
      fail(errno);
    if (quorvane && spoolFd != SpoolFdOfRun && dup2(spoolFd, SpoolFdOfRun) < 0) fail(errno);
    // Needed when the spool already has this number: the dup2 that would give a copy without the
    // flag is then skipped.
    if (quorvane && fcntl(SpoolFdOfRun, F_SETFD, 0) != 0) fail(errno);  // kept across execve
    execve(program.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  const int forkError = errno;
  close(keys[0]);
  // With this end left open, the read below would never see the end of the pipe after a good
  // execve.
  close(report[1]);
  if (null >= 0) close(null);
  if (pid < 0) {
    close(keys[1]);
    close(report[0]);
    started.failure = std::string("no process: ") + std::strerror(null < 0 ? errno : forkError);
    return started;
  }
  // Nothing to read: execve succeeded and closed the pipe; else its errno.
  int error = 0;
  ssize_t got = -1;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got > 0) {
    // The failed child is collected here, as its pid never reaches the caller.
    waitpid(pid, nullptr, 0);
    close(keys[1]);
    started.failure = std::string("the program cannot run: ") + std::strerror(error);
    return started;
  }
  // A full pipe then fails the write in KeyRelay::Pass instead of halting the service's loop.
  fcntl(keys[1], F_SETFL, O_NONBLOCK);
  if (!quorvane) {
    close(keys[1]);
    keys[1] = -1;
  }
  started.pid = pid;
  started.keysFd = keys[1];
  return started;
}

}  // namespace door
