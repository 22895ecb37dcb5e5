#include "platform/wallclock/wallclock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

#include "platform/process/monotonic.h"

namespace wallclock {
namespace {

DateTime At(int year, int month, int day, int hour, int minute, int second, int hundredths = 0) {
  return MakeDateTime(year, month, day, hour, minute, second, hundredths);
}

void ExpectSame(const DateTime& got, const DateTime& want) {
  EXPECT_EQ(got.year, want.year);
  EXPECT_EQ(got.month, want.month);
  EXPECT_EQ(got.day, want.day);
  EXPECT_EQ(got.hour, want.hour);
  EXPECT_EQ(got.minute, want.minute);
  EXPECT_EQ(got.second, want.second);
  EXPECT_EQ(got.hundredths, want.hundredths);
  EXPECT_EQ(got.weekday, want.weekday);
}

TEST(Weekday, KnownDates) {
  struct Case {
    int year, month, day, weekday;
  };
  const std::vector<Case> cases = {
      {1994, 5, 2, 1}, {1994, 5, 22, 0}, {1970, 1, 1, 4},   {2000, 2, 29, 2},
      {1980, 1, 1, 2}, {1900, 3, 1, 4},  {2024, 12, 31, 2}, {1969, 12, 31, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Weekday(c.year, c.month, c.day), c.weekday)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(AddSeconds, CarriesAcrossDaysMonthsAndYears) {
  struct Case {
    DateTime from;
    int seconds;
    DateTime to;
  };
  const std::vector<Case> cases = {
      {At(1994, 5, 2, 13, 59, 59, 50), 1, At(1994, 5, 2, 14, 0, 0, 50)},
      {At(1994, 5, 2, 23, 59, 59), 1, At(1994, 5, 3, 0, 0, 0)},
      {At(1994, 5, 31, 23, 59, 30), 45, At(1994, 6, 1, 0, 0, 15)},
      {At(1994, 12, 31, 23, 59, 59, 99), 1, At(1995, 1, 1, 0, 0, 0, 99)},
      {At(1996, 2, 28, 23, 59, 59), 1, At(1996, 2, 29, 0, 0, 0)},
      {At(1996, 2, 29, 23, 59, 59), 1, At(1996, 3, 1, 0, 0, 0)},
      {At(1995, 2, 28, 23, 59, 59), 1, At(1995, 3, 1, 0, 0, 0)},
      {At(1900, 2, 28, 12, 0, 0), 86400, At(1900, 3, 1, 12, 0, 0)},
      {At(2000, 2, 28, 12, 0, 0), 86400, At(2000, 2, 29, 12, 0, 0)},
      {At(1994, 5, 22, 0, 0, 0), 0, At(1994, 5, 22, 0, 0, 0)},
      {At(1994, 5, 1, 0, 0, 0), -1, At(1994, 4, 30, 23, 59, 59)},
      {At(1995, 1, 1, 0, 0, 0), -86401, At(1994, 12, 30, 23, 59, 59)},
      {At(1994, 5, 2, 0, 0, 0), 20 * 86400 + 3661, At(1994, 5, 22, 1, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.from.year << "-" << c.from.month << "-" << c.from.day << " + " << c.seconds);
    ExpectSame(AddSeconds(c.from, c.seconds), c.to);
  }
  EXPECT_EQ(AddSeconds(At(1994, 5, 21, 23, 59, 59), 1).weekday, 0);
}

TEST(Now, ReadsAValidLocalTime) {
  const DateTime t = Now();
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.hundredths, 0);
  EXPECT_LE(t.hundredths, 99);
  EXPECT_EQ(t.weekday, Weekday(t.year, t.month, t.day));
}

// A pseudo-terminal stands in for the keyboard.
struct Keyboard : ::testing::Test {
  int master = -1;
  int slave = -1;
  void SetUp() override { ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    close(master);
    close(slave);
  }
  bool Readable() {
    pollfd p{slave, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
};

TEST_F(Keyboard, AKeyEndsTheWaitAndIsConsumed) {
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  // An arrow key: three bytes that arrive together and count as one key.
  ASSERT_EQ(write(master, "\x1b[A", 3), 3);
  // A long wait, so that only the key can end it before the test's timeout.
  EXPECT_TRUE(WaitForKey(slave, 60000));
  EXPECT_FALSE(Readable());
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

TEST_F(Keyboard, WithoutAKeyTheWaitRunsOut) {
  EXPECT_FALSE(WaitForKey(slave, 20));
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u);
}

// The door's pipe of key presses: one byte is one key, and only when asked.
TEST(WaitForKey, APipeOfKeysGivesOneKeyPerByte) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "\r\r", 2), 2);
  EXPECT_TRUE(WaitForKey(fds[0], 5000, true));
  EXPECT_TRUE(WaitForKey(fds[0], 5000, true));
  const std::int64_t startMs = process::MonotonicMs();
  EXPECT_FALSE(WaitForKey(fds[0], 50, true));
  EXPECT_GE(process::MonotonicMs() - startMs, 45);
  close(fds[1]);
  // The other end gone: no key can come, the wait is a plain wait.
  EXPECT_FALSE(WaitForKey(fds[0], 20, true));
  close(fds[0]);
}

TEST(WaitForKey, InputThatIsNotATerminalIsNotRead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "y", 1), 1);
  EXPECT_FALSE(WaitForKey(fds[0], 20));
  char c = 0;
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  close(fds[0]);
  close(fds[1]);
}

// The wait on a lock: a descriptor that becomes readable (the other node let
// go) ends it at once, from a terminal or not, and nothing is read from it;
// a key still wins over it.
TEST_F(Keyboard, AReadyDescriptorEndsTheWaitAndAKeyStillCounts) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  EXPECT_EQ(WaitForKeyOrReady(slave, 20, ready[0]), WaitEnd::TimeUp);
  ASSERT_EQ(write(ready[1], "x", 1), 1);
  // A long wait, so that only the descriptor can end it before the test's timeout.
  EXPECT_EQ(WaitForKeyOrReady(slave, 60000, ready[0]), WaitEnd::Ready);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_EQ(WaitForKeyOrReady(pipeFds[0], 60000, ready[0]), WaitEnd::Ready);
  char c = 0;
  EXPECT_EQ(read(ready[0], &c, 1), 1);  // still there: the wait read nothing of it
  ASSERT_EQ(write(master, "k", 1), 1);
  EXPECT_EQ(WaitForKeyOrReady(slave, 60000, ready[0]), WaitEnd::Key);
  EXPECT_EQ(WaitForKeyOrReady(pipeFds[0], 20, -1), WaitEnd::TimeUp);
  for (const int fd : {ready[0], ready[1], pipeFds[0], pipeFds[1]}) close(fd);
}

}  // namespace
}  // namespace wallclock
