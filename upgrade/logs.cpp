#include "upgrade/logs.h"

#include <cstdio>

#include "upgrade/display.h"
#include "upgrade/text.h"

namespace upgrade {

namespace {

constexpr int MessageRow = 22;
constexpr std::size_t LogBufferBytes = 4096;

std::string GtDirectory(Platform& p) {
  std::optional<std::string> value = p.env("GTPATH");
  if (!value || value->empty()) return {};
  std::string dir = *value;
  if (dir.back() != '\\') dir += '\\';
  return dir;
}

void AppendLogLine(Platform& p, const std::string& path, std::string_view text) {
  dos::File file = dos::File::Open(path, dos::Mode::Append, dos::Share::Compatibility, p.env);
  dos::TextWriter writer(file, LogBufferBytes);
  writer.WriteLine(LogLine(p.now(), text));
  writer.Flush();
  file.Close();
}

}  // namespace

void AppendErrorLog(Platform& p, std::string_view text) {
  std::string dir = GtDirectory(p);
  if (dir.empty()) {
    BeginStop(p);
    int column = CenterColumn(std::string_view(NoGtPathMessage).size());
    p.screen.Locate(MessageRow, column);
    p.screen.Print(NoGtPathMessage);
    throw RunEnd{};
  }
  AppendLogLine(p, dir + "QUORVANE.ERR", text);
}

void LogError(Platform& p, std::string_view text, int location) {
  Step(p, location, [&] { AppendErrorLog(p, text); });
}

void LogActivity(Platform& p, std::string_view text, int location) {
  Step(p, location, [&] {
    std::string dir = GtDirectory(p);
    if (dir.empty()) {
      BeginStop(p);
      AppendErrorLog(p, NoGtPathMessage);
    }
    AppendLogLine(p, dir + "QUORVANE.LOG", text);
  });
}

HourMinute RoundedHourMinute(const wallclock::DateTime& t) {
  int seconds = t.hour * 3600 + t.minute * 60 + t.second + (t.hundredths >= 50 ? 1 : 0);
  return {seconds / 3600, seconds / 60 % 60};
}

std::string LogLine(const wallclock::DateTime& t, std::string_view text) {
  HourMinute hm = RoundedHourMinute(t);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d-%02d-%04d %02d:%02d- ", t.month % 100, t.day % 100,
                t.year % 10000, hm.hour % 100, hm.minute);
  return std::string(stamp) + std::string(text);
}

bool FileExists(Platform& p, std::string_view path) {
  if (path.empty()) return false;
  if (dos::FileExists(path, p.env)) return true;
  // A device or a FIFO is there, as a DOS device would be: the step that
  // opens it for its data refuses it with its failure code.
  try {
    return dos::IsSpecialFile(path, p.env);
  } catch (const Failure&) {
    return false;
  }
}

void RequireFile(Platform& p, std::string_view path, int location) {
  // A file that another node holds is waited for at the step, not missing.
  if (Step(p, location, [&] { return FileExists(p, path); })) return;
  // A file beyond a drive that is not mapped, or a directory that is missing.
  if (const std::string way = dos::WayDetail(path, p.env); !way.empty()) p.explain(way);
  MissingFileStop(p, path, location);
}

void MissingFileStop(Platform& p, std::string_view path, int location) {
  BeginStop(p);
  std::string message = UpperCase(path) + "could not be found - ABORTING";
  LogError(p, message, location);
  CenterPrint(p, message, MessageRow, location);
  throw RunEnd{};
}

}  // namespace upgrade
