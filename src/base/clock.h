#pragma once
// The agent's one source of time. Every reading of the wall clock and every sleep of the
// program goes through the process clock, so tests can drive time instead of waiting for it.

#include <chrono>
#include <cstdint>
#include <memory>

namespace pm {

class Clock {
 public:
  virtual ~Clock() = default;
  // Microseconds since 1970-01-01 00:00:00 UTC; negative for an earlier clock.
  virtual std::int64_t wall_us() = 0;
  // Blocks the calling thread until at least `d` of this clock's time has passed.
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// The real system clock.
class SystemClock final : public Clock {
 public:
  std::int64_t wall_us() override;
  void sleep_for(std::chrono::milliseconds d) override;
};

// The process clock: the system clock unless a test installed another one. Install a clock
// before any worker thread starts; swapping it under a running worker is a data race.
Clock& app_clock();
void set_app_clock(std::shared_ptr<Clock> clock);

// Current Unix time in whole milliseconds; 0 when the clock reads before 1970.
std::uint64_t now_ms();
// Sleeps through the process clock.
void sleep_ms(std::int64_t ms);

}  // namespace pm
