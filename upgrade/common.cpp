/*
 * Holds the helpers that the other steps share: log lines, centered messages, the orderly stops,
 * the error trap and small text conversions. A failure inside a step reaches ErrorTrap, which
 * either waits and returns, so that the step can be tried again, or reports the error and throws
 * RunEnd. The trap logs through LogErrorOnce and not LogError, because a failure while logging
 * would otherwise lead back into the trap. Both logs lie in the directory named by GTPATH, and
 * without it a logging call ends the run.
 */
#include "upgrade/common.h"

#include <cmath>
#include <cstdio>

namespace upgrade {

namespace {

constexpr const char* NoGtPathMessage = "The GTPATH must be SET. Ex: SET GTPATH=D:\\GT";
constexpr int TrapLocation = 20000;

std::string GtDirectory(Platform& p) {
  std::optional<std::string> value = p.env("GTPATH");
  if (!value || value->empty()) return {};
  std::string dir = *value;
  if (dir.back() != '\\') dir += '\\';
  return dir;
}

void AppendLogLine(Platform& p, const std::string& path, std::string_view text) {
  dos::File file = dos::File::Open(path, dos::Mode::Append, dos::Share::Compatibility, p.env);
  dos::TextWriter writer(file, 4096);
  writer.WriteLine(LogLine(p.now(), text));
  // The writer buffers, so the line has to be flushed while the file is still open.
  writer.Flush();
  file.Close();
}

// LogError's body, without the retry of the step wrapper.
void LogErrorOnce(Platform& p, std::string_view text) {
  std::string dir = GtDirectory(p);
  // With no directory there is nowhere to log, so the message goes to the screen and the run ends;
  // callers get control back only after a line was written.
  if (dir.empty()) {
    BeginStop(p);
    int column = CenterColumn(std::string_view(NoGtPathMessage).size());
    p.screen.Locate(22, column);
    p.screen.Print(NoGtPathMessage);
    throw RunEnd{};
  }
  AppendLogLine(p, dir + "QUORVANE.ERR", text);
}

// The last resort when logging an error has itself failed: it uses only the screen, then ends the
// run. The location is shown in decimal and again in hex, 20000 as 4E20.
void FatalReport(Platform& p, int code) {
  char address[16];
  std::snprintf(address, sizeof address, "0000:%04X", static_cast<unsigned>(TrapLocation));
  p.screen.Print("");
  p.screen.Print(FailureText(code) + " in line " + std::to_string(TrapLocation) +
                 " of module QUORVANE at address " + address);
  throw RunEnd{};
}

}  // namespace

// Leaves the color set, so the message that the caller prints next appears in it.
void BeginStop(Platform& p) {
  p.screen.Beep();
  p.screen.Beep();
  p.screen.Print("");
  p.screen.SetColor(12);
}

// A text of 44 characters starts at 39 - 22 = 17. Halves round to the even number in the default
// rounding mode: 76 characters give column 1, but 77 give 0.5 and so 0, which CenterPrint refuses.
int CenterColumn(std::size_t length) {
  return static_cast<int>(std::nearbyint(39.0 - static_cast<double>(length) / 2.0));
}

void CenterPrint(Platform& p, std::string_view text, int row, int location) {
  Step(p, location, [&] {
    int column = CenterColumn(text.size());
    if (column < 1 || !p.screen.Locate(row, column))
      throw Failure(process::code::IllegalFunctionCall);
    p.screen.Print(text);
  });
}

void LogError(Platform& p, std::string_view text, int location) {
  Step(p, location, [&] { LogErrorOnce(p, text); });
}

void LogActivity(Platform& p, std::string_view text, int location) {
  Step(p, location, [&] {
    std::string dir = GtDirectory(p);
    if (dir.empty()) {
      BeginStop(p);
      // LogErrorOnce meets the same missing directory, shows the message and throws RunEnd, so the
      // append below is not reached with an empty path.
      LogErrorOnce(p, NoGtPathMessage);
    }
    AppendLogLine(p, dir + "QUORVANE.LOG", text);
  });
}

// Tests whether the file can be opened for reading, so a file that is there but locked or barred
// also gives false.
bool FileExists(Platform& p, std::string_view path) {
  if (path.empty()) return false;
  try {
    dos::File file = dos::File::Open(path, dos::Mode::Input, dos::Share::Compatibility, p.env);
    file.Close();
    return true;
  } catch (const Failure&) {
    return false;
  }
}

void RequireFile(Platform& p, std::string_view path, int location) {
  if (!FileExists(p, path)) MissingFileStop(p, path, location);
}

void MissingFileStop(Platform& p, std::string_view path, int location) {
  BeginStop(p);
  std::string message = UpperCase(path) + "could not be found - ABORTING";
  // Logged before it is shown, so the log has the line even if the message cannot be placed on the
  // screen.
  LogError(p, message, location);
  CenterPrint(p, message, 22, location);
  throw RunEnd{};
}

int DayOfWeek(Platform& p) {
  return p.now().weekday + 1;
}

// Returns only for a denied permission, after a second's wait, which tells the step to try again;
// every other code ends in RunEnd.
void ErrorTrap(Platform& p, int code, int location) {
  if (code == process::code::PermissionDenied) {
    p.screen.Print("Network has file locked... waiting to unlock");
    p.waitSecond();
    return;
  }
  p.screen.Beep();
  p.screen.SetColor(12);
  p.screen.Print("");
  // Within these locations, running out of input means a configuration file with too few lines, so
  // the user gets advice and nothing is logged.
  if (code == process::code::InputPastEnd && location >= 79 && location <= 81) {
    p.screen.Print("Your Configuration file is too short.  Please check the documentation and");
    p.screen.Print("compare it with your QUORVANE.CNF file.");
    throw RunEnd{};
  }
  std::string message =
      "Error #" + SignedText(code) + " has occured on line " + SignedText(location) + ".";
  p.screen.Print(message);
  p.screen.Print("Please inform author.");
  // RunEnd from LogErrorOnce is not caught here and simply ends the run; only failures and lack of
  // memory need the fatal report.
  try {
    LogErrorOnce(p, message);
  } catch (const Failure& f) {
    FatalReport(p, f.code());
  } catch (const std::bad_alloc&) {
    FatalReport(p, process::code::OutOfMemory);
  }
  throw RunEnd{};
}

HourMinute RoundedHourMinute(const wallclock::DateTime& t) {
  // Hundredths round to the nearest second before the split, so the carry can reach the hour:
  // 10:59:59.50 becomes 39600 seconds, which is 11:00, while 10:59:59.49 stays 10:59.
  int seconds = t.hour * 3600 + t.minute * 60 + t.second + (t.hundredths >= 50 ? 1 : 0);
  return {seconds / 3600, seconds / 60 % 60};
}

std::string LogLine(const wallclock::DateTime& t, std::string_view text) {
  HourMinute hm = RoundedHourMinute(t);
  char stamp[32];
  // The remainders hold each field to its width, so the stamp keeps its 18 characters and fits the
  // buffer.
  std::snprintf(stamp, sizeof stamp, "%02d-%02d-%04d %02d:%02d- ", t.month % 100, t.day % 100,
                t.year % 10000, hm.hour % 100, hm.minute);
  return std::string(stamp) + std::string(text);
}

// A blank takes the place of a plus sign: 53 gives " 53" and -5 gives "-5". This is why error
// messages read "Error # 53".
std::string SignedText(long long value) {
  if (value < 0) return "-" + std::to_string(-value);
  return " " + std::to_string(value);
}

std::string FailureText(int code) {
  switch (code) {
    case 5:
      return "Illegal function call";
    case 6:
      return "Overflow";
    case 7:
      return "Out of memory";
    case 9:
      return "Subscript out of range";
    case 14:
      return "Out of string space";
    case 52:
      return "Bad file name or number";
    case 53:
      return "File not found";
    case 54:
      return "Bad file mode";
    case 55:
      return "File already open";
    case 57:
      return "Device I/O error";
    case 61:
      return "Disk full";
    case 62:
      return "Input past end of file";
    case 63:
      return "Bad record number";
    case 64:
      return "Bad file name";
    case 67:
      return "Too many files";
    case 70:
      return "Permission denied";
    case 71:
      return "Disk not ready";
    case 72:
      return "Disk-media error";
    case 75:
      return "Path/File access error";
    case 76:
      return "Path not found";
    default:
      return "Unprintable error";
  }
}

// A run of blanks separates once, but a blank at either end leaves an empty word there: "A  B "
// gives "A", "B" and "". The result is never an empty list; empty text gives one empty word.
std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words(1);
  bool inWord = true;
  for (char c : text) {
    if (c != ' ') {
      words.back() += c;
      inWord = true;
    } else if (inWord) {
      words.emplace_back();
      inWord = false;
    }
  }
  return words;
}

// Changes only the letters a to z, whatever the locale; other bytes, such as accented letters,
// stay as they are.
std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Reads a number at the start of the text and ignores what follows it: "  -12.5x" skips the
// blanks, notes the sign, builds 12, adds 5 * 0.1 and returns -12.5.
double LeadingValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  double value = 0;
  bool any = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i++] - '0');
    any = true;
  }
  if (i < text.size() && text[i] == '.') {
    double scale = 0.1;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) {
      value += (text[i] - '0') * scale;
      any = true;
    }
  }
  // A sign or a point without any digit, like text that starts with no number, counts as 0.
  if (!any) return 0;
  return negative ? -value : value;
}

}  // namespace upgrade
