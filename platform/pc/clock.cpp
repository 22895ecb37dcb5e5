/*
 * Keeps real time on the steady clock, which does not jump when the wall clock is set, and joins a
 * virtual and a real clock into one count. Pauses are measured from lastTick_, which StartPause
 * sets and Advance moves on.
 */
#include "platform/pc/clock.h"

#include <algorithm>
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
  const auto next = lastTick_ + std::chrono::milliseconds(ms);
  std::this_thread::sleep_until(next);
  lastTick_ = next;
}

std::optional<std::chrono::nanoseconds> RealClock::RealTimeLeft(std::uint32_t pauseMs) const {
  const auto left =
      lastTick_ + std::chrono::milliseconds(pauseMs) - std::chrono::steady_clock::now();
  // A caller that comes late would get a negative time; the pause loop ends on exactly zero.
  return std::max(std::chrono::nanoseconds(0),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

std::uint64_t ChoosingClock::NowMs() const {
  // The virtual part stands still once real_ exists, and real_ counts from its own creation: 250
  // virtual and then 40 real milliseconds read 290.
  return virtual_.NowMs() + (real_ ? real_->NowMs() : 0);
}

void ChoosingClock::Advance(std::uint32_t ms) {
  if (real_) {
    real_->Advance(ms);
  } else {
    virtual_.Advance(ms);
  }
}

void ChoosingClock::StartPause() {
  if (real_) real_->StartPause();
}

std::optional<std::chrono::nanoseconds> ChoosingClock::RealTimeLeft(std::uint32_t pauseMs) const {
  if (real_) return real_->RealTimeLeft(pauseMs);
  return virtual_.RealTimeLeft(pauseMs);
}

void ChoosingClock::RealLineAttached() {
  // A second real line must not create the clock anew, or its count would start from zero and
  // NowMs would fall back.
  if (!real_) real_.emplace();
}

}  // namespace pc
