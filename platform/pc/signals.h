// The end requests of the host: SIGINT, SIGTERM and SIGHUP. While a
// SignalCatcher lives they are blocked, so none of them kills the program
// between two steps; the machine asks for them at every millisecond of a
// pause and ends the program through its exit chain.
#pragma once

#include <signal.h>

namespace pc {

class SignalCatcher {
 public:
  SignalCatcher();
  // Discards what is still pending (the end it asked for has happened) and
  // puts the old signal mask back.
  ~SignalCatcher();
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  // The number of a pending end request, taken from the queue; 0 when none.
  int TakePending();

 private:
  sigset_t endSignals_;
  sigset_t savedMask_;
};

}  // namespace pc
