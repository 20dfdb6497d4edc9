#include "base/clock.h"

#include <mutex>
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
