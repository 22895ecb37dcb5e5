// The machine's millisecond clock. The virtual clock advances only when the
// program pauses, and instantly, one tick at a time; on the real clock a pause
// is a stretch of real time that the machine sleeps through until something
// must be delivered; the choosing clock is virtual until a real line is
// attached and real from then.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace pc {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole milliseconds since the machine started.
  virtual std::uint64_t NowMs() const = 0;
  // Lets one millisecond pass.
  virtual void Tick() = 0;
  // Lets ms milliseconds pass at once.
  virtual void Advance(std::uint32_t ms) {
    for (std::uint32_t i = 0; i < ms; ++i) Tick();
  }
  // A pause begins: its milliseconds count from now.
  virtual void StartPause() {}
  // On a clock that runs in real time: how much of a pause of `pauseMs`
  // that began at StartPause is still to come (zero once it has passed), for
  // the machine to sleep through. Nullopt on a virtual clock, whose pause
  // passes one Tick at a time.
  virtual std::optional<std::chrono::nanoseconds> RealTimeLeft(std::uint32_t pauseMs) const {
    (void)pauseMs;
    return std::nullopt;
  }
  // A real serial line has just been attached to the machine.
  virtual void RealLineAttached() {}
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
  // pause does not drift: a tick that comes late is made up by the next
  // ones, and a pause never ends before its milliseconds have passed since
  // StartPause.
  void Tick() override { Advance(1); }
  void Advance(std::uint32_t ms) override;
  void StartPause() override;
  std::optional<std::chrono::nanoseconds> RealTimeLeft(std::uint32_t pauseMs) const override;

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastTick_;
};

// The clock of a machine whose lines are attached when the program first
// touches them: virtual until a real line is attached, from then on real
// time, counted on from the milliseconds that had passed.
class ChoosingClock : public Clock {
 public:
  std::uint64_t NowMs() const override;
  void Tick() override { Advance(1); }
  void Advance(std::uint32_t ms) override;
  void StartPause() override;
  std::optional<std::chrono::nanoseconds> RealTimeLeft(std::uint32_t pauseMs) const override;
  void RealLineAttached() override;

 private:
  VirtualClock virtual_;
  std::optional<RealClock> real_;
};

}  // namespace pc
