/*
 * Implements a clock that moves only when told to, with both readings kept in microseconds. The
 * two readings and the multiset of sleeper deadlines sit under one mutex. One condition variable
 * wakes both sleepers and threads waiting for sleepers whenever time moves or a sleeper arrives or
 * leaves.
 */
#include "support/fake_clock.h"

#include <algorithm>
#include <iterator>

namespace pm {

FakeClock::FakeClock(std::int64_t start_ms)
    : wall_us_(start_ms * 1000), mono_us_(start_ms * 1000) {}

std::int64_t FakeClock::wall_us() {
  std::lock_guard lock(mutex_);
  return wall_us_;
}

std::int64_t FakeClock::mono_us() {
  std::lock_guard lock(mutex_);
  return mono_us_;
}

void FakeClock::sleep_until_mono_us(std::int64_t deadline) {
  std::unique_lock lock(mutex_);
  // The deadline is recorded and announced before waiting, so wait_for_sleepers can count this
  // thread as parked.
  auto it = deadlines_.insert(deadline);
  changed_.notify_all();
  changed_.wait(lock, [&] { return mono_us_ >= deadline; });
  deadlines_.erase(it);
  changed_.notify_all();
}

std::size_t FakeClock::parked_locked() const {
  // Only sleepers whose deadline lies ahead count: a thread woken by the last step but not yet
  // running again is not parked.
  return static_cast<std::size_t>(
      std::distance(deadlines_.upper_bound(mono_us_), deadlines_.end()));
}

void FakeClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  wall_us_ += d.count() * 1000;
  mono_us_ += d.count() * 1000;
  changed_.notify_all();
}

void FakeClock::step_wall(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  wall_us_ += d.count() * 1000;
}

void FakeClock::set_wall_us(std::int64_t us) {
  std::lock_guard lock(mutex_);
  wall_us_ = us;
}

std::size_t FakeClock::sleepers() {
  std::lock_guard lock(mutex_);
  return parked_locked();
}

bool FakeClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_timeout, [&] { return parked_locked() >= n; });
}

void FakeClock::run_for(std::chrono::milliseconds total, std::chrono::milliseconds step,
                        std::size_t n) {
  // With total 100 ms and step 30 ms it steps four times (at 0, 30, 60 and 90 done), reaching 120
  // ms, and waits for n sleepers before each step and once after.
  for (std::chrono::milliseconds done{0}; done < total; done += step) {
    wait_for_sleepers(n, std::chrono::seconds(5));
    advance(step);
  }
  wait_for_sleepers(n, std::chrono::seconds(5));
}

}  // namespace pm
