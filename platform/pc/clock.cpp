#include "platform/pc/clock.h"

#include <thread>

namespace pc {

RealClock::RealClock() : start_(std::chrono::steady_clock::now()), lastTick_(start_) {}

std::uint64_t RealClock::NowMs() const {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void RealClock::StartPause() {
  lastTick_ = std::chrono::steady_clock::now();
}

void RealClock::Advance(std::uint32_t ms) {
  const auto now = std::chrono::steady_clock::now();
  auto next = lastTick_ + std::chrono::milliseconds(ms);
  if (next < now) next = now + std::chrono::milliseconds(ms);
  std::this_thread::sleep_until(next);
  lastTick_ = next;
}

}  // namespace pc
