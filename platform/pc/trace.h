// The machine's trace (LINEDROP_TRACE=<file>): one line for every port access
// and every change of an interrupt vector, in the order they happen:
//   <ms> in <port> <value>
//   <ms> out <port> <value>
//   <ms> vector <number> <what>
//   <ms> unmodelled <port> <value> <what>
// <ms> is the machine's clock in whole milliseconds since the start; ports
// are lower-case hexadecimal with 0x and no padding (0x3fc, 0x21), values and
// vector numbers two hexadecimal digits (0x0b); <what> is the name of the
// handler the vector now points at ("bios" for the handlers found at start).
// An unmodelled line follows the out line of a write that asked a device for
// a mode that its model does not have; <what> names the mode ("break",
// "automatic end of interrupt", ...), and the device goes on without it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pc {

struct TraceEvent {
  enum class Kind { In, Out, Vector, Unmodelled };
  std::uint64_t ms = 0;
  Kind kind = Kind::In;
  std::uint16_t number = 0;  // the port, or the vector
  std::uint8_t value = 0;    // the byte read or written
  std::string what;          // the handler's name, for a vector; the mode, for unmodelled
};

std::string FormatTraceLine(const TraceEvent& event);

// The lines that linedrop writes to standard error at its end about its
// diagnostic files (the trace, a log: line), one each, shared by the files.
using Notices = std::vector<std::string>;

// A diagnostic file (LINEDROP_TRACE, LINEDROP_COM<n>=log:PATH): created, or
// emptied when it is there, and written with plain write(2). It never holds
// the program up and never writes where the name does not lie: the open is
// non-blocking and does not follow a symbolic link as the last component,
// and only a regular file is kept (a FIFO, a device or a directory is not
// written). A file that cannot be opened or written gets one notice, naming
// the setting, the path and the reason, and nothing more; the program goes on.
class DiagnosticFile {
 public:
  // setting names the file in the notice ("LINEDROP_TRACE=", the path follows).
  DiagnosticFile(std::string setting, const std::string& path, std::shared_ptr<Notices> notices);
  ~DiagnosticFile();
  DiagnosticFile(const DiagnosticFile&) = delete;
  DiagnosticFile& operator=(const DiagnosticFile&) = delete;
  // Writes every byte, or notes the failure once and writes nothing more.
  void Write(std::string_view bytes);

 private:
  void Fail(const std::string& why);
  std::string setting_;
  std::string path_;
  std::shared_ptr<Notices> notices_;
  int fd_ = -1;
};

// Writes the trace lines to a diagnostic file, buffered; the file is complete
// once the writer is destroyed.
class TraceFile {
 public:
  TraceFile(const std::string& path, std::shared_ptr<Notices> notices);
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  void Write(const TraceEvent& event);

 private:
  DiagnosticFile file_;
  std::string buffer_;
};

}  // namespace pc
