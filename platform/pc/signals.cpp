/*
 * Blocks the end signals so that they queue up for polling: TakePending dequeues one without
 * waiting, and destruction drains them before unblocking.
 */
#include "platform/pc/signals.h"

#include <ctime>

namespace pc {

SignalCatcher::SignalCatcher() {
  sigemptyset(&endSignals_);
  sigaddset(&endSignals_, SIGINT);
  sigaddset(&endSignals_, SIGTERM);
  sigaddset(&endSignals_, SIGHUP);
  sigprocmask(SIG_BLOCK, &endSignals_, &savedMask_);
}

SignalCatcher::~SignalCatcher() {
  // A signal still pending when the old mask returns would be delivered at once.
  while (TakePending() != 0) {
  }
  sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
}

int SignalCatcher::TakePending() {
  const timespec noWait{0, 0};
  const int signal = sigtimedwait(&endSignals_, nullptr, &noWait);
  return signal > 0 ? signal : 0;
}

}  // namespace pc
