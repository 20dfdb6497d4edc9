#include "base/clock.h"

#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace pm {

namespace {

// Where the monotonic readings start: the system's monotonic clock counts from boot, so a
// reading taken just after boot would lie close to "never". 10^15 us is about 31.7 years.
constexpr std::int64_t kMonoOriginUs = 1'000'000'000'000'000;

std::mutex g_clock_mutex;
std::shared_ptr<Clock>& clock_slot() {
  // Never destroyed: detached workers may still sleep on it while the process exits.
  static auto* slot = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *slot;
}

}  // namespace

std::int64_t SystemClock::wall_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::mono_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count() +
         kMonoOriginUs;
}

void SystemClock::sleep_until_mono_us(std::int64_t deadline_us) {
  // In slices of at most a day, each checked against the monotonic reading: an early wake
  // sleeps again, and a deadline far out never overflows the system's duration type.
  constexpr std::int64_t kSliceUs = 86'400'000'000;
  for (;;) {
    const std::int64_t now = mono_us();
    if (now >= deadline_us) return;
    const std::int64_t left = deadline_us - now;
    std::this_thread::sleep_for(std::chrono::microseconds(left < kSliceUs ? left : kSliceUs));
  }
}

Clock& app_clock() {
  std::lock_guard lock(g_clock_mutex);
  return *clock_slot();
}

void set_app_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(g_clock_mutex);
  if (!clock) return;
  // A replaced clock is kept alive: a thread may still be inside one of its calls.
  static auto* retired = new std::vector<std::shared_ptr<Clock>>();
  retired->push_back(std::move(clock_slot()));
  clock_slot() = std::move(clock);
}

MonoClock::time_point MonoClock::now() {
  return mono_now();
}

std::int64_t now_ms() {
  const std::int64_t us = app_clock().wall_us();
  return us < 0 ? 0 : us / 1000;
}

MonoTime mono_now() {
  // Floor division: readings before the origin (a test clock may start anywhere) still move
  // one way.
  const std::int64_t us = app_clock().mono_us();
  const std::int64_t ms = us / 1000 - (us % 1000 < 0 ? 1 : 0);
  return MonoTime(std::chrono::milliseconds(ms));
}

void sleep_for(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  Clock& clock = app_clock();
  const std::int64_t now = clock.mono_us();
  std::int64_t deadline = 0;
  if (__builtin_mul_overflow(d.count(), 1000, &deadline) ||
      __builtin_add_overflow(now, deadline, &deadline)) {
    deadline = std::numeric_limits<std::int64_t>::max();
  }
  clock.sleep_until_mono_us(deadline);
}

void sleep_until(MonoTime deadline) {
  std::int64_t us = 0;
  if (__builtin_mul_overflow(deadline.time_since_epoch().count(), 1000, &us)) {
    us = deadline.time_since_epoch().count() > 0 ? std::numeric_limits<std::int64_t>::max()
                                                 : std::numeric_limits<std::int64_t>::min();
  }
  Clock& clock = app_clock();
  if (clock.mono_us() >= us) return;
  clock.sleep_until_mono_us(us);
}

}  // namespace pm
