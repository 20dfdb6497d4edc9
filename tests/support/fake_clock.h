#pragma once
// A clock for tests whose time moves only when the test says so.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <set>

#include "base/clock.h"

namespace pm {

// A clock whose time moves only when a test says so. Both readings start at `start_ms` (the
// monotonic one as milliseconds of MonoTime, the wall one as Unix time). `advance` moves both
// together, as time passing; `step_wall` and `set_wall_us` move the wall clock alone, as
// somebody setting the system time. Sleepers wait on the monotonic reading only.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t start_ms = 1'780'000'000'000);
  std::int64_t wall_us() override;
  std::int64_t mono_us() override;
  void sleep_until_mono_us(std::int64_t deadline_us) override;

  // Time passes: both clocks move forward by `d`, and sleepers whose deadline it reaches wake.
  void advance(std::chrono::milliseconds d);
  // The system time is set: the wall clock moves by `d` (either way); the monotonic clock and
  // the sleepers do not notice.
  void step_wall(std::chrono::milliseconds d);
  void set_wall_us(std::int64_t us);

  // Number of threads blocked in a sleep whose wake-up time still lies ahead.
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

  std::int64_t wall_us_;
  std::int64_t mono_us_;
  std::multiset<std::int64_t> deadlines_;  // monotonic
};

// Prints a monotonic reading in test failures: its milliseconds since "never".
inline void PrintTo(MonoTime t, std::ostream* out) {
  *out << t.time_since_epoch().count() << " ms (monotonic)";
}

}  // namespace pm
