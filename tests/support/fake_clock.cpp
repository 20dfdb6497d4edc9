#include "support/fake_clock.h"

#include <algorithm>
#include <iterator>

namespace pm {

FakeClock::FakeClock(std::int64_t start_ms) : now_us_(start_ms * 1000) {}

std::int64_t FakeClock::wall_us() {
  std::lock_guard lock(mutex_);
  return now_us_;
}

void FakeClock::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  const std::int64_t deadline = now_us_ + std::max<std::int64_t>(d.count(), 0) * 1000;
  auto it = deadlines_.insert(deadline);
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_us_ >= deadline; });
  deadlines_.erase(it);
  changed_.notify_all();
}

std::size_t FakeClock::parked_locked() const {
  // Only sleepers whose deadline lies ahead count: a thread woken by the last step but not yet
  // running again is not parked.
  return static_cast<std::size_t>(std::distance(deadlines_.upper_bound(now_us_), deadlines_.end()));
}

void FakeClock::set_wall_us(std::int64_t us) {
  std::lock_guard lock(mutex_);
  now_us_ = us;
  changed_.notify_all();
}

void FakeClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  now_us_ += d.count() * 1000;
  changed_.notify_all();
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
  for (std::chrono::milliseconds done{0}; done < total; done += step) {
    wait_for_sleepers(n, std::chrono::seconds(5));
    advance(step);
  }
  wait_for_sleepers(n, std::chrono::seconds(5));
}

}  // namespace pm
