// The two logs of a run, QUORVANE.LOG and QUORVANE.ERR in the GT directory,
// and the tests for a file that a step needs.
#pragma once

#include <string>
#include <string_view>

#include "upgrade/step.h"

namespace upgrade {

inline constexpr const char* NoGtPathMessage = "The GTPATH must be SET. Ex: SET GTPATH=D:\\GT";

void LogActivity(Platform& p, std::string_view text, int location);
void LogError(Platform& p, std::string_view text, int location);
// LogError's body without the step wrapper, as the error trap writes it: a
// failure goes to the caller. Without GTPATH it shows NoGtPathMessage on row
// 22 and ends the run.
void AppendErrorLog(Platform& p, std::string_view text);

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

// Returns when the file can be opened for reading (a held one is waited for);
// otherwise reports the missing file on row 22, logs it and ends the run.
void RequireFile(Platform& p, std::string_view path, int location);
// The stop of RequireFile for a file found missing: two beeps, the path in
// upper case and "could not be found - ABORTING" logged and shown on row 22.
[[noreturn]] void MissingFileStop(Platform& p, std::string_view path, int location);
// True when the file is there: it opens for reading, or it is a device or a
// FIFO, which is there but which the open for reading refuses. A file that is
// there but held by another node so that it cannot be opened is failure 70,
// which the calling step waits on, never false.
bool FileExists(Platform& p, std::string_view path);

}  // namespace upgrade
