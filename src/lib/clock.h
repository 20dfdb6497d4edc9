#pragma once
// The agent's one source of time. Every reading of the wall clock and every sleep of the
// program goes through the process clock, so tests can drive time instead of waiting for it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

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

// A clock whose time moves only when a test says so. Sleepers wake when `advance` (or
// `set_wall_us`) carries the time past their deadline.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t start_ms = 1'780'000'000'000);
  std::int64_t wall_us() override;
  void sleep_for(std::chrono::milliseconds d) override;

  void set_wall_us(std::int64_t us);
  void advance(std::chrono::milliseconds d);
  // Number of threads blocked in `sleep_for` whose wake-up time still lies ahead.
  std::size_t sleepers();
  // Waits in real time until at least `n` threads sleep; false when `real_timeout` passes.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout);
  // Steps time forward by `step` until `total` has passed; before each step waits (in real
  // time, bounded) for `n` sleepers so periodic workers see every step.
  void run_for(std::chrono::milliseconds total, std::chrono::milliseconds step, std::size_t n);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t parked_locked() const;

  std::int64_t now_us_;
  std::multiset<std::int64_t> deadlines_;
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
