#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "support/fake_clock.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

TEST(Clock, NowMsIsZeroBeforeTheEpochAndFloorsMicroseconds) {
  auto fake = std::make_shared<FakeClock>();
  set_app_clock(fake);
  fake->set_wall_us(-1);
  EXPECT_EQ(now_ms(), 0);
  fake->set_wall_us(-5'000'000'000);
  EXPECT_EQ(now_ms(), 0);
  fake->set_wall_us(1'999);
  EXPECT_EQ(now_ms(), 1);
  fake->set_wall_us(1'700'000'000'123'999);
  EXPECT_EQ(now_ms(), 1'700'000'000'123);
}

TEST(Clock, FakeSleepWakesOnlyWhenTimeIsAdvanced) {
  auto fake = std::make_shared<FakeClock>(1000);
  set_app_clock(fake);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    sleep_for(6h);  // in no real time
    woke = true;
  });
  ASSERT_TRUE(fake->wait_for_sleepers(1, 5s));
  fake->advance(5h);
  EXPECT_EQ(fake->sleepers(), 1u);
  EXPECT_FALSE(woke);
  fake->advance(1h);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(now_ms(), 1000 + 6 * 3600 * 1000);
  EXPECT_EQ(mono_now(), MonoTime(1000ms + 6h));
}

// Setting the system time moves the wall reading only: a sleeper neither wakes early when the
// wall clock jumps ahead nor sleeps on when it jumps back.
TEST(Clock, WallStepsNeitherEndNorStretchASleep) {
  auto fake = std::make_shared<FakeClock>();
  set_app_clock(fake);
  const std::int64_t wall0 = now_ms();
  const MonoTime mono0 = mono_now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    sleep_until(mono0 + 1s);
    woke = true;
  });
  ASSERT_TRUE(fake->wait_for_sleepers(1, 5s));
  fake->step_wall(1h);
  EXPECT_EQ(now_ms(), wall0 + 3'600'000);
  EXPECT_EQ(mono_now(), mono0);
  EXPECT_EQ(fake->sleepers(), 1u) << "a step forward woke the sleeper";
  fake->step_wall(-1h - 8s);
  EXPECT_EQ(now_ms(), wall0 - 8'000);
  fake->advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke) << "a step back held the sleeper";
  EXPECT_EQ(mono_now(), mono0 + 1s);
  EXPECT_EQ(now_ms(), wall0 - 7'000);
}

TEST(Clock, SleepsOfNothingOrIntoThePastReturnAtOnce) {
  auto fake = std::make_shared<FakeClock>();
  set_app_clock(fake);
  sleep_for(0ms);
  sleep_for(-5s);
  sleep_until(mono_now());
  sleep_until(MonoTime{});
  sleep_until(MonoTime::min());
  EXPECT_EQ(fake->sleepers(), 0u);
}

TEST(Clock, RunForStepsAPeriodicWorker) {
  auto fake = std::make_shared<FakeClock>();
  set_app_clock(fake);
  std::atomic<int> passes{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop) {
      sleep_for(1s);
      ++passes;
    }
  });
  fake->run_for(10s, 1s, 1);
  EXPECT_EQ(passes.load(), 10);
  stop = true;
  fake->advance(1s);
  worker.join();
}

// The real monotonic reading: decades after "never", never going back, and a sleep lasts at
// least its time by the system's own monotonic clock.
TEST(Clock, SystemMonotonicReading) {
  const MonoTime first = mono_now();
  EXPECT_GT(first - MonoTime{}, std::chrono::hours(24 * 365 * 30));
  const auto before = std::chrono::steady_clock::now();
  sleep_for(20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
  const MonoTime second = mono_now();
  EXPECT_GE(second - first, 20ms);
  sleep_until(second + 5ms);
  EXPECT_GE(mono_now(), second + 5ms);
}

TEST(Clock, MonoAddSaturates) {
  const MonoTime t(5s);
  EXPECT_EQ(mono_add(t, 3s), MonoTime(8s));
  EXPECT_EQ(mono_add(t, std::chrono::milliseconds::max()), MonoTime::max());
  EXPECT_EQ(mono_add(MonoTime(-5s), std::chrono::milliseconds::min()), MonoTime::min());
}

}  // namespace
}  // namespace pm
