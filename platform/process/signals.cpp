#include "platform/process/signals.h"

#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <utility>

namespace process {

struct HeldSignals::Saved {
  sigset_t held;
  sigset_t mask;
  std::vector<std::pair<int, struct sigaction>> actions;  // of the ignored signals
};

std::vector<int> EndRequestSignals() {
  return {SIGINT, SIGTERM, SIGHUP};
}

std::vector<int> BrokenOutputSignals() {
  return {SIGPIPE};
}

std::vector<int> FileSizeSignals() {
  return {SIGXFSZ};
}

std::vector<int> EndingSignals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                              SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                              SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                              SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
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
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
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
  while (TakePending() != 0) {
  }
  sigprocmask(SIG_SETMASK, &saved_->mask, nullptr);
}

int HeldSignals::TakePending() {
  const timespec noWait{0, 0};
  const int signal = sigtimedwait(&saved_->held, nullptr, &noWait);
  return signal > 0 ? signal : 0;
}

}  // namespace process
