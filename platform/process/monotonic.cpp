/*
 * Reads CLOCK_MONOTONIC as whole milliseconds, truncating: 2 s plus 1999999 ns gives 2001.
 */
#include "platform/process/monotonic.h"

#include <time.h>

namespace process {

std::int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace process
