// The local date and time, and the wait that a key press ends.
#pragma once

#include <cstdint>

namespace wallclock {

struct DateTime {
  int year = 1980;  // four digits
  int month = 1;    // 1 to 12
  int day = 1;      // 1 to 31
  int hour = 0;     // 0 to 23
  int minute = 0;
  int second = 0;
  int hundredths = 0;  // 0 to 99
  int weekday = 0;     // 0 Sunday to 6 Saturday
};

// A date and time of the calendar; the weekday follows from the date.
DateTime MakeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                      int hundredths = 0);

// The local time now, read with sub-second resolution.
DateTime Now();

// The same date and time moved forward by whole seconds (across days, months
// and years); the weekday follows. The date and time are taken as they read on
// the calendar, with no time zone: every day has 86400 seconds. Hundredths are
// kept; a negative count moves back.
DateTime AddSeconds(const DateTime& t, int seconds);

// The weekday (0 Sunday to 6 Saturday) of a calendar date.
int Weekday(int year, int month, int day);

// Waits waitMs. When standard input is a terminal, a key press ends the wait
// early and is consumed; true when a key ended the wait. With GT_KEYS=pipe
// (a run through the door, gtdoor), standard input is a pipe of key presses,
// one byte each.
bool WaitOrKey(int waitMs);

// How a wait ended.
enum class WaitEnd { TimeUp, Key, Ready };
// WaitOrKey that also ends as soon as readyFd can be read (nothing is read
// from it); readyFd -1 watches nothing.
WaitEnd WaitOrKeyOrReady(int waitMs, int readyFd);

// The wait of WaitOrKey on a given descriptor: when fd is a terminal it
// is read without echo and line editing for the wait, and the first key press
// (all the bytes it sends) ends the wait; its settings are restored after.
// With keyPipe, fd may also be a pipe, of which one byte is one key press;
// any other input that is not a terminal is never read.
// Returns true when a key ended the wait.
bool WaitForKey(int fd, int waitMs, bool keyPipe = false);
// The same, also ended as soon as readyFd can be read.
WaitEnd WaitForKeyOrReady(int fd, int waitMs, int readyFd, bool keyPipe = false);

}  // namespace wallclock
