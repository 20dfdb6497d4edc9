#pragma once
// The agent's one source of time, with two readings:
//  - the wall clock, Unix milliseconds, for timestamps that are sent or stored (heartbeats,
//    recording names and sidecars, saved preferences);
//  - the monotonic clock, for every interval, deadline and sleep.
// The wall clock steps whenever the user or the network sets the system time; the monotonic
// clock never does, so a step can neither hold a wait nor end one early. Tests install a clock
// of their own that moves only when they say so.

#include <chrono>
#include <cstdint>
#include <memory>

namespace pm {

class Clock {
 public:
  virtual ~Clock() = default;
  // Microseconds since 1970-01-01 00:00:00 UTC; negative for an earlier clock.
  virtual std::int64_t wall_us() = 0;
  // Microseconds of the monotonic clock, from an origin far enough back that every reading
  // is more than thirty years after it (see MonoTime).
  virtual std::int64_t mono_us() = 0;
  // Blocks the calling thread until `mono_us` reads at least `deadline_us`.
  virtual void sleep_until_mono_us(std::int64_t deadline_us) = 0;
};

// The real clocks: the system's wall clock and its monotonic clock (which does not advance
// while the computer sleeps).
class SystemClock final : public Clock {
 public:
  std::int64_t wall_us() override;
  std::int64_t mono_us() override;
  void sleep_until_mono_us(std::int64_t deadline_us) override;
};

// The process clock: the system clock unless a test installed another one. Install a clock
// before any worker thread starts; swapping it under a running worker is a data race.
Clock& app_clock();
void set_app_clock(std::shared_ptr<Clock> clock);

// The monotonic clock of the process clock, as a chrono clock in whole milliseconds. Its
// readings mean something only within this process and are never sent or stored. Its epoch,
// `MonoTime{}`, stands for "never" in the agent's records: every reading lies decades after
// it, so the time since "never" is longer than any interval the agent measures.
struct MonoClock {
  using rep = std::int64_t;
  using period = std::milli;
  using duration = std::chrono::milliseconds;
  using time_point = std::chrono::time_point<MonoClock>;
  static constexpr bool is_steady = true;
  static time_point now();
};
using MonoTime = MonoClock::time_point;

// Current Unix time in whole milliseconds (wall clock); 0 when the clock reads before 1970.
std::int64_t now_ms();
// Current reading of the monotonic clock.
MonoTime mono_now();
// Sleeps through the process clock for `d` of monotonic time (nothing for `d` <= 0).
void sleep_for(std::chrono::milliseconds d);
// Sleeps through the process clock until the monotonic clock reads at least `deadline`.
void sleep_until(MonoTime deadline);

// `t` moved by `d`, saturating at the ends of MonoTime's range (the policy's and the server's
// numbers can be anything).
constexpr MonoTime mono_add(MonoTime t, std::chrono::milliseconds d) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    return d.count() > 0 ? MonoTime::max() : MonoTime::min();
  }
  return MonoTime(std::chrono::milliseconds(out));
}

}  // namespace pm
