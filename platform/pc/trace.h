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
#include <fstream>
#include <string>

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

// Writes the trace lines to a file, buffered; the file is complete once the
// writer is destroyed. A file that cannot be created gets nothing.
class TraceFile {
 public:
  explicit TraceFile(const std::string& path);
  void Write(const TraceEvent& event);

 private:
  std::ofstream out_;
};

}  // namespace pc
