// The holding of the signals that end a program. While a HeldSignals lives,
// the signals it holds are blocked, so none of them lands in the middle of a
// write; the program takes them one by one at the points where it may end
// (quorvane where it waits for another node, linedrop during a pause, which
// sleeps in WaitPending) and ends through its own exit path. The signals it ignores do
// nothing at all meanwhile. Which signals are held is data: a list of signal
// numbers, so a program that must also outlive other ending signals passes a
// longer list.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

namespace process {

// The signals by which the host asks a program to end: interrupt, terminate
// and hangup.
std::vector<int> EndRequestSignals();

// The signal of a write to a pipe or terminal that nobody reads any more.
std::vector<int> BrokenOutputSignals();

// The signal of a write past the file-size limit (ulimit -f). Ignored, the
// write fails with EFBIG instead, which the program reports as a full disk.
std::vector<int> FileSizeSignals();

// Every signal whose default action ends the process and that a process can
// hold: the end requests above, the quit, alarm, user, resource-limit,
// profiling, I/O and power signals, SIGPIPE, the fault signals when another
// process sends them, and the real-time signals. (SIGKILL cannot be held;
// a fault of the program's own code is delivered by the kernel whatever the
// mask says.) The console puts its terminal back on those of them that come
// from outside at any moment: CaughtSignals in platform/console/session.cpp
// takes them from this list.
std::vector<int> EndingSignals();

// Ends the process as `signal` ends it when nobody catches it: its default
// action back, unblocked, raised. For a signal whose default action does not
// end the process, the process exits with status 128 + signal.
[[noreturn]] void EndBySignal(int signal);

class HeldSignals {
 public:
  explicit HeldSignals(const std::vector<int>& held, const std::vector<int>& ignored = {});
  // Puts back the actions of the ignored signals, discards what is still
  // pending (the end it asked for is happening) and restores the old signal
  // mask.
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  // The number of a held signal that arrived, taken from the queue; 0 when
  // none did.
  int TakePending();
  // Sleeps until a held signal arrives, then takes it as TakePending does;
  // 0 when `timeout` passed first, when one of the `readable` descriptors
  // can be read, or when a signal that is not held was handled meanwhile.
  // A signal that arrived before the call is taken at once.
  int WaitPending(std::chrono::nanoseconds timeout, const std::vector<int>& readable = {});

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace process
