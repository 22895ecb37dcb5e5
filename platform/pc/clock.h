// The machine's millisecond clock. The virtual clock advances only when the
// program pauses, and instantly; the real clock sleeps through each tick.
#pragma once

#include <chrono>
#include <cstdint>

namespace pc {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole milliseconds since the machine started.
  virtual std::uint64_t NowMs() const = 0;
  // Lets one millisecond pass.
  virtual void Tick() = 0;
};

class VirtualClock : public Clock {
 public:
  std::uint64_t NowMs() const override { return nowMs_; }
  void Tick() override { ++nowMs_; }

 private:
  std::uint64_t nowMs_ = 0;
};

class RealClock : public Clock {
 public:
  RealClock();
  std::uint64_t NowMs() const override;
  // Sleeps until one millisecond after the previous tick, so that a long
  // pause does not drift; after a stretch without ticks it starts afresh.
  void Tick() override;

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastTick_;
};

}  // namespace pc
