#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "support/fake_clock.h"

namespace pm {
namespace {

TEST(Clock, NowMsIsZeroBeforeTheEpochAndFloorsMicroseconds) {
  auto fake = std::make_shared<FakeClock>();
  set_app_clock(fake);
  fake->set_wall_us(-1);
  EXPECT_EQ(now_ms(), 0u);
  fake->set_wall_us(-5'000'000'000);
  EXPECT_EQ(now_ms(), 0u);
  fake->set_wall_us(1'999);
  EXPECT_EQ(now_ms(), 1u);
  fake->set_wall_us(1'700'000'000'123'999);
  EXPECT_EQ(now_ms(), 1'700'000'000'123u);
}

TEST(Clock, FakeSleepWakesOnlyWhenTimeIsAdvanced) {
  auto fake = std::make_shared<FakeClock>(1000);
  set_app_clock(fake);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    sleep_ms(6 * 60 * 60 * 1000);  // six hours, in no real time
    woke = true;
  });
  ASSERT_TRUE(fake->wait_for_sleepers(1, std::chrono::seconds(5)));
  fake->advance(std::chrono::hours(5));
  EXPECT_EQ(fake->sleepers(), 1u);
  EXPECT_FALSE(woke);
  fake->advance(std::chrono::hours(1));
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(now_ms(), 1000u + 6 * 3600 * 1000);
}

TEST(Clock, RunForStepsAPeriodicWorker) {
  auto fake = std::make_shared<FakeClock>();
  set_app_clock(fake);
  std::atomic<int> passes{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop) {
      sleep_ms(1000);
      ++passes;
    }
  });
  fake->run_for(std::chrono::seconds(10), std::chrono::seconds(1), 1);
  EXPECT_EQ(passes.load(), 10);
  stop = true;
  fake->advance(std::chrono::seconds(1));
  worker.join();
}

}  // namespace
}  // namespace pm
