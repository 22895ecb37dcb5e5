/*
 * Appends stamped lines to the two logs, opening and closing the file for each line so that it is
 * not held between them. Both appends look up GTPATH first and end the run without it; failures of
 * the file itself pass to the caller.
 */
#include "upgrade/log_files.h"

#include <cstdio>
#include <optional>

#include "upgrade/display.h"
#include "upgrade/rules/text.h"

namespace upgrade {

namespace {

constexpr int MessageRow = layout::StopMessage.row;
constexpr std::size_t LogBufferBytes = 4096;

// Empty means GTPATH is unset or empty; otherwise the result ends in a backslash, so callers can
// add a bare file name.
std::string GtDirectory(RunContext& context) {
  std::optional<std::string> value = context.env("GTPATH");
  if (!value || value->empty()) return {};
  std::string dir = *value;
  if (dir.back() != '\\') dir += '\\';
  return dir;
}

void AppendLogLine(RunContext& context, const std::string& path, std::string_view text) {
  dos::File file = dos::File::Open(path, dos::Mode::Append, dos::Share::Compatibility, context.env);
  dos::TextWriter writer(file, LogBufferBytes);
  writer.WriteLine(LogLine(context.now(), text));
  // The line may still be in the writer's buffer, so it goes out before the file closes.
  writer.Flush();
  file.Close();
}

}  // namespace

void AppendErrorLog(RunContext& context, std::string_view text) {
  std::string dir = GtDirectory(context);
  if (dir.empty()) {
    BeginStop(context);
    int column = CenterColumn(std::string_view(NoGtPathMessage).size());
    context.screen.Locate(MessageRow, column);
    context.screen.Print(NoGtPathMessage);
    throw RunEnd{};
  }
  AppendLogLine(context, dir + "QUORVANE.ERR", text);
}

void AppendActivityLog(RunContext& context, std::string_view text) {
  std::string dir = GtDirectory(context);
  if (dir.empty()) {
    BeginStop(context);
    // Finds GTPATH empty as well and throws RunEnd, so the append below is not reached.
    AppendErrorLog(context, NoGtPathMessage);
  }
  AppendLogLine(context, dir + "QUORVANE.LOG", text);
}

std::string LogLine(const wallclock::DateTime& t, std::string_view text) {
  HourMinute hm = RoundedHourMinute(t);
  char stamp[32];
  // The remainders bound the field widths; hour 9 and minute 7 give "09:07- ".
  std::snprintf(stamp, sizeof stamp, "%02d-%02d-%04d %02d:%02d- ", t.month % 100, t.day % 100,
                t.year % 10000, hm.hour % 100, hm.minute);
  return std::string(stamp) + std::string(text);
}

}  // namespace upgrade
