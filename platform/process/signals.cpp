/*
 * Keeps chosen signals blocked for the lifetime of an object and hands them over one at a time on
 * request. The constructor stores the previous mask and actions in Saved, and the destructor puts
 * them back from there. WaitPending sleeps in sigtimedwait when there are no descriptors to watch,
 * and otherwise in ppoll, after which TakePending fetches the signal. EndBySignal works without
 * that state: it clears the way for one signal and raises it.
 */
#include "platform/process/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <utility>

namespace process {

struct HeldSignals::Saved {
  sigset_t held;
  sigset_t mask;
  std::vector<std::pair<int, struct sigaction>> actions;  // of the ignored signals
  int signalFd = -1;  // readable while a held signal is pending; opened by the first wait on a line
};

std::vector<int> EndRequestSignals() {
  return {SIGINT, SIGTERM, SIGHUP};
}

std::vector<int> BrokenOutputSignals() {
  return {SIGPIPE};
}

std::vector<int> EndingSignals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                              SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                              SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                              SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
  // The real-time bounds are read at run time because the C library may reserve some of these
  // numbers for itself.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
  return signals;
}

void EndBySignal(int signal) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(signal, &byDefault, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // A signal that is still blocked, as under a HeldSignals, would stay pending after raise instead
  // of ending the process.
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  // Reached when the default action let the process live; signal 17, for example, gives status
  // 145.
  std::_Exit(128 + signal);
}

HeldSignals::HeldSignals(const std::vector<int>& held, const std::vector<int>& ignored)
    : saved_(std::make_unique<Saved>()) {
  sigemptyset(&saved_->held);
  for (const int signal : held) sigaddset(&saved_->held, signal);
  sigprocmask(SIG_BLOCK, &saved_->held, &saved_->mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int signal : ignored) {
    struct sigaction old {};
    sigaction(signal, &ignore, &old);
    saved_->actions.emplace_back(signal, old);
  }
}

HeldSignals::~HeldSignals() {
  for (const auto& [signal, action] : saved_->actions) sigaction(signal, &action, nullptr);
  // Emptied before the old mask returns: a signal still pending when it is unblocked would be
  // delivered at once and could end the process here.
  while (TakePending() != 0) {
  }
  if (saved_->signalFd >= 0) ::close(saved_->signalFd);
  sigprocmask(SIG_SETMASK, &saved_->mask, nullptr);
}

int HeldSignals::TakePending() {
  const timespec noWait{0, 0};
  const int signal = sigtimedwait(&saved_->held, nullptr, &noWait);
  // sigtimedwait gives -1 both when nothing is pending and when a handler interrupts it; either
  // one becomes 0.
  return signal > 0 ? signal : 0;
}

int HeldSignals::WaitPending(std::chrono::nanoseconds timeout, const std::vector<int>& readable) {
  if (timeout.count() < 0) timeout = std::chrono::nanoseconds(0);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  // The nanosecond field must stay below one second, so 1.5 s is split into 1 and 500000000.
  const timespec wait{static_cast<time_t>(seconds.count()),
                      static_cast<long>((timeout - seconds).count())};
  if (readable.empty()) {
    const int signal = sigtimedwait(&saved_->held, nullptr, &wait);
    return signal > 0 ? signal : 0;
  }
  // A descriptor and a signal at once: the signal is watched through a
  // signalfd, which only shows it; TakePending then takes it from the queue.
  if (saved_->signalFd < 0) {
    // If this fails, signalFd stays negative and the next wait on descriptors tries again.
    saved_->signalFd = signalfd(-1, &saved_->held, SFD_NONBLOCK | SFD_CLOEXEC);
  }
  std::vector<pollfd> watched;
  watched.reserve(readable.size() + 1);
  timespec bounded = wait;
  if (saved_->signalFd >= 0) {
    watched.push_back({saved_->signalFd, POLLIN, 0});
  } else if (timeout > std::chrono::milliseconds(10)) {
    bounded = {0, 10'000'000};  // no signalfd: a signal is still taken within 10 ms
  }
  for (const int fd : readable) watched.push_back({fd, POLLIN, 0});
  // The result is not needed: after a timeout, a readable descriptor or an interruption,
  // TakePending finds no held signal and returns 0.
  ppoll(watched.data(), watched.size(), &bounded, nullptr);
  return TakePending();
}

}  // namespace process
