// ReleaseWatch: the wait on the lock that a conflict met, which the host ends
// the moment the other handle lets go.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "platform/dos/dos.h"

namespace dos {

namespace {

// Interrupts the watch's blocking request. Its default action is to be
// ignored, so no other program sends it to end this one, and while no watch
// runs it does nothing, as before.
constexpr int CancelSignal = SIGURG;
// How often the end of a watch sends CancelSignal again, for the case where
// the first one came just before the request began.
constexpr long CancelRepeatNs = 1'000'000;
constexpr long CancelPollNs = 50'000;

void OnCancel(int) {}

}  // namespace

struct ReleaseWatch::Thread {
  int lockFd = -1;
  int readyFd = -1;
  struct sigaction savedAction {};
  bool actionSet = false;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::thread thread;

  // The watch's thread: the blocking request, let go at once when granted.
  void Request(int type, std::uint64_t offset) {
    sigset_t cancel;
    sigemptyset(&cancel);
    sigaddset(&cancel, CancelSignal);
    pthread_sigmask(SIG_UNBLOCK, &cancel, nullptr);
    struct flock fl {};
    fl.l_type = static_cast<short>(type);
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = 1;
    bool granted = false;
    while (!stop.load()) {
      if (::fcntl(lockFd, F_OFD_SETLKW, &fl) == 0) {
        granted = true;
        struct flock off = fl;
        off.l_type = F_UNLCK;
        ::fcntl(lockFd, F_OFD_SETLK, &off);
        break;
      }
      // Any failure but the interruption (no locks on this mount, ...) is
      // not a release: the caller's pause runs its course.
      if (errno != EINTR) break;
    }
    if (granted) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t wrote = ::write(readyFd, &one, sizeof one);
    }
    done.store(true);
  }

  void CloseAll() {
    if (lockFd >= 0) ::close(lockFd);
    if (readyFd >= 0) ::close(readyFd);
    lockFd = readyFd = -1;
    if (actionSet) sigaction(CancelSignal, &savedAction, nullptr);
    actionSet = false;
  }
};

ReleaseWatch::ReleaseWatch(const Conflict& conflict) : thread_(std::make_unique<Thread>()) {
  Thread& t = *thread_;
  // A shared hold (a share token) is waited out by asking for an exclusive
  // lock, which needs a descriptor open for writing; an exclusive one (a
  // record lock) by asking for a shared lock.
  const int type = conflict.heldShared ? F_WRLCK : F_RDLCK;
  const int access = conflict.heldShared ? O_RDWR : O_RDONLY;
  t.lockFd = ::open(conflict.hostPath.c_str(), access | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (t.lockFd < 0 || ::fstat(t.lockFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    t.CloseAll();
    return;
  }
  t.readyFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = OnCancel;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the request is interrupted, not restarted
  if (t.readyFd < 0 || sigaction(CancelSignal, &action, &t.savedAction) != 0) {
    t.CloseAll();
    return;
  }
  t.actionSet = true;
  // The thread starts with every signal blocked and lets in only its
  // cancel signal: the program's own signals stay with the program.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    t.thread = std::thread([&t, type, offset = conflict.offset] { t.Request(type, offset); });
  } catch (const std::system_error&) {
    t.CloseAll();
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

ReleaseWatch::~ReleaseWatch() {
  Thread& t = *thread_;
  if (t.thread.joinable()) {
    t.stop.store(true);
    for (long sinceSignalNs = CancelRepeatNs; !t.done.load(); sinceSignalNs += CancelPollNs) {
      if (sinceSignalNs >= CancelRepeatNs) {
        pthread_kill(t.thread.native_handle(), CancelSignal);
        sinceSignalNs = 0;
      }
      const timespec pause{0, CancelPollNs};
      nanosleep(&pause, nullptr);
    }
    t.thread.join();
  }
  t.CloseAll();
}

int ReleaseWatch::ReadyFd() const {
  return thread_->thread.joinable() ? thread_->readyFd : -1;
}

}  // namespace dos
