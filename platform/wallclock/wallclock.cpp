#include "platform/wallclock/wallclock.h"

#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/process/monotonic.h"

namespace wallclock {

namespace {

constexpr std::int64_t SecondsPerDay = 86400;

// Days since 1 January 1970 of a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

CivilDate CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - (a % b < 0 ? 1 : 0);
}

int WeekdayOfDays(std::int64_t days) {
  // 1 January 1970 was a Thursday.
  return static_cast<int>(days + 4 - FloorDiv(days + 4, 7) * 7);
}

// Sleeps to a point of the monotonic clock; a signal does not end it early.
void SleepUntil(std::int64_t deadlineMs) {
  for (std::int64_t leftMs = deadlineMs - process::MonotonicMs(); leftMs > 0;
       leftMs = deadlineMs - process::MonotonicMs()) {
    const timespec pause{static_cast<time_t>(leftMs / 1000),
                         static_cast<long>(leftMs % 1000) * 1000000};
    nanosleep(&pause, nullptr);
  }
}

// Sleeps to a point of the monotonic clock or until readyFd can be read
// (-1: only the sleep).
WaitEnd SleepOrReady(std::int64_t deadlineMs, int readyFd) {
  if (readyFd < 0) {
    SleepUntil(deadlineMs);
    return WaitEnd::TimeUp;
  }
  for (std::int64_t leftMs = deadlineMs - process::MonotonicMs(); leftMs > 0;
       leftMs = deadlineMs - process::MonotonicMs()) {
    pollfd p{readyFd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(leftMs));
    if (ready > 0 && (p.revents & POLLIN) != 0) return WaitEnd::Ready;
    if (ready > 0) {  // an error on the descriptor: only the sleep is left
      SleepUntil(deadlineMs);
      break;
    }
  }
  return WaitEnd::TimeUp;
}

// Whether this process may use the terminal fd: it is in its foreground, or
// the terminal is not the one that job control works on.
bool InForeground(int fd) {
  const pid_t group = tcgetpgrp(fd);
  return group < 0 || group == getpgrp();
}

}  // namespace

DateTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  DateTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  // A leap second reads as the last second of its minute.
  t.second = local.tm_sec > 59 ? 59 : local.tm_sec;
  t.hundredths = static_cast<int>(ts.tv_nsec / 10000000);
  t.weekday = local.tm_wday;
  return t;
}

int Weekday(int year, int month, int day) {
  return WeekdayOfDays(DaysFromCivil(year, month, day));
}

DateTime AddSeconds(const DateTime& t, int seconds) {
  const std::int64_t total = DaysFromCivil(t.year, t.month, t.day) * SecondsPerDay + t.hour * 3600 +
                             t.minute * 60 + t.second + seconds;
  const std::int64_t days = FloorDiv(total, SecondsPerDay);
  const std::int64_t secondOfDay = total - days * SecondsPerDay;
  const CivilDate date = CivilFromDays(days);
  DateTime out = t;
  out.year = static_cast<int>(date.year);
  out.month = date.month;
  out.day = date.day;
  out.hour = static_cast<int>(secondOfDay / 3600);
  out.minute = static_cast<int>(secondOfDay / 60 % 60);
  out.second = static_cast<int>(secondOfDay % 60);
  out.weekday = WeekdayOfDays(days);
  return out;
}

bool WaitForKey(int fd, int waitMs, bool keyPipe) {
  return WaitForKeyOrReady(fd, waitMs, -1, keyPipe) == WaitEnd::Key;
}

WaitEnd WaitForKeyOrReady(int fd, int waitMs, int readyFd, bool keyPipe) {
  const std::int64_t deadlineMs = process::MonotonicMs() + waitMs;
  termios saved{};
  // A run in the background never touches the terminal: changing its modes
  // or reading from it would stop the run (SIGTTOU, SIGTTIN).
  const bool terminal = isatty(fd) == 1 && InForeground(fd) && tcgetattr(fd, &saved) == 0;
  struct stat st {};
  const bool pipe = keyPipe && isatty(fd) != 1 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  if (!terminal && !pipe) return SleepOrReady(deadlineMs, readyFd);
  if (terminal) {
    termios keys = saved;
    keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    keys.c_cc[VMIN] = 0;
    keys.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &keys);
  }
  WaitEnd end = WaitEnd::TimeUp;
  for (;;) {
    const std::int64_t leftMs = deadlineMs - process::MonotonicMs();
    if (leftMs <= 0) break;
    pollfd p[2] = {{fd, POLLIN, 0}, {readyFd, POLLIN, 0}};
    const int ready = poll(p, readyFd >= 0 ? 2 : 1, static_cast<int>(leftMs));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) break;
    // One key press: the bytes it sends arrive together (an arrow key's
    // escape sequence too); from a pipe, one byte is one key press.
    char bytes[32];
    if (ready > 0 && (p[0].revents & POLLIN) != 0 && read(fd, bytes, pipe ? 1 : sizeof bytes) > 0) {
      end = WaitEnd::Key;
      break;
    }
    if (ready > 0 && readyFd >= 0 && (p[1].revents & POLLIN) != 0) {
      end = WaitEnd::Ready;
      break;
    }
    // Hung up, or nothing to read after all: no key can end the wait.
    end = SleepOrReady(deadlineMs, readyFd);
    break;
  }
  // Sent to the background meanwhile (a stop, then bg): the shell has the
  // terminal now.
  if (terminal && InForeground(fd)) tcsetattr(fd, TCSANOW, &saved);
  return end;
}

DateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second,
                      int hundredths) {
  DateTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.hundredths = hundredths;
  t.weekday = Weekday(year, month, day);
  return t;
}

bool WaitOrKey(int waitMs) {
  // Run through the door (gtdoor), standard input is the pipe of the key
  // presses on the DOS side.
  const char* keys = std::getenv("GT_KEYS");
  return WaitForKey(STDIN_FILENO, waitMs, keys != nullptr && std::strcmp(keys, "pipe") == 0);
}

WaitEnd WaitOrKeyOrReady(int waitMs, int readyFd) {
  const char* keys = std::getenv("GT_KEYS");
  return WaitForKeyOrReady(STDIN_FILENO, waitMs, readyFd,
                           keys != nullptr && std::strcmp(keys, "pipe") == 0);
}

}  // namespace wallclock
