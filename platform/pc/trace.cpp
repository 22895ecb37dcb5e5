#include "platform/pc/trace.h"

#include <cstdio>

namespace pc {

std::string FormatTraceLine(const TraceEvent& event) {
  char buffer[64];
  const auto ms = static_cast<unsigned long long>(event.ms);
  switch (event.kind) {
    case TraceEvent::Kind::In:
    case TraceEvent::Kind::Out:
      std::snprintf(buffer, sizeof buffer, "%llu %s 0x%x 0x%02x", ms,
                    event.kind == TraceEvent::Kind::In ? "in" : "out", event.number, event.value);
      return buffer;
    case TraceEvent::Kind::Vector:
      std::snprintf(buffer, sizeof buffer, "%llu vector 0x%02x ", ms, event.number);
      return buffer + event.what;
    case TraceEvent::Kind::Unmodelled:
      std::snprintf(buffer, sizeof buffer, "%llu unmodelled 0x%x 0x%02x ", ms, event.number,
                    event.value);
      return buffer + event.what;
  }
  return {};
}

TraceFile::TraceFile(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc) {}

void TraceFile::Write(const TraceEvent& event) {
  if (out_) out_ << FormatTraceLine(event) << '\n';
}

}  // namespace pc
