// Milliseconds of a clock that only goes forward (not the time of day), for
// deadlines, intervals and waits: the one clock of the kind for every module.
#pragma once

#include <cstdint>

namespace process {

std::int64_t MonotonicMs();

}  // namespace process
