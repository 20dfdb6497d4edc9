#include "lib/clock.h"

#include <algorithm>
#include <iterator>
#include <thread>
#include <vector>

namespace pm {

std::int64_t SystemClock::wall_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep_for(std::chrono::milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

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

namespace {
std::mutex g_clock_mutex;
std::shared_ptr<Clock>& clock_slot() {
  // Never destroyed: detached workers may still sleep on it while the process exits.
  static auto* slot = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *slot;
}
}  // namespace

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

std::uint64_t now_ms() {
  const std::int64_t us = app_clock().wall_us();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us / 1000);
}

void sleep_ms(std::int64_t ms) {
  app_clock().sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace pm
