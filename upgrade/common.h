// The small routines every step of a quorvane run leans on: centring a line,
// the two logs, file tests, the weekday, the error trap and the step wrapper
// that carries a step's location number.
#pragma once

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/console/console.h"
#include "platform/dos/dos.h"
#include "platform/process/failure.h"
#include "platform/wallclock/wallclock.h"

namespace upgrade {

using process::Failure;

// What a run uses of the machine; tests build their own.
struct Platform {
  console::Screen& screen;
  dos::Environment env;
  std::function<wallclock::DateTime()> now = wallclock::Now;
  std::function<void()> waitSecond = wallclock::WaitSecondOrKey;
};

// Thrown to end the run; main catches it and exits with status 0.
struct RunEnd {};

// Handles a failure of a step. Returns when the step is to be tried again
// (code 70, another node holds the file); every other case ends the run.
void ErrorTrap(Platform& p, int code, int location);

// Runs one step of the run. A failure goes to ErrorTrap with the step's
// location number; a retry runs the step again from its start.
template <class F>
auto Step(Platform& p, int location, F&& step) -> std::invoke_result_t<F&> {
  for (;;) {
    int code = 0;
    try {
      return step();
    } catch (const Failure& f) {
      code = f.code();
    } catch (const std::bad_alloc&) {
      code = process::code::OutOfMemory;
    } catch (const std::length_error&) {
      code = 14;  // out of string space
    }
    ErrorTrap(p, code, location);
  }
}

// How every stop begins: two beeps, an empty line and colour 12 (light red).
void BeginStop(Platform& p);

// The column at which CenterPrint starts a text: 39 - length / 2, a half going
// to the even neighbour.
int CenterColumn(std::size_t length);
// Places the text centred on the row and prints it as a line in the current
// colour. A text of 77 characters or more, or a row off the screen, is
// failure 5.
void CenterPrint(Platform& p, std::string_view text, int row, int location);

void LogActivity(Platform& p, std::string_view text, int location);
void LogError(Platform& p, std::string_view text, int location);
// Returns when the file can be opened for reading; otherwise reports the
// missing file on row 22, logs it and ends the run.
void RequireFile(Platform& p, std::string_view path, int location);
// The stop of RequireFile for a file found missing: two beeps, the path in
// upper case and "could not be found - ABORTING" logged and shown on row 22.
[[noreturn]] void MissingFileStop(Platform& p, std::string_view path, int location);
// True when the file can be opened for reading at this moment.
bool FileExists(Platform& p, std::string_view path);
// 1 Sunday to 7 Saturday.
int DayOfWeek(Platform& p);

// One line of QUORVANE.LOG or QUORVANE.ERR, without its line end.
std::string LogLine(const wallclock::DateTime& t, std::string_view text);
// Hours and minutes of the time rounded to the nearest second (hundredths of
// 50 or more count as the next second, carrying into the hour, which may then
// read 24 on the same date).
struct HourMinute {
  int hour;
  int minute;
};
HourMinute RoundedHourMinute(const wallclock::DateTime& t);

// The decimal number preceded by its sign character: a blank for zero and
// positive numbers, "-" for negative ones.
std::string SignedText(long long value);
// The text of a failure code in the fatal report ("Path/File access error").
std::string FailureText(int code);
// Splits text into words at blanks (code 32 only). The first word starts at
// once, so a leading blank leaves it empty; a run of blanks moves to the next
// word once, and a trailing blank gives an empty last word. Always one word
// at least.
std::vector<std::string> SplitWords(std::string_view text);
// Turns a to z into A to Z and nothing else.
std::string UpperCase(std::string_view text);
// Turns A to Z into a to z and nothing else.
std::string LowerCase(std::string_view text);
// The leading decimal number of a text (blanks, an optional sign, digits and
// a fraction), 0 when it has none: how numeric text is read.
double LeadingValue(std::string_view text);

}  // namespace upgrade
