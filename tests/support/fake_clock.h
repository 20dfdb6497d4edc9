#pragma once
// A clock for tests whose time moves only when the test says so.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "base/clock.h"

namespace pm {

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

}  // namespace pm
