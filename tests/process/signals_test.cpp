// The holding of ending signals: what is held arrives through TakePending and
// nowhere else, and the process's signal state is as before once it ends.
#include "platform/process/signals.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace {

bool Blocked(int signal) {
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

bool Ignored(int signal) {
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  return action.sa_handler == SIG_IGN;
}

TEST(HeldSignals, HeldSignalsArriveOneByOneThroughTakePending) {
  process::HeldSignals held(process::EndRequestSignals());
  EXPECT_EQ(held.TakePending(), 0);
  raise(SIGTERM);
  raise(SIGHUP);
  const int first = held.TakePending();
  const int second = held.TakePending();
  EXPECT_TRUE((first == SIGTERM && second == SIGHUP) || (first == SIGHUP && second == SIGTERM))
      << first << " " << second;
  EXPECT_EQ(held.TakePending(), 0);
}

TEST(HeldSignals, TheOldStateComesBackAndWhatIsPendingIsDiscarded) {
  ASSERT_FALSE(Blocked(SIGINT));
  ASSERT_FALSE(Ignored(SIGPIPE));
  {
    process::HeldSignals held(process::EndRequestSignals(), process::BrokenOutputSignals());
    EXPECT_TRUE(Blocked(SIGINT) && Blocked(SIGTERM) && Blocked(SIGHUP));
    EXPECT_FALSE(Blocked(SIGPIPE));
    EXPECT_TRUE(Ignored(SIGPIPE));
    raise(SIGPIPE);  // ignored: the test goes on
    raise(SIGINT);   // still pending at the end: discarded, the test goes on
  }
  EXPECT_FALSE(Blocked(SIGINT) || Blocked(SIGTERM) || Blocked(SIGHUP));
  EXPECT_FALSE(Ignored(SIGPIPE));
}

TEST(HeldSignals, ASignalBlockedBeforeStaysBlocked) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  { process::HeldSignals held(process::EndRequestSignals()); }
  EXPECT_TRUE(Blocked(SIGTERM));
  EXPECT_FALSE(Blocked(SIGHUP));
  sigprocmask(SIG_UNBLOCK, &term, nullptr);
}

}  // namespace
